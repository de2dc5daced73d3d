// The child processes tests start (tests/support/child_process.h): they get the run's
// sanitizer options whatever environment the test gives them, a sanitizer report in an error
// file the test reads fails the test with its text, and each is waited for with its exit
// status told, or killed and named when it runs past its limit.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace child_process_test {

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

class Child : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::MakeRoot("child_process_");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs a shell script as a child with an environment of its own and its output and errors
  // in files; its exit status.
  int RunScript(const std::string& script, std::chrono::milliseconds limit = 30s) {
    ChildProcess::Streams streams;
    streams.stdout_path = root_ + "/out";
    streams.stderr_path = root_ + "/err";
    EXPECT_TRUE(child_.Start("/bin/sh", {"sh", "-c", script}, {"PATH=/usr/bin:/bin"}, streams));
    return child_.Wait(limit);
  }

  std::string root_;
  ChildProcess child_;
};

TEST_F(Child, GetsTheRunsSanitizerOptionsBesideItsOwnEnvironment) {
  // Outside a sanitizer run the options are made up here; the child must see them as they are.
  for (const char* name : test_support::kSanitizerOptions) {
    if (std::getenv(name) == nullptr) setenv(name, (std::string("log_path=/tmp/of-") + name).c_str(), 1);
  }
  ASSERT_EQ(RunScript("printf '%s|%s|%s|%s|%s' \"$TSAN_OPTIONS\" \"$ASAN_OPTIONS\" \"$UBSAN_OPTIONS\" "
                      "\"$LSAN_OPTIONS\" \"$PATH\""),
            0);
  std::string expected;
  for (const char* name : test_support::kSanitizerOptions) expected += std::string(std::getenv(name)) + "|";
  EXPECT_EQ(test_support::ReadFile(root_ + "/out"), expected + "/usr/bin:/bin");
}

TEST_F(Child, ASanitizerReportInItsErrorsFailsTheTestWithTheReport) {
  const struct {
    const char* what;
    const char* script;
    const char* shown;
  } cases[] = {
      {"address", "echo 'starting'; echo '==17==ERROR: AddressSanitizer: heap-use-after-free on address' >&2",
       "AddressSanitizer: heap-use-after-free"},
      {"leak", "echo '==17==ERROR: LeakSanitizer: detected memory leaks' >&2; exit 23", "LeakSanitizer"},
      {"thread", "echo 'WARNING: ThreadSanitizer: data race (pid=17)' >&2; exit 66", "ThreadSanitizer: data race"},
      {"undefined", "echo 'a.cpp:3:9: runtime error: signed integer overflow' >&2; exit 1",
       "runtime error: signed integer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NONFATAL_FAILURE(RunScript(c.script), c.shown);
  }
  // What is no report fails nothing.
  EXPECT_EQ(RunScript("echo 'the sanitizer word alone: Sanitizer' >&2; exit 0"), 0);
}

TEST_F(Child, ItsExitStatusIsToldAndOneThatRunsTooLongIsKilledAndNamed) {
  EXPECT_EQ(RunScript("exit 3"), 3);
  EXPECT_EQ(RunScript("kill -TERM $$"), 128 + SIGTERM);
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = RunScript("exec sleep 60", 100ms), "still ran after 100 ms");
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(child_.Running());
  // Stop sends the signal and waits.
  ChildProcess::Streams streams;
  streams.stdout_path = root_ + "/ready";
  ASSERT_TRUE(child_.Start("/bin/sh", {"sh", "-c", "trap 'exit 5' TERM; echo ready; while :; do sleep 0.01; done"},
                           {"PATH=/usr/bin:/bin"}, streams));
  ASSERT_TRUE(test_support::WaitUntil([&] { return test_support::ReadFile(root_ + "/ready") == "ready\n"; }, 30s));
  EXPECT_TRUE(child_.Running());
  EXPECT_EQ(child_.Stop(SIGTERM, 30s), 5);
}

}  // namespace

}  // namespace child_process_test
