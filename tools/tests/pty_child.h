// Runs a program with standard output on a fresh pseudo-terminal and collects what it
// wrote there, the terminal's size afterwards and its exit code.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// ran stays false unless the child was spawned and ended within the wait. The other fields are
// meaningful only when it is true.
struct PtyResult {
  bool ran = false;
  int exit_code = -1;
  std::string output;
  struct winsize size {};
};

inline PtyResult RunOnPty(const std::string& program, const std::vector<std::string>& args,
                          unsigned short cols = 80, unsigned short rows = 25) {
  PtyResult r;
  // O_NOCTTY keeps this terminal from becoming the test's controlling terminal. Closer closes the
  // master on every return.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return r;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{master};
  // The slave side can only be opened after grantpt and unlockpt succeed.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return r;
  const char* slave = ::ptsname(master);
  if (slave == nullptr) return r;
  struct winsize initial {};
  initial.ws_col = cols;
  initial.ws_row = rows;
  ::ioctl(master, TIOCSWINSZ, &initial);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads standard input gets end of file at once. Only standard output goes to the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, slave, O_RDWR | O_NOCTTY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;

  int status = 0;
  bool ended = false;
  // Checks every millisecond without blocking. A child still running afterwards is killed and
  // reaped, and the result is marked as not run.
  for (int i = 0; i < 30000 && !ended; ++i) {  // up to 30 s
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return r;
  }
  r.ran = true;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // The master is nonblocking here, so the loop takes what the child left in the terminal and
  // stops instead of waiting for more.
  char buf[512];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EAGAIN: all read; EIO: the other side is gone and drained
    }
  }
  ::ioctl(master, TIOCGWINSZ, &r.size);
  return r;
}
