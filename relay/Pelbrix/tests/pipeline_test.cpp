// The send client and the real send service together: data files and messages handed to
// Pelbrix reach both hosts as lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "relay/Pelbrix/tests/pelbrix_fixture.h"

namespace pipeline_test {

namespace {

using namespace pelbrix_fixture;

class SendPipelineTest : public SendRoot {
 protected:
  std::unique_ptr<Peer> ConnectHost(uint16_t port) {
    auto host = std::make_unique<Peer>(ConnectRetry(port));
    EXPECT_TRUE(host->connected());
    EXPECT_TRUE(WaitFor([&] { return !host->Got().empty(); })) << "no keep-alive on " << port;
    return host;
  }
};

TEST_F(SendPipelineTest, DataFileLinesAndAMessageFromPelbrixReachBothHosts) {
  PrepareRoot("pipeline_", true);
  StartService();
  ASSERT_TRUE(WaitRunning());
  auto host5 = ConnectHost(ports_[1]);
  auto host6 = ConnectHost(ports_[2]);
  {
    std::ofstream data(root_ + "/avg.sdr", std::ios::binary);
    data << "SDR-header 210305120000 UTC AVE  1800\r\nH    40    80   120\r\n";
  }
  RunResult r = RunPelbrix(root_, {"/f=" + root_ + "/avg.sdr", "/t=SDR"});
  EXPECT_EQ(r.code, 0);
  r = RunPelbrix(root_, {"/m=MSG the heartbeat", "/r=Vandor"});
  EXPECT_EQ(r.code, 0);

  const std::string expected =
      "SDR SDR-header 210305120000 UTC AVE  1800\r\nSDR H    40    80   120\r\nMSG the heartbeat\r\n";
  for (Peer* host : {host5.get(), host6.get()}) {
    ASSERT_TRUE(host->WaitText("MSG the heartbeat\r\n"));
    EXPECT_EQ(host->Text(), expected);
  }
}

// A send service that reads late (a busy station: here it is stopped while the client sends)
// takes the client's sends in one receive; the lines still reach the hosts one by one.
TEST_F(SendPipelineTest, LinesStayApartWhenTheServiceReadsThemLate) {
  PrepareRoot("pipeline_", true);
  StartService();
  ASSERT_TRUE(WaitRunning());
  auto host = ConnectHost(ports_[1]);
  {
    std::ofstream data(root_ + "/avg.sdr", std::ios::binary);
    data << "first\r\nsecond\r\nthird\r\n";
  }
  ASSERT_EQ(kill(service_.pid(), SIGSTOP), 0);
  RunResult r = RunPelbrix(root_, {"/f=" + root_ + "/avg.sdr", "/t=SDR"});
  ASSERT_EQ(kill(service_.pid(), SIGCONT), 0);
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(host->WaitText("SDR third\r\n")) << host->Text();
  EXPECT_EQ(host->Text(), "SDR first\r\nSDR second\r\nSDR third\r\n");
}

TEST_F(SendPipelineTest, AHostThatLeftDoesNotKeepTheOtherFromPelbrixLines) {
  PrepareRoot("pipeline_", true);
  StartService();
  ASSERT_TRUE(WaitRunning());
  auto host5 = ConnectHost(ports_[1]);
  auto host6 = ConnectHost(ports_[2]);
  host6->Close();
  EXPECT_EQ(RunPelbrix(root_, {"/m=to the one left"}).code, 0);
  EXPECT_TRUE(host5->WaitText("to the one left\r\n"));
  // The host comes back and gets the next line.
  auto again = ConnectHost(ports_[2]);
  EXPECT_EQ(RunPelbrix(root_, {"/m=to both"}).code, 0);
  EXPECT_TRUE(again->WaitText("to both\r\n"));
  EXPECT_TRUE(host5->WaitText("to the one left\r\nto both\r\n"));
}

}  // namespace

}  // namespace pipeline_test
