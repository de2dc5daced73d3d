// A minimal service for svcctl's tests: it reports RUNNING and runs until it is stopped.
// Its service name chooses a fault to play:
//   Hang...  reports STOPPED and then hangs on its way out (as a thread stuck in an open);
//   Deaf...  never takes the stop (reports RUNNING and nothing after);
//   Fail...  fails its start: writes the event that says why and stops with its code;
//   FailLate... as Fail, and takes a second on its way out after it reported STOPPED;
//   Init...  fails its start as the service frame does: the error that says why, then the
//            frame's own "start failed" event without strings, whose code it stops with;
//   InitBare... as Init, without the error that says why;
//   Slow...  says so on its output and waits for good before its service host runs;
//   Mute...  says so on its output and waits for good in the service, reporting nothing;
//   Quit...  says why on its output and exits with 3 before its service host runs.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/eventlog/eventlog.h"
#include "platform/service/service.h"

namespace zs = zx::service;

namespace {

std::mutex g_lock;
std::condition_variable g_stopped;
bool g_stop = false;
bool g_deaf = false;

bool NameStarts(const char* prefix) { return zs::CurrentServiceName().rfind(prefix, 0) == 0; }

void Handler(uint32_t control) {
  if (control != zs::kControlStop || g_deaf) return;
  zs::SetStatus(zs::kStopPending, 0, 1, 3000, 0);
  std::lock_guard<std::mutex> hold(g_lock);
  g_stop = true;
  g_stopped.notify_all();
}

void ServiceMain(int, char**) {
  zs::RegisterHandler(Handler);
  if (NameStarts("Fail")) {
    zx::eventlog::Entry e;
    e.source = zs::CurrentServiceName();
    e.type = zx::eventlog::kError;
    e.event_id = 0xE0004E20;
    e.strings = {"n9 0.0.0.0:1: Address already in use", "?", "?", "?"};
    zx::eventlog::Write(e);
    zs::SetStatus(zs::kStopped, 0xE0004E20, 0, 0, 0);
    if (NameStarts("FailLate")) usleep(1000000);
    return;
  }
  if (NameStarts("Init")) {
    zx::eventlog::Entry e;
    e.source = zs::CurrentServiceName();
    e.type = zx::eventlog::kError;
    if (!NameStarts("InitBare")) {
      e.event_id = 0xE0004E20;
      e.strings = {"n2", "57463", "Address already in use", "?"};
      zx::eventlog::Write(e);
    }
    e.event_id = 0xE0004E22;
    e.strings = {"?", "?", "?", "?"};
    zx::eventlog::Write(e);
    e.type = zx::eventlog::kWarning;
    e.event_id = 0xA0004E2E;
    zx::eventlog::Write(e);
    zs::SetStatus(zs::kStopped, 0xE0004E22, 0, 0, 0);
    return;
  }
  if (NameStarts("Mute")) {
    std::printf("in the service, no status\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  g_deaf = NameStarts("Deaf");
  zs::SetStatus(zs::kRunning, 0, 0, 0, zs::kAcceptStop);
  std::unique_lock<std::mutex> hold(g_lock);
  g_stopped.wait(hold, [] { return g_stop; });
  zs::SetStatus(zs::kStopped, 0, 0, 0, 0);
  hold.unlock();
  if (NameStarts("Hang")) {
    for (;;) pause();
  }
}

}  // namespace

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];
  if (name.rfind("Slow", 0) == 0) {
    std::printf("in its own start\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (name.rfind("Quit", 0) == 0) {
    std::fprintf(stderr, "cannot go on\n");
    return 3;
  }
  return zs::RunDispatcher(ServiceMain);
}
