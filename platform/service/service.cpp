#include "platform/service/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/paths/paths.h"
#include "platform/root/root.h"

namespace zx::service {

namespace {

// The one service of this process. `lock` guards every field; the handler is called
// without it (the handler calls SetStatus). The dispatching thread and the service's
// threads (SetStatus) share it.
struct Host {
  std::mutex lock;
  bool active = false;
  std::string name;
  HandlerFunction handler = nullptr;
  Status status;
  bool reported = false;      // a status has been set
  bool stop_held = false;     // a stop arrived while none was accepted
  int wake_fd = -1;           // eventfd: main ended or a held stop may go now
  bool main_done = false;
};
Host g_host;

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, ControlSignal());
  return set;
}

// Writes text to path through a temporary file and a rename, so readers see old or new.
// Not synced to the disk: the pid and status files tell of a process that runs now, which a
// crash of the machine ends too, and a sync waits behind whatever a busy disk has to write,
// with the host's lock held and a start's first status not yet told.
int WriteAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
  // Always a new regular file: whatever lay under the name (a FIFO would hold the open, and
  // the host's lock with it) is removed first.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return errno;
  int err = 0;
  ssize_t n = ::write(fd, text.data(), text.size());
  if (n < 0) err = errno;
  else if (static_cast<size_t>(n) != text.size()) err = EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

std::string FormatStatus(const Status& s) {
  char text[256];
  std::snprintf(text, sizeof text,
                "state=%s\ncheckpoint=%u\nwait_hint=%u\nexit_code=0x%08X\ncontrols=%u\npid=%ld\n",
                StateName(s.state), s.checkpoint, s.wait_hint, s.exit_code, s.controls_accepted,
                static_cast<long>(s.pid));
  return text;
}

// Writes the status file; caller holds g_host.lock.
int WriteStatusLocked() {
  std::string path = StatePath("run/" + g_host.name + ".status", true).string();
  return WriteAtomically(path, FormatStatus(g_host.status));
}

void Wake(int fd) {
  uint64_t one = 1;
  if (fd >= 0) {
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
}

std::vector<std::string> ProcessArguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  size_t total = 0;
  char c;
  while (total < (1u << 20) && in.get(c)) {
    ++total;
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  if (!arg.empty()) args.push_back(arg);
  return args;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Hands one control to the handler, or holds a stop that the status does not accept yet.
void Deliver(uint32_t control) {
  HandlerFunction handler;
  {
    std::lock_guard<std::mutex> hold(g_host.lock);
    if (g_host.reported && g_host.status.state == kStopped) return;
    uint32_t accepted = g_host.reported ? g_host.status.controls_accepted : 0;
    handler = g_host.handler;
    bool ok = control == kControlStop ? (accepted & kAcceptStop) != 0
                                      : (accepted & kAcceptPauseContinue) != 0;
    if (handler == nullptr || !ok) {
      if (control == kControlStop) g_host.stop_held = true;
      return;
    }
    if (control == kControlStop) g_host.stop_held = false;
  }
  handler(control);
}

}  // namespace

const char* StateName(uint32_t state) {
  switch (state) {
    case kStopped: return "STOPPED";
    case kStartPending: return "START_PENDING";
    case kStopPending: return "STOP_PENDING";
    case kRunning: return "RUNNING";
    case kContinuePending: return "CONTINUE_PENDING";
    case kPausePending: return "PAUSE_PENDING";
    case kPaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string StatusPath(const std::string& name) { return StatePath("run/" + name + ".status").string(); }
std::string PidPath(const std::string& name) { return StatePath("run/" + name + ".pid").string(); }

int ControlSignal() { return SIGRTMIN + 4; }

int SendControl(pid_t pid, uint32_t control) {
  union sigval value {};
  value.sival_int = static_cast<int>(control);
  return sigqueue(pid, ControlSignal(), value) == 0 ? 0 : errno;
}

void BlockControlSignals() {
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void PrepareServiceProcess() {
  BlockControlSignals();
  zx::LimitCreationModes();
}

int RunDispatcher(MainFunction main) { return RunDispatcher(main, ProcessArguments()); }

int RunDispatcher(MainFunction main, const std::vector<std::string>& argv_in) {
  if (main == nullptr || argv_in.empty()) return EINVAL;
  std::string name = BaseName(argv_in[0]);
  if (!ValidServiceName(name)) return EINVAL;

  PrepareServiceProcess();
  sigset_t set = ControlSignals();
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return errno;
  int wfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    int err = errno;
    close(sfd);
    return err;
  }
  {
    std::lock_guard<std::mutex> hold(g_host.lock);
    if (g_host.active) {
      close(sfd);
      close(wfd);
      return EBUSY;
    }
    g_host.active = true;
    g_host.name = name;
    g_host.handler = nullptr;
    g_host.status = Status{};
    g_host.status.pid = getpid();
    g_host.reported = false;
    g_host.stop_held = false;
    g_host.main_done = false;
    g_host.wake_fd = wfd;
  }
  std::string pid_path = StatePath("run/" + name + ".pid", true).string();
  int err = WriteAtomically(pid_path, std::to_string(getpid()) + "\n");
  if (err != 0) {
    std::lock_guard<std::mutex> hold(g_host.lock);
    g_host.active = false;
    g_host.wake_fd = -1;
    close(sfd);
    close(wfd);
    return err;
  }

  // The service's argv: its name first, then the arguments; stays alive until main ends.
  std::vector<std::string> args = argv_in;
  args[0] = name;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());

  std::thread service([&] {
    main(argc, argv.data());
    std::lock_guard<std::mutex> hold(g_host.lock);
    g_host.main_done = true;
    Wake(g_host.wake_fd);
  });

  for (;;) {
    struct pollfd fds[2] = {{sfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid fds; the service thread is still joined below
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      ssize_t n = read(wfd, &count, sizeof count);
      (void)n;
      bool done, held;
      {
        std::lock_guard<std::mutex> hold(g_host.lock);
        done = g_host.main_done;
        held = g_host.stop_held;
      }
      if (done) break;
      if (held) Deliver(kControlStop);
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info;
      while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (static_cast<int>(info.ssi_signo) == ControlSignal()) {
          // Queued controls, in the order sent; a value that is no control is dropped.
          const uint32_t control = static_cast<uint32_t>(info.ssi_int);
          if (info.ssi_code == SI_QUEUE &&
              (control == kControlStop || control == kControlPause || control == kControlContinue))
            Deliver(control);
          continue;
        }
        switch (info.ssi_signo) {
          case SIGTERM:
          case SIGINT: Deliver(kControlStop); break;
          case SIGUSR1: Deliver(kControlPause); break;
          case SIGUSR2: Deliver(kControlContinue); break;
          default: break;
        }
      }
    }
  }
  service.join();

  {
    std::lock_guard<std::mutex> hold(g_host.lock);
    if (!g_host.reported || g_host.status.state != kStopped) {
      g_host.status.state = kStopped;
      g_host.status.exit_code = kExitProcessAborted;
      g_host.status.checkpoint = 0;
      g_host.status.wait_hint = 0;
      g_host.status.controls_accepted = 0;
      WriteStatusLocked();
    }
    g_host.active = false;
    g_host.handler = nullptr;
    g_host.wake_fd = -1;
  }
  ::unlink(pid_path.c_str());
  close(sfd);
  close(wfd);
  return 0;
}

int RegisterHandler(HandlerFunction handler) {
  std::lock_guard<std::mutex> hold(g_host.lock);
  if (!g_host.active) return ENOENT;
  g_host.handler = handler;
  return 0;
}

int SetStatus(uint32_t state, uint32_t exit_code, uint32_t checkpoint, uint32_t wait_hint,
              uint32_t controls_accepted) {
  std::lock_guard<std::mutex> hold(g_host.lock);
  if (!g_host.active) return ENOENT;
  if (state < kStopped || state > kPaused) return EINVAL;
  // STOPPED is final: a control handled while the service stopped must not revive it.
  if (g_host.reported && g_host.status.state == kStopped) return 0;
  g_host.status.state = state;
  g_host.status.exit_code = exit_code;
  g_host.status.checkpoint = checkpoint;
  g_host.status.wait_hint = wait_hint;
  g_host.status.controls_accepted = state == kStopped ? 0 : controls_accepted;
  g_host.reported = true;
  int err = WriteStatusLocked();
  if (g_host.stop_held && (controls_accepted & kAcceptStop) != 0) Wake(g_host.wake_fd);
  return err;
}

int ReadStatus(const std::string& name, Status& status) {
  // A FIFO under the name would hold a blocking open until someone writes to it.
  std::string text;
  if (const int err = zx::paths::ReadRegularFile(StatusPath(name), 4096, text); err != 0)
    return err == ENXIO || err == ELOOP ? ENXIO : ENOENT;
  std::istringstream in(text);
  Status s;
  bool have_state = false;
  std::string line;
  int lines = 0;
  while (std::getline(in, line) && ++lines < 32) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    char* end = nullptr;
    unsigned long long v = std::strtoull(value.c_str(), &end, 0);
    if (key == "state") {
      for (uint32_t st = kStopped; st <= kPaused; ++st)
        if (value == StateName(st)) {
          s.state = st;
          have_state = true;
        }
    } else if (key == "checkpoint") {
      s.checkpoint = static_cast<uint32_t>(v);
    } else if (key == "wait_hint") {
      s.wait_hint = static_cast<uint32_t>(v);
    } else if (key == "exit_code") {
      s.exit_code = static_cast<uint32_t>(v);
    } else if (key == "controls") {
      s.controls_accepted = static_cast<uint32_t>(v);
    } else if (key == "pid") {
      s.pid = static_cast<pid_t>(v);
    }
  }
  if (!have_state) return EINVAL;
  status = s;
  return 0;
}

std::string CurrentServiceName() {
  std::lock_guard<std::mutex> hold(g_host.lock);
  return g_host.active ? g_host.name : std::string();
}

}  // namespace zx::service
