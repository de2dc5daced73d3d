// Time texts, waiting on a flag, directory creation, robust file appending and the dump file.
//
// File names may be Windows paths ("C:\TEMP\DUMP.TXT" lands under the state root) or
// Linux paths; existing folders and files are found without regard to case.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// time() in seconds since 1970, also stored through t when it is not null.
time_t UtilTime(time_t* t);

// The current local time as text by kind: 1 "T.M H:I", 2 "T.M.J H:I:S", 3 "H:I:S",
// 4 "T.M.J" (at most 29 characters); another kind returns the buffer as it stands. The
// buffer belongs to the calling thread and is overwritten by its next call.
const char* UtilTimeText(int kind);

// Formats time into out (size bytes with the NUL): H hour, I minute, J year modulo 100,
// M month 1-12, Q quarter 1-4, S second, T day of month, W week of the year (day of year
// / 7 + 1), each as two digits; Y the four-digit year; any other character stands for
// itself. A piece that would not fit is left out and the next one tried. Returns the
// length of out.
int UtilFormatTime(char* out, const struct tm* time, const char* format, size_t size);

// Broken-down time; all fields 32-bit signed.
struct TimeSplitFields {
  int32_t second;
  int32_t minute;
  int32_t hour;
  int32_t mday;   // 1..31
  int32_t month;  // 0..11
  int32_t year;   // years since 1900
  int32_t wday;   // 0..6, 0 = Sunday
  int32_t yday;   // 0..365
};
// Splits t - offset (seconds since 1970, offset = UTC minus local) into out, by the
// Gregorian calendar (a century is a leap year only when divisible by 400).
void TimeSplitSeconds(TimeSplitFields* out, int64_t t, int64_t offset);

// "%i" of value in a buffer of the calling thread, overwritten by its next call.
const char* UtilIntText(int16_t value);

// Hexadecimal digits to a value; every other character adds its character code.
uint32_t UtilHexValue(const char* text);

// Returns 1 as soon as *flag is non-zero, checking every 25 ms, at most milliseconds / 25
// + 1 times; 0 when it stayed zero.
int UtilWaitFlag(const volatile uint32_t* flag, uint32_t milliseconds);

// Creates every missing folder of the path's folder part (all but its last component).
// 0, or 1 after reporting code 82 when a folder cannot be created.
int UtilMakePath(const char* path);

// Appends data to a file; what cannot reach the file goes to a spill file name_1.ext ..
// name_9.ext, which the next append to the file copies in first. Returns the bytes that
// reached the file or a spill file. The file is never opened through a symlink.
uint32_t UtilAppendFile(const char* name, const void* data, uint32_t length);

// Opens a file for appending, creating its folders and copying in what spill files of it
// hold, never through a symlink and only as a regular file (never waiting in the open; a
// FIFO or device under the name fails with ENXIO): the descriptor, or -1 with errno set. For
// writers that keep a file open across many appends.
int UtilOpenAppend(const char* name);

// Writes data at the end of an append descriptor whole or not at all: what a failing write
// left of it is cut off again. 0, or the errno of the failure.
int UtilWriteWhole(int fd, const void* data, uint32_t length);

// Appends data to the dump file "C:\TEMP\DUMP.TXT"; 0, or 1 when its folder cannot be made
// or not all bytes were written. A dump file that has reached kUtilDumpLimit bytes is first
// rotated (UtilDumpRotate), so the dump takes at most about twice the limit on the disk.
int UtilDump(const void* data, uint32_t length);
// As UtilDump; where (where_size bytes) gets the file that took the bytes: the dump file, or
// its spill file ("..._1.TXT") when the dump file itself could not take them, both joined by
// " and " when each took a part; empty when none did.
int UtilDumpTo(const void* data, uint32_t length, char* where, size_t where_size);

// The dump file, its older generation, and its size limit.
extern const char* const kUtilDumpFile;
extern const char* const kUtilDumpOldFile;
constexpr uint64_t kUtilDumpLimit = 1u << 20;
// Renames the dump file to its older generation (replacing the one before) when it holds
// limit bytes or more; 1 when it did. A writer that keeps it open then opens it anew.
int UtilDumpRotate(uint64_t limit);

// Test seam: replaces the sleep of the waits above (null = the real sleep).
void UtilSetSleepHook(void (*hook)(uint32_t milliseconds));
