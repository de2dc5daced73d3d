// svcctl: installs, starts, stops, pauses, continues and shows services, in place of the
// service control manager's tools and of "net start" / "net stop".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/buildinfo/arguments.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/root/root.h"
#include "platform/service/service.h"

namespace reg = zx::registry;
namespace svc = zx::service;

namespace {

constexpr int kDefaultWaitMs = 30000;
constexpr int kPollMs = 20;
// How long a start that failed waits for its process to end after it reported STOPPED.
constexpr int kEndAfterStoppedMs = 10000;
constexpr char kUnitStateRoot[] = "/var/lib/zarix";  // Environment=ZARIX_ROOT= of the units

const char* const kUsage =
    "usage: svcctl install NAME BINARY\n"
    "       svcctl uninstall NAME\n"
    "       svcctl start NAME [ARG...]\n"
    "       svcctl stop|pause|continue|status NAME\n";

// How long start and the controls wait for the state they lead to: 30 s, or
// ZARIX_SVCCTL_WAIT_MS (100 ms to 10 min).
int WaitMs() {
  const char* env = std::getenv("ZARIX_SVCCTL_WAIT_MS");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v >= 100 && v <= 600000) return static_cast<int>(v);
  }
  return kDefaultWaitMs;
}

std::string WaitText() {
  const int ms = WaitMs();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string ServiceKey(const std::string& name) { return "SYSTEM\\CurrentControlSet\\Services\\" + name; }

int Fail(const std::string& message) {
  std::fprintf(stderr, "svcctl: %s\n", message.c_str());
  return 1;
}

void SleepMs(int ms) {
  struct timespec ts {0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

int64_t NowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The service's process: it exists, is no zombie, (a pid can be reused after a crash) was
// started under the service's name, and for this state root: the same service of another
// root is not ours to refuse a start for or to stop.
bool Alive(pid_t pid, const std::string& name) {
  if (pid <= 0 || !zx::StartedForStateRoot(pid)) return false;
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(proc + "/stat");
  if (!stat_file) return kill(pid, 0) == 0 || errno == EPERM;
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
  std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
  std::string argv0;
  if (!std::getline(cmdline, argv0, '\0')) return true;  // not readable: trust the pid
  size_t slash = argv0.find_last_of('/');
  return (slash == std::string::npos ? argv0 : argv0.substr(slash + 1)) == name;
}

std::string ExitText(uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// The pid its service host wrote in run/<name>.pid, 0 when there is none.
// Only a regular file is read: a FIFO under the name would hold the open for good.
pid_t PidFileProcess(const std::string& name) {
  std::string text;
  if (zx::paths::ReadRegularFile(svc::PidPath(name), 64, text) != 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || pid <= 1) return 0;
  return static_cast<pid_t>(pid);
}

// The service's status as the host last wrote it. Whether it runs is the process's word,
// not the status's: a process that reported STOPPED and hangs on its way out (a thread
// stuck in an open) still runs, and a second one must not start beside it.
struct Seen {
  bool known = false;    // a status file exists
  int status_error = 0;  // why it could not be read (ENXIO: something else than a file lies there)
  bool running = false;  // a process of the service is alive
  bool hung = false;     // ...although STOPPED was reported
  pid_t pid = 0;         // that process
  svc::Status status;
};

Seen Look(const std::string& name) {
  Seen seen;
  seen.status_error = svc::ReadStatus(name, seen.status);
  seen.known = seen.status_error == 0;
  if (seen.known && Alive(seen.status.pid, name)) {
    seen.pid = seen.status.pid;
  } else if (pid_t other = PidFileProcess(name); other != 0 && Alive(other, name)) {
    seen.pid = other;  // its status file was removed or is another process's
  }
  seen.running = seen.pid != 0;
  seen.hung = seen.running && seen.known && seen.status.pid == seen.pid && seen.status.state == svc::kStopped;
  return seen;
}

// The text of one string field of an entry of the event log ("" when it has none).
std::string FieldOf(const std::string& line, const std::string& field) {
  const std::string key = "\"" + field + "\":\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      out += line[i] == 'n' ? ' ' : line[i] == 't' ? ' ' : line[i];
      continue;
    }
    out += line[i];
  }
  return out;
}

// True when the entry's strings say something ("?" stands for a string not given).
bool HasStrings(const std::string& line) {
  size_t at = line.find("\"strings\":[");
  if (at == std::string::npos) return false;
  at += 11;
  size_t end = line.find(']', at);
  if (end == std::string::npos) return false;
  std::string list = line.substr(at, end - at);
  for (const char* none : {"\"?\"", ","}) {
    for (size_t p = list.find(none); p != std::string::npos; p = list.find(none)) list.erase(p, std::strlen(none));
  }
  return !list.empty();
}

// The entry of the event log that ended a start: the newest one written since offset whose
// event id is the exit code (the first code a service reports with a line becomes its exit
// code), else the newest error since then. Its readable text, "" when there is none.
std::string EndingEvent(uintmax_t offset, uint32_t exit_code) {
  // Only a regular file is read (a FIFO under the name would hold the open for good).
  const int fd = zx::paths::OpenRegularForRead(zx::StatePath("log/events.log"));
  if (fd < 0) return "";
  struct stat st {};
  const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  // A log rotated since the start is read whole; a huge one only from its last MiB.
  off_t from = static_cast<off_t>(offset);
  if (from > size) from = 0;
  if (size - from > (1 << 20)) from = size - (1 << 20);
  std::string tail(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  tail.resize(got);
  std::istringstream in(tail);
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", exit_code);
  // The entry that names the cause (an interface, a port, the system's reason) is preferred
  // to one of the same code that gives only the reporting module.
  // A code that says only that the start failed ("Initialization of service failed") is
  // preceded by the error that says why (a port and "Address already in use"): the newest
  // error with strings of the same program in the same run is taken instead.
  std::string line, by_code_told, by_code, by_code_cause, by_type;
  std::map<std::string, std::string> told_error;  // by source, within its current run
  while (std::getline(in, line)) {
    if (line.size() > 4096) line.resize(4096);
    std::string text = FieldOf(line, "text");
    if (text.empty()) continue;
    const std::string source = FieldOf(line, "source");
    const std::string event = FieldOf(line, "event_id");
    text = source + ": " + text;
    const bool told = HasStrings(line);
    if (exit_code != 0 && event == id) {
      if (told) {
        by_code_told = text;
      } else {
        by_code = text;
        by_code_cause = told_error[source];
      }
    }
    if (FieldOf(line, "type") == "error") {
      by_type = text;
      if (told && event != id) told_error[source] = text;
    }
    // A run of that program ended or went on running: what it told belongs to that run.
    if (event == "0x20004E2D" || event == "0xA0004E2E") told_error.erase(source);
  }
  if (!by_code_told.empty()) return by_code_told;
  if (!by_code_cause.empty()) return by_code_cause;
  return !by_code.empty() ? by_code : by_type;
}

uintmax_t LogSize() {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(zx::StatePath("log/events.log"), ec);
  return ec ? 0 : size;
}

// "NAME stopped during start, exit code 0x...", with the event that says why when there is one.
int FailStart(const std::string& name, uint32_t exit_code, uintmax_t log_offset) {
  std::string text = name + " stopped during start, exit code " + ExitText(exit_code);
  std::string why = EndingEvent(log_offset, exit_code);
  if (!why.empty()) text += "\n  " + why;
  return Fail(text);
}

// systemd is in charge when it runs and a unit of that name is installed, and only for the
// state root the units run in: a station in another root (a test's, the demo's) is this
// tool's own, whatever units the machine has.
bool UnderSystemd(const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::is_directory("/run/systemd/system", ec)) return false;
  std::filesystem::path root = std::filesystem::weakly_canonical(zx::StateRoot(), ec);
  if (ec || root != std::filesystem::path(kUnitStateRoot)) return false;
  for (const char* dir : {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                          "/usr/lib/systemd/system", "/lib/systemd/system"}) {
    if (std::filesystem::exists(std::string(dir) + "/" + name + ".service", ec)) return true;
  }
  return false;
}

int Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  int code = 0;
  int err = zx::process::Run(argv, 120000, code);
  if (err != 0) return Fail(std::string("systemctl could not run: ") + std::strerror(err));
  return code == 0 ? 0 : 1;
}

// A failure of the store itself, as opposed to a key or value that is not there.
bool StoreFault(int err) { return err != reg::kOk && err != reg::kFileNotFound && err != reg::kInvalidParameter; }

// Says what is wrong with the store, so that a damaged or locked store is never taken for
// a service that is not installed.
int FailStore(int err) {
  std::string why;
  if (reg::CheckStore(&why) == reg::kOk || why.empty())
    why = "registry store " + reg::StorePath().string() + ": " + reg::ErrorText(err);
  // The store's detail can be its library's text for success, which tells nothing.
  const std::string empty_detail = " (not an error)";
  if (why.size() >= empty_detail.size() && why.compare(why.size() - empty_detail.size(), empty_detail.size(), empty_detail) == 0)
    why.resize(why.size() - empty_detail.size());
  return Fail("cannot read the " + why);
}

// The ImagePath text as stored (not yet expanded); empty when there is none of a string
// type. *err (when given) gets the store's result.
std::string StoredImagePath(const std::string& name, uint32_t* type = nullptr, int* err = nullptr) {
  reg::Value value;
  int rc = reg::QueryValue(reg::Hive::LocalMachine, ServiceKey(name), "ImagePath", value);
  if (err != nullptr) *err = rc;
  if (rc != reg::kOk || (value.type != reg::kRegSz && value.type != reg::kRegExpandSz)) return "";
  if (type != nullptr) *type = value.type;
  std::string text(value.data.begin(), value.data.end());
  return text.substr(0, text.find('\0'));
}

// A service is installed when it has a program to run, whatever else its key holds. 1
// installed, 0 not, -1 after telling that the store cannot be read.
int Installed(const std::string& name) {
  int err = reg::kOk;
  bool have = !StoredImagePath(name, nullptr, &err).empty();
  if (StoreFault(err)) {
    FailStore(err);
    return -1;
  }
  return have ? 1 : 0;
}

int Install(const std::string& name, const std::string& binary) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(binary, ec);
  if (ec || access(path.c_str(), X_OK) != 0)
    return Fail(binary + " is not an executable file");
  std::string key = ServiceKey(name);
  // A key without a program holds settings written before the install (with reg, or by an
  // import): install into it and keep them.
  int installed = Installed(name);
  if (installed < 0) return 1;
  if (installed > 0) return Fail("service " + name + " is already installed");
  int err = reg::CreateKey(reg::Hive::LocalMachine, key + "\\Parameters");
  if (err == reg::kOk)
    err = reg::WriteString(reg::Hive::LocalMachine, key, "ImagePath", path.lexically_normal().string(),
                           reg::kRegExpandSz);
  if (StoreFault(err)) return FailStore(err);
  if (err != reg::kOk) return Fail("cannot write the registry (" + reg::ErrorText(err) + ")");
  std::printf("%s: installed\n", name.c_str());
  return 0;
}

int Uninstall(const std::string& name) {
  std::string key = ServiceKey(name);
  int installed = Installed(name);
  if (installed < 0) return 1;
  if (installed == 0) return Fail("service " + name + " is not installed");
  if (Look(name).running) return Fail("service " + name + " is running; stop it first");
  int err = reg::DeleteKeyTree(reg::Hive::LocalMachine, key);
  if (StoreFault(err)) return FailStore(err);
  if (err != reg::kOk) return Fail("cannot write the registry (" + reg::ErrorText(err) + ")");
  std::remove(svc::StatusPath(name).c_str());
  std::printf("%s: uninstalled\n", name.c_str());
  return 0;
}

int ImagePath(const std::string& name, std::string& path) {
  uint32_t type = reg::kRegNone;
  int err = reg::kOk;
  std::string text = StoredImagePath(name, &type, &err);
  if (StoreFault(err)) return FailStore(err);
  if (text.empty()) return Fail("service " + name + " is not installed");
  if (type == reg::kRegExpandSz) text = zx::paths::ExpandEnvironment(text);
  if (text.empty()) return Fail("service " + name + " has an empty ImagePath");
  path = zx::paths::MapPath(text).string();
  return 0;
}

// Size of a regular file, 0 when there is none (or something else lies under the name).
uintmax_t RegularFileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uintmax_t>(st.st_size) : 0;
}

// The last lines (at most 10, and of the last 4 KiB) that the service wrote to its output
// file since offset, each indented; "" when it wrote none. Opened without waiting and read
// only as a regular file.
std::string OutputTail(const std::string& path, uintmax_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > offset) {
    constexpr off_t kTail = 4096;
    off_t from = static_cast<off_t>(offset);
    if (st.st_size - from > kTail) from = st.st_size - kTail;
    text.resize(static_cast<size_t>(st.st_size - from));
    const ssize_t n = ::pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() > 10) lines.erase(lines.begin(), lines.end() - 10);
  std::string out;
  for (const std::string& l : lines) out += "\n  " + l;
  return out;
}

// What a process that has not reported a status is doing, read from /proc: whether it runs
// or waits, and in what (the kernel's name of the wait, when it tells it), for each thread,
// and how much processor time it has had. A starved start shows little processor time and
// its threads runnable (R); a start held by a lock, a file or the disk shows its threads
// waiting (S, D) in the wait named.
std::string ProcessDoing(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string out;
  double seconds = -1;
  {
    std::ifstream stat_file(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      // Fields from the state on: state(3) ... utime(14) stime(15).
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
      }
      const long ticks = sysconf(_SC_CLK_TCK);
      if (ticks > 0) seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
    }
  }
  int threads = 0;
  std::string each;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    if (++threads > 8) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    std::ifstream wchan_file(task.path() / "wchan");
    std::string wchan;
    std::getline(wchan_file, wchan);
    each += "; " + stat.substr(open + 1, close - open - 1) + " " + stat[close + 2];
    if (!wchan.empty() && wchan != "0") each += " in " + wchan;
  }
  if (threads == 0) return "process " + std::to_string(pid) + " cannot be looked at";
  char cpu[64] = "";
  if (seconds >= 0) std::snprintf(cpu, sizeof cpu, ", %.2f s of processor time", seconds);
  out = "process " + std::to_string(pid) + " runs (" + std::to_string(threads) + " thread" +
        (threads == 1 ? "" : "s") + cpu + each + ")";
  return out;
}

int Start(const std::string& name, const std::vector<std::string>& params) {
  std::string image;
  if (ImagePath(name, image) != 0) return 1;
  if (Seen seen = Look(name); seen.running) {
    if (seen.hung)
      return Fail("service " + name + " reported STOPPED but its process " + std::to_string(seen.pid) +
                  " still runs; a second one is not started (end it first: kill " + std::to_string(seen.pid) + ")");
    return Fail("service " + name + " is already running (pid " + std::to_string(seen.pid) + ")");
  }
  std::remove(svc::StatusPath(name).c_str());
  const uintmax_t log_offset = LogSize();

  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), params.begin(), params.end());
  zx::process::SpawnOptions options;
  options.program = image;
  options.output_path = zx::StatePath("log/" + name + ".out", true).string();
  options.new_session = true;
  const uintmax_t output_offset = RegularFileSize(options.output_path);
  pid_t pid = 0;
  int err = zx::process::Spawn(argv, options, pid);
  if (err == ENXIO || err == ELOOP)
    return Fail("cannot start " + image + ": its output file " + options.output_path + " is not a regular file");
  if (err != 0) return Fail("cannot start " + image + ": " + std::strerror(err));

  int64_t deadline = NowMs() + WaitMs();
  for (;;) {
    svc::Status s;
    bool ours = svc::ReadStatus(name, s) == 0 && s.pid == pid;
    if (ours && s.state == svc::kRunning) {
      std::printf("%s: RUNNING (pid %ld)\n", name.c_str(), static_cast<long>(pid));
      return 0;
    }
    if (ours && s.state == svc::kStopped) {
      // Returned once the process has ended, so that what is asked next (a status, another
      // start) finds the service stopped, not "reported STOPPED but still runs". A process
      // that hangs on its way out is left to the status to tell.
      int code = 0;
      if (zx::process::Wait(pid, kEndAfterStoppedMs, code) == ETIMEDOUT) zx::process::Release(pid);
      return FailStart(name, s.exit_code, log_offset);
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Ended: the host may have written STOPPED just before.
      if (svc::ReadStatus(name, s) == 0 && s.pid == pid && s.state == svc::kStopped)
        return FailStart(name, s.exit_code, log_offset);
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return Fail(name + " ended without reporting a status (process exit " + std::to_string(code) +
                  "); see " + options.output_path + OutputTail(options.output_path, output_offset));
    }
    if (NowMs() >= deadline) {
      // What it was waiting for: a process that has not reached its service host (no pid
      // file: still in its program's own start) or one whose host runs without a status,
      // what its threads do, and what it said.
      std::string doing = ProcessDoing(pid);
      if (!ours) {
        doing += PidFileProcess(name) == pid ? "; its service host runs (pid file written), no status yet"
                                             : "; not yet in its service host (no pid file)";
      }
      zx::process::Release(pid);
      return Fail(name + " did not report RUNNING within " + WaitText() + " (state " +
                  (ours ? svc::StateName(s.state) : "none") + "): " + doing + "; its output " +
                  options.output_path + OutputTail(options.output_path, output_offset));
    }
    SleepMs(kPollMs);
  }
}

// Sends the control and waits for the state it leads to. The controls go through the host's
// queue, so one sent right after another (a continue that returned at once because the
// service already ran, then a pause) is taken after it, never before.
int Control(const std::string& name, uint32_t control, uint32_t wanted) {
  Seen seen = Look(name);
  if (!seen.running && seen.status_error == ENXIO)
    return Fail("service " + name + " is not seen running: " + svc::StatusPath(name) + " is not a regular file");
  if (!seen.running) return Fail("service " + name + " is not running");
  if (seen.hung && wanted != svc::kStopped)
    return Fail("service " + name + " reported STOPPED but its process " + std::to_string(seen.pid) + " still runs");
  if (wanted != svc::kStopped && seen.status.state != svc::kRunning && seen.status.state != svc::kPaused)
    return Fail(std::string("service ") + name + " cannot take this control while " +
                svc::StateName(seen.status.state));
  pid_t pid = seen.pid;
  if (int err = svc::SendControl(pid, control); err != 0)
    return Fail(std::string("cannot signal ") + name + ": " + std::strerror(err));
  int64_t deadline = NowMs() + WaitMs();
  for (;;) {
    // Whether the process lives is looked at before its status is read: a service that
    // reports STOPPED and ends between the two reads would otherwise look as if it had
    // ended without a word.
    const bool alive = Alive(pid, name);
    svc::Status s;
    bool have = svc::ReadStatus(name, s) == 0 && s.pid == pid;
    // Stopped means the process has ended: STOPPED alone is the service's word, and a
    // process that hangs after it still holds its ports and files.
    if (have && s.state == svc::kStopped && wanted == svc::kStopped && !alive) {
      std::printf("%s: STOPPED (exit code %s)\n", name.c_str(), ExitText(s.exit_code).c_str());
      return 0;
    }
    if (have && s.state == wanted && wanted != svc::kStopped) {
      std::printf("%s: %s\n", name.c_str(), svc::StateName(wanted));
      return 0;
    }
    if (have && s.state == svc::kStopped && wanted != svc::kStopped && !alive)
      return Fail(name + " stopped (exit code " + ExitText(s.exit_code) + ")");
    if (!alive) return Fail(name + " ended without reporting STOPPED");
    if (NowMs() >= deadline) {
      if (have && s.state == svc::kStopped)
        return Fail(name + " reported STOPPED but its process " + std::to_string(pid) + " still runs after " +
                    WaitText() + "; it is not stopped (end it: kill -KILL " + std::to_string(pid) + ")");
      return Fail(name + " did not report " + svc::StateName(wanted) + " within " + WaitText() + " (state " +
                  (have ? svc::StateName(s.state) : "none") + ")");
    }
    SleepMs(kPollMs);
  }
}

int Status(const std::string& name) {
  Seen seen = Look(name);
  // A store that cannot be read is told on stderr; what the service host last wrote is
  // still shown, and the result says that something is wrong.
  int installed = Installed(name);
  if (seen.status_error == ENXIO)
    return Fail("service " + name + ": its state cannot be read: " + svc::StatusPath(name) + " is not a regular file");
  if (!seen.known) {
    if (installed < 0) return 1;
    if (installed == 0) return Fail("service " + name + " is not installed");
    std::printf("%s: STOPPED\n", name.c_str());
    return 0;
  }
  const svc::Status& s = seen.status;
  if (seen.hung) {
    std::printf("%s: STOP_PENDING (pid %ld reported STOPPED, exit code %s, but still runs)\n", name.c_str(),
                static_cast<long>(seen.pid), ExitText(s.exit_code).c_str());
    return 1;
  }
  if (s.state != svc::kStopped && !seen.running) {
    std::printf("%s: STOPPED (process %ld gone while %s)\n", name.c_str(), static_cast<long>(s.pid),
                svc::StateName(s.state));
  } else if (s.state == svc::kStopped) {
    std::printf("%s: STOPPED (exit code %s)\n", name.c_str(), ExitText(s.exit_code).c_str());
    // A stop for a fault: the event that says what it was (Windows' tools show its code only).
    if (s.exit_code != 0) {
      std::string why = EndingEvent(0, s.exit_code);
      if (!why.empty()) std::printf("  %s\n", why.c_str());
    }
  } else {
    std::printf("%s: %s (pid %ld, checkpoint %u, wait hint %u ms)\n", name.c_str(),
                svc::StateName(s.state), static_cast<long>(s.pid), s.checkpoint, s.wait_hint);
  }
  return installed < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The services it starts and the files it makes (log/<name>.out) take this mask: folders
  // 0750 and files 0640 at most, as the units' UMask, whatever mask svcctl was called under.
  zx::LimitCreationModes();
  static const zx::ProgramUsage usage{"svcctl", "install|uninstall|start|stop|pause|continue|status NAME ... | --help | --version",
                                      "Installs, starts, stops and shows the services of the state root ($ZARIX_ROOT)."};
  if (argc == 2) {
    if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kOwn); done >= 0) return done;
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string command = argv[1];
  std::string name = argv[2];
  if (!svc::ValidServiceName(name)) return Fail("invalid service name: " + name);
  std::vector<std::string> rest(argv + 3, argv + argc);

  bool takes_rest = command == "start" || command == "install";
  if (!takes_rest && !rest.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (command == "install") {
    if (rest.size() != 1) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return Install(name, rest[0]);
  }
  if (command == "uninstall") return Uninstall(name);

  bool systemd = command != "status" && UnderSystemd(name);
  if (command == "start") {
    if (systemd) {
      if (!rest.empty()) return Fail("start parameters cannot be passed to a systemd unit");
      return Systemctl({"start", name + ".service"});
    }
    return Start(name, rest);
  }
  if (command == "stop") return systemd ? Systemctl({"stop", name + ".service"}) : Control(name, svc::kControlStop, svc::kStopped);
  if (command == "pause")
    return systemd ? Systemctl({"kill", "--kill-who=main", "--signal=SIGUSR1", name + ".service"})
                   : Control(name, svc::kControlPause, svc::kPaused);
  if (command == "continue")
    return systemd ? Systemctl({"kill", "--kill-who=main", "--signal=SIGUSR2", name + ".service"})
                   : Control(name, svc::kControlContinue, svc::kRunning);
  if (command == "status") return Status(name);
  std::fputs(kUsage, stderr);
  return 2;
}
