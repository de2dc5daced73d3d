// The measuring service's process shell: service hooks, the message writer LogMessage,
// checked math, the owner-keyed memory table, operating-system error reports and the
// reboot of the machine.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Source/MEMORY.h"
#include "Source/SERVICE.h"

// The service's executable as named by the service key's ImagePath (100 characters);
// "C:\Zarix\Kelbrun.exe" when missing or not expandable. Set by main.
extern char ServiceImagePath[100];

// main's start-up helpers, kept apart so tests can run them.
// "SYSTEM\CurrentControlSet\Services\<base name of program_path without extension>".
void ShellServiceKeyFromPath(const char* program_path, char* out, size_t size);
// Reads ImagePath below `service_key` into ServiceImagePath (default when missing).
void ShellReadImagePath(const char* service_key);

// ---- Messages to the client of n0: "<systemlabel> <time stamp> [? ]<text>\r\n".
// Level 0 plain output, 1..7 reports (no "? " only for 0), above 7 fatal: the line is
// written, then the service is stopped.
void LogMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats the MessageLine without sending it (at most size - 1 characters). Returns its length.
int MessageLineFormat(char* out, size_t size, int level, const char* text, int32_t zone, int64_t now);
// Tests: every line LogMessage sends is also handed to the sink (null = none).
using LogMessageSink = void (*)(int level, const char* line);
void LogMessageSetSink(LogMessageSink sink);
// Tests: what a fatal message does instead of passing STOP to the frame (null = the frame).
using LogMessageStopAction = void (*)();
void LogMessageSetStopAction(LogMessageStopAction action);

// Writes one event of the service (type 1 error, 2 warning, 4 information) with the text.
void ShellReportEvent(uint16_t type, uint32_t code, const char* text);

// ---- Checked math: a failing call gives MISSING_VALUE (-1e37) and, for a domain error,
// a singularity or an overflow, the level-5 message "%s in function %s".
struct MathErrorRecord {
  int type;           // 0 unknown, 1 domain, 2 singularity, 3 overflow, 4 underflow, 5.. loss
  const char* name;   // function name
  double arg1;
  double arg2;
  double retval;
};
// Sets record->retval to MISSING_VALUE, reports types 0..3; returns 1 (handled).
int MathErrorHook(MathErrorRecord* record);
double MathSqrt(double x);
double MathLog(double x);
double MathLog10(double x);
double MathExp(double x);
double MathPow(double x, double y);
double MathAsin(double x);
double MathAcos(double x);
double MathAtan2(double y, double x);

// ---- Memory table (used by the measurement thread only; no lock).
// ZarixAlloc and MemTableFree (Source/MEMORY.h) are this service's fuller forms: a block is
// kept for its owner after MemTableFree and handed back at the owner's next ZarixAlloc.
void MemTableRemove(int index, int32_t* count);
void deFragmentMemTable();

// ---- Operating-system errors and reboot.
// Reports the calling thread's last error (errno) for `operation` as fatal (level 8).
void ReportOsError(const char* operation);
// Runs the reboot command (platform setting). On failure: ReportOsError and a 10 s sleep.
void SysShutdown(int reboot);
// SysShutdown(1), then waits for the end.
[[noreturn]] void SysReboot();
// Once per averaging interval: with RestartFlag 1, reboots at the first call on a new local
// day (never at the first call after the start).
void SysDailyReboot();
// The day logic of SysDailyReboot: 1 when a reboot is due for the local day `mday`.
int SysDailyRebootDue(int mday);
// Tests: forget the remembered day.
void SysDailyRebootReset();
