// conhue run on a pseudo-terminal: the colour sequence it leaves there and its exit code.
#include <gtest/gtest.h>

#include "../../tests/pty_child.h"
#include "tests/support/test_paths.h"

namespace conhue_test {

namespace {

const std::string kProgram = std::string(ZARIX_BIN_DIR) + "/conhue";

struct Case {
  std::vector<std::string> args;
  int exit_code;
  std::string written;  // what reaches the terminal
};

TEST(Conhue, ArgumentsAndColours) {
  const Case cases[] = {
      {{"14", "1"}, 0, "\x1b[0;93;44m"},  // yellow on blue, attribute 0x1E
      {{"7", "0"}, 0, "\x1b[0;37;40m"},   // the console's default grey on black
      {{"0", "15"}, 0, "\x1b[0;30;107m"},
      {{"12", "10"}, 0, "\x1b[0;91;102m"},  // bright red on bright green
      {{" 4", "2"}, 0, "\x1b[0;31;42m"},   // leading blanks are allowed by the number format
      {{"7", "7"}, 1, ""},
      {{"16", "0"}, 1, ""},
      {{"0", "16"}, 1, ""},
      {{"7x", "0"}, 1, ""},
      {{"7", "0 "}, 1, ""},
      {{"", "0"}, 1, ""},
      {{"seven", "0"}, 1, ""},
      {{"99999999999", "0"}, 1, ""},
      {{"7"}, 1, ""},
      {{}, 1, ""},
      {{"7", "0", "1"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "'" + a + "' ";
    SCOPED_TRACE(label);
    PtyResult r = RunOnPty(kProgram, c.args);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.output, c.written);
  }
}

TEST(Conhue, NegativeColourPassesTheCheckAsTheAttributeWordDoes) {
  // -1 is below 16; the attribute word 0xFFFF then means bright white on bright white.
  PtyResult r = RunOnPty(kProgram, {"-1", "0"});
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "\x1b[0;97;107m");
}

TEST(Conhue, NoTerminalIsRefusedQuietlyWithExitZero) {
  std::vector<char*> argv = {const_cast<char*>(kProgram.c_str()), const_cast<char*>("14"),
                             const_cast<char*>("1"), nullptr};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "");
}

}  // namespace

}  // namespace conhue_test
