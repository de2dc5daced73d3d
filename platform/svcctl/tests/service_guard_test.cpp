// A test program killed from outside (as ctest's time-out kills it) leaves no service of its
// running: the guard the shared test support starts beside a service ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace service_guard_test {

namespace {

using namespace test_support;

const std::string kProbe = test_paths::TestsDir() + "/svcctl_probe";
const std::string kChild = test_paths::TestsDir() + "/svcctl_guard_child";

TEST(ServiceGuard, AKilledTestProgramLeavesNoServiceRunning) {
  const std::string root = MakeRoot("zarix-guard-");
  ASSERT_FALSE(root.empty());
  const pid_t child = SpawnWithEnv(kChild, {kChild, kProbe}, {"ZARIX_ROOT=" + root});
  ASSERT_GT(child, 0);
  // The service's host writes its pid as it starts.
  pid_t service = 0;
  const bool running = WaitUntil(
      [&] {
        service = atoi(ReadFile(root + "/run/GuardProbe.pid").c_str());
        return service > 0 && !ProcessEnded(service);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(running) << "the child did not start its service";
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(service); }, std::chrono::seconds(10)))
      << "the service of a killed test program still runs";
  StopHostedService(root, "GuardProbe");
  EXPECT_TRUE(RemoveRoot(root));
}

}  // namespace

}  // namespace service_guard_test
