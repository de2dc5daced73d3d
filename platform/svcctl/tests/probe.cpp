// A minimal service for svcctl's tests: it reports RUNNING and runs until it is stopped.
#include <condition_variable>
#include <mutex>

#include "platform/service/service.h"

namespace zs = zx::service;

namespace {

std::mutex g_lock;
std::condition_variable g_stopped;
bool g_stop = false;

void Handler(uint32_t control) {
  if (control != zs::kControlStop) return;
  zs::SetStatus(zs::kStopPending, 0, 1, 3000, 0);
  std::lock_guard<std::mutex> hold(g_lock);
  g_stop = true;
  g_stopped.notify_all();
}

void ServiceMain(int, char**) {
  zs::RegisterHandler(Handler);
  zs::SetStatus(zs::kRunning, 0, 0, 0, zs::kAcceptStop);
  std::unique_lock<std::mutex> hold(g_lock);
  g_stopped.wait(hold, [] { return g_stop; });
  zs::SetStatus(zs::kStopped, 0, 0, 0, 0);
}

}  // namespace

int main() { return zs::RunDispatcher(ServiceMain); }
