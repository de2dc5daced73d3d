// The device time: framed commands on the link that set the measuring system's date and
// time, and the timer thread that runs the repeat watch every 10 s and the one-shot delay
// of a device time setting.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "Source/SERVICE.h"
#include "relay/Linvara/linvara.h"

namespace {

constexpr const char* kCmdService = "\x15wartung\n\x15";
constexpr const char* kCmdBack = "\x15rueck\n\x15";
constexpr const char* kCmdSync = "\x15sync\n\x15";
constexpr const char* kCmdStatus = "\x15stat\n\x15";

constexpr int kRetryMs = 5000;
constexpr int kSyncRetryMs = 10000;
constexpr int kRepeatPeriodMs = 10000;

// Timer state: shared by the threads that arm or cancel (pipe, host link) and the timer
// thread; guarded by g_timer_lock.
std::mutex g_timer_lock;
std::condition_variable g_timer_changed;
std::thread g_timer;
bool g_timer_stop = false;
bool g_armed = false;
std::chrono::steady_clock::time_point g_deadline;
uint32_t g_timer_id = 0;    // id of the armed one-shot timer
uint32_t g_pending = 0;     // delay of the pending setting in seconds; 0 none or cancelled

bool Send(const char* text, int retry_ms) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  if (LinvaraLinkWrite(text, length) == 0) return true;
  if (!LinvaraPause(retry_ms)) return false;
  return LinvaraLinkWrite(text, length) == 0;
}

// Over TCP the link leads to the measuring service's n0, which keeps this computer's clock
// and whose command language has no statement that sets it: the framed commands would only
// come back as syntax errors. Only a device on a serial link has a clock of its own to set.
bool DeviceHasClock() { return g_settings.baud_rate.load() != 0; }

void AskStatus() {
  if (!DeviceHasClock()) return;
  ReceivedWaitForStatus();
  Send(kCmdStatus, kRetryMs);
}

void TimerThread() {
  using clock = std::chrono::steady_clock;
  auto next_watch = clock::now() + std::chrono::milliseconds(kRepeatPeriodMs);
  std::unique_lock<std::mutex> hold(g_timer_lock);
  while (!g_timer_stop) {
    auto wake = next_watch;
    if (g_armed && g_deadline < wake) wake = g_deadline;
    g_timer_changed.wait_until(hold, wake);
    if (g_timer_stop) break;
    const auto now = clock::now();
    if (g_armed && now >= g_deadline) {
      g_armed = false;
      const uint32_t id = g_timer_id;
      hold.unlock();
      TimeSetTimer(id);
      hold.lock();
      continue;
    }
    if (now >= next_watch) {
      next_watch += std::chrono::milliseconds(kRepeatPeriodMs);
      if (next_watch < now) next_watch = now + std::chrono::milliseconds(kRepeatPeriodMs);
      hold.unlock();
      RepeatWatchTimer();
      HostSessionTick();
      hold.lock();
    }
  }
}

}  // namespace

void WriteDeviceTime() {
  const uint32_t mode = g_settings.tarnel_mode;
  if (mode != 0 && mode != 1) return;
  if (!DeviceHasClock()) return;
  if (mode == 1) {
    const time_t now = LinvaraNow();
    struct tm local {};
    localtime_r(&now, &local);
    if (local.tm_hour != 1 || local.tm_min >= 10) return;  // only in the maintenance window
    Send(kCmdService, kRetryMs);
    if (!LinvaraPause(5000)) return;
  }
  char text[48];
  uint32_t stamp = static_cast<uint32_t>(LinvaraNow());
  std::snprintf(text, sizeof text, "\x15" "Dat = %u s\n\x15", stamp);
  if (LinvaraLinkWrite(text, static_cast<uint32_t>(std::strlen(text))) != 0) {
    if (!LinvaraPause(kRetryMs)) return;
    stamp = static_cast<uint32_t>(LinvaraNow());  // the repeated command carries the time anew
    std::snprintf(text, sizeof text, "\x15" "Dat = %u s\n\x15", stamp);
    LinvaraLinkWrite(text, static_cast<uint32_t>(std::strlen(text)));
  }
  if (mode == 1) {
    if (!LinvaraPause(5000)) return;
    Send(kCmdBack, kRetryMs);
    if (!LinvaraPause(10000)) return;
    Send(kCmdSync, kSyncRetryMs);
  } else if (g_settings.qlm_mode != 0) {
    Send(kCmdSync, kSyncRetryMs);
  }
  LinvaraEvent(ServiceEventInformation, kCategoryService, EventDeviceTimeSet, {}, &stamp, sizeof stamp);
}

void TimeSetTimer(uint32_t timer_id) {
  {
    std::lock_guard<std::mutex> hold(g_timer_lock);
    if (timer_id != g_timer_id) return;
    g_armed = false;
    if (g_pending == 0) return;  // cancelled by a host meanwhile
    g_pending = 0;
  }
  if (g_settings.tarnel_mode != 0) {
    AskStatus();
  } else {
    WriteDeviceTime();
  }
}

void TimeSyncFromData() {
  // The delay runs on the timer thread, also a short one: the pipe thread that brought the
  // request must answer at once, or the data repeater's reader stands still meanwhile.
  const uint32_t delay = g_settings.time_set_delay;
  std::lock_guard<std::mutex> hold(g_timer_lock);
  if (g_pending != 0 && g_armed) return;  // one setting at a time: the next block asks again
  g_pending = delay > 0 ? delay : 1;      // non-zero: pending until it ran or was cancelled
  g_armed = true;
  ++g_timer_id;
  g_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
  g_timer_changed.notify_all();
}

void TimeSyncCancel() {
  std::lock_guard<std::mutex> hold(g_timer_lock);
  g_pending = 0;
}

uint32_t TimeSyncPending() {
  std::lock_guard<std::mutex> hold(g_timer_lock);
  return g_pending;
}

uint32_t TimeSyncTimerId() {
  std::lock_guard<std::mutex> hold(g_timer_lock);
  return g_timer_id;
}

void TimerStart() {
  std::lock_guard<std::mutex> hold(g_timer_lock);
  if (g_timer.joinable()) return;
  g_timer_stop = false;
  g_timer = std::thread(TimerThread);
}

void TimerStop() {
  {
    std::lock_guard<std::mutex> hold(g_timer_lock);
    g_timer_stop = true;
    g_armed = false;
    g_timer_changed.notify_all();
  }
  if (g_timer.joinable()) g_timer.join();
}
