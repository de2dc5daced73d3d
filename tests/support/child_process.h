// A program a test starts as a process of its own, run the way the run's sanitizers see it:
// its environment gets the run's sanitizer options (where reports go and what fails, see
// WithSanitizerOptions), it is waited for and its exit status handed to the test, and a
// sanitizer report it wrote to an error file the test reads instead of its own output fails
// the test with the report's text (the run would otherwise see only an exit status, or
// nothing where the test expects a failing one). A child the test left running is killed
// and reaped with the test. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace test_support {

// The first sanitizer report in text, from its first line to the end; "" when there is none.
inline std::string SanitizerReport(const std::string& text) {
  size_t at = std::string::npos;
  for (const char* mark : {"Sanitizer:", ": runtime error: "}) at = std::min(at, text.find(mark));
  if (at == std::string::npos) return "";
  const size_t line = text.rfind('\n', at);
  return text.substr(line == std::string::npos ? 0 : line + 1);
}

// Where a child's standard streams go. A descriptor is handed on as it is (the test keeps
// its own copy); a path is opened for writing and truncated. Standard error that no path
// names is the test's own, where a report lands in the test's output.
struct ChildStreams {
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  std::string stdout_path;  // with stdout_fd -1; both empty: /dev/null
  std::string stderr_path;
};

class ChildProcess {
 public:
  using Streams = ChildStreams;

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Kill(); }

  // Starts program with argv (argv[0] included) and env, to which the run's sanitizer options
  // are added. False when it could not be started.
  bool Start(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
             const Streams& streams = {}) {
    Kill();
    streams_ = streams;
    program_ = program;
    env = WithSanitizerOptions(std::move(env));
    std::vector<char*> av, ev;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams.stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (streams.stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams.stdout_fd, 1);
    } else {
      const std::string& out = streams.stdout_path.empty() ? std::string("/dev/null") : streams.stdout_path;
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!streams.stderr_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, streams.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    status_ = -1;
    return true;
  }

  pid_t pid() const { return pid_; }

  // True while it runs; reaps it once it has ended.
  bool Running() { return pid_ > 0 && !Reap(WNOHANG); }

  // Waits up to limit for its end: its exit code, 128 + the signal that ended it, or -1 when
  // it still ran (it is then killed, and the test fails).
  int Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    if (!WaitUntil([&] { return Reap(WNOHANG); }, limit, std::chrono::milliseconds(5))) {
      ADD_FAILURE() << program_ << " still ran after " << limit.count() << " ms";
      Kill();
      return -1;
    }
    return status_;
  }

  // Sends sig and waits up to limit for its end (see Wait).
  int Stop(int sig, std::chrono::milliseconds limit) {
    if (pid_ > 0) kill(pid_, sig);
    return Wait(limit);
  }

  // Ends it at once, if it runs (SIGKILL), without looking at how.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap(0);
  }

 private:
  // Reaps the child (options: 0 to block, WNOHANG); true once it has ended.
  bool Reap(int options) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, options);
    if (got == 0) return false;
    pid_ = -1;
    status_ = got < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!streams_.stderr_path.empty()) {
      const std::string report = SanitizerReport(ReadFile(streams_.stderr_path));
      if (!report.empty()) ADD_FAILURE() << program_ << " wrote a sanitizer report:\n" << report;
    }
    return true;
  }

  std::string program_;
  Streams streams_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace test_support
