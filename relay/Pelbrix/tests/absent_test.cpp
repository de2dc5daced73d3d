// The send client when the send service does not answer: it tries for about ten seconds,
// sends nothing, still stores the message, and its exit code and stderr say what failed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "relay/Pelbrix/tests/pelbrix_fixture.h"

namespace absent_test {

namespace {

using namespace pelbrix_fixture;

TEST_F(PelbrixTest, AnAbsentServiceCostsTheConnectAttemptsOnceAndTheMessageIsStored) {
  const uint16_t port = FreePorts(1)[0];
  SetPort(port);  // nothing listens there
  {
    std::ofstream data(root_ + "/lines.txt", std::ios::binary);
    for (int i = 0; i < 5; ++i) data << "line " << i << "\n";
  }
  RunResult r = Run({"/f=" + root_ + "/lines.txt", "/m=stored anyway"}, 90000);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Said once for all six lines.
  EXPECT_EQ(r.err, "Pelbrix: the send service does not answer at 127.0.0.1:" + std::to_string(port) +
                       ": nothing was sent\n");
  EXPECT_EQ(ReadFile(RunningFile()), "stored anyway\r\n");
}

}  // namespace

}  // namespace absent_test
