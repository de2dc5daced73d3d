/*
 * Tests the process helpers with real programs: command-line splitting, exit codes, passing
 * arguments without a shell, merging the environment, timeouts, signal defaults in the child, new
 * sessions, reaping of detached children and the reboot command. A temporary directory per test
 * holds output files and recorder scripts. WindowsProgramTest also points the state root there, so
 * drive paths map into it. The last test checks that lowering a thread's priority affects only
 * that thread and never raises it.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace process_test {

namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLine, WindowsRuntimeRules) {
  struct Case {
    const char* line;
    Args args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog", {"prog"}},
      {"prog a b c", {"prog", "a", "b", "c"}},
      {"prog \t a  \t b  ", {"prog", "a", "b"}},
      {"prog \"abc\" d e", {"prog", "abc", "d", "e"}},
      {"prog a\\\\\\b d\"e f\"g h", {"prog", "a\\\\\\b", "de fg", "h"}},
      {"prog a\\\\\\\"b c d", {"prog", "a\\\"b", "c", "d"}},
      {"prog a\\\\\\\\\"b c\" d e", {"prog", "a\\\\b c", "d", "e"}},
      {"prog a\"b\"\" c d", {"prog", "ab\" c d"}},
      {"prog \"\" x", {"prog", "", "x"}},
      {"prog x \"\"", {"prog", "x", ""}},
      {"prog a\"\"b", {"prog", "ab"}},
      {"prog \"\"\"\"", {"prog", "\""}},
      {"prog \\\\server\\share a\\\\", {"prog", "\\\\server\\share", "a\\\\"}},
      {"prog \"unterminated arg", {"prog", "unterminated arg"}},
      // The program name keeps backslashes and drops quotes.
      {"\"C:\\Program Files\\x.exe\" /e=5 /s=\"a b\"",
       {"C:\\Program Files\\x.exe", "/e=5", "/s=a b"}},
      {"C:\\a\\\"b c\" d", {"C:\\a\\b c", "d"}},
  };
  // For the text a, four backslashes, a quote, then b c and a quote, the even run gives two
  // backslashes and opens quoting, so the word is a, two backslashes, b c.
  for (const Case& c : cases) {
    EXPECT_EQ(zx::process::SplitCommandLine(c.line), c.args) << "line: " << c.line;
  }
}

// Each test gets a fresh temporary directory. TearDown removes it and unsets the reboot variable,
// so one test's setting cannot reach another.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    unsetenv("ZARIX_REBOOT_COMMAND");
  }
  std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(ProcessTest, ExitCodes) {
  struct Case {
    Args argv;
    int code;
  } cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    int code = -1;
    // Each run gets a 30 s limit. The shell that sends itself SIGTERM shows the 128 + signal rule:
    // 143.
    EXPECT_EQ(zx::process::Run(c.argv, 30000, code), 0);
    EXPECT_EQ(code, c.code) << c.argv.back();
  }
}

TEST_F(ProcessTest, MissingProgramFails) {
  int code = -1;
  // A missing path only has to fail with some errno, while an empty argv must give EINVAL before
  // anything is spawned.
  EXPECT_NE(zx::process::Run({dir_ + "/no-such-program"}, 1000, code), 0);
  EXPECT_EQ(zx::process::Run({}, 1000, code), EINVAL);
}

TEST_F(ProcessTest, ArgumentsArriveUnchangedWithoutShell) {
  std::string out = dir_ + "/out.txt";
  pid_t pid = 0;
  zx::process::SpawnOptions opt;
  opt.output_path = out;
  // printf wraps each argument in brackets. With no shell involved, the space, $HOME, the ; and
  // the empty argument all arrive as given, the last one as [].
  ASSERT_EQ(zx::process::Spawn({"printf", "[%s]", "a b", "$HOME", ";x", ""}, opt, pid), 0);
  int code = -1;
  ASSERT_EQ(zx::process::Wait(pid, 30000, code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Slurp(out), "[a b][$HOME][;x][]");
}

TEST_F(ProcessTest, EnvironmentEntriesReplaceOrAdd) {
  // A name the caller has is replaced (not doubled), a new one added, the rest inherited;
  // a name that only begins like another one is a name of its own.
  setenv("ZX_PROCESS_A", "old", 1);
  setenv("ZX_PROCESS_AB", "kept", 1);
  std::string out = dir_ + "/env.txt";
  pid_t pid = 0;
  zx::process::SpawnOptions opt;
  opt.output_path = out;
  opt.environment = {"ZX_PROCESS_A=new", "ZX_PROCESS_C=added"};
  ASSERT_EQ(zx::process::Spawn({"/bin/sh", "-c", "env | grep '^ZX_PROCESS_' | sort"}, opt, pid), 0);
  int code = -1;
  ASSERT_EQ(zx::process::Wait(pid, 30000, code), 0);
  unsetenv("ZX_PROCESS_A");
  unsetenv("ZX_PROCESS_AB");
  EXPECT_EQ(code, 0);
  // sort puts the names in order. ZX_PROCESS_AB survives because ZX_PROCESS_A= is not a prefix of
  // it.
  EXPECT_EQ(Slurp(out), "ZX_PROCESS_A=new\nZX_PROCESS_AB=kept\nZX_PROCESS_C=added\n");
}

TEST_F(ProcessTest, TimeoutLeavesChildToCaller) {
  pid_t pid = 0;
  ASSERT_EQ(zx::process::Spawn({"sleep", "60"}, {}, pid), 0);
  int code = -1;
  // A 50 ms Wait on sleep 60 returns ETIMEDOUT without reaping, and kill(pid, 0) succeeding shows
  // the pid still exists.
  EXPECT_EQ(zx::process::Wait(pid, 50, code), ETIMEDOUT);
  EXPECT_EQ(kill(pid, 0), 0);  // still ours and alive
  kill(pid, SIGKILL);
  // After SIGKILL the same pid can still be waited for and gives 128 + 9.
  EXPECT_EQ(zx::process::Wait(pid, 30000, code), 0);
  EXPECT_EQ(code, 128 + SIGKILL);
  // Run, unlike Wait, kills and reaps the child itself on a timeout.
  EXPECT_EQ(zx::process::Run({"sleep", "60"}, 50, code), ETIMEDOUT);
}

// A caller that blocks control signals (as a service does) still starts children that obey them.
TEST_F(ProcessTest, ChildGetsDefaultSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // Blocking SIGTERM and ignoring SIGPIPE in the caller mimics a service host. Both are restored
  // right after Spawn, before any assertion can return early.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign {}, prev {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &prev);
  pid_t pid = 0;
  int err = zx::process::Spawn({"sleep", "60"}, {}, pid);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &prev, nullptr);
  ASSERT_EQ(err, 0);
  // Had the child inherited the blocked mask, SIGTERM would stay pending, sleep would outlast the
  // 30 s Wait, and the test would fail.
  kill(pid, SIGTERM);
  int code = -1;
  ASSERT_EQ(zx::process::Wait(pid, 30000, code), 0);
  EXPECT_EQ(code, 128 + SIGTERM);
}

TEST_F(ProcessTest, NewSessionDetaches) {
  std::string out = dir_ + "/sid.txt";
  zx::process::SpawnOptions opt;
  opt.new_session = true;
  opt.output_path = out;
  pid_t pid = 0;
  // Field 6 of /proc/PID/stat is the session id. The shell prints it and then its own pid, and the
  // two match only for a session leader.
  ASSERT_EQ(zx::process::Spawn({"/bin/sh", "-c", "cut -d' ' -f6 /proc/$$/stat; echo $$"}, opt, pid), 0);
  int code = -1;
  ASSERT_EQ(zx::process::Wait(pid, 30000, code), 0);
  std::istringstream lines(Slurp(out));
  std::string sid, self;
  std::getline(lines, sid);
  std::getline(lines, self);
  EXPECT_EQ(sid, self);  // session leader of its own session
}

TEST_F(ProcessTest, DetachedChildIsReaped) {
  std::string flag = dir_ + "/done";
  ASSERT_EQ(zx::process::StartDetached({"touch", flag}, {}), 0);
  // The reaper thread collects it; no zombie of ours remains once it is gone.
  for (int i = 0; i < 3000 && !std::filesystem::exists(flag); ++i) usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(flag));
  bool zombie = true;
  for (int i = 0; i < 3000 && zombie; ++i) {
    siginfo_t info {};
    // ECHILD: no child left at all (reaped).
    zombie = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    if (zombie) usleep(10000);
  }
  EXPECT_FALSE(zombie);
}

TEST_F(ProcessTest, RebootRunsConfiguredCommand) {
  ::unsetenv("ZARIX_REBOOT_COMMAND");
  EXPECT_EQ(zx::process::RebootCommand(), (Args{"systemctl", "reboot"}));
  // The space in the script's name checks that a quoted program name survives splitting.
  std::string script = dir_ + "/my recorder.sh";
  std::string record = dir_ + "/record.txt";
  {
    std::ofstream s(script);
    // The script appends its arguments to record, so the test sees what Reboot passed without any
    // real reboot.
    s << "#!/bin/sh\necho \"$@\" >> \"" << record << "\"\n";
  }
  chmod(script.c_str(), 0755);
  std::string cmd = "\"" + script + "\" now --force";
  ::setenv("ZARIX_REBOOT_COMMAND", cmd.c_str(), 1);
  EXPECT_EQ(zx::process::RebootCommand(), (Args{script, "now", "--force"}));
  EXPECT_EQ(zx::process::Reboot(), 0);
  EXPECT_EQ(Slurp(record), "now --force\n");
}

TEST(WindowsError, StartFailures) {
  struct Case {
    int err;
    int code;
  } cases[] = {
      {0, 0},
      {ENOENT, zx::process::kWinFileNotFound},
      {ENOTDIR, zx::process::kWinPathNotFound},
      {ELOOP, zx::process::kWinPathNotFound},
      {EACCES, zx::process::kWinAccessDenied},
      {EPERM, zx::process::kWinAccessDenied},
      {ENOMEM, zx::process::kWinNotEnoughMemory},
      {EAGAIN, zx::process::kWinNotEnoughMemory},
      {ENOEXEC, zx::process::kWinBadExeFormat},
      {E2BIG, zx::process::kWinFilenameExcedRange},
      {ENAMETOOLONG, zx::process::kWinFilenameExcedRange},
      {EIO, zx::process::kWinGenFailure},
  };
  // EIO is not listed, so it falls to the general failure code. Three codes are also pinned to
  // their numeric values.
  for (const Case& c : cases) EXPECT_EQ(zx::process::WindowsError(c.err), c.code) << c.err;
  EXPECT_EQ(zx::process::kWinFileNotFound, 2);
  EXPECT_EQ(zx::process::kWinAccessDenied, 5);
  EXPECT_EQ(zx::process::kWinBadExeFormat, 193);
}

// Windows program paths and command lines under a state root of the test's own.
class WindowsProgramTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // The state root points into the test directory, so C: maps to dir_/drive_c and D: to
    // dir_/drive_d, as the expected paths show.
    setenv("ZARIX_ROOT", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZARIX_ROOT");
    ProcessTest::TearDown();
  }
  // A script at path (folders created) that writes its arguments, one a line, to
  // <path>.args and exits with 7.
  std::string Recorder(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
      std::ofstream s(path);
      // Each argument is quoted in the loop, so spaces and embedded quotes reach the file
      // unchanged. Exit code 7 differs from every listed Windows code.
      s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << path << ".args'; done\nexit 7\n";
    }
    chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(WindowsProgramTest, ProgramFiles) {
  // One recorder has no .exe and the other has one, which covers both lookups.
  const std::string tool = Recorder(dir_ + "/drive_c/Zarix Software/VANDOR/Faultra");
  const std::string exe = Recorder(dir_ + "/drive_d/post/conv.exe");
  struct Case {
    std::string program;
    std::string file;
  } cases[] = {
      // The binary carries no ".exe"; the case of the Windows name does not matter.
      {"C:\\Zarix Software\\VANDOR\\Faultra.exe", tool},
      {"c:\\zarix software\\vandor\\FAULTRA.EXE", tool},
      {"C:\\Zarix Software\\VANDOR\\Faultra", tool},
      // A file that does carry the ".exe" is that file.
      {"D:\\post\\conv.exe", exe},
      // Missing: the mapped path, for the start to fail on.
      {"C:\\nowhere\\x.exe", dir_ + "/drive_c/nowhere/x.exe"},
      // Linux paths stay; bare names are searched in PATH without ".exe".
      {"/bin/true", "/bin/true"},
      {"true.exe", "true"},
      {"sh", "sh"},
  };
  // A name ending in .exe reaches the first tool only through the fallback that drops the suffix.
  // The missing path is still mapped so that a later start fails on it.
  for (const Case& c : cases) EXPECT_EQ(zx::process::WindowsProgramFile(c.program), c.file) << c.program;
  EXPECT_EQ(zx::process::WindowsCommandArgv("\"C:\\Zarix Software\\VANDOR\\Faultra.exe\" /e=0x5 /s=\"a b\""),
            (Args{tool, "/e=0x5", "/s=a b"}));
  EXPECT_EQ(zx::process::WindowsCommandArgv("  "), Args{});
  // A first word of "" is an empty program name, so no argv comes back.
  EXPECT_EQ(zx::process::WindowsCommandArgv("\"\" x"), Args{});
}

TEST_F(WindowsProgramTest, RunAndWaitGivesExitCodeOrWindowsError) {
  const std::string tool = Recorder(dir_ + "/drive_c/Zarix Software/VANDOR/Faultra");
  EXPECT_EQ(zx::process::RunWindowsCommandLine("\"C:\\Zarix Software\\VANDOR\\Faultra.exe\" /w=0x1 /r=Vandor"), 7);
  // The tool receives only the two arguments after the program name.
  EXPECT_EQ(Slurp(tool + ".args"), "/w=0x1\n/r=Vandor\n");
  std::filesystem::remove(tool + ".args");
  // An argument list is passed word for word: quotes in a word add no arguments.
  EXPECT_EQ(zx::process::RunWindowsProgram({"C:\\Zarix Software\\VANDOR\\Faultra.exe", "/m=a \"b\" c", ""}), 7);
  // Each element is one argument with its quotes kept, and the empty one shows up as an empty
  // line.
  EXPECT_EQ(Slurp(tool + ".args"), "/m=a \"b\" c\n\n");

  // false.exe becomes false from PATH, and its exit code 1 comes back unchanged.
  EXPECT_EQ(zx::process::RunWindowsCommandLine("false.exe"), 1);
  // The mapped file is missing, so the spawn gives ENOENT, which maps to kWinFileNotFound (2).
  EXPECT_EQ(zx::process::RunWindowsCommandLine("C:\\nowhere\\Faultra.exe /e=1"), zx::process::kWinFileNotFound);
  EXPECT_EQ(zx::process::RunWindowsCommandLine(""), zx::process::kWinFileNotFound);
  EXPECT_EQ(zx::process::RunWindowsProgram({}), zx::process::kWinFileNotFound);
  std::ofstream(dir_ + "/drive_c/plain.txt") << "no program\n";
  // The text file exists but is not executable, so the spawn fails with EACCES, which gives
  // kWinAccessDenied (5).
  EXPECT_EQ(zx::process::RunWindowsCommandLine("C:\\plain.txt"), zx::process::kWinAccessDenied);
}

TEST_F(WindowsProgramTest, StartWithoutWaiting) {
  const std::string tool = Recorder(dir_ + "/drive_d/post/Brenthar");
  EXPECT_EQ(zx::process::StartWindowsCommandLine("\"D:\\post\\Brenthar.exe\" -x 1 /h"), 0);
  // The child runs detached, so the test polls for up to 30 s until its record is complete.
  for (int i = 0; i < 3000 && Slurp(tool + ".args") != "-x\n1\n/h\n"; ++i) usleep(10000);
  EXPECT_EQ(Slurp(tool + ".args"), "-x\n1\n/h\n");
  // A missing program makes the spawn itself fail, so the error comes back at once even though the
  // call does not wait.
  EXPECT_EQ(zx::process::StartWindowsCommandLine("D:\\nowhere\\convert.exe"), zx::process::kWinFileNotFound);
  EXPECT_EQ(zx::process::StartWindowsCommandLine(""), zx::process::kWinFileNotFound);
}

// The lowest priority is the calling thread's alone, a few steps down and never a raise: the
// process's other threads keep theirs, and a thread already lower stays lower.
TEST(LowerThisThread, LowersOnlyTheCallerAndNeverRaises) {
  // -100 marks a failed read; no nice level has that value.
  const auto nice_of = [](pid_t tid) {
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno == 0 ? value : -100;
  };
  const pid_t caller = static_cast<pid_t>(::syscall(SYS_gettid));
  const int caller_before = nice_of(caller);
  std::pair<int, int> lowered{-100, -100};  // before, after
  // A fresh thread is lowered, so checking the test's own thread afterwards shows the change
  // stayed inside that thread.
  std::thread([&] {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    lowered.first = nice_of(self);
    EXPECT_TRUE(zx::process::LowerThisThread());
    lowered.second = nice_of(self);
  }).join();
  // The after value is max(before, 5): a thread at 0 goes to 5, and one already at 7 stays at 7.
  EXPECT_EQ(lowered.second, std::max(lowered.first, zx::process::kLowestThreadNice));
  EXPECT_EQ(nice_of(caller), caller_before);

  int already_lower = -100;
  std::thread([&] {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    // Raising the nice value to 10 needs no privilege. LowerThisThread must then succeed and leave
    // the thread at 10 instead of moving it back to 5.
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(self), zx::process::kLowestThreadNice + 5), 0);
    EXPECT_TRUE(zx::process::LowerThisThread());
    already_lower = nice_of(self);
  }).join();
  EXPECT_EQ(already_lower, zx::process::kLowestThreadNice + 5);
}

}  // namespace

}  // namespace process_test
