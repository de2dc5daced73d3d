// A stop sent while a service is still starting (it reads its store, its settings) is held
// and carried out as a stop, in every service: the process ends by its own exit with STOPPED
// reported, never by the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace service_early_stop_test {

namespace {

namespace fs = std::filesystem;
namespace reg = zx::registry;

// True once process pid holds the store open: its main runs and has begun to start.
bool HoldsStore(pid_t pid, const fs::path& store) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == store) return true;
  }
  return false;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServiceEarlyStop, AStopAtTheStartEndsEveryServiceCleanly) {
  for (const char* service : {"Vandor", "Linvara", "Quilvex", "Dorvenna"}) {
    SCOPED_TRACE(service);
    const std::string program = test_support::kBin + "/" + service;
    ASSERT_TRUE(fs::exists(program)) << program;
    const std::string root = test_support::MakeRoot("zarix-early-stop-");
    ASSERT_FALSE(root.empty());
    const fs::path store = fs::path(root) / "registry.db";
    reg::SetStorePath(store);
    // Ports of their own: the relays take theirs from the measuring service's key too.
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kServiceKey), reg::kOk);
    ASSERT_EQ(vandor_fixture::WritePorts(test_support::FreePorts(7)), reg::kOk);
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, std::string("SYSTEM\\CurrentControlSet\\Services\\") + service +
                                                           "\\Parameters"),
              reg::kOk);
    reg::CloseStore();

    const pid_t pid = test_support::SpawnWithEnv(
        program, {service},
        {"ZARIX_ROOT=" + root, "ZARIX_SOUND=sim", "ZARIX_LABJACK=sim", "TZ=UTC", "PATH=/usr/bin:/bin"});
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    // As soon as it works on its start (or has ended already, which fails below).
    ASSERT_TRUE(test_support::WaitUntil(
        [&] {
          ended = waitpid(pid, &status, WNOHANG) == pid;
          return ended || HoldsStore(pid, store);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1)));
    if (!ended) {
      kill(pid, SIGTERM);
      ended = test_support::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
      if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
    EXPECT_TRUE(ended) << "it did not end after the stop";
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_TRUE(WIFEXITED(status));
    const std::string reported = ReadText(fs::path(root) / "run" / (std::string(service) + ".status"));
    EXPECT_EQ(reported.rfind("state=STOPPED\n", 0), 0u) << reported;
    test_support::RemoveRoot(root);
  }
}

}  // namespace

}  // namespace service_early_stop_test
