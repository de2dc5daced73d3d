// Starting other programs: always posix_spawn with an argv, never a shell; every child is
// reaped, by Wait or, for a child nobody waits for, by a reaper thread.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace zx::process {

// Splits a Windows command line into argv as the Windows C runtime does: the program name
// ends at the first blank or tab outside quotes (quotes are dropped, backslashes kept); in
// the arguments 2n backslashes before a quote give n backslashes and the quote opens or
// closes quoting, 2n+1 give n backslashes and a literal quote, other backslashes are
// literal, "" inside quotes is a literal quote, and "" alone is an empty argument.
std::vector<std::string> SplitCommandLine(std::string_view line);

struct SpawnOptions {
  std::string program;      // file to run; empty = argv[0]. Without a '/', searched in PATH.
  std::string output_path;  // when set, stdout and stderr are appended to this file
  bool null_stdin = true;   // stdin from /dev/null
  bool new_session = false; // setsid(): detached from the caller's terminal and group
  // A process group of its own, led by the child: what it starts can be ended with it
  // (KillGroup).
  bool new_group = false;
  // "NAME=value" entries that the child gets in place of (or beside) the caller's own.
  std::vector<std::string> environment;
};

// Starts the program. 0 and the pid, or an errno value.
int Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t& pid);

// Waits for the child. timeout_ms < 0 waits without limit. Returns 0 with the exit code
// (128 + signal number for a child ended by a signal), ETIMEDOUT when the child still runs
// (it stays the caller's: Wait again, Kill, or Release), or an errno value.
int Wait(pid_t pid, int timeout_ms, int& exit_code);

// Sends SIGKILL to the process group a child started with new_group leads (the child and
// whatever it started that stayed in its group). Call before the child is reaped.
void KillGroup(pid_t pid);

// ---- The calling thread's priority.

// The nice value of a thread that runs at the lowest priority of its process (a served
// interface): a few steps below the process's other threads, as that priority is beside
// theirs, not the last on the machine. At nice 19 a relay's host thread waited runnable for
// up to 9 s beside busy processes on two cores while the host it served waited on it; at 5
// or 10 it answered within 40 ms in the same load.
inline constexpr int kLowestThreadNice = 5;

// Lowers the calling thread alone (not its process) to kLowestThreadNice; one already lower
// stays as it is. Best effort: false when refused, and the thread runs on as it was.
bool LowerThisThread();

// Hands a running child to the reaper thread: nobody waits for it any more.
void Release(pid_t pid);

// Starts and waits. ETIMEDOUT: the child was killed (SIGKILL) and reaped.
int Run(const std::vector<std::string>& argv, int timeout_ms, int& exit_code);

// Starts a program that runs on by itself; it is reaped when it ends.
int StartDetached(const std::vector<std::string>& argv, const SpawnOptions& options);

// ---- Programs named the Windows way (a program path or a whole command line), as the
// services and tools start each other.

// Windows error codes a caller gets back when a program cannot be started.
inline constexpr int kWinFileNotFound = 2;
inline constexpr int kWinPathNotFound = 3;
inline constexpr int kWinAccessDenied = 5;
inline constexpr int kWinNotEnoughMemory = 8;
inline constexpr int kWinGenFailure = 31;
inline constexpr int kWinBadExeFormat = 193;
inline constexpr int kWinFilenameExcedRange = 206;

// errno of a failed start or wait as a Windows error code (0 stays 0).
int WindowsError(int err);

// The Linux file to run for a Windows program path: drive paths mapped and names found
// without regard to case (zx::paths::ResolvePath); "X.exe" is the binary X when no file of
// that name exists. A bare name (no '/', '\' or ':') stays a name searched in PATH,
// without its ".exe" (binaries carry none).
std::string WindowsProgramFile(const std::string& program);

// argv of a Windows command line (SplitCommandLine) with argv[0] made WindowsProgramFile;
// empty when the line names no program.
std::vector<std::string> WindowsCommandArgv(std::string_view command_line);

// Starts argv, whose argv[0] is a Windows program path (resolved as WindowsProgramFile),
// and waits for it. Its exit code, or the Windows error code when it could not be started
// or waited for (kWinFileNotFound when argv names no program).
int RunWindowsProgram(std::vector<std::string> argv);
// RunWindowsProgram for a Windows command line.
int RunWindowsCommandLine(std::string_view command_line);
// Starts a Windows command line without waiting: 0, or the Windows error code.
int StartWindowsCommandLine(std::string_view command_line);

// The reboot command: $ZARIX_REBOOT_COMMAND split as a command line, else "systemctl reboot".
std::vector<std::string> RebootCommand();

// Runs the reboot command and waits for it (at most 60 s). 0 when it ran and exited with 0.
int Reboot();

}  // namespace zx::process
