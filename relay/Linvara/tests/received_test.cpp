// The link's lines as the reader hands them over: plain lines and device messages to the
// host, a prompt kept for the next line, repeated messages counted, the status wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/Linvara/tests/unit_fixture.h"

namespace received_test {

namespace {

using linvara_unit::g_now;
using linvara_unit::LinvaraUnit;
using linvara_unit::Writes;

// A message line of the measuring service: label, 12-digit time, zone, "?", text.
std::string MessageLine(const std::string& text) { return "SDR 231114221320 UTC ? " + text + "\r\n"; }

class ReceivedTest : public LinvaraUnit {
 protected:
  void SetUp() override {
    LinvaraUnit::SetUp();
    ASSERT_EQ(BufferCreate(&buffer_), 0);
    session_ = Login("PC1\\anna");
  }
  void TearDown() override {
    BufferDelete(&buffer_);
    LinvaraUnit::TearDown();
  }

  void Receive(const std::string& bytes) {
    BufferAppend(buffer_, bytes.data(), static_cast<uint32_t>(bytes.size()));
    ReceivedLines(buffer_);
  }

  // Everything queued for the host, one record per poll.
  std::vector<PipeRecord> Drain() {
    std::vector<PipeRecord> got;
    for (;;) {
      PipeRecord r = Poll(session_);
      if (r.status == StatusEmpty) break;
      got.push_back(r);
    }
    return got;
  }

  int32_t buffer_ = -1;
  uint8_t session_ = 0;
};

TEST_F(ReceivedTest, PlainLinesGoToTheHostAndEmptyLinesDoNot) {
  Receive("\r\nports\r\n\r\nKVT.3100 > ");
  std::vector<PipeRecord> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, CmdLine);
  EXPECT_EQ(got[0].sender, AddrDevice);
  EXPECT_EQ(got[0].receiver, AddrHost);
  EXPECT_STREQ(got[0].text, "ports\r\n");
  // The unfinished prompt waits in the buffer for its line end.
  EXPECT_EQ(BufferLength(buffer_), 11u);
  Receive("status\r\n");
  got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].text, "KVT.3100 > status\r\n");
}

TEST_F(ReceivedTest, KnownMessagesBecomeDeviceMessagesUnknownOnesStayLines) {
  Receive(MessageLine("antenna 3 defective"));
  Receive(MessageLine("nothing the table knows"));
  std::vector<PipeRecord> got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, CmdDeviceMessage);
  EXPECT_EQ(got[0].sender, AddrError);
  EXPECT_STREQ(got[0].text, "antenna 3 defective");
  EXPECT_EQ(got[1].type, CmdLine);
  EXPECT_EQ(std::string(got[1].text), MessageLine("nothing the table knows"));
  EXPECT_EQ(CountEvents("0xE000238C"), 1);

  // The older form with 8-character date and time words, in German.
  Receive("14.11.23 22:13:20 ? Antenne 2 defekt\r\n");
  got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, CmdDeviceMessage);
  EXPECT_STREQ(got[0].text, "Antenne 2 defekt");
}

TEST_F(ReceivedTest, WithAnErrorServiceKnownMessagesAreNotPassedOn) {
  g_no_error_service = false;
  Receive(MessageLine("antenna 3 defective"));
  Receive("plain\r\n");
  std::vector<PipeRecord> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].text, "plain\r\n");
  EXPECT_EQ(CountEvents("0xE000238C"), 0);
}

TEST_F(ReceivedTest, APromptBeforeAMessageGoesInFrontOfTheNextLine) {
  Receive("KVT.3100 > " + MessageLine("fan fault") + "ports\r\n");
  std::vector<PipeRecord> got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, CmdDeviceMessage);
  EXPECT_STREQ(got[0].text, "fan fault");
  // The match starts at the blank before the label (words skip leading blanks).
  EXPECT_STREQ(got[1].text, "KVT.3100 >ports\r\n");
}

TEST_F(ReceivedTest, FiveTimesWithinAMinuteThenQuiet) {
  for (int i = 0; i < 5; ++i) {
    Receive(MessageLine("fan fault"));
    g_now += 3;
  }
  EXPECT_EQ(CountEvents("0xE000238C"), 4);
  EXPECT_EQ(CountEvents("0xE000238D"), 1);
  EXPECT_EQ(Drain().size(), 5u);  // the host gets every one
  // Mean interval (12 s / 5) is 2 s; the series ends once 4 s pass without a new one.
  const std::string events = Events();
  EXPECT_NE(events.find("\"fan fault\","), std::string::npos);
  EXPECT_NE(events.find("UTC\",\"2\""), std::string::npos) << events;

  g_now = 1700000000 + 12 + 4;  // last + 4: not yet
  RepeatWatchTimer();
  EXPECT_EQ(CountEvents("0x2000238E"), 0);
  g_now += 1;
  RepeatWatchTimer();
  EXPECT_EQ(CountEvents("0x2000238E"), 1);
  EXPECT_NE(Events().find("\"fan fault\",\"5\""), std::string::npos) << Events();
  EXPECT_TRUE(RepeatSnapshot().empty());
}

TEST_F(ReceivedTest, TwiceSixtyOneSecondsApartStartsTheSeriesAnew) {
  Receive(MessageLine("fan fault"));
  g_now += 61;
  Receive(MessageLine("fan fault"));
  EXPECT_EQ(CountEvents("0xE000238C"), 2);
  ASSERT_EQ(RepeatSnapshot().size(), 1u);
  EXPECT_EQ(RepeatSnapshot()[0].count, 1u);
  EXPECT_EQ(RepeatSnapshot()[0].first, static_cast<uint32_t>(g_now));
  // Entries below five stay until they come again.
  g_now += 3600;
  RepeatWatchTimer();
  EXPECT_EQ(RepeatSnapshot().size(), 1u);
}

TEST_F(ReceivedTest, EveryThousandthOccurrenceIsReportedAgain) {
  for (int i = 0; i < 1000; ++i) RepeatCount("fan fault");
  EXPECT_EQ(CountEvents("0xE000238C"), 4);
  EXPECT_EQ(CountEvents("0xE000238D"), 2);
}

TEST_F(ReceivedTest, StatusWaitSetsTheTimeWhenTheDeviceIsNotInServiceMode) {
  struct Case {
    std::string after;
    bool written;
  } cases[] = {{"Betrieb normal\r\n", true}, {"\r\n", true}, {"Wartung aktiv\r\n", false}};
  g_settings.baud_rate = 9600;  // a device on a serial link: it has a clock to set
  for (const Case& c : cases) {
    linvara_unit::g_writes.clear();
    ReceivedWaitForStatus();
    Receive("stat\r\nSystemstatus:\r\n" + c.after + "after\r\n");
    EXPECT_EQ(Writes().size(), c.written ? 1u : 0u) << c.after;
    if (c.written) {
      EXPECT_EQ(Writes()[0].compare(0, 7, "\x15" "Dat = "), 0);
    }
    std::vector<PipeRecord> got = Drain();
    ASSERT_EQ(got.size(), 2u) << c.after;  // "stat" before it and the line after it
    EXPECT_STREQ(got[0].text, "stat\r\n");
    EXPECT_STREQ(got[1].text, "after\r\n");
  }
}

}  // namespace

}  // namespace received_test
