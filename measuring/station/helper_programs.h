// Programs the measuring service starts: the error tool (an ErrorReportCode), the send
// client (the heartbeat line), the post-processing program (when the averaged-data file of
// an interval is complete); with the run-and-wait, zone-offset and processor-load helpers.
//
// The steps are called on MeasureThread (LaunchErrorReport also on the command thread); the
// programs themselves run on the helper queue's thread, which reads no setting: what a
// program needs is taken when it is queued.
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
// None of them waits for a helper program: each request goes to the helper queue and its
// program runs there (see below), so neither the measurement nor the command thread is held
// by a helper that is slow, hangs or cannot reach its peer.

// Reports code through the error tool (errMessageProc). Label and line are not used.
// Returns 0 when the tool was queued or nothing is to be run, kHelperDropped when the queue
// was full.
int LaunchErrorReport(const char* label, int line, uint32_t code);
// Sends the heartbeat line through the send client (SupportMessaging and sendMessageProc).
void HeartbeatSend();
// Results of FinishDataStart and FinishDataRun.
enum FinishDataResult : int { kFinishNotDue = 0, kFinishStarted = 1, kFinishFailed = -1, kFinishQueued = 2 };
// What the post-processing step needs, taken from the settings when an interval ends, so
// that the helper thread reads no setting the command thread may be changing.
struct FinishDataJob {
  int64_t asked = 0;         // clock seconds when the interval ended
  int32_t mode = 0;          // FinishDataMode
  int32_t finish_time = 0;   // FinishDataTime
  uint32_t ave_time = 0;     // averaging time, s
  std::string label;         // systemlabel
  std::string program;       // FinishDataProc
  std::string args;          // FinishDataArgs
  std::string error_tool;    // errMessageProc
};
// The job of the present settings and clock time.
FinishDataJob FinishDataJobNow();
// Post-processing is on: FinishDataIf is 1 and FinishDataProc is set.
bool FinishDataWanted();
// End of an averaging interval: when post-processing is on, its job is queued (kFinishQueued)
// and kFinishNotDue otherwise (also when the queue was full).
int FinishDataStart();
// The post-processing step itself (on the helper thread): the time test, the wait for the
// averaged-data file, then the program started without waiting for it.
int FinishDataRun(const FinishDataJob& job);
// Tests: forget the last heartbeat, the first-start flag and the helper queue's stretch.
void LaunchStateReset();

// ---- The helper queue. One thread runs the queued helpers one after another; a request
// that finds kHelperQueueLimit waiting is dropped and counted. A helper that cannot be
// started, ends with an exit code other than 0 or is ended at its limit is a failure; the
// first failure or drop of a stretch writes one warning event (the limit's: kHelperWaitEvent;
// others: kHelperFailedEvent, strings command line and why; drops: kHelperDroppedEvent,
// strings the dropped command line and the queue limit), later ones of the stretch are only
// counted, and the first helper that works again ends the stretch with kHelperWorksEvent
// (strings its command line, the failures and the drops of the stretch).
constexpr size_t kHelperQueueLimit = 8;
constexpr int kHelperDropped = -2;
constexpr uint32_t kHelperFailedEvent = 0xA0002730;
constexpr uint32_t kHelperDroppedEvent = 0xA0002731;
constexpr uint32_t kHelperWorksEvent = 0x20002732;
// Queues a Windows command line to be run and waited for on the helper thread, pause_ms
// after the jobs before it (a stop ends the pause and the job); false when the queue was
// full or closed (the request is dropped and counted).
bool HelperQueueRun(const std::string& command_line, int pause_ms = 0);
// At the service's stop: what still waits is dropped, the helper in flight runs to its end,
// or is ended with its process group once grace_ms have passed, and the thread is joined.
// The queue stays closed: later requests are dropped (counted) and start nothing until
// HelperQueueOpen. The queue is open when the process starts.
void HelperQueueStop(int grace_ms = 10000);
// At the service's start: requests are taken again (the thread starts with the first).
void HelperQueueOpen();
// Tests: waits until the queue is empty and no helper runs; false after timeout_ms.
bool HelperQueueSettle(int timeout_ms);
// Tests: the helper thread forgets the stretch it counts (LaunchStateReset does this too).
void HelperQueueForget();

// Stop request for MeasureThread: cleared by MeasurementStart, set by MeasurementStop; polled.
extern std::atomic<uint8_t> drv_stop;
// Sleeps ms of clock time in short steps; returns early (false) when drv_stop is set.
bool MeasureSleepMs(int64_t ms);

// ---- Helpers.
// Starts a Windows command line and waits for the program (as zx::process::RunWindowsCommandLine)
// at most HelperWaitLimitMs(): its exit code, or the Windows error code when it could not be
// started or waited for. A program still running then is killed and kWinWaitTimeout
// returned (the helper queue reports it with kHelperWaitEvent: command line, limit in ms).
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
