// svcctl against a real (minimal) service: what counts as installed, and that settings written
// before the install survive it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <stdlib.h>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/svcctl/tests/svcctl_fixture.h"

namespace svcctl_test {

namespace fs = std::filesystem;
namespace reg = zx::registry;

namespace {

const std::string kServices = "SYSTEM\\CurrentControlSet\\Services\\";

class Svcctl : public svcctl_fixture::SvcctlRoot {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeRoot("zx-svcctl-")); }

  std::string Text(const std::string& key, const std::string& name) {
    std::string text;
    if (reg::ReadString(reg::Hive::LocalMachine, key, name, text) != reg::kOk) return "<missing>";
    return text;
  }
};

// A station set up with reg before its services are installed: the install goes into the
// existing key and keeps every value; the service then starts, and only a key with a
// program counts as installed.
TEST_F(Svcctl, InstallKeepsSettingsWrittenBefore) {
  const std::string key = kServices + "Quilvex2";
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, key + "\\Parameters"), reg::kOk);
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, key + "\\Parameters", "Port", "127.0.0.1:", reg::kRegSz),
            reg::kOk);
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, key + "\\Parameters", "SecondDataService", 1), reg::kOk);

  std::string out;
  EXPECT_EQ(Run({"start", "Quilvex2"}, out), 1);
  EXPECT_NE(out.find("not installed"), std::string::npos) << out;
  EXPECT_EQ(Run({"status", "Quilvex2"}, out), 1);
  EXPECT_NE(out.find("not installed"), std::string::npos) << out;
  EXPECT_EQ(Run({"uninstall", "Quilvex2"}, out), 1);  // nothing to uninstall; settings stay
  EXPECT_NE(out.find("not installed"), std::string::npos) << out;

  ASSERT_EQ(Run({"install", "Quilvex2", svcctl_fixture::kProbe}, out), 0) << out;
  EXPECT_EQ(out, "Quilvex2: installed\n");
  EXPECT_EQ(Text(key + "\\Parameters", "Port"), "127.0.0.1:");
  uint32_t second = 0;
  EXPECT_EQ(reg::ReadDword(reg::Hive::LocalMachine, key + "\\Parameters", "SecondDataService", second), reg::kOk);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(Text(key, "ImagePath"), fs::path(svcctl_fixture::kProbe).lexically_normal().string());

  EXPECT_EQ(Run({"install", "Quilvex2", "/bin/true"}, out), 1);
  EXPECT_NE(out.find("already installed"), std::string::npos) << out;
  EXPECT_EQ(Text(key, "ImagePath"), fs::path(svcctl_fixture::kProbe).lexically_normal().string());

  ASSERT_EQ(Run({"start", "Quilvex2"}, out), 0) << out;
  EXPECT_NE(out.find("Quilvex2: RUNNING"), std::string::npos) << out;
  ASSERT_EQ(Run({"stop", "Quilvex2"}, out), 0) << out;
  ASSERT_EQ(Run({"uninstall", "Quilvex2"}, out), 0) << out;
  EXPECT_EQ(reg::KeyExists(reg::Hive::LocalMachine, key), reg::kFileNotFound);
}

// An ImagePath that names no program (empty, or not a string) does not make a service
// installed: install replaces it, and nothing else in the key.
TEST_F(Svcctl, ImagePathThatIsNoProgram) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"EmptyText", reg::kRegExpandSz, {0}},
      {"NoText", reg::kRegSz, {}},
      {"Number", reg::kRegDword, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::string key = kServices + c.name;
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, key + "\\Parameters"), reg::kOk);
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, key, "ImagePath", c.type, c.data.data(), c.data.size()),
              reg::kOk);
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, key + "\\Parameters", "Kept", "yes", reg::kRegSz),
              reg::kOk);
    std::string out;
    EXPECT_EQ(Run({"start", c.name}, out), 1) << c.name;
    EXPECT_NE(out.find("not installed"), std::string::npos) << c.name << ": " << out;
    ASSERT_EQ(Run({"install", c.name, svcctl_fixture::kProbe}, out), 0) << c.name << ": " << out;
    EXPECT_EQ(Text(key, "ImagePath"), fs::path(svcctl_fixture::kProbe).lexically_normal().string()) << c.name;
    EXPECT_EQ(Text(key + "\\Parameters", "Kept"), "yes") << c.name;
    EXPECT_EQ(Run({"status", c.name}, out), 0) << c.name << ": " << out;
    EXPECT_EQ(out, std::string(c.name) + ": STOPPED\n");
  }
}

}  // namespace

namespace {

class SvcctlFaults : public svcctl_fixture::SvcctlRoot {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot("zx-svcctl-"));
    // The faults below end at svcctl's wait; a short one keeps the test short.
    setenv("ZARIX_SVCCTL_WAIT_MS", "1500", 1);
  }
  void TearDown() override {
    unsetenv("ZARIX_SVCCTL_WAIT_MS");
    SvcctlRoot::TearDown();
  }
  void Install(const std::string& name) {
    std::string out;
    ASSERT_EQ(Run({"install", name, svcctl_fixture::kProbe}, out), 0) << out;
  }
  int Processes(const std::string& name) { return static_cast<int>(Pids(name).size()); }
  void KillAll(const std::string& name) {
    for (pid_t pid : Pids(name)) kill(pid, SIGKILL);
  }
  std::vector<pid_t> Pids(const std::string& name) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::ifstream cmdline(e.path() / "cmdline", std::ios::binary);
      std::string argv0;
      std::string env_root;
      if (!std::getline(cmdline, argv0, '\0') || argv0 != name) continue;
      // Only ours: its state root is this test's.
      std::ifstream environ(e.path() / "environ", std::ios::binary);
      std::string var;
      while (std::getline(environ, var, '\0'))
        if (var == "ZARIX_ROOT=" + root_.string()) pids.push_back(static_cast<pid_t>(std::atol(e.path().filename().c_str())));
    }
    return pids;
  }
};

// A service that reported STOPPED but hangs on its way out is not called stopped, and no
// second one starts beside it; once it is gone the service starts again.
TEST_F(SvcctlFaults, HungAfterStoppedIsNeitherStoppedNorStartedTwice) {
  Install("HangProbe");
  std::string out;
  ASSERT_EQ(Run({"start", "HangProbe"}, out), 0) << out;
  EXPECT_EQ(Run({"stop", "HangProbe"}, out), 1) << out;
  EXPECT_NE(out.find("reported STOPPED but its process"), std::string::npos) << out;
  EXPECT_EQ(out.find("HangProbe: STOPPED"), std::string::npos) << out;
  EXPECT_EQ(Run({"status", "HangProbe"}, out), 1) << out;
  EXPECT_NE(out.find("still runs"), std::string::npos) << out;
  EXPECT_EQ(Run({"start", "HangProbe"}, out), 1) << out;
  EXPECT_NE(out.find("a second one is not started"), std::string::npos) << out;
  EXPECT_EQ(Processes("HangProbe"), 1);
}

// A service that ignores the stop is reported as still running, and not started again.
TEST_F(SvcctlFaults, StopIgnoredIsToldAndNoSecondStart) {
  Install("DeafProbe");
  std::string out;
  ASSERT_EQ(Run({"start", "DeafProbe"}, out), 0) << out;
  EXPECT_EQ(Run({"stop", "DeafProbe"}, out), 1) << out;
  EXPECT_NE(out.find("did not report STOPPED within 1500 ms (state RUNNING)"), std::string::npos) << out;
  EXPECT_EQ(Run({"status", "DeafProbe"}, out), 0) << out;
  EXPECT_EQ(out.rfind("DeafProbe: RUNNING", 0), 0u) << out;
  EXPECT_EQ(Run({"start", "DeafProbe"}, out), 1) << out;
  EXPECT_NE(out.find("already running"), std::string::npos) << out;
  EXPECT_EQ(Processes("DeafProbe"), 1);
}

// A start that fails names the event that ended it: start and status print its text.
TEST_F(SvcctlFaults, FailedStartPrintsTheEndingEvent) {
  Install("FailProbe");
  std::string out;
  EXPECT_EQ(Run({"start", "FailProbe"}, out), 1) << out;
  EXPECT_NE(out.find("FailProbe stopped during start, exit code 0xE0004E20\n"
                     "  FailProbe: event 0xE0004E20: n9 0.0.0.0:1: Address already in use\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Run({"status", "FailProbe"}, out), 0) << out;
  EXPECT_EQ(out,
            "FailProbe: STOPPED (exit code 0xE0004E20)\n  FailProbe: event 0xE0004E20: n9 0.0.0.0:1: Address already in use\n");

  // One that takes a while to end after it reported STOPPED: the failed start returns once it
  // has ended, so the status asked next says stopped, not "still runs".
  Install("FailLateProbe");
  EXPECT_EQ(Run({"start", "FailLateProbe"}, out), 1) << out;
  EXPECT_NE(out.find("FailLateProbe stopped during start, exit code 0xE0004E20\n"), std::string::npos) << out;
  EXPECT_EQ(Run({"status", "FailLateProbe"}, out), 0) << out;
  EXPECT_EQ(out.rfind("FailLateProbe: STOPPED (exit code 0xE0004E20)\n", 0), 0u) << out;
}

// A start that sees no status says what it waited for, so that one seen once on a busy
// machine can be told apart afterwards: whether the process had reached its service host,
// what each of its threads does, its processor time, and the last lines it wrote; a process
// that ended says its exit status and the same lines.
TEST_F(SvcctlFaults, StartWithoutStatusTellsWhatItWaitedFor) {
  struct Case {
    const char* name;
    std::vector<std::string> told;
  };
  const std::string none = " did not report RUNNING within 1500 ms (state none): process ";
  const Case cases[] = {
      {"SlowProbe",
       {none, " runs (1 thread, ", "s of processor time; svcctl_probe S",
        "; not yet in its service host (no pid file); its output ", "SlowProbe.out\n  in its own start\n"}},
      {"MuteProbe",
       // Its service host's thread beside the main one (a sanitizer may add its own).
       {none, " threads, ", "; its service host runs (pid file written), no status yet",
        "MuteProbe.out\n  in the service, no status\n"}},
      {"QuitProbe", {"QuitProbe ended without reporting a status (process exit 3); see ",
                     "QuitProbe.out\n  cannot go on\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.name);
    std::string out;
    EXPECT_EQ(Run({"start", c.name}, out), 1) << out;
    for (const std::string& text : c.told) EXPECT_NE(out.find(text), std::string::npos) << text << "\nin:\n" << out;
    KillAll(c.name);
  }
}

// A frame's "start failed" event says nothing of the cause: the error before it in the same
// run that names the port and the reason is printed instead; another program's cause is not.
TEST_F(SvcctlFaults, FailedStartPrintsTheCauseBeforeTheFramesEvent) {
  std::string out;
  ASSERT_EQ(Run({"install", "InitProbe", svcctl_fixture::kProbe}, out), 0) << out;
  const std::string cause = "InitProbe: event 0xE0004E20: n2: 57463: Address already in use\n";
  EXPECT_EQ(Run({"start", "InitProbe"}, out), 1) << out;
  EXPECT_NE(out.find("InitProbe stopped during start, exit code 0xE0004E22\n  " + cause), std::string::npos) << out;
  EXPECT_EQ(Run({"status", "InitProbe"}, out), 0) << out;
  EXPECT_EQ(out, "InitProbe: STOPPED (exit code 0xE0004E22)\n  " + cause);

  ASSERT_EQ(Run({"install", "InitBareProbe", svcctl_fixture::kProbe}, out), 0) << out;
  EXPECT_EQ(Run({"start", "InitBareProbe"}, out), 1) << out;
  EXPECT_EQ(Run({"status", "InitBareProbe"}, out), 0) << out;
  EXPECT_EQ(out, "InitBareProbe: STOPPED (exit code 0xE0004E22)\n  InitBareProbe: event 0xE0004E22\n");
}

// The same service of another state root is not this root's, even when a stale status file
// here names its process: it neither blocks this root's start nor is ended by its stop.
TEST_F(SvcctlFaults, AnotherRootsServiceIsNotOurs) {
  std::string out;
  const fs::path ours = root_;
  ASSERT_NO_FATAL_FAILURE(MakeRoot("zx-svcctl-other-"));
  const fs::path other = root_;
  Install("Probe");
  ASSERT_EQ(Run({"start", "Probe"}, out), 0) << out;
  // The other root's status and pid files copied here, as a crash would leave our own.
  fs::create_directories(ours / "run");
  for (const char* file : {"Probe.status", "Probe.pid"}) {
    fs::copy_file(other / "run" / file, ours / "run" / file, fs::copy_options::overwrite_existing);
  }

  zx::registry::CloseStore();
  setenv("ZARIX_ROOT", ours.c_str(), 1);
  zx::registry::SetStorePath(ours / "registry.db");
  root_ = ours;
  Install("Probe");
  EXPECT_EQ(Run({"status", "Probe"}, out), 0) << out;
  EXPECT_EQ(out.rfind("Probe: STOPPED", 0), 0u) << out;
  ASSERT_EQ(Run({"start", "Probe"}, out), 0) << out;
  EXPECT_EQ(Processes("Probe"), 1);
  ASSERT_EQ(Run({"stop", "Probe"}, out), 0) << out;
  EXPECT_EQ(Processes("Probe"), 0);

  // The other root's service still runs, and its own svcctl ends it.
  zx::registry::CloseStore();
  setenv("ZARIX_ROOT", other.c_str(), 1);
  zx::registry::SetStorePath(other / "registry.db");
  root_ = other;
  EXPECT_EQ(Processes("Probe"), 1);
  EXPECT_EQ(Run({"stop", "Probe"}, out), 0) << out;
  EXPECT_EQ(Processes("Probe"), 0);
  std::error_code ec;
  fs::remove_all(ours, ec);
}

}  // namespace

}  // namespace svcctl_test
