#include "measuring/station/helper_programs.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <cctype>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "measuring/station/slots.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "Source/UTILITY.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"

std::atomic<uint8_t> drv_stop{0};

bool MeasureSleepMs(int64_t ms) {
  // Short steps so that MeasurementStop is seen within its limit even during long waits.
  while (ms > 0) {
    if (drv_stop.load()) return false;
    const int64_t now = std::min<int64_t>(ms, 100);
    zx::ClockSleepMs(now);
    ms -= now;
  }
  return !drv_stop.load();
}

namespace {

// MeasureThread's own state.
int64_t g_last_heartbeat = -1;   // clock seconds of the last heartbeat, -1 = none yet
// No post-processing start since the service started (the helper thread's; tests reset it).
std::atomic<bool> g_first_finish_start{true};

constexpr char kServiceName[] = "Vandor";
constexpr char kDefaultAveragedFile[] = "D:\\ActData\\Data%s";

// Appends text when the line keeps within kLaunchCommandMax; false otherwise.
bool Append(std::string& line, const std::string& text) {
  if (line.size() + text.size() > kLaunchCommandMax) return false;
  line += text;
  return true;
}

std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t LocalSeconds(int64_t t) { return t - LocalZoneOffset(t); }

// Size of the file when its last write falls into the interval of now; -1 otherwise (also
// when there is none, or something else than a regular file lies under the name). Only
// looked at, never opened: a FIFO under the name would hold an open for good.
int64_t CurrentFileSize(const std::string& name, int64_t now, uint32_t ave_time_s) {
  struct stat st {};
  if (::stat(zx::paths::ResolvePath(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (!SameAveragingInterval(FileServiceTime(static_cast<int64_t>(st.st_mtime), now), now, LocalZoneOffset(now),
                             ave_time_s))
    return -1;
  return static_cast<int64_t>(st.st_size);
}

// Waits for the averaged-data file of this interval: up to 40 tries 250 ms apart; complete
// once its size has changed and then stays the same (and is not 0).
void WaitForCompleteFile(const std::string& name, uint32_t ave_time_s) {
  int64_t previous = 0;
  bool changed = false;
  for (int i = 0; i < 40; ++i) {
    if (i > 0 && !MeasureSleepMs(250)) return;
    const int64_t size = CurrentFileSize(name, static_cast<int64_t>(zx::ClockTime()), ave_time_s);
    if (size < 0) continue;  // missing, or a file of another interval
    if (size != previous) {
      changed = true;
    } else if (changed && size != 0) {
      return;
    }
    previous = size;
  }
}

}  // namespace

// ---- Command lines.

std::string LaunchErrorCommand(uint32_t code, const char* tool, const char* send_client, bool service_mode) {
  if (tool == nullptr || tool[0] == '\0' || code == 0) return {};
  if (service_mode && code != kReportParameterSetReloaded) return {};
  char number[32];
  const bool warning = code == kReportServiceMode || code == kReportParameterSetReloaded;
  std::snprintf(number, sizeof number, warning ? " /w=0x%" PRIX32 : " /e=0x%" PRIX32, code);
  std::string line = Quoted(tool);
  bool fits = Append(line, number);
  if (send_client != nullptr && send_client[0] != '\0') fits = fits && Append(line, " /s=" + Quoted(send_client));
  fits = fits && Append(line, std::string(" /r=") + kServiceName);
  return fits && line.size() <= kLaunchCommandMax ? line : std::string();
}

std::string HeartbeatLine(int64_t now, int32_t zone_offset, uint32_t antenna_bits, int64_t previous,
                          uint32_t interval) {
  TimeSplitFields t{};
  TimeSplitSeconds(&t, now, zone_offset);
  const int64_t seconds = previous < 0 ? static_cast<int64_t>(interval) : now - previous;
  char line[96];
  std::snprintf(line, sizeof line, "SOL %2.2d%2.2d%2.2d%2.2d%2.2d%2.2d %04x%04" PRId64, t.year % 100, t.month + 1,
                t.mday, t.hour, t.minute, t.second, antenna_bits & 0x3Fu, 2 * seconds);
  return line;
}

std::string LaunchMessageCommand(const char* send_client, const std::string& line) {
  if (send_client == nullptr || send_client[0] == '\0') return {};
  std::string command = Quoted(send_client);
  if (!Append(command, " /m=\"" + line + "\" /r=" + kServiceName)) return {};
  return command;
}

std::string FinishDataCommand(const char* program, const char* args, const char* error_tool, bool first_start) {
  if (program == nullptr || program[0] == '\0') return {};
  std::string line = Quoted(program);
  bool fits = true;
  if (args != nullptr && args[0] != '\0') fits = Append(line, std::string(" ") + args);
  if (std::strstr(program, "Brenthar") != nullptr) {
    if (error_tool != nullptr && error_tool[0] != '\0') fits = fits && Append(line, " /r=" + Quoted(error_tool));
    if (first_start) fits = fits && Append(line, " /h");
  }
  return fits ? line : std::string();
}

std::string FinishDataFileName(const char* setting, const char* label) {
  std::string name = setting != nullptr ? setting : "";
  // The setting is a file name, not a format: only its "%s" is filled in.
  if (size_t at = name.find("%s"); at != std::string::npos) name.replace(at, 2, ".");
  for (int i = 0; i < 4 && label != nullptr && label[i] != '\0'; ++i)
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(label[i])));
  return name;
}

bool FinishDataDue(int32_t mode, int64_t seconds_of_day, uint32_t ave_time_s, int32_t finish_time) {
  switch (mode) {
    case 1:
      return true;
    case 2:
      return seconds_of_day % 3600 <= static_cast<int64_t>(ave_time_s);
    case 3:
      return seconds_of_day > finish_time &&
             seconds_of_day <= static_cast<int64_t>(finish_time) + static_cast<int64_t>(ave_time_s);
    default:
      return false;
  }
}

bool SameAveragingInterval(int64_t a, int64_t b, int32_t zone_offset, uint32_t ave_time_s) {
  // An interval of 0 s would divide by zero: each second is its own interval then.
  const int64_t length = ave_time_s > 0 ? ave_time_s : 1;
  const int64_t la = a - zone_offset;
  const int64_t lb = b - zone_offset;
  // The day counts too, so that yesterday's file of the same hour is not taken for today's.
  if (FloorDiv(la, 86400) != FloorDiv(lb, 86400)) return false;
  const int64_t sa = la - FloorDiv(la, 86400) * 86400;
  const int64_t sb = lb - FloorDiv(lb, 86400) * 86400;
  return (sa + length / 2) / length == (sb + length / 2) / length;
}

// ---- The service's steps. They run on the command thread, on MeasureThread and on the
// helper thread, each reading the settings it works with (SettingsView: the newest
// publication on the helper thread). Each step reads one setting through one reference, so
// that two values it combines never come from two publications.

namespace {
bool HelperQueueReport(const std::string& command_line);
}  // namespace

int LaunchErrorReport(const char* /*label*/, int /*line*/, uint32_t code) {
  const StationSettings& settings = SettingsView();
  const std::string command =
      LaunchErrorCommand(code, settings.service.errMessageProc, settings.service.sendMessageProc,
                         parameter_set::service.load() != 0);
  if (command.empty()) return 0;
  return HelperQueueReport(command) ? 0 : kHelperDropped;
}

void HeartbeatSend() {
  const int64_t now = static_cast<int64_t>(zx::ClockTime());
  uint32_t bits = 0;
  uint32_t interval = 0;
  bool messaging = false;
  std::string send_client;
  {
    const StationSettings& settings = SettingsView();
    for (int a = 0; a < kParamAntennas; ++a) {
      if (settings.set.sdr_prmtr[a].active) bits |= 1u << a;
    }
    interval = settings.service.HeartBeatInterval;
    messaging = settings.service.SupportMessaging != 0;
    send_client = settings.service.sendMessageProc;
  }
  const std::string line = HeartbeatLine(now, LocalZoneOffset(now), bits, g_last_heartbeat, interval);
  g_last_heartbeat = now;
  if (!messaging || send_client.empty()) return;
  const std::string command = LaunchMessageCommand(send_client.c_str(), line);
  if (!command.empty()) HelperQueueRun(command);
}

FinishDataJob FinishDataJobNow() {
  FinishDataJob job;
  job.asked = static_cast<int64_t>(zx::ClockTime());
  const StationSettings& settings = SettingsView();
  job.mode = settings.service.FinishDataMode;
  job.finish_time = settings.service.FinishDataTime;
  job.ave_time = settings.set.ave_time;
  job.label = settings.set.systemlabel;
  job.program = settings.service.FinishDataProc;
  job.args = settings.service.FinishDataArgs;
  job.error_tool = settings.service.errMessageProc;
  return job;
}

int FinishDataRun(const FinishDataJob& job) {
  // The previous post-processing process is never waited for: the process layer reaps it.
  if (job.program.empty()) return kFinishNotDue;
  const bool waits = job.mode == 2 || job.mode == 3;
  if (waits && !MeasureSleepMs(1000)) return kFinishNotDue;
  // The interval's end as it was asked (a second on for the modes that wait first): a queue
  // that was busy a while does not move an interval end past its hour.
  const int64_t now = job.asked + (waits ? 1 : 0);
  const int64_t local = LocalSeconds(now);
  if (!FinishDataDue(job.mode, local - FloorDiv(local, 86400) * 86400, job.ave_time, job.finish_time))
    return kFinishNotDue;

  char setting[512];
  char expanded[512];
  const char* file_format = kDefaultAveragedFile;
  const int type = KeyReadString(kDataRepeaterKey, "AveragedDataFile", setting, sizeof setting);
  if (type == 1) {
    file_format = setting;
  } else if (type == 2 && ExpandText(setting, expanded, sizeof expanded) == 0) {
    file_format = expanded;
  }
  const std::string file = FinishDataFileName(file_format, job.label.c_str());

  // The registry helpers of this service never move a base key (params.h): nothing to restore.
  if (!MeasureSleepMs(1500)) return kFinishNotDue;
  WaitForCompleteFile(file, job.ave_time);

  const std::string command = FinishDataCommand(job.program.c_str(), job.args.c_str(), job.error_tool.c_str(),
                                                g_first_finish_start.load());
  const int err = command.empty() ? zx::process::kWinFilenameExcedRange : LaunchStartDetached(command.c_str());
  if (err != 0) {
    char text[700];
    std::snprintf(text, sizeof text, "Calling of '%s' has failed; error = %ld !!!!",
                  command.empty() ? job.program.c_str() : command.c_str(), static_cast<long>(err));
    LogMessage(2, "operating system error: %s", text);
    return kFinishFailed;
  }
  g_first_finish_start = false;
  return kFinishStarted;
}

void LaunchStateReset() {
  g_last_heartbeat = -1;
  g_first_finish_start = true;
  HelperQueueForget();
}

// ---- The helper queue.

namespace {

struct HelperJob {
  bool finish = false;        // the post-processing step; else a command line run and waited for
  bool report = false;        // an error report: goes before heartbeats and post-processing
  int pause_ms = 0;           // waited before the command runs (not when the service stops)
  std::string command;
  FinishDataJob finish_job;
};

// What one run came to.
struct HelperOutcome {
  enum Kind { kNeutral, kWorked, kFailed, kTimedOut } kind = kNeutral;
  std::string why;  // for kFailed
};

// Shared between the callers and the helper thread; guarded by lock. Never destroyed; the
// thread is joined at the service's stop (HelperQueueStop), before what it uses goes.
struct HelperQueue {
  std::mutex lock;
  std::condition_variable wake;     // a job was queued
  std::condition_variable settled;  // the queue ran empty
  std::deque<HelperJob> jobs;
  bool running = false;             // the thread is inside a job
  bool started = false;             // the thread exists
  uint64_t dropped = 0;             // requests dropped since the thread last looked
  std::string last_dropped;         // the command line of the last one
  bool forget_stretch = false;      // tests: the thread begins anew with its next job
  bool stop = false;                // HelperQueueStop: the thread ends after its job
  bool closed = false;              // stopped and not opened again: nothing is started
  bool end_helper = false;          // the stop waited long enough: the helper in flight is ended
  bool ended = false;               // the thread has left its loop
  std::thread thread;
};

HelperQueue& Queue() {
  static HelperQueue* queue = new HelperQueue;
  return *queue;
}

// The helper thread's own account of the present stretch of failures and drops.
struct HelperStretch {
  bool open = false;
  uint64_t failed = 0;
  uint64_t dropped = 0;
};

std::string FailureText(int start_error) {
  char text[160];
  std::snprintf(text, sizeof text, "cannot be started: %s (error %d)", std::strerror(start_error), start_error);
  return text;
}

HelperOutcome RunCommand(const std::string& command_line, int& limit_ms) {
  HelperOutcome out;
  const std::vector<std::string> argv = zx::process::WindowsCommandArgv(command_line);
  if (argv.empty()) {
    out.kind = HelperOutcome::kFailed;
    out.why = FailureText(ENOENT);
    return out;
  }
  pid_t pid = 0;
  zx::process::SpawnOptions options;
  options.environment = HelperEnvironment();
  // A group of its own: at the time limit what the helper started ends with it.
  options.new_group = true;
  int err = zx::process::Spawn(argv, options, pid);
  if (err != 0) {
    out.kind = HelperOutcome::kFailed;
    out.why = FailureText(err);
    return out;
  }
  limit_ms = HelperWaitLimitMs();
  int exit_code = 0;
  // Waited for in short steps: the service's stop may end the helper before its limit. The
  // child stays this thread's until it is reaped here, so its group is never another's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  bool ended_at_stop = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    err = zx::process::Wait(pid, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100)), exit_code);
    if (err != ETIMEDOUT) break;
    {
      HelperQueue& q = Queue();
      std::lock_guard<std::mutex> hold(q.lock);
      ended_at_stop = q.end_helper;
    }
    if (ended_at_stop || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (err == ETIMEDOUT) {
    zx::process::KillGroup(pid);
    zx::process::Wait(pid, -1, exit_code);
    if (ended_at_stop) {
      out.kind = HelperOutcome::kFailed;
      out.why = "ended at the service's stop";
    } else {
      out.kind = HelperOutcome::kTimedOut;
    }
    return out;
  }
  if (err != 0) {
    out.kind = HelperOutcome::kFailed;
    out.why = std::string("cannot be waited for: ") + std::strerror(err);
  } else if (exit_code != 0) {
    out.kind = HelperOutcome::kFailed;
    out.why = "exit code " + std::to_string(exit_code);
  } else {
    out.kind = HelperOutcome::kWorked;
  }
  return out;
}

// The stretches of failures, one per helper program: the heartbeat's working says nothing
// of the error tool.
using HelperStretches = std::map<std::string, HelperStretch>;

// The helper a command line runs, by its program's name (a finish job's command is its
// program already): the same helper moved to another folder keeps its stretch.
std::string HelperProgram(const std::string& command) {
  const std::vector<std::string> argv = zx::process::WindowsCommandArgv(command);
  std::string name = argv.empty() ? command : argv.front();
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

void Account(HelperStretches& stretches, const std::string& command, const HelperOutcome& out, int limit_ms,
             uint64_t dropped, const std::string& dropped_command) {
  HelperStretch& stretch = stretches[HelperProgram(command)];
  const bool own_drops = dropped > 0 && HelperProgram(dropped_command) == HelperProgram(command);
  switch (out.kind) {
    case HelperOutcome::kNeutral:
      break;
    case HelperOutcome::kFailed:
    case HelperOutcome::kTimedOut:
      ++stretch.failed;
      if (stretch.open) break;
      stretch.open = true;
      if (out.kind == HelperOutcome::kTimedOut) {
        const std::string ms = std::to_string(limit_ms);
        ServiceReportEvent4(ServiceEventWarning, "", 0, kHelperWaitEvent, command.c_str(), ms.c_str(), nullptr,
                            nullptr);
      } else {
        ServiceReportEvent4(ServiceEventWarning, "", 0, kHelperFailedEvent, command.c_str(), out.why.c_str(),
                            nullptr, nullptr);
      }
      break;
    case HelperOutcome::kWorked:
      // A round that dropped this helper's runs does not end its stretch: the queue is
      // still too full.
      if (!stretch.open || own_drops) break;
      ServiceReportEvent4(ServiceEventInformation, "", 0, kHelperWorksEvent, command.c_str(),
                          std::to_string(stretch.failed).c_str(), std::to_string(stretch.dropped).c_str(), nullptr);
      stretch = HelperStretch{};
      break;
  }
  if (dropped == 0) return;
  HelperStretch& dropping = stretches[HelperProgram(dropped_command)];
  dropping.dropped += dropped;
  if (dropping.open) return;
  dropping.open = true;
  const std::string limit = std::to_string(kHelperQueueLimit);
  ServiceReportEvent4(ServiceEventWarning, "", 0, kHelperDroppedEvent, dropped_command.c_str(), limit.c_str(),
                      nullptr, nullptr);
}

// Waits ms before a job; true when the service's stop came first.
bool PausedUntilStop(HelperQueue& q, int ms) {
  std::unique_lock<std::mutex> hold(q.lock);
  return q.wake.wait_for(hold, std::chrono::milliseconds(ms), [&q] { return q.stop; });
}

void HelperThread() {
  HelperQueue& q = Queue();
  HelperStretches stretches;
  for (;;) {
    HelperJob job;
    {
      std::unique_lock<std::mutex> hold(q.lock);
      q.wake.wait(hold, [&q] { return !q.jobs.empty() || q.stop; });
      if (q.stop) {
        q.ended = true;
        q.settled.notify_all();
        return;
      }
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
      q.running = true;
    }
    HelperOutcome out;
    int limit_ms = 0;
    std::string command = job.command;
    if (job.finish) {
      const int result = FinishDataRun(job.finish_job);
      command = job.finish_job.program;
      if (result == kFinishStarted) {
        out.kind = HelperOutcome::kWorked;
      } else if (result == kFinishFailed) {
        out.kind = HelperOutcome::kFailed;
        out.why = "cannot be started";
      }
    } else if (job.pause_ms > 0 && PausedUntilStop(q, job.pause_ms)) {
      // The service stops: the command is not started any more.
    } else {
      out = RunCommand(job.command, limit_ms);
    }
    uint64_t dropped;
    std::string dropped_command;
    {
      std::lock_guard<std::mutex> hold(q.lock);
      dropped = q.dropped;
      dropped_command = std::move(q.last_dropped);
      q.dropped = 0;
      q.last_dropped.clear();
      if (q.forget_stretch) stretches.clear();
      q.forget_stretch = false;
    }
    Account(stretches, command, out, limit_ms, dropped, dropped_command);
    {
      std::lock_guard<std::mutex> hold(q.lock);
      q.running = false;
      if (q.jobs.empty()) q.settled.notify_all();
    }
  }
}

bool Enqueue(HelperJob job) {
  HelperQueue& q = Queue();
  std::lock_guard<std::mutex> hold(q.lock);
  auto name_of = [](const HelperJob& j) { return j.finish ? j.finish_job.program : j.command; };
  if (q.jobs.size() >= kHelperQueueLimit) {
    // A full queue of heartbeats and post-processing (a measurement at full simulator speed
    // makes them faster than they run) must not cost an error report: the oldest of them
    // gives way to it, and is what is counted as dropped.
    auto routine = std::find_if(q.jobs.begin(), q.jobs.end(), [](const HelperJob& j) { return !j.report; });
    if (!job.report || routine == q.jobs.end()) {
      ++q.dropped;
      q.last_dropped = name_of(job);
      return false;
    }
    ++q.dropped;
    q.last_dropped = name_of(*routine);
    q.jobs.erase(routine);
  }
  if (q.stop || q.closed) {
    // The service is stopping (or stopped): nothing it would have to wait for starts now.
    ++q.dropped;
    q.last_dropped = name_of(job);
    return false;
  }
  if (!q.started) {
    try {
      q.thread = std::thread(HelperThread);
    } catch (const std::system_error&) {
      ++q.dropped;
      return false;
    }
    q.started = true;
  }
  if (job.report) {
    // Behind the reports already waiting, before everything else.
    auto after = std::find_if(q.jobs.begin(), q.jobs.end(), [](const HelperJob& j) { return !j.report; });
    q.jobs.insert(after, std::move(job));
  } else {
    q.jobs.push_back(std::move(job));
  }
  q.wake.notify_one();
  return true;
}

}  // namespace

void HelperQueueStop(int grace_ms) {
  HelperQueue& q = Queue();
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(q.lock);
    // Closed from here on: a job the store's thread still runs after the stop (a scheduler
    // tick that loads another set and reports it) starts no thread and no program.
    q.closed = true;
    q.stop = true;
    q.ended = false;
    q.end_helper = false;
    thread.swap(q.thread);
  }
  q.wake.notify_all();
  if (thread.joinable()) {
    // A helper in flight runs to its end or its limit; the stop waits for it a while, then
    // ends it with whatever it started, so that the thread can be joined.
    std::unique_lock<std::mutex> hold(q.lock);
    if (!q.settled.wait_for(hold, std::chrono::milliseconds(grace_ms), [&q] { return q.ended; })) {
      q.end_helper = true;
      std::fprintf(stderr, "Vandor: a helper program still ran %d ms after the stop; it is ended\n", grace_ms);
    }
    hold.unlock();
    thread.join();
  }
  std::lock_guard<std::mutex> hold(q.lock);
  q.jobs.clear();
  q.running = false;
  q.started = false;
  q.stop = false;
  q.end_helper = false;
  q.settled.notify_all();
}

void HelperQueueOpen() {
  HelperQueue& q = Queue();
  std::lock_guard<std::mutex> hold(q.lock);
  q.closed = false;
}

bool HelperQueueRun(const std::string& command_line, int pause_ms) {
  HelperJob job;
  job.command = command_line;
  job.pause_ms = pause_ms;
  return Enqueue(std::move(job));
}

namespace {
bool HelperQueueReport(const std::string& command_line) {
  HelperJob job;
  job.command = command_line;
  job.report = true;
  return Enqueue(std::move(job));
}
}  // namespace

bool FinishDataWanted() {
  const StationSettings& settings = SettingsView();
  return settings.service.FinishDataIf == 1 && settings.service.FinishDataProc[0] != '\0';
}

int FinishDataStart() {
  if (!FinishDataWanted()) return kFinishNotDue;
  HelperJob job;
  job.finish = true;
  job.finish_job = FinishDataJobNow();
  return Enqueue(std::move(job)) ? kFinishQueued : kFinishNotDue;
}

void HelperQueueForget() {
  HelperQueue& q = Queue();
  std::lock_guard<std::mutex> hold(q.lock);
  q.forget_stretch = true;
  q.dropped = 0;
  q.last_dropped.clear();
}

bool HelperQueueSettle(int timeout_ms) {
  HelperQueue& q = Queue();
  std::unique_lock<std::mutex> hold(q.lock);
  return q.settled.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                            [&q] { return q.jobs.empty() && !q.running; });
}

// ---- Helpers.

int HelperWaitLimitMs() {
  const char* env = std::getenv("ZARIX_HELPER_WAIT_MS");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v >= 1 && v <= 3600000) return static_cast<int>(v);
  }
  return kHelperWaitLimitMs;
}

int LaunchRunAndWait(const char* command_line) {
  const std::vector<std::string> argv = zx::process::WindowsCommandArgv(command_line != nullptr ? command_line : "");
  if (argv.empty()) return zx::process::kWinFileNotFound;
  pid_t pid = 0;
  zx::process::SpawnOptions options;
  options.environment = HelperEnvironment();
  options.new_group = true;
  int err = zx::process::Spawn(argv, options, pid);
  if (err != 0) return zx::process::WindowsError(err);
  // A helper that hangs (a message file that is a FIFO, a tool waiting for input) is ended
  // after the limit, with whatever it started.
  int exit_code = 0;
  err = zx::process::Wait(pid, HelperWaitLimitMs(), exit_code);
  if (err == ETIMEDOUT) {
    zx::process::KillGroup(pid);
    zx::process::Wait(pid, -1, exit_code);
    return kWinWaitTimeout;
  }
  return err != 0 ? zx::process::WindowsError(err) : exit_code;
}

int LaunchStartDetached(const char* command_line) {
  const std::vector<std::string> argv = zx::process::WindowsCommandArgv(command_line != nullptr ? command_line : "");
  if (argv.empty()) return zx::process::kWinFileNotFound;
  zx::process::SpawnOptions options;
  options.environment = HelperEnvironment();
  return zx::process::WindowsError(zx::process::StartDetached(argv, options));
}

int64_t FileServiceTime(int64_t mtime, int64_t now) {
  // At speed 0 simulated time has no pace to carry an age over: the stamp stands as it is.
  if (zx::ClockModeInUse() != zx::ClockMode::kSimulated || zx::ClockSpeed() == 0) return mtime;
  const int64_t age = static_cast<int64_t>(std::time(nullptr)) - mtime;
  return now - static_cast<int64_t>(static_cast<double>(age) * zx::ClockSpeed());
}

std::vector<std::string> HelperEnvironment() {
  if (zx::ClockModeInUse() != zx::ClockMode::kSimulated) return {};
  // A helper would otherwise start a simulated clock of its own at the real time.
  char speed[64];
  std::snprintf(speed, sizeof speed, "ZARIX_SIM_SPEED=%.17g", zx::ClockSpeed());
  return {speed, "ZARIX_SIM_START=" + std::to_string(static_cast<long long>(zx::ClockTime()))};
}

// ---- Time.

int32_t LocalZoneOffset(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm local {};
  if (localtime_r(&tt, &local) == nullptr) return 0;
  return static_cast<int32_t>(-local.tm_gmtoff);
}

// ---- Processor load.

int CpuLoadBetween(const char* first, const char* second) {
  unsigned long long a[8] = {};
  unsigned long long b[8] = {};
  auto read = [](const char* text, unsigned long long* v) {
    return text != nullptr && std::sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                                          &v[3], &v[4], &v[5], &v[6], &v[7]) >= 4;
  };
  if (!read(first, a) || !read(second, b)) return 100;
  unsigned long long total = 0;
  for (int i = 0; i < 8; ++i) {
    if (b[i] < a[i]) return 100;  // counters never go back: not two readings of one machine
    total += b[i] - a[i];
  }
  if (total == 0) return 0;  // no tick passed: nothing ran
  const unsigned long long idle = (b[3] - a[3]) + (b[4] - a[4]);
  const int percent = static_cast<int>(100 - (idle * 100 + total / 2) / total);
  return std::clamp(percent, 0, 100);
}

int CpuLoadPercent(int seconds) {
  auto read = [](char* line, size_t size) {
    std::FILE* f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return false;
    const bool ok = std::fgets(line, static_cast<int>(size), f) != nullptr;
    std::fclose(f);
    return ok;
  };
  char first[256];
  char second[256];
  if (!read(first, sizeof first)) return 100;
  if (!MeasureSleepMs(static_cast<int64_t>(std::max(seconds, 0)) * 1000)) return 100;
  if (!read(second, sizeof second)) return 100;
  return CpuLoadBetween(first, second);
}
