// conspan run on a pseudo-terminal: the size the terminal has afterwards and the exit code.
#include <gtest/gtest.h>

#include "../../tests/pty_child.h"
#include "tests/support/test_paths.h"

namespace conspan_test {

namespace {

const std::string kProgram = std::string(ZARIX_BIN_DIR) + "/conspan";

struct Case {
  std::vector<std::string> args;
  int exit_code;
  unsigned short cols, rows;  // size afterwards; the terminal starts at 100 x 30
};

TEST(Conspan, ArgumentsAndSize) {
  const Case cases[] = {
      {{"120", "50"}, 0, 120, 50},
      {{"80", "24"}, 0, 80, 24},
      {{"65616", "24"}, 0, 80, 24},  // only the low 16 bits count: 65616 is 80
      {{"79", "300"}, 1, 100, 30},
      {{"80", "23"}, 1, 100, 30},
      {{"32768", "50"}, 1, 100, 30},  // -32768 as a 16-bit number
      {{"120x", "50"}, 1, 100, 30},
      {{"120", ""}, 1, 100, 30},
      {{"120"}, 1, 100, 30},
      {{"120", "50", "1"}, 1, 100, 30},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "'" + a + "' ";
    SCOPED_TRACE(label);
    PtyResult r = RunOnPty(kProgram, c.args, 100, 30);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.size.ws_col, c.cols);
    EXPECT_EQ(r.size.ws_row, c.rows);
    EXPECT_EQ(r.output, "");  // prints nothing
  }
}

}  // namespace

}  // namespace conspan_test
