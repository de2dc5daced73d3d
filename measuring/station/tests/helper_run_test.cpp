// The launch module with real processes: a recorder script stands in for the error tool,
// the send client and the post-processing program and writes the arguments it got to a
// file. Each test has its own state root and store; time runs on the simulated clock.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measuring/station/helper_programs.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "platform/clock/clock.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace helper_run_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kJan10 = 1704844800;  // 2024-01-10 00:00:00 UTC

std::vector<std::string> g_messages;  // LogMessage lines of the running test
void Sink(int, const char* line) { g_messages.emplace_back(line); }

// The post-processing step as the helper thread runs it, here on the test's own thread.
int FinishNow() { return FinishDataWanted() ? FinishDataRun(FinishDataJobNow()) : kFinishNotDue; }

class LaunchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/launch_runXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    zx::registry::SetStorePath(root_ + "/registry.db");
    LaunchStateReset();
    HelperQueueOpen();  // a test that stopped the queue and failed leaves it closed
    g_messages.clear();
    LogMessageSetSink(Sink);
    service_settings::errMessageProc[0] = service_settings::sendMessageProc[0] =
        service_settings::FinishDataProc[0] = service_settings::FinishDataArgs[0] = '\0';
    service_settings::SupportMessaging = 0;
    service_settings::HeartBeatInterval = 10;
    parameter_set::service = 0;
    service_settings::FinishDataIf = 1;
    service_settings::FinishDataMode = 1;
    service_settings::FinishDataTime = 7200;
    parameter_set::ave_time = 600;
    std::strcpy(parameter_set::systemlabel, "SDR");
    for (AntennaRecord& a : parameter_set::sdr_prmtr) a.active = 0;
  }

  void TearDown() override {
    LogMessageSetSink(nullptr);
    zx::ClockConfigure(zx::ClockMode::kReal, 1.0);
    zx::registry::CloseStore();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void SimulatedAt(int64_t seconds) { zx::ClockConfigure(zx::ClockMode::kSimulated, 0.0, seconds * 1000); }

  // A recorder at path (created with its folders) that writes its arguments, one a line,
  // to <path>.args and exits with 7.
  std::string Recorder(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "out='" << path << ".args'\n"
        << ": > \"$out.tmp\"\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
        << "mv \"$out.tmp\" \"$out\"\n"
        << "exit 7\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static std::vector<std::string> Lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Arguments of a program started without waiting: polled until written.
  static std::vector<std::string> AwaitArgs(const std::string& file) {
    test_support::WaitUntil([&] { return fs::exists(file); }, std::chrono::seconds(10));
    return Lines(file);
  }

  // The averaged-data file of systemlabel "SDR" with `bytes` bytes, last written at t.
  std::string DataFile(int64_t t, size_t bytes) {
    const std::string setting = root_ + "/ActData/Data%s";
    EXPECT_EQ(zx::registry::CreateKey(zx::registry::Hive::LocalMachine, kDataRepeaterKey), 0);
    EXPECT_EQ(zx::registry::WriteString(zx::registry::Hive::LocalMachine, kDataRepeaterKey, "AveragedDataFile",
                                        setting),
              0);
    const std::string file = root_ + "/ActData/Data.sdr";
    fs::create_directories(root_ + "/ActData");
    std::ofstream(file) << std::string(bytes, 'x');
    struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    return file;
  }

  std::string root_;
};

TEST_F(LaunchRun, ErrorToolGetsItsCommandLine) {
  const std::string tool = Recorder(root_ + "/bin/Faultra");
  std::snprintf(service_settings::errMessageProc, sizeof service_settings::errMessageProc, "%s",
                tool.c_str());
  EXPECT_EQ(LaunchErrorReport("x", 1, 0x6000271D), 0);  // queued
  ASSERT_TRUE(HelperQueueSettle(20000));
  EXPECT_EQ(Lines(tool + ".args"), (std::vector<std::string>{"/w=0x6000271D", "/r=Vandor"}));
}

TEST_F(LaunchRun, DrivePathsFindTheBinaryWithoutExe) {
  const std::string tool = Recorder(root_ + "/drive_c/Zarix Software/VANDOR/Faultra");
  std::strcpy(service_settings::errMessageProc, "C:\\Zarix Software\\VANDOR\\Faultra.exe");
  std::strcpy(service_settings::sendMessageProc, "C:\\Zarix Software\\VANDOR\\Pelbrix.exe");
  EXPECT_EQ(LaunchErrorReport("x", 1, 0xE0002714), 0);
  ASSERT_TRUE(HelperQueueSettle(20000));
  EXPECT_EQ(Lines(tool + ".args"), (std::vector<std::string>{"/e=0xE0002714",
                                                             "/s=C:\\Zarix Software\\VANDOR\\Pelbrix.exe",
                                                             "/r=Vandor"}));
}

TEST_F(LaunchRun, ServiceModeReportsOnlyTheReload) {
  const std::string tool = Recorder(root_ + "/bin/Faultra");
  std::snprintf(service_settings::errMessageProc, sizeof service_settings::errMessageProc, "%s",
                tool.c_str());
  parameter_set::service = 1;
  EXPECT_EQ(LaunchErrorReport("x", 1, 0xE0002714), 0);
  ASSERT_TRUE(HelperQueueSettle(20000));
  EXPECT_FALSE(fs::exists(tool + ".args"));  // nothing was started
  EXPECT_EQ(LaunchErrorReport("x", 1, 0x6000271E), 0);
  ASSERT_TRUE(HelperQueueSettle(20000));
  EXPECT_EQ(Lines(tool + ".args"), (std::vector<std::string>{"/w=0x6000271E", "/r=Vandor"}));
}

TEST_F(LaunchRun, MissingToolGivesTheWindowsError) {
  EXPECT_EQ(LaunchRunAndWait("\"C:\\nowhere\\Faultra.exe\" /e=0x1"), 2);
  EXPECT_EQ(LaunchRunAndWait(""), 2);
}

// Helpers run on the helper thread: the caller never waits for one, a full queue drops what
// does not fit, and a stretch of failures and drops is told once, its end once more.
TEST_F(LaunchRun, HelpersNeverHoldTheCallerAndAStretchIsToldOnce) {
  const std::string helper = root_ + "/bin/helper";
  fs::create_directories(root_ + "/bin");
  std::ofstream(helper) << "#!/bin/sh\n"
                        << "echo run >> '" << root_ << "/runs'\n"
                        << "[ -e '" << root_ << "/ok' ] && exit 0\n"
                        << "sleep 0.2\n"
                        << "exit 3\n";
  fs::permissions(helper, fs::perms::owner_all);
  const std::string command = "\"" + helper + "\" /m=x";
  auto events = [&] { return test_support::ReadFile(root_ + "/log/events.log"); };

  // 20 requests at once: none waits; what finds the queue full is dropped.
  const auto t0 = std::chrono::steady_clock::now();
  int queued = 0;
  for (int i = 0; i < 20; ++i) queued += HelperQueueRun(command) ? 1 : 0;
  // Waiting for the runs would take at least 0.2 s each, 4 s for the twenty.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_GE(queued, static_cast<int>(kHelperQueueLimit));
  EXPECT_LE(queued, static_cast<int>(kHelperQueueLimit) + 1);  // the thread may have taken one
  ASSERT_TRUE(HelperQueueSettle(30000));
  EXPECT_EQ(Lines(root_ + "/runs").size(), static_cast<size_t>(queued));
  std::string log = events();
  EXPECT_EQ(test_support::CountOf(log, "\"0xA0002730\""), 1) << log;  // the failures: once
  EXPECT_NE(log.find("\"exit code 3\""), std::string::npos) << log;
  EXPECT_EQ(test_support::CountOf(log, "\"0xA0002731\""), 0) << log;  // drops inside the stretch

  // It works again: one event with what the stretch cost.
  std::ofstream(root_ + "/ok") << "";
  ASSERT_TRUE(HelperQueueRun(command));
  ASSERT_TRUE(HelperQueueSettle(30000));
  log = events();
  const std::string works = "\"0x20002732\",\"strings\":[\"\\\"" + helper + "\\\" /m=x\",\"" +
                            std::to_string(queued) + "\",\"" + std::to_string(20 - queued) + "\"";
  EXPECT_EQ(test_support::CountOf(log, "\"0x20002732\""), 1) << log;
  EXPECT_NE(log.find(works), std::string::npos) << works << "\n" << log;
  ASSERT_TRUE(HelperQueueRun(command));
  ASSERT_TRUE(HelperQueueSettle(30000));
  EXPECT_EQ(test_support::CountOf(events(), "\"0x20002732\""), 1);  // nothing new to tell

  // A helper that cannot be started opens a new stretch, with the reason.
  std::strcpy(service_settings::errMessageProc, "C:\\nowhere\\Faultra.exe");
  EXPECT_EQ(LaunchErrorReport("x", 1, 0xE0002714), 0);
  EXPECT_EQ(LaunchErrorReport("x", 1, 0xE0002714), 0);
  ASSERT_TRUE(HelperQueueSettle(30000));
  log = events();
  EXPECT_EQ(test_support::CountOf(log, "\"0xA0002730\""), 2) << log;
  EXPECT_NE(log.find("Faultra.exe\\\" /e=0xE0002714 /r=Vandor\",\"cannot be started: No such file or directory"),
            std::string::npos)
      << log;
}

// The service's stop closes the queue: what the store's thread still runs after it (a
// scheduler tick that loads another set and reports it) starts no thread and no program,
// until the next start opens the queue again.
TEST_F(LaunchRun, AStoppedQueueStartsNothingUntilItIsOpened) {
  const std::string tool = Recorder(root_ + "/bin/Faultra");
  std::snprintf(service_settings::errMessageProc, sizeof service_settings::errMessageProc, "%s",
                tool.c_str());
  const std::string helper = root_ + "/bin/helper";
  std::ofstream(helper) << "#!/bin/sh\necho run >> '" << root_ << "/runs'\n";
  fs::permissions(helper, fs::perms::owner_all);
  const std::string command = "\"" + helper + "\"";

  HelperQueueStop();
  EXPECT_FALSE(HelperQueueRun(command));
  EXPECT_EQ(LaunchErrorReport("x", 1, kReportParameterSetReloaded), kHelperDropped);
  HelperQueueStop();  // a second stop (the frame's and main's) has nothing to join

  HelperQueueOpen();
  ASSERT_TRUE(HelperQueueRun(command));
  ASSERT_TRUE(HelperQueueSettle(20000));
  // Only the run queued after the opening: the refused ones never ran later either.
  EXPECT_EQ(Lines(root_ + "/runs").size(), 1u);
  EXPECT_FALSE(fs::exists(tool + ".args"));
}

// A helper that still runs when the stop's grace is over is ended with what it started, and
// the helper thread is joined: no thread of the service outlives its stop.
TEST_F(LaunchRun, AStopEndsAHelperThatOutlastsItsGrace) {
  const std::string helper = root_ + "/bin/slow";
  fs::create_directories(root_ + "/bin");
  std::ofstream(helper) << "#!/bin/sh\nsleep 60 &\necho $! > '" << root_ << "/child.tmp'\nmv '" << root_
                        << "/child.tmp' '" << root_ << "/child'\nwait\n";
  fs::permissions(helper, fs::perms::owner_all);
  ASSERT_TRUE(HelperQueueRun("\"" + helper + "\""));
  ASSERT_TRUE(test_support::WaitUntil([&] { return fs::exists(root_ + "/child"); }, 20s));
  const pid_t child = static_cast<pid_t>(std::atoi(test_support::ReadFile(root_ + "/child").c_str()));
  ASSERT_GT(child, 0);

  const auto t0 = std::chrono::steady_clock::now();
  HelperQueueStop(200);
  const auto took = std::chrono::steady_clock::now() - t0;
  HelperQueueOpen();
  EXPECT_LT(took, 10s) << "the stop waited for the helper's own end";
  const bool ended = test_support::WaitUntil([&] { return test_support::ProcessEnded(child); }, 10s);
  if (!ended) kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "what the helper started runs on after the stop";
  const std::string log = test_support::ReadFile(root_ + "/log/events.log");
  EXPECT_NE(log.find("\"0xA0002730\",\"strings\":[\"\\\"" + helper + "\\\"\",\"ended at the service's stop\""),
            std::string::npos)
      << log;
}

// Each helper has its own stretch: a missing error tool beside a working heartbeat is told
// once, and the heartbeat's runs never claim that the error reports work again.
TEST_F(LaunchRun, EachHelperHasItsOwnStretch) {
  fs::create_directories(root_ + "/bin");
  const std::string heartbeat = "\"" + root_ + "/bin/beat\" /m=x";
  std::ofstream(root_ + "/bin/beat") << "#!/bin/sh\nexit 0\n";
  fs::permissions(root_ + "/bin/beat", fs::perms::owner_all);
  std::strcpy(service_settings::errMessageProc, "C:\\nowhere\\Faultra.exe");
  auto events = [&] { return test_support::ReadFile(root_ + "/log/events.log"); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(LaunchErrorReport("x", 1, 0xE0002714), 0);
    ASSERT_TRUE(HelperQueueRun(heartbeat));
    ASSERT_TRUE(HelperQueueSettle(30000));
  }
  std::string log = events();
  EXPECT_EQ(test_support::CountOf(log, "\"0xA0002730\""), 1) << log;
  EXPECT_EQ(test_support::CountOf(log, "\"0x20002732\""), 0) << log;
  // The error tool is there again: its own stretch ends, with its three failures.
  std::ofstream(root_ + "/bin/Faultra") << "#!/bin/sh\nexit 0\n";
  fs::permissions(root_ + "/bin/Faultra", fs::perms::owner_all);
  std::snprintf(service_settings::errMessageProc, sizeof service_settings::errMessageProc, "%s",
                (root_ + "/bin/Faultra").c_str());
  EXPECT_EQ(LaunchErrorReport("x", 1, 0xE0002714), 0);
  ASSERT_TRUE(HelperQueueSettle(30000));
  log = events();
  EXPECT_EQ(test_support::CountOf(log, "\"0x20002732\""), 1) << log;
  EXPECT_NE(log.find("Faultra\\\" /e=0xE0002714 /r=Vandor\",\"3\",\"0\""), std::string::npos) << log;
}

// A helper ended at its time limit takes what it started along.
TEST_F(LaunchRun, AHelperEndedAtItsLimitEndsWhatItStarted) {
  const std::string helper = root_ + "/bin/slow";
  fs::create_directories(root_ + "/bin");
  std::ofstream(helper) << "#!/bin/sh\nsleep 60 &\necho $! > '" << root_ << "/child'\nwait\n";
  fs::permissions(helper, fs::perms::owner_all);
  setenv("ZARIX_HELPER_WAIT_MS", "500", 1);
  const int result = LaunchRunAndWait(("\"" + helper + "\"").c_str());
  unsetenv("ZARIX_HELPER_WAIT_MS");
  EXPECT_EQ(result, kWinWaitTimeout);
  const pid_t child = static_cast<pid_t>(std::atoi(test_support::ReadFile(root_ + "/child").c_str()));
  ASSERT_GT(child, 0);
  // Ended and reaped by whoever inherited it.
  EXPECT_TRUE(test_support::WaitUntil([&] { return test_support::ProcessEnded(child); }, 10s)) << "the helper's child runs on";
  if (!test_support::ProcessEnded(child)) kill(child, SIGKILL);
}

TEST_F(LaunchRun, HeartbeatsThroughTheSendClient) {
  const std::string client = Recorder(root_ + "/bin/Pelbrix");
  std::snprintf(service_settings::sendMessageProc, sizeof service_settings::sendMessageProc, "%s",
                client.c_str());
  service_settings::SupportMessaging = 1;
  parameter_set::sdr_prmtr[0].active = 1;
  parameter_set::sdr_prmtr[5].active = 1;
  SimulatedAt(kJan10 + 12 * 3600);
  HeartbeatSend();
  ASSERT_TRUE(HelperQueueSettle(20000));
  EXPECT_EQ(Lines(client + ".args"), (std::vector<std::string>{"/m=SOL 240110120000 00210020", "/r=Vandor"}));
  zx::ClockSleepMs(15000);
  HeartbeatSend();
  ASSERT_TRUE(HelperQueueSettle(20000));
  EXPECT_EQ(Lines(client + ".args"), (std::vector<std::string>{"/m=SOL 240110120015 00210030", "/r=Vandor"}));

  // Without messaging nothing runs, but the time is remembered.
  fs::remove(client + ".args");
  service_settings::SupportMessaging = 0;
  zx::ClockSleepMs(5000);
  HeartbeatSend();
  ASSERT_TRUE(HelperQueueSettle(20000));
  EXPECT_FALSE(fs::exists(client + ".args"));
  service_settings::SupportMessaging = 1;
  zx::ClockSleepMs(7000);
  HeartbeatSend();
  ASSERT_TRUE(HelperQueueSettle(20000));
  EXPECT_EQ(Lines(client + ".args")[0], "/m=SOL 240110120027 00210014");
}

TEST_F(LaunchRun, FinishDataStartsOnceTheFileIsComplete) {
  const std::string program = Recorder(root_ + "/post/Brenthar");
  std::snprintf(service_settings::FinishDataProc, sizeof service_settings::FinishDataProc, "%s",
                program.c_str());
  std::strcpy(service_settings::FinishDataArgs, "-x 1");
  std::strcpy(service_settings::errMessageProc, "C:\\Zarix\\Faultra.exe");
  const int64_t t = kJan10 + 5 * 3600;
  SimulatedAt(t);
  DataFile(t, 500);
  EXPECT_EQ(FinishNow(), kFinishStarted);
  // 1.5 s, then the second try sees the same size as the first: complete.
  EXPECT_EQ(zx::ClockWallMs() - t * 1000, 1750);
  EXPECT_EQ(AwaitArgs(program + ".args"), (std::vector<std::string>{"-x", "1", "/r=C:\\Zarix\\Faultra.exe", "/h"}));

  // /h only on the first start since the service started.
  fs::remove(program + ".args");
  EXPECT_EQ(FinishNow(), kFinishStarted);
  EXPECT_EQ(AwaitArgs(program + ".args"), (std::vector<std::string>{"-x", "1", "/r=C:\\Zarix\\Faultra.exe"}));
}

// At an interval's end the post-processing step is queued: the caller returns at once, the
// helper thread waits for the file and starts the program.
TEST_F(LaunchRun, FinishDataStartQueuesTheStepAndReturnsAtOnce) {
  const std::string program = Recorder(root_ + "/post/convert");
  std::snprintf(service_settings::FinishDataProc, sizeof service_settings::FinishDataProc, "%s",
                program.c_str());
  const int64_t t = kJan10 + 5 * 3600;
  SimulatedAt(t);
  DataFile(t, 500);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(FinishDataStart(), kFinishQueued);
  // Not the program's run (nor a loaded machine's scheduling) but no wait at all.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The settings taken when it was queued count, not what the command thread sets later.
  service_settings::FinishDataProc[0] = '\0';
  ASSERT_TRUE(HelperQueueSettle(30000));
  EXPECT_TRUE(AwaitArgs(program + ".args").empty());
  EXPECT_TRUE(fs::exists(program + ".args"));
  service_settings::FinishDataIf = 0;
  EXPECT_EQ(FinishDataStart(), kFinishNotDue);
}

TEST_F(LaunchRun, FinishDataWaitRunsOutButStartsAllTheSame) {
  const std::string program = Recorder(root_ + "/post/convert");
  std::snprintf(service_settings::FinishDataProc, sizeof service_settings::FinishDataProc, "%s",
                program.c_str());
  const int64_t t = kJan10 + 5 * 3600;
  struct Case {
    const char* what;
    int64_t written;  // last write of the file, -1 none
    size_t bytes;
  } cases[] = {{"missing", -1, 0}, {"previous interval", t - 600, 500}, {"empty", t, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedAt(t);
    fs::remove(root_ + "/ActData/Data.sdr");
    fs::remove(program + ".args");
    if (c.written >= 0) DataFile(c.written, c.bytes);
    EXPECT_EQ(FinishNow(), kFinishStarted);
    EXPECT_EQ(zx::ClockWallMs() - t * 1000, 1500 + 39 * 250);  // 40 tries 250 ms apart
    EXPECT_TRUE(AwaitArgs(program + ".args").empty());
    EXPECT_TRUE(fs::exists(program + ".args"));
  }
}

TEST_F(LaunchRun, FinishDataModesOnTheSimulatedClock) {
  const std::string program = Recorder(root_ + "/post/convert");
  std::snprintf(service_settings::FinishDataProc, sizeof service_settings::FinishDataProc, "%s",
                program.c_str());
  struct Case {
    int32_t mode;
    uint32_t flag;
    int64_t start;  // seconds after midnight when the interval ends
    bool started;
  } cases[] = {
      // Mode 3, FinishDataTime 7200, ave_time 600; the test runs 1 s after the call.
      {3, 1, 7200 - 1, false},
      {3, 1, 7200, true},
      {3, 1, 7800 - 1, true},
      {3, 1, 7800, false},
      // Mode 2: the first interval end of each hour.
      {2, 1, 3 * 3600 + 300, true},
      {2, 1, 3 * 3600 + 900, false},
      {1, 1, 12345, true},
      {0, 1, 12345, false},
      {1, 0, 12345, false},  // FinishDataIf off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " at " + std::to_string(c.start));
    service_settings::FinishDataMode = c.mode;
    service_settings::FinishDataIf = c.flag;
    const int64_t t = kJan10 + c.start;
    SimulatedAt(t);
    fs::remove(program + ".args");
    DataFile(t, 100);
    EXPECT_EQ(FinishNow(), c.started ? kFinishStarted : kFinishNotDue);
    if (c.started) {
      AwaitArgs(program + ".args");
    } else {
      EXPECT_LE(zx::ClockWallMs() - t * 1000, 1000);  // returned before the file wait
    }
    EXPECT_EQ(fs::exists(program + ".args"), c.started);
  }
}

TEST_F(LaunchRun, FailedPostProcessingStartIsReported) {
  std::strcpy(service_settings::FinishDataProc, "C:\\nowhere\\convert.exe");
  SimulatedAt(kJan10);
  EXPECT_EQ(FinishNow(), kFinishFailed);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_NE(g_messages[0].find("? operating system error: Calling of '\"C:\\nowhere\\convert.exe\"' has failed; "
                               "error = 2 !!!!\r\n"),
            std::string::npos)
      << g_messages[0];
}

TEST_F(LaunchRun, CpuLoadIsAPercentage) {
  const int load = CpuLoadPercent(1);
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
}

}  // namespace

}  // namespace helper_run_test
