#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Source/SERVICE.h"
#include "platform/eventlog/eventlog.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_support.h"

namespace service_test {

namespace fs = std::filesystem;
namespace zs = zx::service;

namespace {

struct Event {
  std::string type, event_id, data, strings;
  int category = -1;
};

std::string Field(const std::string& line, const std::string& key) {
  std::string lead = "\"" + key + "\":\"";
  size_t at = line.find(lead);
  if (at == std::string::npos) return "";
  at += lead.size();
  return line.substr(at, line.find('"', at) - at);
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Hex32(uint32_t v) {  // little-endian bytes as the raw data holds them
  char text[16];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return text;
}

class ServiceFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    zx::registry::SetStorePath(root_ / "registry.db");
  }

  void TearDown() override {
    // Every service started here ends with the test, also when it failed.
    std::error_code ec;
    if (fs::is_directory(root_ / "run", ec)) {
      for (const auto& e : fs::directory_iterator(root_ / "run", ec)) {
        if (e.path().extension() != ".pid") continue;
        long pid = 0;
        std::ifstream(e.path()) >> pid;
        if (pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    fs::remove_all(root_, ec);
    unsetenv("ZARIX_ROOT");
  }

  // Runs svcctl; returns its exit code, its output in out.
  int Svcctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {std::string(ZARIX_BIN_DIR) + "/svcctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::path capture = root_ / "svcctl.txt";
    fs::remove(capture);
    zx::process::SpawnOptions opt;
    opt.output_path = capture.string();
    pid_t pid = 0;
    if (zx::process::Spawn(argv, opt, pid) != 0) return -1;
    int code = -1;
    if (zx::process::Wait(pid, 120000, code) != 0) {
      kill(pid, SIGKILL);
      zx::process::Wait(pid, -1, code);
      return -1;
    }
    if (out != nullptr) *out = Slurp(capture);
    return code;
  }

  void Install(const std::string& name) {
    std::string out;
    ASSERT_EQ(Svcctl({"install", name, std::string(ZARIX_BIN_DIR) + "/ServiceProbe"}, &out), 0) << out;
  }

  bool WaitState(const std::string& name, uint32_t state, zs::Status* seen = nullptr) {
    zs::Status s;
    if (!test_support::WaitUntil([&] { return zs::ReadStatus(name, s) == 0 && s.state == state; },
                                 std::chrono::seconds(30)))
      return false;
    if (seen != nullptr) *seen = s;
    return true;
  }

  std::vector<Event> Events() {
    std::vector<Event> events;
    std::istringstream lines(Slurp(root_ / "log/events.log"));
    std::string line;
    while (std::getline(lines, line)) {
      Event e;
      e.type = Field(line, "type");
      e.event_id = Field(line, "event_id");
      e.data = Field(line, "data");
      size_t s = line.find("\"strings\":[");
      if (s != std::string::npos) e.strings = line.substr(s + 11, line.find("],\"data\"") - s - 11);
      size_t c = line.find("\"category\":");
      if (c != std::string::npos) e.category = std::atoi(line.c_str() + c + 11);
      events.push_back(e);
    }
    return events;
  }

  std::vector<std::string> EventIds() {
    std::vector<std::string> ids;
    for (const Event& e : Events()) ids.push_back(e.event_id);
    return ids;
  }

  // Waits until the probe's output holds text.
  bool AwaitOutput(const std::string& name, const std::string& text) {
    return test_support::WaitUntil(
        [&] { return Slurp(root_ / "log" / (name + ".out")).find(text) != std::string::npos; },
        std::chrono::seconds(30));
  }

  std::string Output(const std::string& name) { return Slurp(root_ / "log" / (name + ".out")); }

  fs::path root_;
};

// Start, failures with line numbers, stop: RUNNING with its information event, and the first
// line-numbered code as the stopped service's exit code.
TEST_F(ServiceFrame, RunsAndStopsWithFirstReportedCode) {
  Install("Probe");
  std::string out;
  ASSERT_EQ(Svcctl({"start", "Probe", "fail=0xE0001111", "fail=0xe0002222"}, &out), 0) << out;
  EXPECT_NE(out.find("RUNNING"), std::string::npos);
  zs::Status s;
  ASSERT_EQ(zs::ReadStatus("Probe", s), 0);
  EXPECT_EQ(s.state, zs::kRunning);
  EXPECT_TRUE(fs::exists(root_ / "run/Probe.pid"));

  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event_id, "0xE0001111");
  EXPECT_EQ(events[0].type, "error");
  EXPECT_EQ(events[0].category, 3);
  EXPECT_EQ(events[0].strings, "\"?\",\"?\",\"?\",\"?\"");
  // code, line, module "probe" with its NUL: 8 + 5 + 1 bytes.
  ASSERT_EQ(events[0].data.size(), 28u);
  EXPECT_EQ(events[0].data.substr(0, 8), Hex32(0xE0001111));
  EXPECT_NE(events[0].data.substr(8, 8), "00000000");
  EXPECT_EQ(events[0].data.substr(16), "70726F626500");
  EXPECT_EQ(events[1].event_id, "0xE0002222");
  EXPECT_EQ(events[2].event_id, "0x20004E2D");
  EXPECT_EQ(events[2].type, "information");
  EXPECT_EQ(events[2].data, Hex32(0x20004E2D));  // no line: the code alone

  ASSERT_EQ(Svcctl({"stop", "Probe"}, &out), 0) << out;
  EXPECT_NE(out.find("STOPPED (exit code 0xE0001111)"), std::string::npos) << out;
  ASSERT_EQ(zs::ReadStatus("Probe", s), 0);
  EXPECT_EQ(s.state, zs::kStopped);
  EXPECT_EQ(s.exit_code, 0xE0001111u);
  EXPECT_FALSE(fs::exists(root_ / "run/Probe.pid"));
  events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].event_id, "0xA0004E2E");
  EXPECT_EQ(events[3].type, "warning");
  EXPECT_TRUE(AwaitOutput("Probe", "exit\n"));
}

// ServiceInit's results: the event each writes and whether the service runs on.
TEST_F(ServiceFrame, InitResultsGiveTheirEventsAndStates) {
  struct Row {
    const char* name;
    uint32_t result;
    std::vector<std::string> params;
    std::vector<std::string> events;  // after start, until the state settles
    uint32_t state;
    uint32_t exit_code;  // once stopped
  } rows[] = {
      {"Init0", 0, {}, {"0x20004E2D"}, zs::kRunning, 0},
      {"Init2", 2, {}, {"0xA0004E21"}, zs::kRunning, 0},
      {"Init3", 3, {}, {"0xE0004E22"}, zs::kRunning, 0},
      // A failed start without an earlier report stops with the start failure, not success.
      {"Init1", 1, {}, {"0xE0004E22", "0xA0004E2E"}, zs::kStopped, 0xE0004E22},
      {"Init1Rep", 1, {"fail=87"}, {"0x00000057", "0xE0004E22", "0xA0004E2E"}, zs::kStopped, 87},
      // The parameter chooses the result as well as the registry value.
      {"Init1Arg", 0, {"result=1"}, {"0xE0004E22", "0xA0004E2E"}, zs::kStopped, 0xE0004E22},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(root_ / "log/events.log");
    Install(row.name);
    std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + row.name + "\\Parameters";
    ASSERT_EQ(zx::registry::WriteDword(zx::registry::Hive::LocalMachine, key, "InitResult", row.result), 0);
    std::vector<std::string> args = {"start", row.name};
    args.insert(args.end(), row.params.begin(), row.params.end());
    std::string out;
    int rc = Svcctl(args, &out);
    zs::Status s;
    ASSERT_TRUE(WaitState(row.name, row.state, &s)) << out;
    if (row.state == zs::kRunning) {
      EXPECT_EQ(rc, 0) << out;
      EXPECT_EQ(EventIds(), row.events);
      ASSERT_EQ(Svcctl({"stop", row.name}, &out), 0) << out;
      ASSERT_EQ(zs::ReadStatus(row.name, s), 0);
    } else {
      ASSERT_TRUE(AwaitOutput(row.name, "exit\n"));
      EXPECT_EQ(EventIds(), row.events);
    }
    EXPECT_EQ(s.state, zs::kStopped);
    EXPECT_EQ(s.exit_code, row.exit_code);
    // The key comes from the name the service was started under.
    EXPECT_NE(Output(row.name).find(std::string("key ") + key + "\n"), std::string::npos);
  }
}

TEST_F(ServiceFrame, PauseAndContinue) {
  Install("Probe");
  std::string out;
  ASSERT_EQ(Svcctl({"start", "Probe"}, &out), 0) << out;
  ASSERT_EQ(Svcctl({"pause", "Probe"}, &out), 0) << out;
  EXPECT_NE(out.find("PAUSED"), std::string::npos);
  // Pause while paused: stays paused, the pause action does not run again.
  ASSERT_EQ(Svcctl({"pause", "Probe"}, &out), 0) << out;
  EXPECT_NE(out.find("PAUSED"), std::string::npos);
  ASSERT_EQ(Svcctl({"continue", "Probe"}, &out), 0) << out;
  EXPECT_NE(out.find("RUNNING"), std::string::npos);
  // Continue while running changes nothing either.
  ASSERT_EQ(Svcctl({"continue", "Probe"}, &out), 0) << out;
  ASSERT_EQ(Svcctl({"pause", "Probe"}, &out), 0) << out;
  // A stop while paused ends the service as well.
  ASSERT_EQ(Svcctl({"stop", "Probe"}, &out), 0) << out;
  ASSERT_TRUE(AwaitOutput("Probe", "exit\n"));
  std::string said = Output("Probe");
  EXPECT_EQ(said.substr(said.find("pause")), "pause\ncontinue\npause\nexit\n");
}

// Two controls pending at once are taken in the order sent: a continue that svcctl sent to a
// running service (it returns at once, the state being what it asks for) and a pause right
// after it. Taken the other way round, the pause ran first and the continue undid it.
TEST_F(ServiceFrame, AControlSentRightAfterAnotherIsTakenAfterIt) {
  Install("Probe");
  std::string out;
  ASSERT_EQ(Svcctl({"start", "Probe"}, &out), 0) << out;
  zs::Status s;
  ASSERT_EQ(zs::ReadStatus("Probe", s), 0);
  const pid_t pid = s.pid;
  // Held still, the service takes neither control before both are there.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  auto stopped = [pid] {
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
  };
  ASSERT_TRUE(test_support::WaitUntil(stopped, std::chrono::seconds(30)));
  ASSERT_EQ(Svcctl({"continue", "Probe"}, &out), 0) << out;
  ASSERT_EQ(zs::SendControl(pid, zs::kControlPause), 0);  // what `svcctl pause` sends
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(WaitState("Probe", zs::kPaused));
  ASSERT_EQ(Svcctl({"stop", "Probe"}, &out), 0) << out;
  ASSERT_TRUE(AwaitOutput("Probe", "exit\n"));
  const std::string said = Output("Probe");
  ASSERT_NE(said.find("pause"), std::string::npos) << said;
  EXPECT_EQ(said.substr(said.find("pause")), "pause\nexit\n");
}

TEST_F(ServiceFrame, StartParametersUpperCasedAndJoined) {
  Install("Probe");
  struct Case {
    std::vector<std::string> params;
    std::string seen;
  } cases[] = {
      {{}, "(null)"},
      {{"com1:9600", "MixEd", "ä"}, "COM1:9600 MIXED ä"},
      // Five arguments of 100 fit below 512 with their separators, a sixth does not.
      {std::vector<std::string>(6, std::string(100, 'x')),
       std::string(100, 'X') + " " + std::string(100, 'X') + " " + std::string(100, 'X') + " " +
           std::string(100, 'X') + " " + std::string(100, 'X')},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"start", "Probe"};
    args.insert(args.end(), c.params.begin(), c.params.end());
    std::string out;
    ASSERT_EQ(Svcctl(args, &out), 0) << out;
    ASSERT_EQ(Svcctl({"stop", "Probe"}, &out), 0) << out;
    std::string said = Output("Probe");
    EXPECT_NE(said.find("init " + c.seen + "\n"), std::string::npos) << said;
  }
}

TEST_F(ServiceFrame, SvcctlRefusesWithOneLineReasons) {
  struct Case {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{"start", "Nobody"}, 1},
      {{"stop", "Nobody"}, 1},
      {{"status", "Nobody"}, 1},
      {{"install", "Bad/Name", "/bin/true"}, 1},
      {{"install", "NoBinary", "/nonexistent/prog"}, 1},
      {{"frobnicate", "Probe"}, 2},
      {{"stop"}, 2},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Svcctl(c.args, &out), c.rc) << c.args[0];
    if (c.rc == 1) {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
  }
  Install("Probe");
  std::string out;
  EXPECT_EQ(Svcctl({"install", "Probe", std::string(ZARIX_BIN_DIR) + "/ServiceProbe"}, &out), 1);
  EXPECT_EQ(Svcctl({"stop", "Probe"}, &out), 1);      // not running
  EXPECT_EQ(Svcctl({"pause", "Probe"}, &out), 1);
  ASSERT_EQ(Svcctl({"start", "Probe"}, &out), 0) << out;
  EXPECT_EQ(Svcctl({"start", "Probe"}, &out), 1);     // already running
  EXPECT_EQ(Svcctl({"uninstall", "Probe"}, &out), 1); // running
  ASSERT_EQ(Svcctl({"status", "Probe"}, &out), 0);
  EXPECT_NE(out.find("Probe: RUNNING"), std::string::npos) << out;
  ASSERT_EQ(Svcctl({"stop", "Probe"}, &out), 0) << out;
  ASSERT_EQ(Svcctl({"uninstall", "Probe"}, &out), 0) << out;
  EXPECT_EQ(zx::registry::KeyExists(zx::registry::Hive::LocalMachine,
                                    "SYSTEM\\CurrentControlSet\\Services\\Probe"),
            zx::registry::kFileNotFound);
}

TEST_F(ServiceFrame, InstallWritesImagePathAndParametersKey) {
  Install("Probe");
  std::string key = "SYSTEM\\CurrentControlSet\\Services\\Probe";
  zx::registry::Value v;
  ASSERT_EQ(zx::registry::QueryValue(zx::registry::Hive::LocalMachine, key, "ImagePath", v), 0);
  EXPECT_EQ(v.type, zx::registry::kRegExpandSz);
  std::string path(v.data.begin(), v.data.end());
  EXPECT_EQ(path, std::string(ZARIX_BIN_DIR) + "/ServiceProbe" + std::string(1, '\0'));
  std::vector<std::pair<std::string, zx::registry::Value>> values;
  ASSERT_EQ(zx::registry::EnumValues(zx::registry::Hive::LocalMachine, key + "\\Parameters", values), 0);
  EXPECT_TRUE(values.empty());
}

// A service that dies without reporting STOPPED is shown stopped; the next start works.
TEST_F(ServiceFrame, StatusOfAVanishedService) {
  Install("Probe");
  std::string out;
  ASSERT_EQ(Svcctl({"start", "Probe"}, &out), 0) << out;
  zs::Status s;
  ASSERT_EQ(zs::ReadStatus("Probe", s), 0);
  kill(s.pid, SIGKILL);
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    Svcctl({"status", "Probe"}, &out);
    gone = out.find("STOPPED (process") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << out;
  ASSERT_EQ(Svcctl({"start", "Probe"}, &out), 0) << out;
  ASSERT_EQ(Svcctl({"stop", "Probe"}, &out), 0) << out;
}

// A status that cannot be written: an error event from module SERVICE at line 392 with the
// system's error, and the service stops with that code.
TEST_F(ServiceFrame, FailingStatusStopsTheService) {
  Install("Probe");
  std::string out;
  ASSERT_EQ(Svcctl({"start", "Probe"}, &out), 0) << out;
  zs::Status s;
  ASSERT_EQ(zs::ReadStatus("Probe", s), 0);
  // A folder in the status file's place makes every further status report fail.
  fs::remove(root_ / "run/Probe.status");
  fs::create_directory(root_ / "run/Probe.status");
  kill(s.pid, SIGUSR1);
  ASSERT_TRUE(AwaitOutput("Probe", "exit\n"));
  test_support::WaitUntil([&] { return !fs::exists(root_ / "run/Probe.pid"); }, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(root_ / "run/Probe.pid"));
  // Running; the PAUSED report fails (EISDIR); stopping; the STOPPED report fails as well.
  EXPECT_EQ(EventIds(), (std::vector<std::string>{"0x20004E2D", "0x00000015", "0xA0004E2E", "0x00000015"}));
  auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].type, "error");
  EXPECT_EQ(events[1].data, Hex32(21) + Hex32(392) + "5345525649434500");  // "SERVICE"
  EXPECT_EQ(Output("Probe").find("pause\n") != std::string::npos, true);
}

// The event functions in this process (no service running).
TEST_F(ServiceFrame, EventDataAndReportedModules) {
  EventData d;
  EXPECT_EQ(EventDataFill(d, "PIPES", 0, 6), 4u);
  EXPECT_EQ(EventDataFill(d, "PIPES", 17, 6), 8u + 5u + 1u);
  EXPECT_EQ(EventDataFill(d, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1, 6), 8u + 19u + 1u);
  EXPECT_STREQ(d.module, "ABCDEFGHIJKLMNOPQRS");
  EXPECT_EQ(EventDataFill(d, nullptr, 1, 6), 9u);

  ServiceExitCode = 0;
  struct Case {
    const char* file;
    const char* module_hex;
  } cases[] = {
      {"C:\\src\\zarix\\PIPES.CPP", "504950455300"},          // PIPES
      {"/work/Source/LINK.cpp", "4C494E4B00"},                // LINK
      {"noext", "6E6F65787400"},                              // noext
      {"dir.v2\\a.b.c", "612E6200"},                          // a.b
  };
  int line = 100;
  for (const Case& c : cases) ServiceReportError(c.file, line++, 0xE0004E25);
  ServiceReportEvent4(ServiceEventInformation, "", 0, 0x60002392, "LabJackU12", nullptr, "x", nullptr);
  ServiceReportEvent(ServiceEventWarning, "M", 0, 0xA0004E21, "text");
  auto events = Events();
  ASSERT_EQ(events.size(), 6u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].type, "error");
    EXPECT_EQ(events[i].data, Hex32(0xE0004E25) + Hex32(100 + static_cast<uint32_t>(i)) + cases[i].module_hex);
  }
  EXPECT_EQ(events[4].strings, "\"LabJackU12\",\"?\",\"x\",\"?\"");
  EXPECT_EQ(events[4].data, Hex32(0x60002392));
  EXPECT_EQ(events[5].strings, "\"text\",\"?\",\"?\",\"?\"");
  // Only reports with a line count for the exit code; the first one stays.
  EXPECT_EQ(ServiceExitCode.load(), 0xE0004E25u);
  ServiceReportEvent(ServiceEventError, "X", 5, 0xE0004E24, nullptr);
  EXPECT_EQ(ServiceExitCode.load(), 0xE0004E25u);
  ServiceExitCode = 0;
}

// The routine events read as sentences with their values, for the program that writes them;
// another program's event of the same code is not given that program's text.
TEST(ServiceEventTextTest, RoutineEventsAreReadable) {
  struct Case {
    const char* source;
    uint32_t code;
    std::vector<std::string> strings;
    const char* readable;
  } cases[] = {
      {"Vandor", 0x60002393, {"130", "", "", ""}, "Speaker distance: 130 mm"},
      {"Vandor", 0x60002392, {"LabJackU12", "", "", ""}, "Temperature sensor: LabJackU12"},
      {"Vandor", 0x60002394, {"1.29", "", "", ""}, "RASS transmit frequency: 1.29 GHz"},
      {"Linvara", 0x20002390, {"vm", "root"}, "Host logged in: computer vm, user root"},
      {"Linvara", 0x20002391, {"vm", "root"}, "Host logged out: computer vm, user root"},
      {"Quilvex", 0x20004E30, {"127.0.0.1:55001", "?", "?", "?"}, "Connected to 127.0.0.1:55001"},
      {"Linvara", 0xA0004E2F, {"127.0.0.1:55000", "?", "?", "?"}, "Connection lost to 127.0.0.1:55000; connecting again"},
      {"Vandor", 0x20004E2D, {"?", "?", "?", "?"}, "Service running"},
      {"Vandor", 0xA0002730, {"/opt/zarix/bin/Faultra /e=0x2710", "not found", "?", "?"},
       "Helper program /opt/zarix/bin/Faultra /e=0x2710 failed: not found"},
      {"Vandor", 0x20002732, {"/bin/x", "3", "0", "?"}, "Helper program /bin/x works again (3 failed, 0 dropped meanwhile)"},
      {"Quilvex", 0x60002393, {"130"}, "event 0x60002393: 130"},
  };
  for (const Case& c : cases) {
    zx::eventlog::Entry e;
    e.source = c.source;
    e.event_id = c.code;
    e.strings = c.strings;
    EXPECT_EQ(zx::eventlog::ReadableText(e, ServiceEventText(c.source, c.code)), c.readable) << c.source << " " << c.code;
  }
}

TEST(ServiceStopEventTest, ManualResetAndClosed) {
  ServiceEvent e;
  e.Set();  // closed: nothing happens
  EXPECT_FALSE(e.IsSet());
  e.Create();
  EXPECT_FALSE(e.Wait(10));
  std::thread setter([&] { e.Set(); });
  EXPECT_TRUE(e.Wait());
  setter.join();
  EXPECT_TRUE(e.Wait(0));  // stays set
  e.Create();
  EXPECT_FALSE(e.IsSet());
}

}  // namespace

}  // namespace service_test
