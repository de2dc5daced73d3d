// The link to the communication service: address and time-out rules as tables, and the
// transaction and the reader against a stand-in host link over real TCP.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "operator/core/link.h"
#include "operator/core/ui.h"
#include "operator/tests/fake_komm.h"
#include "operator/tests/recording_ui.h"

namespace link_test {

using fake_komm::WaitFor;

TEST(LinkAddress, SplitsHostAndPort) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"10.1.2.3", true, "10.1.2.3", 23},             // no port part: 23
      {"10.1.2.3:5003", true, "10.1.2.3", 5003},
      {"LOCALHOST:55003", true, "LOCALHOST", 55003},
      {"host:abc", false, "", 0},                     // not a number: no socket
      {"host:70000", false, "", 0},
      {"host:0", true, "host", 23},                   // port 0 names no service
      {"host:55003:4000", true, "host", 55003},       // the first port wins
      {"a-very-long-host-name-of-thirty:1", true, "a-very-long-host-name-of-thi", 23},  // cut to 28
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(pultara::LinkSplitAddress(c.address, &host, &port), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

TEST(LinkTimeouts, TransactionTimeOutFormula) {
  struct Case {
    uint32_t length, given, expected;
  } cases[] = {{1, 0, 5604}, {149, 0, 6196}, {0, 0, 5600}, {1, 90000, 90000}, {500, 250, 250}};
  for (const Case& c : cases) EXPECT_EQ(pultara::TransactTimeout(c.length, c.given), c.expected) << c.length;
}

TEST(LinkTimeouts, BlockingHookCancelsAfterFiveSeconds) {
  // Fifty steps of 100 ms reach 5000 ms; the fifty-first passes the limit.
  int steps = 0;
  while (!pultara::LinkBlockingHook()) ++steps;
  EXPECT_EQ(steps, 50);
}

TEST(LinkFraming, ControlBytesAreDropped) {
  struct Case {
    std::string in, out;
  } cases[] = {{"\x06", ""}, {"ab\x01\x09" "c", "abc"}, {std::string("a\0b", 3), std::string("a\0b", 3)},
               {"\x0a\x0d", "\x0a\x0d"}};
  for (const Case& c : cases) {
    std::string s = c.in;
    s.resize(pultara::LinkStripControl(s.data(), s.size()));
    EXPECT_EQ(s, c.out);
  }
}

class LinkWire : public ::testing::Test {
 protected:
  void SetUp() override {
    pultara::SetUi(&ui_);
    ASSERT_EQ(pultara::PipeReadyInit(), 0);
    ASSERT_EQ(pultara::LinkInit(), 0);
    const std::string address = "127.0.0.1:" + std::to_string(server_.Port());
    ASSERT_EQ(pultara::LinkOpen(address.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return server_.Connections() == 1; }));
  }
  void TearDown() override {
    pultara::LinkExit();
    pultara::PipeReadyExit();
    pultara::SetUi(nullptr);
  }

  // Statuses of the HostLines the server received since chunk index from.
  std::vector<uint16_t> PieceStatuses(size_t from, std::vector<std::string>* texts = nullptr) {
    std::vector<uint16_t> out;
    const auto chunks = server_.Chunks();
    for (size_t i = from; i < chunks.size(); ++i) {
      std::string s = chunks[i];
      s.resize(pultara::LinkStripControl(s.data(), s.size()));
      PipeRecord r;
      if (s.empty() || PipeDecodeLine(s.data(), s.size(), &r) != 160) continue;
      out.push_back(r.status);
      if (texts != nullptr) texts->push_back(std::string(r.text, strnlen(r.text, 150)));
    }
    return out;
  }

  // One answered exchange: the reply slot is idle afterwards, so records that arrive
  // next are dispatched (after a time-out the slot keeps waiting).
  void Exchange() {
    PipeRecord request = Request(AddrKomm);
    PipeRecord reply;
    ASSERT_EQ(pultara::PipeTransact("x", 1, &request, &reply, "", 0), 1);
  }

  static PipeRecord Request(uint16_t receiver) {
    PipeRecord r;
    PipeClearRecord(&r);
    PipeSetHeader(&r, AddrHost, receiver, CmdLogin, 0);
    return r;
  }

  fake_komm::Server server_;
  RecordingUi ui_;
};

TEST_F(LinkWire, TextsTravelInPiecesOf149) {
  struct Case {
    size_t length;
    std::vector<uint16_t> statuses;
  } cases[] = {{149, {StatusOk}}, {150, {StatusMore, StatusOk}}, {300, {StatusMore, StatusMore, StatusOk}}};
  for (const Case& c : cases) {
    const size_t from = server_.Chunks().size();
    const std::string text(c.length, 'x');
    PipeRecord request = Request(AddrKomm);
    PipeRecord reply;
    ASSERT_EQ(pultara::PipeTransact(text.c_str(), static_cast<uint32_t>(text.size()), &request, &reply, "", 0), 1);
    EXPECT_EQ(PieceStatuses(from), c.statuses) << c.length;
    EXPECT_EQ(server_.Requests().back().text, text);
    EXPECT_STREQ(reply.text, "N");  // the reply to the last piece
  }
}

TEST_F(LinkWire, EmptyTextGoesAsOneBlank) {
  const size_t from = server_.Chunks().size();
  PipeRecord request = Request(AddrKomm);
  PipeRecord reply;
  ASSERT_EQ(pultara::PipeTransact("", 0, &request, &reply, "", 0), 1);
  std::vector<std::string> texts;
  PieceStatuses(from, &texts);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], " ");
}

TEST_F(LinkWire, RefusedRequestsLeaveTheReply) {
  PipeRecord reply;
  PipeClearRecord(&reply);
  std::strcpy(reply.text, "untouched");
  PipeRecord same = Request(AddrHost);  // receiver == sender
  EXPECT_EQ(pultara::PipeTransact("x", 1, &same, &reply, "", 0), 0);
  PipeRecord none = Request(0);
  EXPECT_EQ(pultara::PipeTransact("x", 1, &none, &reply, "", 0), 0);
  EXPECT_STREQ(reply.text, "untouched");
}

TEST_F(LinkWire, SilentServerEndsInTimeOut) {
  server_.SetMute(true);
  PipeRecord request = Request(AddrKomm);
  PipeRecord reply;
  EXPECT_EQ(pultara::PipeTransact("x", 1, &request, &reply, "", 200), 0);
  EXPECT_EQ(reply.status, StatusTimeout);
  // The late answer is never dispatched, even to a console.
  ui_.console = true;
  server_.SetMute(false);
  PipeRecord r;
  PipeClearRecord(&r);
  PipeSetHeader(&r, AddrKomm, AddrHost, 0, 1);
  std::strcpy(r.text, "late");
  char line[180];
  PipeEncodeLine(&r, line, sizeof line);
  const size_t from = server_.Chunks().size();
  ASSERT_TRUE(server_.SendRaw(std::string(line, kHostLineSize)));
  ASSERT_TRUE(WaitFor([&] { return server_.Chunks().size() > from; }));  // its ack came back
  Exchange();
  EXPECT_EQ(ui_.Written(), "");
}

TEST_F(LinkWire, UnsolicitedRecordsAreDispatchedLineByLine) {
  Exchange();
  ui_.console = true;
  PipeRecord r;
  PipeClearRecord(&r);
  PipeSetHeader(&r, AddrDevice, AddrHost, CmdLine, 1);
  std::strcpy(r.text, "first\r\nsecond\r\n");
  char line[180];
  PipeEncodeLine(&r, line, sizeof line);
  ASSERT_TRUE(server_.SendRaw(std::string(line, kHostLineSize)));
  ASSERT_TRUE(WaitFor([&] { return ui_.Written() == "first\nsecond\n"; })) << ui_.Written();
}

TEST_F(LinkWire, ControlBytesBetweenHeaderFieldsStillDecode) {
  Exchange();
  ui_.console = true;
  PipeRecord r;
  PipeClearRecord(&r);
  PipeSetHeader(&r, AddrDevice, AddrHost, CmdLine, 1);
  std::strcpy(r.text, "KVT.3100 >");
  char line[180];
  PipeEncodeLine(&r, line, sizeof line);
  std::string bytes(line, kHostLineSize);
  bytes.insert(10, "\x06\x03");
  bytes.insert(5, "\x01");
  ASSERT_TRUE(server_.SendRaw(bytes));
  ASSERT_TRUE(WaitFor([&] { return ui_.Written() == "KVT.3100 >\n"; })) << ui_.Written();
}

TEST_F(LinkWire, AckOnlyChunkIsNotAnsweredAndDeliversNothing) {
  // Answering a peer's bare HostAck made the two ends acknowledge each other for ever.
  Exchange();
  // What the exchange left on the wire (the reader's acknowledgement goes out a moment after
  // the reply was taken) is counted before this test's chunks: wait until the wire is quiet.
  for (size_t seen = server_.Chunks().size();;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = server_.Chunks().size();
    if (now == seen) break;
    seen = now;
  }
  ui_.console = true;
  const size_t from = server_.Chunks().size();
  ASSERT_TRUE(server_.SendRaw("\x06"));
  PipeRecord r;
  PipeClearRecord(&r);
  PipeSetHeader(&r, AddrDevice, AddrHost, CmdLine, 1);
  std::strcpy(r.text, "after");
  char line[180];
  PipeEncodeLine(&r, line, sizeof line);
  ASSERT_TRUE(server_.SendRaw(std::string(line, kHostLineSize)));
  ASSERT_TRUE(WaitFor([&] { return ui_.Written() == "after\n"; })) << ui_.Written();
  ui_.console = false;
  // Every acknowledgement the reader sent went out before this request.
  Exchange();
  const auto chunks = server_.Chunks();
  int acks = 0;
  for (size_t i = from; i < chunks.size(); ++i) {
    for (char c : chunks[i]) acks += c == '\x06' ? 1 : 0;
    std::string s = chunks[i];
    s.resize(pultara::LinkStripControl(s.data(), s.size()));
    PipeRecord request;
    if (!s.empty() && PipeDecodeLine(s.data(), s.size(), &request) == 160) break;  // the request
  }
  EXPECT_EQ(acks, 1);  // the record line's only
}

TEST_F(LinkWire, ReconnectsWhenTheServerComesBack) {
  const uint16_t port = server_.Port();
  server_.Stop();
  fake_komm::Server again(port);
  ASSERT_TRUE(WaitFor([&] { return again.Connections() >= 1; }));
  PipeRecord request = Request(AddrKomm);
  PipeRecord reply;
  EXPECT_EQ(pultara::PipeTransact("PC\\op", 5, &request, &reply, "", 0), 1);
  EXPECT_STREQ(reply.text, "N");
}

}  // namespace link_test
