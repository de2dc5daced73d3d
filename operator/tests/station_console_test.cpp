// Pultara's console mode against a real station: the measuring service Vandor on the
// instrument simulator and the communication service Linvara, both hosted by svcctl on a
// fresh state root with free ports. What an operator (or a script) types goes to the
// measuring service; what comes back is the transcript on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace station_console_test {

namespace {

namespace reg = zx::registry;
using namespace std::chrono_literals;
using test_support::kBin;
using test_support::ReadFile;

constexpr const char* kVandorParameters = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
constexpr const char* kLinvaraParameters = "SYSTEM\\CurrentControlSet\\Services\\Linvara\\Parameters";
constexpr const char* kHostLogout = "\"0x20002391\"";

class StationConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Vandor", "Linvara", "svcctl", "Pultara"}) {
      if (!std::filesystem::exists(kBin + "/" + program)) GTEST_SKIP() << program << " is not built";
    }
    root_ = test_support::MakeRoot("pultara_station_");
    ASSERT_FALSE(root_.empty());
    setenv("LANG", "C", 1);
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
    setenv("ZARIX_SIM_SPEED", "10", 1);
    setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + root_ + "/rebooted").c_str(), 1);
    reg::CloseStore();
    ASSERT_EQ(test_support::Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
    ASSERT_EQ(test_support::Svcctl({"install", "Linvara", kBin + "/Linvara"}), 0);
    ports_ = test_support::FreePorts(7);
    for (int n = 0; n < 7; ++n) {
      ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandorParameters,
                                "protocols[" + std::to_string(n) + "].port", ports_[n]),
                reg::kOk);
    }
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
              reg::kOk);
    reg::CloseStore();
    started_ = true;
    ASSERT_EQ(test_support::Svcctl({"start", "Vandor"}), 0);
    ASSERT_EQ(test_support::Svcctl({"start", "Linvara"}), 0);
    // The link to the measuring service is up once Linvara reports the connection.
    ASSERT_TRUE(test_support::WaitUntil([&] { return Events().find("\"0x20004E30\"") != std::string::npos; }, 30s,
                                        50ms))
        << Events();
  }

  void TearDown() override {
    pultara_.Kill();
    holder_.Kill();
    if (holder_in_ >= 0) close(holder_in_);
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (started_) {
      for (const char* name : {"Linvara", "Vandor"}) test_support::StopHostedService(root_, name);
    }
    reg::CloseStore();
    if (!root_.empty()) {
      EXPECT_TRUE(test_support::RemoveRoot(root_)) << root_;
    }
  }

  // Pultara with args, its input a pipe (stdin_fd_), its output in files of the root (named
  // with `tag`, so that a second program can run beside the first).
  // into: the process it runs as (the test's own program by default).
  void Start(const std::vector<std::string>& args, const std::string& tag = "",
             test_support::ChildProcess* into = nullptr) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    stdin_fd_ = in[1];
    std::vector<std::string> env = {"ZARIX_ROOT=" + root_, "LANG=C", "COMPUTERNAME=OPPC", "PATH=/usr/bin:/bin"};
    std::vector<std::string> argv = {"Pultara"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ChildProcess::Streams streams;
    streams.stdin_fd = in[0];
    streams.stdout_path = root_ + "/out" + tag + ".txt";
    streams.stderr_path = root_ + "/err" + tag + ".txt";
    const bool started = (into != nullptr ? *into : pultara_).Start(kBin + "/Pultara", argv, env, streams);
    close(in[0]);
    ASSERT_TRUE(started);
  }

  void Type_(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Type(const std::string& text) {
    ASSERT_EQ(write(stdin_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int WaitExit(std::chrono::milliseconds limit = 30s) { return pultara_.Wait(limit); }

  std::string Out(const std::string& tag = "") { return ReadFile(root_ + "/out" + tag + ".txt"); }
  std::string Err(const std::string& tag = "") { return ReadFile(root_ + "/err" + tag + ".txt"); }
  std::string Events() { return ReadFile(root_ + "/log/events.log"); }
  std::string Host() { return "127.0.0.1:" + std::to_string(ports_[3]); }

  std::string root_;
  std::vector<uint16_t> ports_;
  bool started_ = false;
  test_support::ChildProcess pultara_;
  int stdin_fd_ = -1;
  test_support::ChildProcess holder_;  // a first operator's program, kept running beside pultara_
  int holder_in_ = -1;
};

// Three commands pasted at once: each goes out as soon as the measuring service echoed the
// one before (the echo's own time limit is 10 s here), the answers come in order, "exit"
// gives the session back and the program ends with 0.
TEST_F(StationConsole, PastedCommandsAreAnsweredInOrderWithoutWaitingOutTheEcho) {
  Start({"/d", "/u", "op1", Host()});
  const auto start = std::chrono::steady_clock::now();
  Type("ports\nstatus\ncatalog\nexit\n");
  EXPECT_EQ(WaitExit(), 0) << Err();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Before, each command waited out the 10 s limit for an echo that was never recognised:
  // 30 s for the three. The bound leaves a loaded machine room and still tells the two apart.
  EXPECT_LT(took.count(), 20000) << "the session took " << took.count() << " ms";
  const std::string out = Out();
  const size_t ports = out.find("> ports\n");
  const size_t portStatus = out.find("port status");
  const size_t status = out.find("> status\n");
  const size_t systemStatus = out.find("system status:");
  const size_t catalog = out.find("> catalog\n");
  ASSERT_NE(ports, std::string::npos) << out;
  ASSERT_NE(catalog, std::string::npos) << out;
  EXPECT_LT(ports, portStatus) << out;
  EXPECT_LT(portStatus, status) << out;
  EXPECT_LT(status, systemStatus) << out;
  EXPECT_LT(systemStatus, catalog) << out;
  // The measuring service's own port list, with the port of this session's interface.
  EXPECT_NE(out.find(std::to_string(ports_[3])), std::string::npos) << out;
  EXPECT_EQ(Err(), "");
  EXPECT_TRUE(test_support::WaitUntil([&] { return Events().find(kHostLogout) != std::string::npos; }, 10s, 50ms))
      << Events();
}

// A script's input ends right after its command: the whole answer still comes (every port's
// row and the prompt that ends it), and the program then ends with 0.
TEST_F(StationConsole, EndOfInputWaitsForTheWholeAnswer) {
  Start({"/d", Host()});
  Type("ports\n");
  close(stdin_fd_);
  stdin_fd_ = -1;
  EXPECT_EQ(WaitExit(), 0) << Err();
  const std::string out = Out();
  const size_t heading = out.find("port status");
  ASSERT_NE(heading, std::string::npos) << out;
  for (int n : {0, 1, 2, 3}) {
    EXPECT_NE(out.find(std::to_string(ports_[n]), heading), std::string::npos) << n << "\n" << out;
  }
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "KVT.3100 > \n") << out;
  EXPECT_EQ(Err(), "");
}

// A refused command is the measuring service's answer, printed like any other line; the
// session goes on at once (the refused line is echoed only up to the refused word).
TEST_F(StationConsole, ARefusedCommandIsPrintedAndTheSessionGoesOn) {
  Start({"/d", Host()});
  const auto start = std::chrono::steady_clock::now();
  Type("no such word\nports\nexit\n");
  EXPECT_EQ(WaitExit(), 0) << Err();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Waiting out the echo's limit would cost 10 s for each of the two commands.
  EXPECT_LT(took.count(), 15000) << "the session took " << took.count() << " ms";
  const std::string out = Out();
  const size_t refused = out.find("? ");
  ASSERT_NE(refused, std::string::npos) << out;
  EXPECT_LT(refused, out.find("port status")) << out;
}

// A console session that cannot be made ends with 1 and the reason, so that a script does
// not take it for one (a port nobody listens on); a missing host gives the usage line and 2.
TEST_F(StationConsole, FailedSessionsEndNonZero) {
  const auto start = std::chrono::steady_clock::now();
  Start({"/d", "127.0.0.1:" + std::to_string(test_support::FreePort())});
  close(stdin_fd_);
  stdin_fd_ = -1;
  EXPECT_EQ(WaitExit(), 1);
  EXPECT_NE(Err().find("Connection refused"), std::string::npos) << Err();
  // A refused connection is told after the link's first second, not after the login's
  // time-out (8.7 s before).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(Out(), "");

  Start({"/d"});
  close(stdin_fd_);
  stdin_fd_ = -1;
  EXPECT_EQ(WaitExit(), 2);
  EXPECT_NE(Err().find("usage: Pultara /d"), std::string::npos) << Err();
}

// A second operator is told who holds the session (not "no response") and may ask the
// holder to stop; the holder's console prints who asks (as it prints all that comes), and
// its session goes on.
TEST_F(StationConsole, ASecondOperatorIsToldWhoHoldsTheSessionAndMayAskThemToStop) {
  Start({"/d", "/u", "op1", Host()}, "-holder", &holder_);
  holder_in_ = stdin_fd_;
  stdin_fd_ = -1;
  Type_(holder_in_, "status\n");
  ASSERT_TRUE(test_support::WaitUntil([&] { return Out("-holder").find("system status:") != std::string::npos; },
                                      20s, 50ms))
      << Out("-holder") << Err("-holder");

  Start({"/d", "/u", "op2", Host()});
  ASSERT_TRUE(test_support::WaitUntil([&] { return Err().find("[y/n]") != std::string::npos; }, 20s, 50ms)) << Err();
  EXPECT_NE(Err().find("Another user (op1) is currently logged on."), std::string::npos) << Err();
  Type("y\n");
  EXPECT_EQ(WaitExit(), 1) << Err();
  EXPECT_NE(Err().find("A message has been sent to the other user."), std::string::npos) << Err();

  EXPECT_TRUE(test_support::WaitUntil(
      [&] { return Out("-holder").find("OPPC\\op2") != std::string::npos; }, 20s, 50ms))
      << Out("-holder");
  Type_(holder_in_, "ports\nexit\n");
  EXPECT_EQ(holder_.Wait(30s), 0) << Err("-holder");
  EXPECT_NE(Out("-holder").find("port status"), std::string::npos) << Out("-holder");
}

}  // namespace

}  // namespace station_console_test
