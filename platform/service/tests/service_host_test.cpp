/*
 * Drives RunDispatcher with test mains that run on the service thread, send signals to their own
 * process with kill, and wait on AwaitControls while the dispatching thread calls Handler. Handler
 * records each control and the status-file state at that moment in globals guarded by g_lock, and
 * the tests compare them once RunDispatcher returns. The fixture gives each test a fresh
 * ZARIX_ROOT, so the run/ status and pid files of one test never meet another's.
 */
#include "platform/service/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace service_host_test {

namespace zs = zx::service;

namespace {

// Shared between the service thread (the test main) and the dispatching thread (Handler); every
// access holds g_lock.
std::mutex g_lock;
std::condition_variable g_cv;
std::vector<uint32_t> g_controls;        // as the handler saw them
std::vector<std::string> g_main_args;
std::vector<uint32_t> g_states_at_control;

// The status file is read before any answer, so g_states_at_control holds the state the service
// had reported when the control arrived.
void Handler(uint32_t control) {
  zs::Status now;
  zs::ReadStatus("HostProbe", now);
  // Act like a service: pause and continue are answered with the new status.
  if (control == zs::kControlPause) zs::SetStatus(zs::kPaused, 0, 0, 0, zs::kAcceptStop | zs::kAcceptPauseContinue);
  if (control == zs::kControlContinue) zs::SetStatus(zs::kRunning, 0, 0, 0, zs::kAcceptStop | zs::kAcceptPauseContinue);
  std::lock_guard<std::mutex> hold(g_lock);
  g_controls.push_back(control);
  g_states_at_control.push_back(now.state);
  g_cv.notify_all();
}

// Returns false after 30 seconds; the predicate form also catches a notify sent before the wait
// began.
bool AwaitControls(size_t n) {
  std::unique_lock<std::mutex> hold(g_lock);
  return g_cv.wait_for(hold, std::chrono::seconds(30), [n] { return g_controls.size() >= n; });
}

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-svchost-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    std::lock_guard<std::mutex> hold(g_lock);
    g_controls.clear();
    g_states_at_control.clear();
    g_main_args.clear();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("ZARIX_ROOT");
  }
  std::string root_;
};

// A stop during START_PENDING waits until the service accepts it; pause and continue reach
// the handler on the dispatching thread; the final status carries the exit code.
void FullLifeMain(int argc, char** argv) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (int i = 0; i < argc; ++i) g_main_args.push_back(argv[i]);
  }
  zs::RegisterHandler(Handler);
  zs::SetStatus(zs::kStartPending, 0, 1, 3000, 0);
  // No status so far accepts a stop, so the host holds this SIGTERM; the next START_PENDING still
  // accepts none. The stop reaches Handler only after the RUNNING report below, which is why the
  // first recorded state is RUNNING.
  kill(getpid(), SIGTERM);  // held until a status accepts it
  zs::SetStatus(zs::kStartPending, 0, 2, 3000, 0);
  zs::Status s;
  EXPECT_EQ(zs::ReadStatus("HostProbe", s), 0);
  EXPECT_EQ(s.state, zs::kStartPending);
  EXPECT_EQ(s.checkpoint, 2u);
  EXPECT_EQ(s.wait_hint, 3000u);
  EXPECT_EQ(s.pid, getpid());
  zs::SetStatus(zs::kRunning, 0, 0, 0, zs::kAcceptStop | zs::kAcceptPauseContinue);
  EXPECT_TRUE(AwaitControls(1));
  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(AwaitControls(2));
  kill(getpid(), SIGUSR2);
  EXPECT_TRUE(AwaitControls(3));
  // SIGINT is taken as a second stop, the fourth control.
  kill(getpid(), SIGINT);
  EXPECT_TRUE(AwaitControls(4));
  // Reported with kAcceptStop, yet a STOPPED status is written with no controls accepted; the test
  // checks 0.
  zs::SetStatus(zs::kStopped, 0xE0004E22, 0, 0, zs::kAcceptStop);
  // A late report (a control handled during the stop) leaves the final status alone.
  zs::SetStatus(zs::kStopPending, 0, 1, 3000, zs::kAcceptStop);
}

TEST_F(ServiceHost, ControlsStatusAndExitCode) {
  // The base name of argv[0] becomes the service name HostProbe and the main's argv[0]; the other
  // arguments pass through unchanged.
  ASSERT_EQ(zs::RunDispatcher(FullLifeMain, {"/opt/x/HostProbe", "com1:9600", "b"}), 0);
  EXPECT_EQ(g_main_args, (std::vector<std::string>{"HostProbe", "com1:9600", "b"}));
  EXPECT_EQ(g_controls, (std::vector<uint32_t>{zs::kControlStop, zs::kControlPause,
                                               zs::kControlContinue, zs::kControlStop}));
  EXPECT_EQ(g_states_at_control[0], zs::kRunning);
  zs::Status s;
  ASSERT_EQ(zs::ReadStatus("HostProbe", s), 0);
  EXPECT_EQ(s.state, zs::kStopped);
  EXPECT_EQ(s.exit_code, 0xE0004E22u);
  EXPECT_EQ(s.controls_accepted, 0u);
  // The pid file is removed once main has returned.
  EXPECT_FALSE(std::filesystem::exists(zs::PidPath("HostProbe")));
  // No temporary files are left beside the status.
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/run"))
    EXPECT_EQ(e.path().filename(), "HostProbe.status");
}

// The pid file already holds this process's pid while main runs.
void PidCheckMain(int, char**) {
  std::ifstream in(zs::PidPath("HostProbe"));
  long pid = 0;
  in >> pid;
  EXPECT_EQ(pid, static_cast<long>(getpid()));
  EXPECT_EQ(zs::CurrentServiceName(), "HostProbe");
  zs::RegisterHandler(Handler);
  zs::SetStatus(zs::kRunning, 0, 0, 0, zs::kAcceptStop);
  // Returns without reporting STOPPED.
}

// PidCheckMain ends in RUNNING, so the host itself writes STOPPED with kExitProcessAborted.
TEST_F(ServiceHost, MainEndingWithoutStopIsReportedAborted) {
  ASSERT_EQ(zs::RunDispatcher(PidCheckMain, {"HostProbe"}), 0);
  zs::Status s;
  ASSERT_EQ(zs::ReadStatus("HostProbe", s), 0);
  EXPECT_EQ(s.state, zs::kStopped);
  EXPECT_EQ(s.exit_code, zs::kExitProcessAborted);
}

void NeverCalled(int, char**) { ADD_FAILURE() << "main must not run"; }

TEST_F(ServiceHost, RefusesBadNamesAndCallsOutsideTheHost) {
  // The base name of "/x/../" is empty, which no service name may be.
  EXPECT_EQ(zs::RunDispatcher(NeverCalled, {"/x/../"}), EINVAL);
  EXPECT_EQ(zs::RunDispatcher(NeverCalled, {"bad name"}), EINVAL);
  EXPECT_EQ(zs::RunDispatcher(NeverCalled, std::vector<std::string>{}), EINVAL);
  // Outside RunDispatcher there is no host, so both calls give ENOENT.
  EXPECT_EQ(zs::RegisterHandler(Handler), ENOENT);
  EXPECT_EQ(zs::SetStatus(zs::kRunning, 0, 0, 0, 0), ENOENT);
  struct {
    const char* name;
    bool ok;
  } names[] = {{"Vandor", true}, {"Quilvex2", true}, {"a.b-c_d", true}, {"", false},
               {".hidden", false}, {"a/b", false}, {"a b", false}, {"x\\y", false}};
  for (auto& n : names) EXPECT_EQ(zs::ValidServiceName(n.name), n.ok) << n.name;
}

TEST_F(ServiceHost, StatusFileThatCannotBeReadIsRejected) {
  zs::Status s;
  EXPECT_EQ(zs::ReadStatus("Nobody", s), ENOENT);
  std::filesystem::create_directories(root_ + "/run");
  // A state value that matches no state name leaves the file without a state, giving EINVAL.
  std::ofstream(root_ + "/run/Broken.status") << "state=SLEEPING\n";
  EXPECT_EQ(zs::ReadStatus("Broken", s), EINVAL);
}

}  // namespace

}  // namespace service_host_test
