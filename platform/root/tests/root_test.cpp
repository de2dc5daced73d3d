/*
 * Checks that StateRoot follows ZARIX_ROOT, treats an empty value like an unset one, and that
 * StatePath appends under that root.
 */
#include "platform/root/root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace root_test {

TEST(StateRoot, FollowsEnvironmentAndDefaults) {
  ::setenv("ZARIX_ROOT", "/tmp/zarix-root-test", 1);
  EXPECT_EQ(zx::StateRoot(), "/tmp/zarix-root-test");
  EXPECT_EQ(zx::StatePath("run/x.pid"), "/tmp/zarix-root-test/run/x.pid");
  ::setenv("ZARIX_ROOT", "", 1);
  EXPECT_EQ(zx::StateRoot(), "/var/lib/zarix");
  ::unsetenv("ZARIX_ROOT");
  EXPECT_EQ(zx::StateRoot(), "/var/lib/zarix");
}

}  // namespace root_test
