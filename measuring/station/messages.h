// The message writer of the measuring service: LogMessage and its lines to the client of n0,
// events and operating-system error reports.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Source/SERVICE.h"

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

// ---- Operating-system errors.
// Reports the calling thread's last error (errno) for `operation` as fatal (level 8).
void ReportOsError(const char* operation);
// The same report with the system's own text.
void ReportOsErrorText(const char* operation, const char* system_text);
