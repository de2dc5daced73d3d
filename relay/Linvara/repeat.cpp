// The repeat table: device messages are counted per text so that a message that comes
// again and again fills the event log with a few entries, not with one per occurrence.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "Source/COMMON.h"
#include "Source/SERVICE.h"
#include "relay/Linvara/linvara.h"

namespace {

// RepeatTable: shared by the link reader (RepeatCount) and the timer thread
// (RepeatWatchTimer); guarded by g_repeat_lock.
std::mutex g_repeat_lock;
std::vector<RepeatEntry> g_table;
uint32_t g_ticks = 0;  // calls of RepeatWatchTimer (timer thread only)

constexpr uint32_t kRestartSeconds = 60;
constexpr uint32_t kSeriesCount = 5;
constexpr int kWatchTicksPerDueCheck = 6;

void Error(uint32_t code, const std::vector<std::string>& strings) {
  LinvaraEvent(ServiceEventError, kCategoryRepeat, code, strings);
}

std::string UtcText(uint32_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[64];
  if (std::strftime(text, sizeof text, "%x %X UTC", &utc) == 0) text[0] = '\0';
  return text;
}

// Whether a periodic device time setting is due: this system has no such schedule.
bool DeviceTimeDue() { return false; }

}  // namespace

void RepeatCount(const char* message) {
  char text[kRepeatTextMax + 1];
  std::snprintf(text, sizeof text, "%s", message != nullptr ? message : "");
  const uint32_t now = static_cast<uint32_t>(LinvaraNow());
  std::lock_guard<std::mutex> hold(g_repeat_lock);
  for (RepeatEntry& entry : g_table) {
    if (std::strcmp(entry.text, text) != 0) continue;
    if (now - entry.last > kRestartSeconds && entry.count < kSeriesCount) {
      entry.first = entry.last = now;
      entry.count = 1;
      Error(EventRepeatFirst, {text});
      return;
    }
    entry.last = now;
    ++entry.count;
    if (entry.count == kSeriesCount || entry.count % 1000 == 0) {
      char mean[16];
      std::snprintf(mean, sizeof mean, "%d", static_cast<int>((now - entry.first) / entry.count));
      Error(EventRepeatSeries, {text, UtcText(entry.first), mean});
    } else if (entry.count < kSeriesCount) {
      Error(EventRepeatFirst, {text});
    }
    return;
  }
  try {
    RepeatEntry entry{};
    std::snprintf(entry.text, sizeof entry.text, "%s", text);
    entry.first = entry.last = now;
    entry.count = 1;
    g_table.push_back(entry);
    g_table.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    ReportError(__FILE__, __LINE__, ErrorNotEnoughMemory);
    return;
  }
  Error(EventRepeatFirst, {text});
}

void RepeatWatchTimer() {
  ++g_ticks;
  if (g_settings.set_device_time != 0 && g_ticks % kWatchTicksPerDueCheck == 0 && DeviceTimeDue()) {
    WriteDeviceTime();
  }
  const uint32_t now = static_cast<uint32_t>(LinvaraNow());
  std::lock_guard<std::mutex> hold(g_repeat_lock);
  for (size_t i = 0; i < g_table.size();) {
    RepeatEntry& entry = g_table[i];
    if (entry.count >= kSeriesCount) {
      const uint32_t mean = (entry.last - entry.first) / entry.count;
      const uint32_t quiet = 2 * (mean > 2 ? mean : 2);
      if (entry.last + quiet < now) {
        char since[16];
        std::snprintf(since, sizeof since, "%d", static_cast<int>(now - entry.last));
        LinvaraEvent(ServiceEventInformation, kCategoryRepeat, EventRepeatEnded, {entry.text, since});
        entry = g_table.back();  // the last entry moves into its place
        g_table.pop_back();
        g_table.shrink_to_fit();
        continue;
      }
    }
    ++i;
  }
}

void RepeatClear() {
  std::lock_guard<std::mutex> hold(g_repeat_lock);
  g_table.clear();
  g_table.shrink_to_fit();
}

std::vector<RepeatEntry> RepeatSnapshot() {
  std::lock_guard<std::mutex> hold(g_repeat_lock);
  return g_table;
}
