// Generic pieces for tests that run real programs: free ports, a fresh state root, files
// read whole and searched, polling with a limit, children started with an environment of their own and
// services started through svcctl. Header-only; the component fixtures build on it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/test_paths.h"

namespace test_support {

inline const std::string kBin = ZARIX_BIN_DIR;

// Ports for the services a test starts. A port the kernel hands out for port 0 is released
// again before the service binds it, and meanwhile another test running side by side may be
// handed the same one: the service's start then fails. So the ports come from below the
// kernel's range for outgoing connections (no client socket takes one meanwhile), each
// reserved for this process by a lock on a file named after it (the kernel drops the lock
// when the process ends), and each free to bind when picked.
namespace port_reservation {
constexpr int kLow = 20000, kHigh = 32000;

// The folder of the ports' lock files, shared by every test process; made on first use.
inline const std::string& LockDir() {
  static const std::string dir = [] {
    const std::string d = "/tmp/zarix-test-ports";
    mkdir(d.c_str(), 01777);
    chmod(d.c_str(), 01777);
    return d;
  }();
  return dir;
}

// The lock file of a port; -1 when it cannot be opened.
inline int OpenLockFile(uint16_t port) {
  return open((LockDir() + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

// True when [kLow, kHigh) lies below the range the kernel picks outgoing ports from.
inline bool BelowEphemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  return static_cast<bool>(in >> low >> high) && low >= kHigh;
}

inline bool Bindable(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Reserves a port for the rest of this process's life; 0 when none could be had.
inline uint16_t Reserve() {
  static std::mutex mu;
  static uint32_t next = static_cast<uint32_t>(getpid()) * 7919u + static_cast<uint32_t>(time(nullptr));
  std::lock_guard<std::mutex> g(mu);
  static const bool usable = BelowEphemeralRange() && access(LockDir().c_str(), W_OK) == 0;
  if (!usable) return 0;
  for (int tries = 0; tries < kHigh - kLow; ++tries) {
    const auto port = static_cast<uint16_t>(kLow + next++ % (kHigh - kLow));
    const int fd = OpenLockFile(port);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
      close(fd);
      continue;
    }
    return port;  // fd stays open: the lock holds until the process ends
  }
  return 0;
}
}  // namespace port_reservation

inline std::vector<uint16_t> FreePorts(int count) {
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    const uint16_t port = port_reservation::Reserve();
    if (port == 0) break;
    ports.push_back(port);
  }
  if (static_cast<int>(ports.size()) == count) return ports;
  // No reservation possible here: ports the kernel hands out, bound together so they differ.
  ports.clear();
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
  return ports;
}

inline uint16_t FreePort() { return FreePorts(1)[0]; }

// The whole file; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// How often `what` stands in text (overlapping places counted).
inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A fresh directory /tmp/<prefix>XXXXXX, also made the state root (ZARIX_ROOT); "" on failure.
inline std::string MakeRoot(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  std::string root = buf.data();
  setenv("ZARIX_ROOT", root.c_str(), 1);
  return root;
}

// Polls done every `step` until it holds (true) or `limit` has passed (false).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
}

// Holds a fixed port (a service's built-in default) for the rest of this process's life,
// against every other test process that holds it the same way: waits while one does. False
// when it is not had within the limit.
// A port this process already holds is held again at once (a second lock of its own would
// wait for the first, which stays until the process ends).
inline bool HoldPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
  static std::mutex held_lock;
  static std::set<uint16_t> held;
  std::lock_guard<std::mutex> hold(held_lock);
  if (held.count(port) != 0) return true;
  const int fd = port_reservation::OpenLockFile(port);
  if (fd < 0) return false;
  if (!WaitUntil([&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }, limit, std::chrono::milliseconds(50))) {
    close(fd);
    return false;
  }
  held.insert(port);
  return true;  // fd stays open: the lock holds until the process ends
}

// The calling thread's id, as /proc/self/task names it.
inline pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True while thread tid of this process is blocked in a wait, as the kernel reports it. A
// thread that publishes its id just before the one wait a test needs it in, with nothing
// that blocks between, is in that wait once this holds.
inline bool ThreadBlocked(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(in, text);
  const size_t name_end = text.rfind(')');  // "tid (name) state ..."
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// Removes a test's state root. A file may still appear while the tree is removed (a program
// that has just ended, or a fake of the test still winding down), so it tries again for a
// while; false when the root is still there.
inline bool RemoveRoot(const std::string& root) {
  return WaitUntil(
      [&] {
        std::error_code error;
        std::filesystem::remove_all(root, error);
        return !std::filesystem::exists(root, error);
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
}

// The sanitizer options of the test's own run (where reports go, what fails): every child a
// test starts gets them, so that its reports land where the run collects them and count.
inline const char* const kSanitizerOptions[] = {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// env with the run's sanitizer options added, where env does not name them itself.
inline std::vector<std::string> WithSanitizerOptions(std::vector<std::string> env) {
  for (const char* name : kSanitizerOptions) {
    const std::string prefix = std::string(name) + "=";
    bool named = false;
    for (const std::string& e : env) named = named || e.compare(0, prefix.size(), prefix) == 0;
    const char* value = std::getenv(name);
    if (!named && value != nullptr) env.push_back(prefix + value);
  }
  return env;
}

// Starts program with argv and the environment env (with the run's sanitizer options added,
// see WithSanitizerOptions); the pid, or -1.
inline pid_t SpawnWithEnv(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env) {
  env = WithSanitizerOptions(std::move(env));
  std::vector<char*> av;
  std::vector<char*> ev;
  for (auto& s : argv) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : env) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, av.data(), ev.data()) != 0) return -1;
  return pid;
}

// Waits for a child to end; after `limit` it is killed (SIGKILL) and reaped. Its exit
// code, or -1 when it had to be killed or did not exit normally.
inline int AwaitExit(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return -1;
  int status = 0;
  const bool gone = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return gone && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A test program killed from outside (ctest's time-out kills the test program alone) would
// leave the services it started running, and a service on the simulator at full speed slows
// every later test of the run. So each state root a test starts services under gets a guard:
// a shell in a session of its own that waits on a pipe whose writing end only this process
// holds (close-on-exec: no service inherits it). However this process ends, the guard then
// kills each process whose pid a service wrote under the root and whose own ZARIX_ROOT is that
// root (never a process that has since been given the pid); it looks again over some seconds,
// for a start that svcctl still had under way. A test that stopped its services leaves it
// nothing to do.
inline void GuardServicesOf(const std::string& root) {
  static std::mutex lock;
  static std::set<std::string> guarded;
  std::lock_guard<std::mutex> hold(lock);
  if (root.empty() || guarded.count(root) != 0) return;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  static const char kScript[] =
      "read -r _\n"
      "for wait in 0 1 2 4; do\n"
      "  sleep $wait\n"
      "  for f in \"$1\"/run/*.pid; do\n"
      "    p=$(cat \"$f\" 2>/dev/null) || continue\n"
      "    case \"$p\" in ''|*[!0-9]*) continue;; esac\n"
      "    if tr '\\0' '\\n' <\"/proc/$p/environ\" 2>/dev/null | grep -qxF \"ZARIX_ROOT=$1\"; then kill -KILL \"$p\"; fi\n"
      "  done\n"
      "done\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of this process's: a socket the guard held would never be seen closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // out of reach of a kill of our group
  std::string shell = "sh", c = "-c", script = kScript, name = "zarix-test-guard", where = root;
  char* argv[] = {shell.data(), c.data(), script.data(), name.data(), where.data(), nullptr};
  std::string path = "PATH=/usr/bin:/bin";
  char* env[] = {path.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, env) == 0) {
    guarded.insert(root);  // the writing end stays open until this process ends
  } else {
    close(ends[1]);
  }
  close(ends[0]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

// svcctl with args: its exit code, or -1 when it could not run or took over 60 s. A service it
// starts is guarded (GuardServicesOf) under the state root of the moment.
inline int Svcctl(std::vector<std::string> args) {
  if (!args.empty() && args[0] == "start") {
    if (const char* root = std::getenv("ZARIX_ROOT")) GuardServicesOf(root);
  }
  args.insert(args.begin(), kBin + "/svcctl");
  // svcctl gives a start or a stop 30 s, an operator's patience. A test machine running three
  // builds and their tests on two processors has let a start wait that long for processor
  // time alone (runnable, 0.04 s used); the test waits for the state, not for the limit, so a
  // longer one costs nothing when the service answers.
  zx::process::SpawnOptions options;
  if (std::getenv("ZARIX_SVCCTL_WAIT_MS") == nullptr) options.environment = {"ZARIX_SVCCTL_WAIT_MS=120000"};
  pid_t pid = 0;
  if (zx::process::Spawn(args, options, pid) != 0) return -1;
  int code = -1;
  if (zx::process::Wait(pid, 180000, code) != 0) {
    kill(pid, SIGKILL);
    zx::process::Wait(pid, -1, code);
    return -1;
  }
  return code;
}

// True once process pid has ended: gone, or a zombie its parent has not reaped yet. A
// service started through svcctl is an orphan, and the system's init may reap orphans only
// every few seconds (here up to two); a zombie holds no port, file or lock any more.
inline bool ProcessEnded(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The process went away between the open and the read (ESRCH): it has ended.
    return true;
  }
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Ends a service started through svcctl under the state root, whatever state the test
// left it in: svcctl stop, and SIGKILL by the pid its host wrote after 10 s.
inline void StopHostedService(const std::string& root, const std::string& name) {
  const int pid = atoi(ReadFile(root + "/run/" + name + ".pid").c_str());
  if (pid <= 0 || ProcessEnded(pid)) return;
  Svcctl({"stop", name});
  if (!WaitUntil([&] { return ProcessEnded(pid); }, std::chrono::seconds(10), std::chrono::milliseconds(100)))
    kill(pid, SIGKILL);
}

}  // namespace test_support
