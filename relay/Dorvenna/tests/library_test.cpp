// What the send programs rely on in the common library: a link that is never opened takes
// nothing, and base keys are limited to 255 characters.
#include <gtest/gtest.h>

#include <string>

#include "Source/COM.h"
#include "Source/REGISTRY.h"

namespace library_test {

namespace {

TEST(SendLibrary, LinkWriteWithoutAnOpenPortFailsAndWritesNothing) {
  ASSERT_EQ(LinkInit(), 0);
  const char receipt[] = "\x1C\x52\x19\x29";
  EXPECT_EQ(LinkWrite(receipt, 4), 1);
  LinkExit();
}

TEST(SendLibrary, ABaseKeyOf255CharactersIsTakenOneOf256Refused) {
  RegistryClearBaseKey();
  EXPECT_EQ(RegistrySetBaseKey(std::string(256, 'k').c_str()), 1);
  EXPECT_EQ(RegistryGetBaseKey(), nullptr);
  EXPECT_EQ(RegistrySetBaseKey(std::string(255, 'k').c_str()), 0);
  ASSERT_NE(RegistryGetBaseKey(), nullptr);
  EXPECT_EQ(std::string(RegistryGetBaseKey()).size(), 255u);
  RegistryClearBaseKey();
}

}  // namespace

}  // namespace library_test
