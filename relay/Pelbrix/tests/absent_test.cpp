// The send client when the send service does not answer: it tries for about ten seconds,
// sends nothing, still stores the message and ends normally.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "relay/Pelbrix/tests/pelbrix_fixture.h"

namespace {

using namespace pelbrix_fixture;

TEST_F(PelbrixTest, AnAbsentServiceCostsTheConnectAttemptsOnceAndTheMessageIsStored) {
  SetPort(FreePorts(1)[0]);  // nothing listens there
  {
    std::ofstream data(root_ + "/lines.txt", std::ios::binary);
    for (int i = 0; i < 5; ++i) data << "line " << i << "\n";
  }
  RunResult r = Run({"/f=" + root_ + "/lines.txt", "/m=stored anyway"}, 90000);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(RunningFile()), "stored anyway\r\n");
}

}  // namespace
