#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
  for (const Case& c : cases) {
    EXPECT_EQ(zx::process::SplitCommandLine(c.line), c.args) << "line: " << c.line;
  }
}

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
    EXPECT_EQ(zx::process::Run(c.argv, 30000, code), 0);
    EXPECT_EQ(code, c.code) << c.argv.back();
  }
}

TEST_F(ProcessTest, MissingProgramFails) {
  int code = -1;
  EXPECT_NE(zx::process::Run({dir_ + "/no-such-program"}, 1000, code), 0);
  EXPECT_EQ(zx::process::Run({}, 1000, code), EINVAL);
}

TEST_F(ProcessTest, ArgumentsArriveUnchangedWithoutShell) {
  std::string out = dir_ + "/out.txt";
  pid_t pid = 0;
  zx::process::SpawnOptions opt;
  opt.output_path = out;
  ASSERT_EQ(zx::process::Spawn({"printf", "[%s]", "a b", "$HOME", ";x", ""}, opt, pid), 0);
  int code = -1;
  ASSERT_EQ(zx::process::Wait(pid, 30000, code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Slurp(out), "[a b][$HOME][;x][]");
}

TEST_F(ProcessTest, TimeoutLeavesChildToCaller) {
  pid_t pid = 0;
  ASSERT_EQ(zx::process::Spawn({"sleep", "60"}, {}, pid), 0);
  int code = -1;
  EXPECT_EQ(zx::process::Wait(pid, 50, code), ETIMEDOUT);
  EXPECT_EQ(kill(pid, 0), 0);  // still ours and alive
  kill(pid, SIGKILL);
  EXPECT_EQ(zx::process::Wait(pid, 30000, code), 0);
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_EQ(zx::process::Run({"sleep", "60"}, 50, code), ETIMEDOUT);
}

// A caller that blocks control signals (as a service does) still starts children that obey them.
TEST_F(ProcessTest, ChildGetsDefaultSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign {}, prev {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &prev);
  pid_t pid = 0;
  int err = zx::process::Spawn({"sleep", "60"}, {}, pid);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &prev, nullptr);
  ASSERT_EQ(err, 0);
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
  std::string script = dir_ + "/my recorder.sh";
  std::string record = dir_ + "/record.txt";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\necho \"$@\" >> \"" << record << "\"\n";
  }
  chmod(script.c_str(), 0755);
  std::string cmd = "\"" + script + "\" now --force";
  ::setenv("ZARIX_REBOOT_COMMAND", cmd.c_str(), 1);
  EXPECT_EQ(zx::process::RebootCommand(), (Args{script, "now", "--force"}));
  EXPECT_EQ(zx::process::Reboot(), 0);
  EXPECT_EQ(Slurp(record), "now --force\n");
}

}  // namespace
