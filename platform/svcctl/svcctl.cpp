// svcctl: installs, starts, stops, pauses, continues and shows services, in place of the
// service control manager's tools and of "net start" / "net stop".
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/root/root.h"
#include "platform/service/service.h"

namespace reg = zx::registry;
namespace svc = zx::service;

namespace {

constexpr int kWaitMs = 30000;
constexpr int kPollMs = 20;
constexpr char kUnitStateRoot[] = "/var/lib/zarix";  // Environment=ZARIX_ROOT= of the units

const char* const kUsage =
    "usage: svcctl install NAME BINARY\n"
    "       svcctl uninstall NAME\n"
    "       svcctl start NAME [ARG...]\n"
    "       svcctl stop|pause|continue|status NAME\n";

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

// The service's process: it exists, is no zombie, and (a pid can be reused after a crash)
// was started under the service's name.
bool Alive(pid_t pid, const std::string& name) {
  if (pid <= 0) return false;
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

// The service's status as the host last wrote it; a process that is gone counts as stopped.
struct Seen {
  bool known = false;   // a status file exists
  bool running = false; // its process is alive and it has not reported STOPPED
  svc::Status status;
};

Seen Look(const std::string& name) {
  Seen seen;
  if (svc::ReadStatus(name, seen.status) != 0) return seen;
  seen.known = true;
  seen.running = seen.status.state != svc::kStopped && Alive(seen.status.pid, name);
  return seen;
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

// The ImagePath text as stored (not yet expanded); empty when there is none of a string type.
std::string StoredImagePath(const std::string& name, uint32_t* type = nullptr) {
  reg::Value value;
  int err = reg::QueryValue(reg::Hive::LocalMachine, ServiceKey(name), "ImagePath", value);
  if (err != reg::kOk || (value.type != reg::kRegSz && value.type != reg::kRegExpandSz)) return "";
  if (type != nullptr) *type = value.type;
  std::string text(value.data.begin(), value.data.end());
  return text.substr(0, text.find('\0'));
}

// A service is installed when it has a program to run, whatever else its key holds.
bool Installed(const std::string& name) { return !StoredImagePath(name).empty(); }

int Install(const std::string& name, const std::string& binary) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(binary, ec);
  if (ec || access(path.c_str(), X_OK) != 0)
    return Fail(binary + " is not an executable file");
  std::string key = ServiceKey(name);
  // A key without a program holds settings written before the install (with reg, or by an
  // import): install into it and keep them.
  if (Installed(name)) return Fail("service " + name + " is already installed");
  int err = reg::CreateKey(reg::Hive::LocalMachine, key + "\\Parameters");
  if (err == reg::kOk)
    err = reg::WriteString(reg::Hive::LocalMachine, key, "ImagePath", path.lexically_normal().string(),
                           reg::kRegExpandSz);
  if (err != reg::kOk) return Fail("cannot write the registry (error " + std::to_string(err) + ")");
  std::printf("%s: installed\n", name.c_str());
  return 0;
}

int Uninstall(const std::string& name) {
  std::string key = ServiceKey(name);
  if (!Installed(name)) return Fail("service " + name + " is not installed");
  if (Look(name).running) return Fail("service " + name + " is running; stop it first");
  int err = reg::DeleteKeyTree(reg::Hive::LocalMachine, key);
  if (err != reg::kOk) return Fail("cannot write the registry (error " + std::to_string(err) + ")");
  std::remove(svc::StatusPath(name).c_str());
  std::printf("%s: uninstalled\n", name.c_str());
  return 0;
}

int ImagePath(const std::string& name, std::string& path) {
  uint32_t type = reg::kRegNone;
  std::string text = StoredImagePath(name, &type);
  if (text.empty()) return Fail("service " + name + " is not installed");
  if (type == reg::kRegExpandSz) text = zx::paths::ExpandEnvironment(text);
  if (text.empty()) return Fail("service " + name + " has an empty ImagePath");
  path = zx::paths::MapPath(text).string();
  return 0;
}

int Start(const std::string& name, const std::vector<std::string>& params) {
  std::string image;
  if (ImagePath(name, image) != 0) return 1;
  if (Look(name).running) return Fail("service " + name + " is already running");
  std::remove(svc::StatusPath(name).c_str());

  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), params.begin(), params.end());
  zx::process::SpawnOptions options;
  options.program = image;
  options.output_path = zx::StatePath("log/" + name + ".out", true).string();
  options.new_session = true;
  pid_t pid = 0;
  int err = zx::process::Spawn(argv, options, pid);
  if (err != 0) return Fail("cannot start " + image + ": " + std::strerror(err));

  int64_t deadline = NowMs() + kWaitMs;
  for (;;) {
    svc::Status s;
    bool ours = svc::ReadStatus(name, s) == 0 && s.pid == pid;
    if (ours && s.state == svc::kRunning) {
      std::printf("%s: RUNNING (pid %ld)\n", name.c_str(), static_cast<long>(pid));
      return 0;
    }
    if (ours && s.state == svc::kStopped)
      return Fail(name + " stopped during start, exit code " + ExitText(s.exit_code));
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Ended: the host may have written STOPPED just before.
      if (svc::ReadStatus(name, s) == 0 && s.pid == pid && s.state == svc::kStopped)
        return Fail(name + " stopped during start, exit code " + ExitText(s.exit_code));
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return Fail(name + " ended without reporting a status (process exit " + std::to_string(code) +
                  "); see " + options.output_path);
    }
    if (NowMs() >= deadline) {
      zx::process::Release(pid);
      return Fail(name + " did not report RUNNING within 30 s (state " +
                  (ours ? svc::StateName(s.state) : "none") + ")");
    }
    SleepMs(kPollMs);
  }
}

// Sends the control's signal and waits for the state it leads to.
int Control(const std::string& name, int signal, uint32_t wanted) {
  Seen seen = Look(name);
  if (!seen.running) return Fail("service " + name + " is not running");
  if (wanted != svc::kStopped && seen.status.state != svc::kRunning && seen.status.state != svc::kPaused)
    return Fail(std::string("service ") + name + " cannot take this control while " +
                svc::StateName(seen.status.state));
  pid_t pid = seen.status.pid;
  if (kill(pid, signal) != 0) return Fail(std::string("cannot signal ") + name + ": " + std::strerror(errno));
  int64_t deadline = NowMs() + kWaitMs;
  for (;;) {
    svc::Status s;
    bool have = svc::ReadStatus(name, s) == 0 && s.pid == pid;
    if (have && s.state == wanted) {
      if (wanted == svc::kStopped)
        std::printf("%s: STOPPED (exit code %s)\n", name.c_str(), ExitText(s.exit_code).c_str());
      else
        std::printf("%s: %s\n", name.c_str(), svc::StateName(wanted));
      return 0;
    }
    if (have && s.state == svc::kStopped)
      return Fail(name + " stopped (exit code " + ExitText(s.exit_code) + ")");
    if (!Alive(pid, name)) return Fail(name + " ended without reporting STOPPED");
    if (NowMs() >= deadline)
      return Fail(name + " did not report " + svc::StateName(wanted) + " within 30 s (state " +
                  (have ? svc::StateName(s.state) : "none") + ")");
    SleepMs(kPollMs);
  }
}

int Status(const std::string& name) {
  Seen seen = Look(name);
  bool installed = Installed(name);
  if (!seen.known) {
    if (!installed) return Fail("service " + name + " is not installed");
    std::printf("%s: STOPPED\n", name.c_str());
    return 0;
  }
  const svc::Status& s = seen.status;
  if (s.state != svc::kStopped && !seen.running) {
    std::printf("%s: STOPPED (process %ld gone while %s)\n", name.c_str(), static_cast<long>(s.pid),
                svc::StateName(s.state));
  } else if (s.state == svc::kStopped) {
    std::printf("%s: STOPPED (exit code %s)\n", name.c_str(), ExitText(s.exit_code).c_str());
  } else {
    std::printf("%s: %s (pid %ld, checkpoint %u, wait hint %u ms)\n", name.c_str(),
                svc::StateName(s.state), static_cast<long>(s.pid), s.checkpoint, s.wait_hint);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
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
  if (command == "stop") return systemd ? Systemctl({"stop", name + ".service"}) : Control(name, SIGTERM, svc::kStopped);
  if (command == "pause")
    return systemd ? Systemctl({"kill", "--kill-who=main", "--signal=SIGUSR1", name + ".service"})
                   : Control(name, SIGUSR1, svc::kPaused);
  if (command == "continue")
    return systemd ? Systemctl({"kill", "--kill-who=main", "--signal=SIGUSR2", name + ".service"})
                   : Control(name, SIGUSR2, svc::kRunning);
  if (command == "status") return Status(name);
  std::fputs(kUsage, stderr);
  return 2;
}
