// The real Linvara under the service host with a stand-in for the measuring service's n0:
// a host logs in on n3, its command reaches the device, the device's lines and messages
// reach the host's queue, a local program's pipe requests are answered, the device time is
// set on a clock difference, and the service stops cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/PIPES.h"
#include "platform/pipe/pipe.h"
#include "relay/Linvara/tests/program_fixture.h"

namespace {

using namespace linvara_program;

// One request as the data repeater sends it (its form of the client has no host route):
// the whole record through the pipe, the reply read back. Status 0xFFFF when that failed.
PipeRecord PipeAsk(const PipeRecord& request) {
  PipeRecord reply;
  PipeClearRecord(&reply);
  reply.status = 0xFFFF;
  zx::pipe::ConnectError error;
  int fd = zx::pipe::Connect("\\\\.\\pipe\\DATA_TO_KOMM", error);
  if (fd < 0) return reply;
  if (zx::pipe::Send(fd, &request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
    zx::pipe::Receive(fd, &reply, sizeof reply, 5000);
  }
  zx::pipe::Close(fd);
  return reply;
}

class LinvaraProgram : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramTest::SetUp());
    ASSERT_TRUE(device_.Start());
    n3_ = FreePorts(1)[0];
    ASSERT_NO_FATAL_FAILURE(WritePort(0, device_.port()));
    ASSERT_NO_FATAL_FAILURE(WritePort(3, n3_));
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
              reg::kOk);
    ASSERT_NO_FATAL_FAILURE(WriteLinvara("TimeSetDelay", 0));
    ASSERT_EQ(Start("Linvara"), 0);
    ASSERT_TRUE(WaitFor([&] { return device_.connected(); })) << Events();
    ASSERT_TRUE(host_.Connect(n3_));
  }

  FakeDevice device_;
  HostClient host_;
  uint16_t n3_ = 0;
};

TEST_F(LinvaraProgram, HostSessionCommandsLinesAndMessages) {
  // The link address was completed with n0's port and stored.
  std::string port;
  reg::ReadString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", port);
  EXPECT_EQ(port, "127.0.0.1:" + std::to_string(device_.port()));

  PipeRecord reply = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna");
  ASSERT_EQ(reply.status, StatusOk) << reply.text;
  EXPECT_STREQ(reply.text, "N");
  const uint8_t session = reply.session;
  ASSERT_NE(session, 0);

  // A command line reaches the device with its NUL.
  reply = host_.Ask(AddrDevice, CmdLine, session, "status\n\n");
  EXPECT_EQ(reply.status, StatusWritten);
  ASSERT_TRUE(WaitFor([&] { return device_.received().find(std::string("status\n\n", 9)) != std::string::npos; }))
      << device_.received();

  // A wrong session byte and a second login while the holder polls are refused.
  EXPECT_EQ(host_.Ask(AddrDevice, CmdLine, static_cast<uint8_t>(session + 1), "x\n\n").status, StatusNotLoggedIn);
  host_.Ask(AddrKomm, CmdPoll, session, "M");
  reply = host_.Ask(AddrKomm, CmdLogin, 0, "PC2\\bert");
  EXPECT_EQ(reply.status, StatusNotLoggedIn);
  EXPECT_STREQ(reply.text, "PC1\\anna");

  // The device answers with a line and repeats a message five times.
  ASSERT_TRUE(device_.Send("Systemstatus ok\r\n"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(device_.Send("SDR 231114221320 UTC ? fan fault\r\n"));
  std::vector<PipeRecord> records;
  // Polls with "M" join like records: the five messages may come in fewer replies.
  auto count = [](const std::string& all, const std::string& what) {
    int n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  };
  host_.PollUntil(session, [&](const std::string& all) { return count(all, "fan fault") == 5; }, &records);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].type, CmdLine);
  EXPECT_EQ(records[0].sender, AddrDevice);
  EXPECT_STREQ(records[0].text, "Systemstatus ok\r\n");
  int messages = 0;
  for (const PipeRecord& r : records) {
    if (r.type != CmdDeviceMessage) continue;
    EXPECT_EQ(r.sender, AddrError);
    messages += count(r.text, "fan fault");
  }
  EXPECT_EQ(messages, 5);
  EXPECT_TRUE(WaitFor([&] { return CountEvents("0xE000238D") == 1; })) << Events();
  EXPECT_EQ(CountEvents("0xE000238C"), 4);

  // Logout; the old session byte is refused afterwards.
  EXPECT_EQ(host_.Ask(AddrKomm, CmdLogout, session, "").status, StatusOk);
  EXPECT_EQ(host_.Ask(AddrKomm, CmdPoll, session, "M").status, StatusNotLoggedIn);
  EXPECT_EQ(CountEvents("0x20002390"), 1);
  EXPECT_EQ(CountEvents("0x20002391"), 1);

  // After the client has gone the host link listens anew; a new login gets the next byte.
  host_.Close();
  ASSERT_TRUE(host_.Connect(n3_));
  reply = host_.Ask(AddrKomm, CmdLogin, 0, "PC2\\bert");
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_EQ(reply.session, session == 255 ? 1 : session + 1);

  ASSERT_EQ(Svcctl({"stop", "Linvara"}), 0);
  const std::string events = Events();
  EXPECT_NE(events.find("\"0x20004E2D\""), std::string::npos) << events;  // running
  EXPECT_NE(events.find("\"0xA0004E2E\""), std::string::npos) << events;  // stopping
}

TEST_F(LinvaraProgram, PipeRequestsOfALocalProgram) {
  ASSERT_EQ(PipeInit(), 0);
  PipeRecord request, reply;
  PipeClearRecord(&request);
  PipeSetHeader(&request, AddrData, AddrKomm, CmdStatus, 0);
  ASSERT_EQ(PipeTransact("", 0, &request, &reply, "\\\\.\\pipe\\DATA_TO_KOMM", 5000), 1);
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_EQ(reply.sender, AddrKomm);
  EXPECT_EQ(reply.receiver, AddrData);
  EXPECT_STREQ(reply.text, "1normal operation");

  PipeSetHeader(&request, AddrData, AddrKomm, CmdPort, 0);
  ASSERT_EQ(PipeTransact("", 0, &request, &reply, "\\\\.\\pipe\\DATA_TO_KOMM", 5000), 1);
  EXPECT_EQ(std::string(reply.text), "127.0.0.1:" + std::to_string(device_.port()));

  // A clock difference: with TimeSetDelay 0 the device time is set at once.
  PipeSetHeader(&request, AddrData, AddrKomm, CmdTimeSync, 0);
  ASSERT_EQ(PipeTransact("", 0, &request, &reply, "\\\\.\\pipe\\DATA_TO_KOMM", 5000), 1);
  EXPECT_EQ(reply.status, StatusRefused);
  ASSERT_TRUE(WaitFor([&] { return device_.received().find("\x15" "Dat = ") != std::string::npos; }))
      << device_.received();
  EXPECT_TRUE(WaitFor([&] { return CountEvents("0x2000238F") == 1; })) << Events();

  // New data reported by the data repeater waits in the queue of the logged-in host.
  const uint8_t session = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").session;
  PipeSetHeader(&request, AddrData, AddrHost, CmdNewData, 0);
  std::snprintf(request.text, sizeof request.text, "%s", "A42");
  reply = PipeAsk(request);
  EXPECT_EQ(reply.status, StatusPassedOn);
  std::vector<PipeRecord> records;
  host_.PollUntil(session, [&](const std::string& all) { return all.find("A42") != std::string::npos; }, &records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, CmdNewData);
  EXPECT_EQ(records[0].sender, AddrData);
  PipeExit();
}

TEST_F(LinvaraProgram, ChunksThatAreNoHostLineAreDroppedAndTheLinkStays) {
  for (const std::string& junk : {std::string("GET / HTTP/1.0\r\n\r\n"), std::string(2048, '\xFF'),
                                  std::string("zzzz;0001;0004;0000;00;x")}) {
    ASSERT_TRUE(host_.SendAwaitAck(junk));
  }
  PipeRecord reply = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna");
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_STREQ(reply.text, "N");
}

}  // namespace
