// Programs the measuring service starts: the error tool (an ErrorReportCode), the send
// client (the heartbeat line), the post-processing program (when the averaged-data file of
// an interval is complete); with the run-and-wait, zone-offset and processor-load helpers.
//
// Everything runs on MeasureThread except LaunchErrorReport, which the command thread also
// calls; the state below is MeasureThread's own (no lock).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Codes the measuring service reports through the error tool.
inline constexpr uint32_t kReportNoSoundDevice = 0xE0002712;
inline constexpr uint32_t kReportSoundDevice = 0xE0002713;
inline constexpr uint32_t kReportTemperatureSensor = 0xE0002714;
inline constexpr uint32_t kReportMemory = 0xE0002715;
inline constexpr uint32_t kReportServiceMode = 0x6000271D;
inline constexpr uint32_t kReportParameterSetReloaded = 0x6000271E;

// Longest command line of a started program (characters).
inline constexpr size_t kLaunchCommandMax = 500;

// ---- Command lines (pure; empty when nothing is to be run or the line would not fit).
// The error tool's command line for code: nothing when the tool path is empty, the code is
// 0, or service mode is on and the code is not kReportParameterSetReloaded.
std::string LaunchErrorCommand(uint32_t code, const char* tool, const char* send_client, bool service_mode);
// "SOL yymmddhhmmss aaaaiiii": local time, antenna bits 0..5, twice the seconds since the
// previous heartbeat (twice interval when previous < 0).
std::string HeartbeatLine(int64_t now, int32_t zone_offset, uint32_t antenna_bits, int64_t previous,
                          uint32_t interval);
// The send client's command line for a message line.
std::string LaunchMessageCommand(const char* send_client, const std::string& line);
// The post-processing command line: program, arguments, for a program whose path holds
// "Brenthar" the error tool as /r= and /h on the first start.
std::string FinishDataCommand(const char* program, const char* args, const char* error_tool, bool first_start);
// The averaged-data file: the setting with "." in place of its "%s" (only that one
// conversion is honoured), followed by up to four characters of label in lower case.
std::string FinishDataFileName(const char* setting, const char* label);
// Step 3's time test with the seconds since local midnight: mode 1 always, 2 at the first
// interval end of each hour, 3 at the first interval end after finish_time, else never.
bool FinishDataDue(int32_t mode, int64_t seconds_of_day, uint32_t ave_time, int32_t finish_time);
// Step 6's interval test: the two times fall into the same averaging interval of their day.
bool SameAveragingInterval(int64_t a, int64_t b, int32_t zone_offset, uint32_t ave_time);

// ---- The service's steps.
// Reports code through the error tool (errMessageProc) and waits for it. Label and line are
// not used. Returns the tool's exit code, a Windows error code, or 0 when nothing was run.
int LaunchErrorReport(const char* label, int line, uint32_t code);
// Sends the heartbeat line through the send client (SupportMessaging and sendMessageProc).
void HeartbeatSend();
// Results of FinishDataStart.
enum FinishDataResult : int { kFinishNotDue = 0, kFinishStarted = 1, kFinishFailed = -1 };
// End of an averaging interval: starts the post-processing program once its data file is
// complete, without waiting for it.
int FinishDataStart();
// Tests: forget the last heartbeat and the first-start flag.
void LaunchStateReset();

// Stop request for MeasureThread: cleared by DriverStart, set by DriverStop; polled.
extern std::atomic<uint8_t> drv_stop;
// Sleeps ms of clock time in short steps; returns early (false) when drv_stop is set.
bool MeasureSleepMs(int64_t ms);

// ---- Helpers.
// Starts a Windows command line and waits for the program (as zx::process::RunWindowsCommandLine)
// at most HelperWaitLimitMs(): its exit code, or the Windows error code when it could not be
// started or waited for. A program still running then is killed, a warning event
// (kHelperWaitEvent: command line, limit in ms) is written and kWinWaitTimeout returned.
int LaunchRunAndWait(const char* command_line);
constexpr int kHelperWaitLimitMs = 60000;
constexpr uint32_t kHelperWaitEvent = 0xA0002722;
constexpr int kWinWaitTimeout = 258;  // WAIT_TIMEOUT
// The limit: ZARIX_HELPER_WAIT_MS (1..3600000) when set, else kHelperWaitLimitMs.
int HelperWaitLimitMs();
// Starts a Windows command line without waiting: 0, or the Windows error code.
int LaunchStartDetached(const char* command_line);
// What a helper program gets in its environment beside the service's own: on the simulated
// clock its pace and the service's present time, so that what the helper stamps (the error
// tool's report line, ...) agrees with the service's data; nothing on the real clock.
std::vector<std::string> HelperEnvironment();
// A file's last write time (the file system's, on the real clock) on the service clock whose
// present is now: the same on the real clock; on the simulated one the file's age is carried
// over at the clock's pace (at speed 0, which has no pace, the stamp stands as it is).
int64_t FileServiceTime(int64_t mtime, int64_t now);
// Offset (UTC minus local, seconds) of the machine's own zone at t.
int32_t LocalZoneOffset(int64_t t);

// Processor load 0..100 over `seconds` of the service's clock; 100 when /proc/stat cannot
// be read.
int CpuLoadPercent(int seconds);
// The load between two /proc/stat "cpu" lines (pure): 100 minus the idle share; 0 when no
// time passed; 100 when a line cannot be read.
int CpuLoadBetween(const char* first, const char* second);
