/*
 * Runs the measuring service's process-level work. The service hooks bring the protocols and the
 * driver up and down. LogMessage turns text into a stamped line, writes it to interface n0 and,
 * above level 7, stops the service. The Math wrappers send NaN or infinite results through
 * MathErrorHook, which replaces them with MISSING_VALUE. An owner-keyed memory table parks a freed
 * block for its owner's next allocation, and the reboot helpers restart the machine. The memory
 * table and g_reboot_day keep state between calls with no lock.
 */
#include "measuring/control/shell.h"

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
#include "measuring/control/params.h"
#include "measuring/control/protocols.h"
#include "measuring/control/variab.h"
#include "measuring/measure/driver.h"
#include "measuring/measure/timestamp.h"
#include "platform/clock/clock.h"
#include "platform/process/process.h"

// Provided by the measurement's version module when it is linked in.
int VersionReadImageInfo(const char* image_path) __attribute__((weak));

// ShellReadImagePath overwrites this; the initial text is also the fallback it writes back when
// the registry value is missing or cannot be expanded.
char ServiceImagePath[100] = "C:\\Zarix\\Kelbrun.exe";

namespace {

// Atomic so that a test can install or clear the hook while LogMessage loads it; null means no
// hook.
std::atomic<LogMessageSink> g_sink{nullptr};
std::atomic<LogMessageStopAction> g_stop_action{nullptr};
// Values up to 0 mean no day has been recorded yet, so the first SysDailyRebootDue call only
// stores the day.
int g_reboot_day = -1;  // local day of the month of the last SysDailyReboot; measurement thread only

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// ---- Start-up helpers.

void ShellServiceKeyFromPath(const char* program_path, char* out, size_t size) {
  // A null path counts as empty and gives the key with an empty service name.
  const char* base = program_path ? program_path : "";
  // Keeps only the text after the last slash or backslash, so "C:\svc\Vandor.exe" becomes
  // "Vandor.exe".
  for (const char* p = base; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  // A drive prefix with no separator after it, as in "C:Vandor.exe", is dropped too.
  if (const char* colon = std::strrchr(base, ':')) base = colon + 1;
  char name[256];
  // Copied so the extension can be cut; names longer than 255 characters are truncated here.
  std::snprintf(name, sizeof name, "%s", base);
  // Cuts at the last dot only: "a.b.exe" gives "a.b", and a name with no dot is kept whole.
  if (char* dot = std::strrchr(name, '.')) *dot = '\0';
  std::snprintf(out, size, "SYSTEM\\CurrentControlSet\\Services\\%s", name);
}

void ShellReadImagePath(const char* service_key) {
  char raw[100];
  int type = KeyReadString(service_key, "ImagePath", raw, sizeof raw);
  // A plain string is taken as read and an expandable one goes through ExpandText. Any other type,
  // a missing value or a failed expansion restores the default path.
  if (type == REGISTRY_SZ) {
    std::snprintf(ServiceImagePath, sizeof ServiceImagePath, "%s", raw);
  } else if (type != REGISTRY_EXPAND_SZ || ExpandText(raw, ServiceImagePath, sizeof ServiceImagePath) != 0) {
    std::snprintf(ServiceImagePath, sizeof ServiceImagePath, "%s", "C:\\Zarix\\Kelbrun.exe");
  }
  // Weak symbol: its address is null when no version module is linked, and then the call is
  // skipped.
  if (VersionReadImageInfo) VersionReadImageInfo(ServiceImagePath);
}

// ---- Service hooks.

uint16_t ServiceInit(const char* /*parameters*/) {
  // Realtime priority is best effort: threads started below inherit it when it is granted.
  struct sched_param param {};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  // A refusal is only logged and start-up goes on at normal priority.
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    std::fprintf(stderr, "Vandor: realtime priority refused: %s\n", std::strerror(errno));
  }
  // If the protocols fail to start, the hook returns 1 and the driver is not started.
  if (ProtocolStartAll() != 0) return 1;
  DriverStart();
  return 0;
}

int ServiceExit(void) {
  // The watchdog request is cleared under the service key named in full: no shared base key
  // moves, so no other thread's value can land here.
  KeyWriteDword(kServiceKey, "ForceWatchDog", 0);
  // Stops in the reverse order of ServiceInit.
  DriverStop();
  ProtocolStopAll();
  return 0;
}

int ServiceOnPause(void) {
  // Pause and continue only set and clear AveStop; the protocols and the driver stay up.
  AveStopSet(1);
  return 0;
}

int ServiceOnContinue(void) {
  AveStopSet(0);
  return 0;
}

int ReportError(const char* file, int line, uint32_t code) { return ServiceReportError(file, line, code); }

void ShellReportEvent(uint16_t type, uint32_t code, const char* text) {
  ServiceReportEvent(type, "", 0, code, text);
}

// ---- Messages.

int MessageLineFormat(char* out, size_t size, int level, const char* text, int32_t zone, int64_t now) {
  char stamp[22];
  TimeStampText(static_cast<time_t>(now), zone, stamp, sizeof stamp);
  // Any nonzero level, negative ones included, gets the "? " marker: level 5 and text "x" give
  // "<label> <stamp> ? x\r\n".
  int n = std::snprintf(out, size, "%s %s %s%s\r\n", systemlabel, stamp, level != 0 ? "? " : "", text);
  if (n < 0) return 0;
  // snprintf returns the untruncated length, so the result is clamped to what is in the buffer:
  // size 600 and n 650 give 599. An encoding error gives 0.
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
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
  // Every message goes to interface n0 and is stamped in n0's time zone.
  ProtocolRecord* n0 = &protocols[0];
  int length = MessageLineFormat(line, sizeof line, level, text, n0->tz, static_cast<int64_t>(zx::ClockTime()));
  // Only a 0 result from ProtocolLock is followed by ProtocolUnlock; if locking fails, the line is
  // still written but no unlock is done.
  int locked = ProtocolLock(n0);
  // A prompt still open on n0 is ended with CRLF first, so the message starts on a line of its
  // own.
  if (prompt_pending) {
    ProtocolWrite(n0, "\r\n", 2);
    prompt_pending = 0;
  }
  ProtocolWrite(n0, line, static_cast<size_t>(length));
  if (locked == 0) ProtocolUnlock(n0);
  // The hook gets the same formatted line after the n0 write, outside the lock.
  if (LogMessageSink sink = g_sink.load()) sink(level, line);

  // Fatal levels wait one second after the line is written and another after the stop request
  // before returning. A test stop action replaces the frame's stop control.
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

// ---- Checked math.

int MathErrorHook(MathErrorRecord* record) {
  static const char* const kTypeText[] = {"unknown error", "domain error", "singularity", "overflow"};
  // retval is always replaced, so types 4 and above are silent but still yield MISSING_VALUE.
  record->retval = MISSING_VALUE;
  if (record->type >= 0 && record->type <= 3) {
    LogMessage(5, "%s in function %s", kTypeText[record->type], record->name);
  }
  return 1;
}

namespace {

// Classifies a finished call: NaN from non-NaN arguments or a NaN argument is a domain
// error, an infinite result from finite arguments an overflow (or the given pole type).
// Underflow keeps the (tiny) result.
double Checked(const char* name, double a1, double a2, double result, bool pole) {
  int type = -1;
  // A NaN result is always a domain error; sqrt(-1) gives type 1. log(0) gives -inf with pole set,
  // so type 2; exp(1000) gives type 3. exp(inf) passes through because its argument is not finite.
  if (std::isnan(result)) {
    type = 1;
  } else if (std::isinf(result) && std::isfinite(a1) && std::isfinite(a2)) {
    type = pole ? 2 : 3;
  }
  if (type < 0) return result;
  MathErrorRecord record{type, name, a1, a2, result};
  MathErrorHook(&record);
  return record.retval;
}

}  // namespace

double MathSqrt(double x) { return Checked("sqrt", x, 0.0, std::sqrt(x), false); }
double MathLog(double x) { return Checked("log", x, 0.0, std::log(x), x == 0.0); }
double MathLog10(double x) { return Checked("log10", x, 0.0, std::log10(x), x == 0.0); }
double MathExp(double x) { return Checked("exp", x, 0.0, std::exp(x), false); }
double MathPow(double x, double y) { return Checked("pow", x, y, std::pow(x, y), x == 0.0 && y < 0.0); }
double MathAsin(double x) { return Checked("asin", x, 0.0, std::asin(x), false); }
double MathAcos(double x) { return Checked("acos", x, 0.0, std::acos(x), false); }
// atan2 gives no infinite result, so only a NaN reaches the hook.
double MathAtan2(double y, double x) { return Checked("atan2", y, x, std::atan2(y, x), false); }

// ---- Memory table.

void MemTableRemove(int index, int32_t* count) {
  // An index outside 0..count-1 is ignored.
  if (index < 0 || index >= *count) return;
  for (int i = index; i + 1 < *count; ++i) g_MemTable[i] = g_MemTable[i + 1];
  --*count;
  // The row freed at the end is cleared so that MemTableFind cannot match its old owner.
  g_MemTable[*count] = MemTableEntry{};
}

void deFragmentMemTable() {
  int i = 0;
  // i does not advance after a removal, because the next row has shifted into slot i.
  while (i < g_MemTableCount) {
    MemTableEntry& row = g_MemTable[i];
    // Rows with no owner or no block are dropped without any free.
    if (row.owner == 0 || row.block == nullptr) {
      MemTableRemove(i, &g_MemTableCount);
    } else if (!row.inUse) {
      // Idle rows lose their parked block. Owner 0 makes MemTableFree release it at once instead
      // of parking it again.
      MemTableFree(row.block, "deFragmentMemTable()", 278, 0);
      MemTableRemove(i, &g_MemTableCount);
    } else {
      ++i;
    }
  }
}

void* ZarixAlloc(uint32_t flags, size_t size, const char* /*label*/, uint32_t /*line*/, uintptr_t owner) {
  // An empty table is zeroed before its first use.
  if (g_MemTableCount == 0) std::memset(g_MemTable, 0, sizeof g_MemTable);
  if (owner == 0) return LocalAlloc(flags, size);  // no owner: a plain block

  MemTableEntry* row = MemTableFind(owner);
  if (row) {
    // Reuse needs a block at least as large as the request; zero-init clears only the requested
    // size.
    if (row->block && row->size >= size) {
      row->inUse = 1;
      if (flags & kMemZeroInit) std::memset(row->block, 0, size);
      return row->block;
    }
    // A block too small is released at once (owner 0), and a new one is allocated into the same
    // row.
    if (row->block) {
      MemTableFree(row->block, "INTERNAL_FREE", 128, 0);
      row->block = nullptr;
      row->inUse = 0;
    }
  } else {
    // The table is compacted only when near full; at most kMemTableRows - 1 rows are ever used.
    if (g_MemTableCount >= kMemTableRows - 1) deFragmentMemTable();
    if (g_MemTableCount >= kMemTableRows - 1) {
      // Every row is held: the block is handed out untracked and freed at its release.
      return LocalAlloc(flags, size);
    }
    row = &g_MemTable[g_MemTableCount++];
    *row = MemTableEntry{owner, nullptr, static_cast<uint32_t>(size), 1};
  }
  void* block = LocalAlloc(flags, size);
  row->block = block;
  // row->size only grows: a row at 64 that gets a request for 128 ends at 128.
  if (size > row->size) row->size = static_cast<uint32_t>(size);
  // A failed allocation leaves the row idle with no block, so the next defragment drops it.
  row->inUse = block ? 1 : 0;
  return block;
}

void* MemTableFree(void* block, const char* /*label*/, uint32_t /*line*/, uintptr_t owner) {
  if (owner != 0) {
    MemTableEntry* row = MemTableFind(owner);
    // Only the block the table holds for that owner is parked; the result is always null.
    if (row && row->block == block && block) {
      row->inUse = 0;
      return nullptr;
    }
  }
  // No owner, or a block the table does not hold for that owner: freed at once.
  if (block) LocalFree(block);
  return nullptr;
}

// ---- Operating-system errors and reboot.

namespace {
void ReportOsErrorText(const char* operation, const char* system_text) {
  char text[256];
  std::snprintf(text, sizeof text, "%s: %s", operation, system_text);
  // Level 8 is fatal, so every report made here also stops the service after writing it.
  LogMessage(8, "operating system error: %s", text);
}
}  // namespace

void ReportOsError(const char* operation) {
  // errno is saved first, because formatting and LogMessage can change it.
  int error = errno;
  ReportOsErrorText(operation, std::strerror(error));
}

void SysShutdown(int /*reboot*/) {
  // Linux offers the configured reboot command for both requests.
  int rc = zx::process::Reboot();
  if (rc != 0) {
    char why[64];
    std::snprintf(why, sizeof why, "reboot command failed (%d)", rc);
    ReportOsErrorText("Shutdown of Windows failed", why);
    SleepMs(10000);
  }
}

void SysReboot() {
  SysShutdown(1);
  // Never returns, as its noreturn declaration requires.
  for (;;) SleepMs(10);
}

int SysDailyRebootDue(int mday) {
  // Stored day 10 and a call with 10 give 0, a call with 11 gives 1 and stores 11. The first call
  // only records the day.
  if (g_reboot_day > 0 && g_reboot_day != mday) {
    g_reboot_day = mday;
    return 1;
  }
  g_reboot_day = mday;
  return 0;
}

void SysDailyRebootReset() { g_reboot_day = -1; }

void SysDailyReboot() {
  // Only RestartFlag exactly 1 enables the daily reboot.
  if (RestartFlag != 1) return;
  time_t now = zx::ClockTime();
  struct tm local {};
  localtime_r(&now, &local);
  if (!SysDailyRebootDue(local.tm_mday)) return;
  // Waits 10 s on the service clock before shutting down; after that it never returns.
  zx::ClockSleepMs(10000);
  SysShutdown(1);
  for (;;) SleepMs(1);
}
