/*
 * Starts child programs with posix_spawn and makes sure each one can be reaped. It also turns
 * command lines and program paths written the Windows way into argv lists. Spawn builds the argv,
 * file actions, signal attributes and environment block. Wait, Run, Release or StartDetached then
 * decide who reaps the child, and AwaitEnd lets Wait honour a timeout without reaping. The Windows
 * helpers go through SplitCommandLine and WindowsProgramFile to an argv and Spawn, and
 * WindowsError turns errno results into Windows codes. The reboot command and lowering the calling
 * thread's priority live here too.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/paths/paths.h"

// The process environment is passed to the child as it stands when no entries are given, and is
// the base of the merged block otherwise.
extern char** environ;

namespace zx::process {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EndsWithExe(const std::string& s) {
  // More than four characters are required, so ".exe" alone is kept as a name rather than emptied.
  // The tests show ".EXE" matching too.
  return s.size() > 4 && zx::paths::NameEquals(std::string_view(s).substr(s.size() - 4), ".exe");
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal becomes 128 + signal number, e.g. SIGTERM (15) gives 143; any other status
  // gives 255.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

void SleepMs(int ms) {
  // nanosleep writes the time still left back into ts, so an interrupted sleep resumes only for
  // the remainder.
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t NowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // CLOCK_MONOTONIC keeps deadlines unaffected by changes to the wall clock.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the child has ended, without reaping it. 0, ETIMEDOUT or an errno value.
int AwaitEnd(pid_t pid, int timeout_ms) {
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when the process ends, so poll waits for the end without reaping it.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    int64_t deadline = NowMs() + timeout_ms;
    int result = ETIMEDOUT;
    for (;;) {
      // left is recomputed from a fixed deadline, so interruptions by signals do not extend the
      // total wait.
      int left = static_cast<int>(deadline - NowMs());
      if (left < 0) left = 0;
      struct pollfd p {fd, POLLIN, 0};
      int r = poll(&p, 1, left);
      if (r > 0) { result = 0; break; }
      if (r == 0) break;
      if (errno != EINTR) { result = errno; break; }
    }
    close(fd);
    return result;
  }
#endif
  // No pidfd: look every 10 ms.
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    siginfo_t info {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (info.si_pid == pid) return 0;
    if (NowMs() >= deadline) return ETIMEDOUT;
    SleepMs(10);
  }
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  // An empty or all-blank line gives no arguments rather than an empty program name.
  if (i >= n) return args;

  // Program name: quotes toggle and vanish, backslashes are plain characters.
  std::string name;
  bool quoted = false;
  // The name ends only at a blank outside quotes, and quotes only toggle, e.g. C:\a\"b c" gives
  // C:\a\b c.
  for (; i < n && (quoted || !IsBlank(line[i])); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      name += line[i];
    }
  }
  args.push_back(name);

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    quoted = false;
    for (;;) {
      // Backslashes are counted first because their meaning depends on whether a quote follows
      // them.
      size_t backslashes = 0;
      while (i < n && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      bool copy = true;
      if (i < n && line[i] == '"') {
        // With an even count the quote delimits, or inside quotes starts a "" pair. With an odd
        // count copy stays true and the quote is literal. Either way half the backslashes remain:
        // 3 then a quote give one backslash and a literal quote, 4 give two and toggle quoting.
        if (backslashes % 2 == 0) {
          if (quoted && i + 1 < n && line[i + 1] == '"') {
            ++i;  // "" inside quotes: one literal quote
          } else {
            copy = false;
            quoted = !quoted;
          }
        }
        backslashes /= 2;
      }
      arg.append(backslashes, '\\');
      // The end of the line or a blank outside quotes finishes the word. A lone "" therefore still
      // pushes an empty argument, and an unterminated quote runs to the end of the line.
      if (i >= n || (!quoted && IsBlank(line[i]))) break;
      if (copy) arg += line[i];
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

int Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t& pid) {
  // An empty argv gives EINVAL before any spawn state is set up.
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings' buffers, which live in argv for the whole call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // program is the file that gets executed, while argv[0] is only what the child sees as its name.
  const std::string& program = options.program.empty() ? argv[0] : options.program;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (options.null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The output file is opened here, as a regular file only and without waiting: an open
  // in the child would hold the caller too (the spawn waits for the child's exec), and a
  // FIFO under the name holds an open until someone reads it.
  int output_fd = -1;
  if (!options.output_path.empty()) {
    output_fd = zx::paths::OpenRegularForAppend(options.output_path, 0640);
    if (output_fd < 0) {
      const int err = errno;
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      return err;
    }
    // One descriptor becomes both stdout and stderr, and the parent's copy is closed after the
    // spawn.
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // On glibc 2.34 and later every descriptor from 3 up is closed in the child, so it inherits only
  // 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // The child starts with no blocked signals and default dispositions, whatever the caller
  // blocked or ignored (service hosts block their control signals and ignore SIGPIPE).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGQUIT})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // new_session takes precedence over new_group; setsid already makes the child the leader of a
  // new group.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // pgroup 0 means the child's own pid, which makes it the group leader that KillGroup signals
    // through -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // The caller's environment with the options' entries put in; environ itself is never
  // changed, since other threads may read it meanwhile.
  std::vector<char*> env;
  for (const std::string& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // The length includes the '=', so an inherited entry is replaced only by an option entry with
    // exactly its name. ZX_PROCESS_A=new replaces ZX_PROCESS_A=old but not ZX_PROCESS_AB=kept.
    // Option entries come first in the block.
    const size_t name = eq != nullptr ? static_cast<size_t>(eq - *e) + 1 : std::strlen(*e);
    bool replaced = false;
    for (const std::string& o : options.environment) replaced = replaced || o.compare(0, name, *e, name) == 0;
    if (!replaced) env.push_back(*e);
  }
  env.push_back(nullptr);
  // With no entries environ is passed unchanged and the merged copy goes unused.
  char** child_env = options.environment.empty() ? environ : env.data();

  int err;
  // A program without '/' is searched in PATH by posix_spawnp; one with '/' is used as a path.
  if (program.find('/') == std::string::npos)
    err = posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), child_env);
  else
    err = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), child_env);
  // The attribute objects and the output descriptor are released whether or not the spawn
  // succeeded. err is the value posix_spawn returned, not errno.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (output_fd >= 0) ::close(output_fd);
  return err;
}

int Wait(pid_t pid, int timeout_ms, int& exit_code) {
  // A timeout first waits without reaping, so on ETIMEDOUT the child stays unreaped and still
  // belongs to the caller; waitpid collects it only after that.
  if (timeout_ms >= 0) {
    int err = AwaitEnd(pid, timeout_ms);
    if (err != 0) return err;
  }
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    // Any other failure, such as ECHILD for a pid that is not this process's child, is returned as
    // errno.
    return r < 0 ? errno : ECHILD;
  }
  exit_code = ExitCodeOf(status);
  return 0;
}

void KillGroup(pid_t pid) {
  if (pid <= 0) return;
  // The group may already be gone while its leader waits to be reaped: then the leader alone.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

void Release(pid_t pid) {
  // A detached thread blocks in waitpid for this one child, so it does not stay a zombie after it
  // ends.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

int Run(const std::vector<std::string>& argv, int timeout_ms, int& exit_code) {
  pid_t pid = 0;
  int err = Spawn(argv, SpawnOptions{}, pid);
  if (err != 0) return err;
  err = Wait(pid, timeout_ms, exit_code);
  // On a timeout the child is killed and reaped before returning, and the result stays ETIMEDOUT.
  if (err == ETIMEDOUT) {
    kill(pid, SIGKILL);
    int ignored;
    Wait(pid, -1, ignored);
  }
  return err;
}

int StartDetached(const std::vector<std::string>& argv, const SpawnOptions& options) {
  pid_t pid = 0;
  int err = Spawn(argv, options, pid);
  if (err == 0) Release(pid);
  return err;
}

// ELOOP counts as a bad path and EAGAIN as lack of memory, and every value not listed becomes
// kWinGenFailure (31).
int WindowsError(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return kWinFileNotFound;
    case ENOTDIR:
    case ELOOP:
      return kWinPathNotFound;
    case EACCES:
    case EPERM:
      return kWinAccessDenied;
    case ENOMEM:
    case EAGAIN:
      return kWinNotEnoughMemory;
    case ENOEXEC:
      return kWinBadExeFormat;
    case E2BIG:
    case ENAMETOOLONG:
      return kWinFilenameExcedRange;
    default:
      return kWinGenFailure;
  }
}

std::string WindowsProgramFile(const std::string& program) {
  // A bare name is left for the PATH search with any trailing .exe dropped, e.g. true.exe becomes
  // true.
  if (program.find_first_of("/\\:") == std::string::npos) {
    return EndsWithExe(program) ? program.substr(0, program.size() - 4) : program;
  }
  std::filesystem::path file = zx::paths::ResolvePath(program);
  std::error_code ec;
  // For a path, a missing X.exe falls back to X when that exists. Otherwise the mapped path is
  // returned, and starting it later fails with a missing file.
  if (!std::filesystem::exists(file, ec) && EndsWithExe(program)) {
    std::filesystem::path bare = zx::paths::ResolvePath(program.substr(0, program.size() - 4));
    if (std::filesystem::exists(bare, ec)) file = bare;
  }
  return file.string();
}

std::vector<std::string> WindowsCommandArgv(std::string_view command_line) {
  std::vector<std::string> argv = SplitCommandLine(command_line);
  // A line with no program, including one whose first word is "", gives an empty argv.
  if (argv.empty() || argv[0].empty()) return {};
  argv[0] = WindowsProgramFile(argv[0]);
  return argv;
}

int RunWindowsProgram(std::vector<std::string> argv) {
  // argv is taken by value, so rewriting argv[0] leaves the caller's vector unchanged.
  if (argv.empty() || argv[0].empty()) return kWinFileNotFound;
  argv[0] = WindowsProgramFile(argv[0]);
  pid_t pid = 0;
  int err = Spawn(argv, SpawnOptions{}, pid);
  if (err != 0) return WindowsError(err);
  int exit_code = 0;
  err = Wait(pid, -1, exit_code);
  // A failed wait is mapped to a Windows code; otherwise the child's exit code is returned
  // unchanged.
  return err != 0 ? WindowsError(err) : exit_code;
}

int RunWindowsCommandLine(std::string_view command_line) {
  return RunWindowsProgram(SplitCommandLine(command_line));
}

int StartWindowsCommandLine(std::string_view command_line) {
  const std::vector<std::string> argv = WindowsCommandArgv(command_line);
  if (argv.empty()) return kWinFileNotFound;
  // Only a failure to start is reported, and the running child is left to the reaper thread.
  return WindowsError(StartDetached(argv, SpawnOptions{}));
}

std::vector<std::string> RebootCommand() {
  const char* env = std::getenv("ZARIX_REBOOT_COMMAND");
  if (env != nullptr) {
    std::vector<std::string> argv = SplitCommandLine(env);
    // A value that splits to nothing, empty or blank only, falls back to the default command.
    if (!argv.empty()) return argv;
  }
  return {"systemctl", "reboot"};
}

int Reboot() {
  int code = 0;
  int err = Run(RebootCommand(), 60000, code);
  if (err != 0) return err;
  // Any non-zero exit of the reboot command becomes ECANCELED. A run past 60 s returns ETIMEDOUT
  // after the command has been killed.
  return code == 0 ? 0 : ECANCELED;
}

bool LowerThisThread() {
  // PRIO_PROCESS with a thread id is that thread's own nice value on Linux. A thread already
  // lower (a process started under nice) stays so: lowering never raises it.
  const id_t self = static_cast<id_t>(::syscall(SYS_gettid));
  // getpriority can return -1 as a real nice value, so only the cleared and then checked errno
  // shows a failure.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return false;
  // Nice values rise as priority falls. A thread at 10 already meets >= 5 and is left alone, while
  // one at 0 is set to 5.
  return now >= kLowestThreadNice || ::setpriority(PRIO_PROCESS, self, kLowestThreadNice) == 0;
}

}  // namespace zx::process
