/*
 * Formats log lines as label, time stamp, an optional "? " marker and text, writes them to
 * interface n0 under its lock and hands them to an installed sink. A level above 7 also stops the
 * service, through the installed stop action or else the service control handler. Operating-system
 * errors are logged at level 8, so each one stops the service.
 */
#include "measuring/station/messages.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "Source/COMMON.h"
#include "Source/REGISTRY.h"
#include "measuring/station/slots.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"
#include "measuring/station/timestamp.h"
#include "platform/clock/clock.h"
#include "platform/process/process.h"

namespace {

// Atomic, so a sink or stop action can be installed while other threads log; null means none is
// installed.
std::atomic<LogMessageSink> g_sink{nullptr};
std::atomic<LogMessageStopAction> g_stop_action{nullptr};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// ---- Messages.

void ShellReportEvent(uint16_t type, uint32_t code, const char* text) {
  ServiceReportEvent(type, "", 0, code, text);
}


namespace {
int LineFormat(char* out, size_t size, int level, const char* text, const char* label, int32_t zone, int64_t now) {
  char stamp[22];
  TimeStampText(static_cast<time_t>(now), zone, stamp, sizeof stamp);
  int n = std::snprintf(out, size, "%s %s %s%s\r\n", label, stamp, level != 0 ? "? " : "", text);
  if (n < 0) return 0;
  // On truncation snprintf returns the full length, so the stored length is returned instead: size
  // 600 and n 700 give 599; an encoding error gives 0.
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}
}  // namespace

int MessageLineFormat(char* out, size_t size, int level, const char* text, int32_t zone, int64_t now) {
  return LineFormat(out, size, level, text, SettingsView().set.systemlabel, zone, now);
}

void LogMessageSetSink(LogMessageSink sink) { g_sink = sink; }
void LogMessageSetStopAction(LogMessageStopAction action) { g_stop_action = action; }

void LogMessage(int level, const char* format, ...) {
  char text[513];  // at most 512 characters, longer output is cut
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);

  char line[600];
  ProtocolRecord* n0 = &protocols[0];
  // Label and zone as this thread may read them: a statement may be changing them on another.
  const MessageIdentity id = MessageIdentityNow();
  int length = LineFormat(line, sizeof line, level, text, id.systemlabel, id.tz, static_cast<int64_t>(zx::ClockTime()));
  int locked = ProtocolLock(n0);
  if (prompt_pending) {
    ProtocolWrite(n0, "\r\n", 2);
    prompt_pending = 0;
  }
  ProtocolWrite(n0, line, static_cast<size_t>(length));
  // The lock is released only when ProtocolLock returned 0, meaning it was taken.
  if (locked == 0) ProtocolUnlock(n0);
  if (LogMessageSink sink = g_sink.load()) sink(level, line);

  // After a line above level 7 it waits one second, stops the service, then waits another second
  // before returning.
  if (level > 7) {
    SleepMs(1000);
    if (LogMessageStopAction action = g_stop_action.load()) {
      action();
    } else {
      ServiceControlHandler(ServiceControlStop);
    }
    SleepMs(1000);
  }
}

// ---- Operating-system errors and reboot.

void ReportOsErrorText(const char* operation, const char* system_text) {
  char text[256];
  std::snprintf(text, sizeof text, "%s: %s", operation, system_text);
  LogMessage(8, "operating system error: %s", text);
}

void ReportOsError(const char* operation) {
  // errno is saved first because later library calls may overwrite it.
  int error = errno;
  ReportOsErrorText(operation, std::strerror(error));
}

