// The input parser of the send service: CR LF lines, HostFrames with their receipts, and the
// chunk filter of the n4 thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <string>
#include <vector>

#include "Source/BUFFER.h"
#include "relay/Dorvenna/parser.h"

namespace parser_test {

namespace {

struct Collected {
  std::vector<std::string> lines;
  std::string written;
};

void Line(char* text, void* context) { static_cast<Collected*>(context)->lines.emplace_back(text); }
int Write(const void* data, uint32_t length, void* context) {
  static_cast<Collected*>(context)->written.append(static_cast<const char*>(data), length);
  return 1;  // as in the service: no port is open
}

class SendParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BufferInit(), 0);
    ASSERT_EQ(BufferCreate(&buffer_), 0);
  }
  void TearDown() override {
    BufferDelete(&buffer_);
    BufferExit();
  }
  void Feed(const std::string& bytes) {
    ASSERT_EQ(BufferAppend(buffer_, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    SendParse(buffer_, &state_, SendParserHooks{Line, Write, &out_});
  }
  std::string Rest() { return std::string(BufferText(buffer_) ? BufferText(buffer_) : "", BufferLength(buffer_)); }

  int32_t buffer_ = -1;
  int32_t state_ = kFrameStateInitial;
  Collected out_;
};

TEST_F(SendParserTest, CrLfLinesArePassedWithoutTheirEndAndEmptyLinesAreDropped) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    std::string rest;
  };
  const Case cases[] = {
      {"SDR 1\r\n", {"SDR 1"}, ""},
      {"\r\n", {}, ""},
      {"a\r\n\r\nb\r\n", {"a", "b"}, ""},
      {"a\r\nb", {"a"}, "b"},
      {"a\nb\r\n", {"a\nb"}, ""},
      {"a\r\r\n", {"a\r"}, ""},
  };
  for (const Case& c : cases) {
    out_ = Collected{};
    BufferClear(buffer_);
    Feed(c.input);
    EXPECT_EQ(out_.lines, c.lines) << c.input;
    EXPECT_EQ(Rest(), c.rest) << c.input;
    EXPECT_TRUE(out_.written.empty());
  }
}

TEST_F(SendParserTest, ALineCompletedByALaterChunkIsPassedOnce) {
  Feed("SDR ab");
  EXPECT_TRUE(out_.lines.empty());
  Feed("cd\r\n");
  EXPECT_EQ(out_.lines, std::vector<std::string>{"SDR abcd"});
}

TEST_F(SendParserTest, FrameWithFittingCheckIsStoredAndAnsweredByTheReceiptOfTheNewState) {
  Feed(std::string("\x1E\x41\x42\x19\x5C\x00\x00", 7));
  EXPECT_EQ(out_.lines, std::vector<std::string>{"AB"});
  EXPECT_EQ(state_, 0);
  EXPECT_EQ(out_.written, std::string("\x1C\x52\x19\x29", 4));
  EXPECT_EQ(Rest(), "");
}

TEST_F(SendParserTest, FrameWithWrongCheckStoresNothingAndAnswersTheUnchangedState) {
  Feed(std::string("\x1E\x41\x42\x19\x5D\x00\x00", 7));
  EXPECT_TRUE(out_.lines.empty());
  EXPECT_EQ(state_, 2);
  EXPECT_EQ(out_.written, std::string("\x1E\x52\x19\x2B", 4));
}

TEST_F(SendParserTest, RepeatedFrameIsAnsweredButNotStoredAgain) {
  const std::string frame("\x1E\x41\x42\x19\x5C\x00\x00", 7);
  Feed(frame);
  out_ = Collected{};
  Feed(frame);  // bit 1 of the start byte no longer equals the state's
  EXPECT_TRUE(out_.lines.empty());
  // Judged by its start byte 0x1E (bit 0 clear, like the state): state (0 | 4) ^ 1 = 5.
  EXPECT_EQ(state_, 5);
  EXPECT_EQ(out_.written, std::string("\x1D\x19\x56", 3));
}

TEST_F(SendParserTest, EscapedPayloadIsUnescapedBeforeItIsPassed) {
  // "A@@B@xC": @@ stands for @, @x for nothing.
  std::string frame = "\x1E" "A@@B@xC" "\x18";
  frame.push_back(static_cast<char>(FrameCheck(reinterpret_cast<const uint8_t*>(frame.data()), frame.size())));
  frame.append(std::string(2, '\0'));
  Feed(frame);
  EXPECT_EQ(out_.lines, std::vector<std::string>{"A@BC"});
}

TEST(SendChunkFilter, BytesBelowLineFeedGoAndCrLfIsAppendedWhenSomethingRemains) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"SDR 1", "SDR 1\r\n"},
      {std::string("a\x00\x01\tb", 5), "ab\r\n"},
      {"x\r\n", "x\r\n\r\n"},
      {std::string("\x00\x09", 2), ""},
      {"\n", "\n\r\n"},
      {"\xFC", "\xFC\r\n"},
  };
  for (const Case& c : cases) {
    std::string data = c.in + "..";
    size_t n = SendFilterChunk(data.data(), c.in.size());
    EXPECT_EQ(data.substr(0, n), c.out);
  }
}

}  // namespace

TEST(SendLineJoin, ALineWaitsForItsEndAndALongOneIsCutAtTheLimit) {
  struct Case {
    std::vector<std::string> receives;  // stripped receives, in order
    std::string out;                    // what the parser gets, joined
    std::string waiting;                // what still waits afterwards
    uint64_t cut;                       // lines cut
  };
  const std::string at_limit(20, 'L');
  const Case cases[] = {
      {{"SDR 1"}, "", "SDR 1", 0},                                        // waits for its end (or silence)
      {{"SDR", " 1\r\n"}, "SDR 1\r\n", "", 0},                            // a line in two sends
      {{"a\r\nb", "c\r\n"}, "a\r\nbc\r\n", "", 0},                        // cut inside a line
      {{"a\r\nb", "c", "d\r\ne"}, "a\r\nbcd\r\n", "e", 0},                // cut twice, new rest
      {{"a\r", "\nb\r\n"}, "a\r\nb\r\n", "", 0},                          // CR and LF in two receives
      {{"x\r\ny", "\r", "\n"}, "x\r\ny\r\n", "", 0},                      // the same after a line
      {{"a\nb\r\n"}, "a\nb\r\n", "", 0},                                  // a lone LF is no line end
      {{at_limit + "\r\n"}, at_limit + "\r\n", "", 0},                    // exactly the limit: whole
      {{at_limit, "\r", "\n"}, at_limit + "\r\n", "", 0},                 // the same, in pieces
      {{"x\r\n" + std::string(19, 'L'), "LLL", "LL\r\nnext\r\n"},         // cut when the limit is passed,
       "x\r\n" + at_limit + "\r\nnext\r\n", "", 1},                       // the rest dropped to its end
      {{at_limit + "MM\r", "\nok\r\n"}, at_limit + "\r\nok\r\n", "", 1},  // its end across receives
      {{at_limit + "M\r", "\r", "M\n", "M\r\n"}, at_limit + "\r\n", "", 1},  // only CR LF ends it
      {{std::string(100, 'L') + "\r\n" + std::string(45, 'L')},           // two cut lines,
       at_limit + "\r\n" + at_limit + "\r\n", "", 2},                     // the second still open
  };
  for (const Case& c : cases) {
    SendCarry carry;
    std::string out;
    for (const std::string& r : c.receives) out += SendJoinChunk(carry, r.data(), r.size(), 20);
    EXPECT_EQ(out, c.out) << c.receives.front();
    EXPECT_EQ(carry.pending, c.waiting) << c.receives.front();
    EXPECT_EQ(carry.cut_lines, c.cut) << c.receives.front();
    EXPECT_EQ(SendFlushCarry(carry), c.waiting.empty() ? "" : c.waiting + "\r\n");
    EXPECT_FALSE(SendCarryWaits(carry));
  }
  // Silence ends what waits; a CR it ended with is no part of the line.
  SendCarry carry;
  EXPECT_EQ(SendJoinChunk(carry, "MSG x\r", 6, 20), "");
  EXPECT_TRUE(SendCarryWaits(carry));
  EXPECT_EQ(SendFlushCarry(carry), "MSG x\r\n");
  // After silence inside a cut line's rest, the next bytes begin a new line.
  const std::string longer(30, 'L');
  EXPECT_EQ(SendJoinChunk(carry, longer.data(), longer.size(), 20), at_limit + "\r\n");
  EXPECT_TRUE(SendCarryWaits(carry));
  EXPECT_EQ(SendFlushCarry(carry), "");
  EXPECT_EQ(SendJoinChunk(carry, "new\r\n", 5, 20), "new\r\n");
}

// Silence between the CR and the LF of a line end: the line went at the silence, and the LF
// after it ends nothing more (it neither begins the next line nor is one of its own).
TEST(SendLineJoin, AnLfAfterSilenceEndedItsLineAtTheCrIsThatLineEnd) {
  const std::string at_limit(20, 'L');
  struct Case {
    std::string before;  // joined, then silence
    std::string after;   // joined after the silence
    std::string out;     // what the parser gets from both, with the flush between
  };
  const Case cases[] = {
      {"a\r", "\nb\r\n", "a\r\nb\r\n"},
      {"a\r", "\n", "a\r\n"},
      {at_limit + "MM\r", "\nok\r\n", at_limit + "\r\nok\r\n"},  // a cut line's end
      {"a", "\nb\r\n", "a\r\n\nb\r\n"},                          // no CR: the LF is data
      {"a\r", "x\nb\r\n", "a\r\nx\nb\r\n"},                     // only an LF next
  };
  for (const Case& c : cases) {
    SendCarry carry;
    std::string out = SendJoinChunk(carry, c.before.data(), c.before.size(), 20);
    out += SendFlushCarry(carry);
    out += SendJoinChunk(carry, c.after.data(), c.after.size(), 20);
    EXPECT_EQ(out, c.out) << c.before;
    EXPECT_FALSE(SendCarryWaits(carry)) << c.before;
  }
  // An empty receive in between changes nothing; a second LF is data again.
  SendCarry carry;
  EXPECT_EQ(SendJoinChunk(carry, "a\r", 2, 20), "");
  EXPECT_EQ(SendFlushCarry(carry), "a\r\n");
  EXPECT_EQ(SendJoinChunk(carry, "", 0, 20), "");
  EXPECT_EQ(SendJoinChunk(carry, "\n", 1, 20), "");
  EXPECT_FALSE(SendCarryWaits(carry));
  EXPECT_EQ(SendJoinChunk(carry, "\n", 1, 20), "");
  EXPECT_TRUE(SendCarryWaits(carry));
}

// Lines of every length from 1 byte to 64 KiB, streamed with receive boundaries anywhere:
// each line arrives once, whole when it fits, else cut to the limit, in order.
TEST(SendLineJoin, RandomLinesAndBoundariesGiveEachLineOnce) {
  std::mt19937 random(4711);
  constexpr size_t kLimit = 2045;
  for (int round = 0; round < 20; ++round) {
    std::string stream, expected;
    for (int i = 0; i < 40; ++i) {
      const size_t length = 1 + random() % (i % 4 == 0 ? 65536 : 3000);
      std::string line(length, static_cast<char>('a' + i % 26));
      if (length > 1) line[length / 2] = '\r';  // a CR inside a line ends nothing
      stream += line + "\r\n";
      line.resize(std::min(length, kLimit));
      expected += line + "\r\n";
    }
    SendCarry carry;
    std::string out;
    for (size_t at = 0; at < stream.size();) {
      const size_t piece = 1 + random() % (round % 2 == 0 ? 8 : 9000);
      const size_t n = std::min(piece, stream.size() - at);
      out += SendJoinChunk(carry, stream.data() + at, n, kLimit);
      at += n;
    }
    EXPECT_FALSE(SendCarryWaits(carry));
    ASSERT_EQ(out.size(), expected.size()) << "round " << round;
    EXPECT_TRUE(out == expected) << "round " << round;
  }
}

}  // namespace parser_test
