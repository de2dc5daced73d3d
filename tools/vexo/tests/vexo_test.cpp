// The library loaded the way an outside program loads it: dlopen and the exported name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/test_paths.h"

namespace vexo_test {

namespace {

// The library as the build made it (its name with the interface version).
const std::string kLibrary = test_paths::LibDir() + "/libvexo.so.1";

using VexoFn = float (*)(const float*, const float*, const float*, int32_t);

class Vexo : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    fn_ = reinterpret_cast<VexoFn>(::dlsym(handle_, "vexo"));
    ASSERT_NE(fn_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  void* handle_ = nullptr;
  VexoFn fn_ = nullptr;
};

// The call sequence with values giving 10, 10, 20 and 20 (another index); exits 0 when
// every result is as expected.
[[noreturn]] void SmoothingSequence(VexoFn fn) {
  const float a[] = {0, 2, 0}, b[] = {0, 3, 0}, c[] = {0, 4, 0};
  const float d[] = {5, 4}, e[] = {3, 4}, f[] = {5, 4};
  const float first = fn(a, b, c, 1);
  const float second = fn(a, b, c, 1);   // 10 * 0.98 + 10 * 0.02
  const float third = fn(d, e, f, 0);    // 10 * 0.98 + 20 * 0.02
  const float fourth = fn(d, e, f, 1);   // the same state serves every index
  const bool ok = first == 10.0f && second > 9.9999f && second < 10.0001f && third > 10.1999f &&
                  third < 10.2001f && fourth > 10.3959f && fourth < 10.3961f;
  std::fprintf(stderr, "%.6f %.6f %.6f %.6f\n", first, second, third, fourth);
  std::_Exit(ok ? 0 : 1);
}

[[noreturn]] void FirstNegativeValue(VexoFn fn) {
  const float a[] = {-1.5f}, b[] = {2}, c[] = {0.5f};
  std::_Exit(fn(a, b, c, 0) == -2.5f ? 0 : 1);  // taken as it is, no filter yet
}

// Each sequence needs the state of a fresh process, so each runs in a child of its own.
TEST_F(Vexo, FirstValueUnsmoothedThenExponentialFilter) {
  EXPECT_EXIT(SmoothingSequence(fn_), ::testing::ExitedWithCode(0), "");
}

TEST_F(Vexo, FirstValueOfAProcessIsTakenAsItIs) {
  EXPECT_EXIT(FirstNegativeValue(fn_), ::testing::ExitedWithCode(0), "");
}

TEST_F(Vexo, OnlyTheOneFunctionIsExported) {
  std::unique_ptr<FILE, int (*)(FILE*)> nm(::popen(("nm -D --defined-only '" + kLibrary + "'").c_str(), "r"), ::pclose);
  ASSERT_NE(nm, nullptr);
  std::string text;
  char line[256];
  while (std::fgets(line, sizeof line, nm.get()) != nullptr) {
    std::string s(line);
    if (s.find(" T ") != std::string::npos || s.find(" W ") != std::string::npos) text += s;
  }
  if (text.empty()) GTEST_SKIP() << "nm not available";
  EXPECT_NE(text.find(" T vexo\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;  // one line only
}

}  // namespace

}  // namespace vexo_test
