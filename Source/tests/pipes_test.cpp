// PIPES: the HostLine codec as tables, and PipeRecords over real named pipes: pieces on the
// wire, busy/missing/silent servers, a server in a second process, pause and continue, the
// host route to a TCP client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/HOOKS.h"
#include "Source/MEMORY.h"
#include "Source/PIPES.h"
#include "Source/PROTOCOL.h"
#include "platform/net/net.h"
#include "platform/pipe/pipe.h"
#include "report_double.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace pipes_test {


namespace {

using namespace std::chrono_literals;

// Every wait in these tests shares one ten-second limit on test_support::WaitUntil.
template <typename F>
bool WaitFor(F cond) {
  return test_support::WaitUntil(cond, std::chrono::seconds(10));
}

// What the in-process DispatchRequest saw.
std::mutex g_seen_lock;
// Each DispatchRequest call appends here under g_seen_lock, because the server calls it from its
// own threads while the test reads the vectors.
std::vector<std::string> g_seen_texts;
std::vector<uint32_t> g_seen_lengths;
// A nonzero value makes each dispatch sleep that many milliseconds, keeping transactions open so
// concurrent clients overlap.
std::atomic<int> g_dispatch_delay_ms{0};

// A multiply-by-31 hash, so an echoed checksum proves every byte arrived in order; for "ab" it is
// 97*31+98 = 3105.
uint32_t Checksum(const char* text, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(text[i]);
  return sum;
}

// The session is always 7, and replies and decoded headers are checked for it.
PipeRecord MakeRequest(uint16_t sender, uint16_t receiver, int16_t type = CmdLine) {
  PipeRecord r;
  PipeClearRecord(&r);
  PipeSetHeader(&r, sender, receiver, type, 7);
  return r;
}

// Cycles a..z, so a lost, repeated or reordered piece changes the text.
std::string MakeText(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own root through ZARIX_ROOT, set before PipeInit; the cross-process test
    // finds pipe files under root/run/pipe.
    char tmpl[] = "/tmp/pipesXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("ZARIX_ROOT", root.c_str(), 1);
    ASSERT_EQ(PipeInit(), 0);
    ClearReportedErrors();
    std::lock_guard<std::mutex> hold(g_seen_lock);
    g_seen_texts.clear();
    g_seen_lengths.clear();
    g_dispatch_delay_ms = 0;
  }
  void TearDown() override {
    PipeExit();
    std::filesystem::remove_all(root);
  }
  std::string root;
};

}  // namespace

// Echoes what arrived: "<length without NUL>:<checksum>", swapped addresses, same type.
int DispatchRequest(char* text, uint32_t length, PipeRecord* request, PipeRecord* reply) {
  if (g_dispatch_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_dispatch_delay_ms));
  {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    // The length counts the terminating NUL, so the recorded text leaves it out.
    g_seen_texts.emplace_back(text, length > 0 ? length - 1 : 0);
    g_seen_lengths.push_back(length);
  }
  // Receiver and sender are swapped and type and session kept, which the server tests check on the
  // reply.
  PipeSetHeader(reply, request->receiver, request->sender, request->type, request->session);
  reply->status = StatusOk;
  // The reply text is "<length>:<checksum>", for a 1000-character text "1000:" followed by eight
  // hex digits.
  std::snprintf(reply->text, sizeof reply->text, "%u:%08x", length - 1, Checksum(text, length - 1));
  return 0;
}

// The pipe servers of this test program (and of its child) hand their requests to it.
[[maybe_unused]] static const bool kDispatchInstalled = (service_hooks.dispatchRequest = DispatchRequest, true);

namespace {

// ---- HostLine codec

TEST(HostLine, EncodeHeaderFields) {
  // The host-line header is 23 characters: four 4-digit and one 2-digit lowercase hex fields, each
  // followed by ';'. A negative type is written as its 16-bit two's complement, so -1 becomes
  // ffff.
  struct Case {
    uint16_t receiver, sender;
    int16_t type;
    uint16_t status;
    uint8_t session;
    const char* header;
  } cases[] = {
      {4, 1, 10, 0, 7, "0004;0001;000a;0000;07;"},
      {4, 1, -1, 0, 0, "0004;0001;ffff;0000;00;"},
      {0xFFFF, 0x1234, -32768, 128, 255, "ffff;1234;8000;0080;ff;"},
      {9, 6, 1234, 64, 16, "0009;0006;04d2;0040;10;"},
  };
  for (const Case& c : cases) {
    PipeRecord r;
    PipeClearRecord(&r);
    PipeSetHeader(&r, c.sender, c.receiver, c.type, c.session);
    r.status = c.status;
    std::strcpy(r.text, "hello");
    char line[200];
    std::memset(line, 'Z', sizeof line);
    // 174 bytes in all: 23 of header, the 150-byte text field, then the record's end byte.
    ASSERT_EQ(PipeEncodeLine(&r, line, sizeof line), 174);
    EXPECT_EQ(std::string(line, 23), c.header);
    EXPECT_EQ(std::string(line + 23), "hello");
    EXPECT_EQ(line[173], '\0');
    EXPECT_EQ(line[174], 'Z') << "nothing written past the line";
  }
}

TEST(HostLine, EncodeSizes) {
  PipeRecord r;
  PipeClearRecord(&r);
  PipeSetHeader(&r, 1, 4, 10, 7);
  std::memset(r.text, 'x', 149);
  // A size of 173 or more takes the line, and 173 loses only the end byte. Any smaller size
  // returns 0 but still writes up to 23 header bytes and never more than the size.
  struct Case {
    size_t size;
    int result;
    size_t written;  // bytes changed from the fill
  } cases[] = {{174, 174, 174}, {173, 173, 173}, {172, 0, 23}, {23, 0, 23}, {10, 0, 10}, {0, 0, 0}};
  for (const Case& c : cases) {
    std::vector<char> line(200, 'Z');
    EXPECT_EQ(PipeEncodeLine(&r, line.data(), c.size), c.result) << c.size;
    size_t changed = 0;
    while (changed < line.size() && line[changed] != 'Z') ++changed;
    EXPECT_EQ(changed, c.written) << c.size;
  }
}

TEST(HostLine, DecodeTable) {
  // The text field travels as 150 raw bytes, NULs and all.
  std::string text150(150, '\0');
  std::memcpy(text150.data(), "abc", 3);
  text150[100] = 'q';  // bytes after the NUL travel too
  // Decoding returns the record size 160 or 0. Fields may use upper-case hex or fewer digits, and
  // the text always starts at offset 23, whatever the bytes before it. A missing ';', a non-hex
  // digit, an empty field, a leading blank or sign, a nine-digit field or an empty line make it
  // fail.
  struct Case {
    std::string line;
    int result;
    uint16_t receiver, sender;
    int16_t type;
    uint16_t status;
    uint8_t session;
    std::string text;  // the C text of the record
  } cases[] = {
      {"0004;0001;000a;0000;07;" + text150 + std::string(1, '\0'), 160, 4, 1, 10, 0, 7, "abc"},
      {"0005;0004;ffff;0001;ff;" + std::string("line"), 160, 5, 4, -1, 1, 255, "line"},
      // Fewer digits: the text still starts at offset 23.
      {"5;4;0;0;1;" + std::string(13, '.') + "TEXT", 160, 5, 4, 0, 0, 1, "TEXT"},
      {"5;4;0;0;1;zzzzzzzzzzzzzTEXT", 160, 5, 4, 0, 0, 1, "TEXT"},
      {"0004;0001;000A;0000;07;", 160, 4, 1, 10, 0, 7, ""},
      {"0004;0001;000a;0000;07", 0, 0, 0, 0, 0, 0, ""},  // last ';' missing
      {"0004;0001;000a;0000", 0, 0, 0, 0, 0, 0, ""},
      {"0004;0001;00g0;0000;07;xxxxxxxxxxxxxxx", 0, 0, 0, 0, 0, 0, ""},
      {";0001;000a;0000;07;xxxxxxxxxxxxxxxxxx", 0, 0, 0, 0, 0, 0, ""},
      {" 004;0001;000a;0000;07;xxxxxxxxxxxxxxx", 0, 0, 0, 0, 0, 0, ""},
      {"-004;0001;000a;0000;07;xxxxxxxxxxxxxxx", 0, 0, 0, 0, 0, 0, ""},
      {"123456789;1;1;1;1;xxxxxxxxxxxxxxxxxxxx", 0, 0, 0, 0, 0, 0, ""},
      {"", 0, 0, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    PipeRecord r;
    // The 0x5A fill shows that decoding sets end to 0 even when the line stops before it.
    std::memset(&r, 0x5A, sizeof r);
    int got = PipeDecodeLine(c.line.data(), c.line.size(), &r);
    EXPECT_EQ(got, c.result) << c.line;
    // After a failed decode the record's content is not checked.
    if (got != 160) continue;
    EXPECT_EQ(r.receiver, c.receiver) << c.line;
    EXPECT_EQ(r.sender, c.sender) << c.line;
    EXPECT_EQ(r.type, c.type) << c.line;
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.session, c.session) << c.line;
    EXPECT_EQ(std::string(r.text), c.text) << c.line;
    EXPECT_EQ(r.end, 0) << c.line;
  }
  // The bytes after the text's NUL are kept.
  PipeRecord r;
  std::string line = cases[0].line;
  ASSERT_EQ(PipeDecodeLine(line.data(), line.size(), &r), 160);
  EXPECT_EQ(r.text[100], 'q');
}

TEST(HostLine, RoundTrip) {
  // The fixed seed repeats the same random records on each run; each byte takes bits 16..23 of a
  // linear congruential step.
  unsigned seed = 12345;
  for (int i = 0; i < 200; ++i) {
    PipeRecord a;
    for (size_t k = 0; k < sizeof a; ++k) {
      seed = seed * 1103515245u + 12345u;
      reinterpret_cast<unsigned char*>(&a)[k] = static_cast<unsigned char>(seed >> 16);
    }
    // Only end is forced, to the 0 that decoding always gives; every other byte must survive
    // encode and decode unchanged.
    a.end = 0;
    char line[kHostLineSize];
    ASSERT_EQ(PipeEncodeLine(&a, line, sizeof line), kHostLineSize);
    PipeRecord b;
    ASSERT_EQ(PipeDecodeLine(line, sizeof line, &b), 160);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i;
  }
}

TEST(PipeHelpers, HostNameAndHeader) {
  // PipeHostName puts the given host in place of '.' in a new buffer that the caller frees with
  // LocalFree; a null host or the name "ab" gives nullptr.
  char* n = PipeHostName("stationpc", R"(\\.\pipe\KOMM_TO_DATA)");
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, R"(\\stationpc\pipe\KOMM_TO_DATA)");
  LocalFree(n);
  EXPECT_EQ(PipeHostName(nullptr, R"(\\.\pipe\X)"), nullptr);
  EXPECT_EQ(PipeHostName("h", "ab"), nullptr);

  PipeRecord r;
  std::memset(&r, 0x33, sizeof r);
  // Clearing zeroes every header field and the first text byte, whatever the memory held before.
  PipeClearRecord(&r);
  EXPECT_EQ(r.receiver | r.sender | r.type | r.status | r.session, 0);
  EXPECT_EQ(r.text[0], '\0');
  r.status = StatusMore;
  std::strcpy(r.text, "keep");
  // PipeSetHeader sets only addresses, type and session; status and text keep their values.
  PipeSetHeader(&r, AddrHost, AddrKomm, CmdPoll, 9);
  EXPECT_EQ(r.sender, AddrHost);
  EXPECT_EQ(r.receiver, AddrKomm);
  EXPECT_EQ(r.type, CmdPoll);
  EXPECT_EQ(r.session, 9);
  EXPECT_EQ(r.status, StatusMore);
  EXPECT_STREQ(r.text, "keep");
}

// ---- The client against a raw server that records the wire

// Accepts `count` exchanges, recording each message and answering with `reply` text.
struct RawServer {
  // A plain pipe listener, so the test sees each client message byte for byte rather than through
  // the library's server.
  const char* name = R"(\\.\pipe\RAW)";
  zx::pipe::Listener l;
  std::thread t;
  std::vector<std::string> messages;

  bool Start(int count, bool answer = true) {
    if (zx::pipe::Create(name, l) != 0) return false;
    // The thread takes exactly count connections one after another, one receive each; if Accept
    // fails it ends early and Stop's join still returns.
    t = std::thread([this, count, answer] {
      for (int i = 0; i < count; ++i) {
        int c = zx::pipe::Accept(l.fd, -1);
        if (c < 0) return;
        char buf[200];
        ssize_t n = zx::pipe::Receive(c, buf, sizeof buf, 10000);
        if (n > 0) messages.emplace_back(buf, static_cast<size_t>(n));
        if (answer) {
          PipeRecord reply;
          std::memset(&reply, 0, sizeof reply);
          reply.status = StatusOk;
          // Each answer carries its index, so the client's final reply shows which piece it
          // answered.
          std::snprintf(reply.text, sizeof reply.text, "piece %d", i);
          zx::pipe::Send(c, &reply, sizeof reply);
        } else {
          // Silent until the client gives up and closes its end.
          char rest[200];
          // Keeps the connection open without answering until Receive returns 0 or less, so the
          // client has to reach its own time-out.
          while (zx::pipe::Receive(c, rest, sizeof rest, 10000) > 0) {
          }
        }
        zx::pipe::Close(c);
      }
    });
    return true;
  }
  // Joining first means messages, written by the thread, is read only after the thread has ended;
  // the listener is removed only after its last accept.
  void Stop() {
    if (t.joinable()) t.join();
    zx::pipe::Remove(l, name);
  }
};

// Texts over 149 characters go as pieces of at most 149, so 300 becomes 149, 149 and 2. Every
// piece but the last carries StatusMore, and the reply PipeTransact returns is the one to the last
// piece.
TEST_F(PipeTest, PiecesOnTheWire) {
  struct Case {
    size_t length;
    std::vector<size_t> pieces;
  } cases[] = {{149, {149}}, {150, {149, 1}}, {298, {149, 149}}, {300, {149, 149, 2}}, {1, {1}}};
  for (const Case& c : cases) {
    RawServer s;
    ASSERT_TRUE(s.Start(static_cast<int>(c.pieces.size())));
    std::string text = MakeText(c.length);
    PipeRecord req = MakeRequest(AddrKomm, AddrData, CmdStatus), reply;
    EXPECT_EQ(PipeTransact(text.data(), static_cast<uint32_t>(text.size()), &req, &reply, s.name, 0), 1);
    s.Stop();
    ASSERT_EQ(s.messages.size(), c.pieces.size()) << c.length;
    std::string joined;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const std::string& m = s.messages[i];
      // A 149-character piece therefore fills the whole 160-byte record, while shorter pieces are
      // sent short.
      ASSERT_EQ(m.size(), c.pieces[i] + 11) << "header, text, NUL and one byte";
      PipeRecord got;
      std::memset(&got, 0, sizeof got);
      // Only the received bytes are copied onto a zeroed record, so got.text is terminated for
      // short pieces too.
      std::memcpy(&got, m.data(), m.size());
      EXPECT_EQ(got.receiver, AddrData);
      EXPECT_EQ(got.sender, AddrKomm);
      EXPECT_EQ(got.type, CmdStatus);
      EXPECT_EQ(got.session, 7);
      EXPECT_EQ(got.status, i + 1 < c.pieces.size() ? StatusMore : StatusOk) << c.length << " " << i;
      joined += got.text;
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(std::string(reply.text), "piece " + std::to_string(c.pieces.size() - 1)) << "the last answer";
  }
}

// A null or empty text goes out as the single text " ", which starts after the 9 binary header
// bytes.
TEST_F(PipeTest, EmptyTextIsOneBlank) {
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    RawServer s;
    ASSERT_TRUE(s.Start(1));
    PipeRecord req = MakeRequest(AddrKomm, AddrData), reply;
    EXPECT_EQ(PipeTransact(text, 0, &req, &reply, s.name, 0), 1);
    s.Stop();
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(std::string(s.messages[0].data() + 9), " ");
  }
}

// Sender equal to receiver, or a zero address on either side, is refused with 0 and leaves reply
// untouched byte for byte.
TEST_F(PipeTest, RefusedRequestsLeaveTheReply) {
  struct Case {
    uint16_t sender, receiver;
  } cases[] = {{AddrKomm, AddrKomm}, {0, AddrData}, {AddrData, 0}};
  for (const Case& c : cases) {
    PipeRecord req = MakeRequest(c.sender, c.receiver), reply;
    std::memset(&reply, 0x44, sizeof reply);
    PipeRecord before = reply;
    EXPECT_EQ(PipeTransact("x", 1, &req, &reply, R"(\\.\pipe\RAW)", 0), 0);
    EXPECT_EQ(std::memcmp(&reply, &before, sizeof reply), 0);
  }
}

// With no pipe file to connect to, the call returns StatusTimeout well before its 600000 time-out.
TEST_F(PipeTest, MissingServerTimesOutAtOnce) {
  PipeRecord req = MakeRequest(AddrKomm, AddrError), reply;
  // A long time-out: a missing server must not be waited for.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PipeTransact("hello", 5, &req, &reply, R"(\\.\pipe\KOMM_TO_ERROR)", 600000), 0);
  EXPECT_EQ(reply.status, StatusTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "not the whole time-out";
}

// With the pipe's only waiting place taken and nobody accepting, the transaction waits out its 300
// time-out and fails with StatusTimeout.
TEST_F(PipeTest, BusyPipeTimesOut) {
  zx::pipe::Listener l;
  const char* name = R"(\\.\pipe\BUSY)";
  ASSERT_EQ(zx::pipe::Create(name, l), 0);
  zx::pipe::ConnectError err;
  int waiting = zx::pipe::Connect(name, err);  // takes the one waiting place; nobody accepts
  ASSERT_GE(waiting, 0);
  PipeRecord req = MakeRequest(AddrKomm, AddrData), reply;
  EXPECT_EQ(PipeTransact("hello", 5, &req, &reply, name, 300), 0);
  EXPECT_EQ(reply.status, StatusTimeout);
  zx::pipe::Close(waiting);
  zx::pipe::Remove(l, name);
}

// The server accepts and reads but never answers; the client gives up after 200 and closes its
// end, which ends the server's read loop.
TEST_F(PipeTest, SilentServerTimesOut) {
  RawServer s;
  ASSERT_TRUE(s.Start(1, false));
  PipeRecord req = MakeRequest(AddrKomm, AddrData), reply;
  EXPECT_EQ(PipeTransact("hello", 5, &req, &reply, s.name, 200), 0);
  EXPECT_EQ(reply.status, StatusTimeout);
  s.Stop();
}

// ---- The library's server in this process

TEST_F(PipeTest, ServerCollectsPiecesAndDispatchesOnce) {
  const char* name = R"(\\.\pipe\DATA_TO_KOMM)";
  // The library's server hands each completed request to the dispatchRequest hook installed above,
  // so DispatchRequest's echo comes back as the reply.
  ASSERT_EQ(PipeStartServer(name), 0);
  // 1 and 149 fit in one piece, 150 needs two, and 1000 needs seven (6 × 149 = 894, plus 106).
  for (size_t n : {1u, 149u, 150u, 1000u}) {
    std::string text = MakeText(n);
    PipeRecord req = MakeRequest(AddrData, AddrKomm, CmdNewData), reply;
    ASSERT_EQ(PipeTransact(text.data(), static_cast<uint32_t>(n), &req, &reply, name, 0), 1) << n;
    EXPECT_EQ(reply.receiver, AddrData);
    EXPECT_EQ(reply.sender, AddrKomm);
    EXPECT_EQ(reply.type, CmdNewData);
    EXPECT_EQ(reply.status, StatusOk);
    char expect[40];
    std::snprintf(expect, sizeof expect, "%zu:%08x", n, Checksum(text.data(), n));
    EXPECT_STREQ(reply.text, expect);
  }
  std::lock_guard<std::mutex> hold(g_seen_lock);
  ASSERT_EQ(g_seen_texts.size(), 4u) << "one dispatch per request, not per piece";
  EXPECT_EQ(g_seen_texts[3], MakeText(1000));
  EXPECT_EQ(g_seen_lengths[3], 1001u) << "the length counts the NUL";
}

// A piece marked StatusMore is answered at once with a German wait text. The server keeps that
// piece until a final piece completes it, even when the final piece comes on a new connection.
TEST_F(PipeTest, ServerAnswersMorePiecesWithWaitForMore) {
  const char* name = R"(\\.\pipe\MORE)";
  ASSERT_EQ(PipeStartServer(name), 0);
  zx::pipe::ConnectError err;
  int c = zx::pipe::Connect(name, err);
  ASSERT_GE(c, 0);
  PipeRecord req = MakeRequest(AddrKomm, AddrData);
  req.status = StatusMore;
  std::strcpy(req.text, "part");
  ASSERT_EQ(zx::pipe::Send(c, &req, sizeof req), 160);
  PipeRecord reply;
  ASSERT_EQ(zx::pipe::Receive(c, &reply, sizeof reply, 10000), 160);
  EXPECT_STREQ(reply.text, "Warte auf mehr...");
  EXPECT_EQ(reply.receiver, AddrKomm);
  EXPECT_EQ(reply.sender, AddrData);
  // The wait reply has type 0, not the request's type.
  EXPECT_EQ(reply.type, 0);
  EXPECT_EQ(reply.status, StatusMore);
  zx::pipe::Close(c);
  // The next, final piece completes the request.
  PipeRecord last = MakeRequest(AddrKomm, AddrData), answer;
  ASSERT_EQ(PipeTransact("end", 3, &last, &answer, name, 0), 1);
  std::lock_guard<std::mutex> hold(g_seen_lock);
  ASSERT_EQ(g_seen_texts.size(), 1u);
  EXPECT_EQ(g_seen_texts[0], "partend");
}

TEST_F(PipeTest, ServerSurvivesMalformedRecords) {
  const char* name = R"(\\.\pipe\BAD)";
  ASSERT_EQ(PipeStartServer(name), 0);
  zx::pipe::ConnectError err;
  // Oversize, too short for a header, and a text without NUL.
  std::vector<std::string> bad = {std::string(400, 'A'), std::string(5, 'B')};
  for (const std::string& m : bad) {
    int c = zx::pipe::Connect(name, err);
    ASSERT_GE(c, 0);
    ASSERT_EQ(zx::pipe::Send(c, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    char buf[200];
    EXPECT_LE(zx::pipe::Receive(c, buf, sizeof buf, 10000), 0) << "no answer, the client is dropped";
    zx::pipe::Close(c);
  }
  PipeRecord full = MakeRequest(AddrKomm, AddrData);
  // With text and end all 'C' the record holds no NUL, yet the server still dispatches it,
  // dropping the last text byte.
  std::memset(full.text, 'C', sizeof full.text);
  full.end = 'C';
  int c = zx::pipe::Connect(name, err);
  ASSERT_GE(c, 0);
  ASSERT_EQ(zx::pipe::Send(c, &full, sizeof full), 160);
  PipeRecord reply;
  EXPECT_EQ(zx::pipe::Receive(c, &reply, sizeof reply, 10000), 160);
  zx::pipe::Close(c);
  {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    ASSERT_EQ(g_seen_texts.size(), 1u);
    EXPECT_EQ(g_seen_texts[0], std::string(149, 'C')) << "the text is cut at 149 characters";
  }
  bool reported = false;
  for (const ReportedError& e : ReportedErrors()) reported |= e.code == 109;
  EXPECT_TRUE(reported) << "a failed read reports code 109";
  PipeRecord req = MakeRequest(AddrKomm, AddrData), ok;
  // A normal request afterwards shows the server still serves; "5:" is the echoed length of
  // "still".
  EXPECT_EQ(PipeTransact("still", 5, &req, &ok, name, 0), 1);
  EXPECT_EQ(std::string(ok.text).substr(0, 2), "5:");
}

// PipeStopAll pauses every server, so requests time out. PipeRestartAll serves the same names
// again without a new PipeStartServer.
TEST_F(PipeTest, PauseAndContinue) {
  const char* name = R"(\\.\pipe\TO_ZARIX_SEND_DATA)";
  ASSERT_EQ(PipeStartServer(name), 0);
  PipeRecord req = MakeRequest(AddrKomm, AddrSend), reply;
  ASSERT_EQ(PipeTransact("a", 1, &req, &reply, name, 0), 1);
  PipeStopAll();
  EXPECT_EQ(PipeTransact("b", 1, &req, &reply, name, 0), 0);
  EXPECT_EQ(reply.status, StatusTimeout);
  PipeRestartAll();
  EXPECT_EQ(PipeTransact("c", 1, &req, &reply, name, 0), 1);
  EXPECT_EQ(reply.status, StatusOk);
}

TEST_F(PipeTest, RemoveUnknownAndSecondServerOfOneName) {
  // PipeRemove of 999, which no server has, returns 1 and reports code 6.
  EXPECT_EQ(PipeRemove(999), 1);
  ASSERT_FALSE(ReportedErrors().empty());
  EXPECT_EQ(ReportedErrors().back().code, 6u);
  const char* name = R"(\\.\pipe\TWICE)";
  ASSERT_EQ(PipeStartServer(name), 0);
  ClearReportedErrors();
  // A second server on a name that is already served is refused with 1 and reports 0xE0004E25.
  EXPECT_EQ(PipeStartServer(name), 1);
  bool reported = false;
  for (const ReportedError& e : ReportedErrors()) reported |= e.code == 0xE0004E25;
  EXPECT_TRUE(reported);
  PipeRecord req = MakeRequest(AddrKomm, AddrData), reply;
  EXPECT_EQ(PipeTransact("x", 1, &req, &reply, name, 0), 1) << "the first server serves on";
}

// Four threads send 300..303-character texts, three pieces each, while every dispatch sleeps 20
// ms. A reply echoes its own text's length only if one thread's pieces never join another's.
TEST_F(PipeTest, TransactionsOfThreadsAreSerialised) {
  const char* name = R"(\\.\pipe\MANY)";
  ASSERT_EQ(PipeStartServer(name), 0);
  g_dispatch_delay_ms = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      std::string text = MakeText(300 + static_cast<size_t>(i));
      PipeRecord req = MakeRequest(AddrKomm, AddrData), reply;
      if (PipeTransact(text.data(), static_cast<uint32_t>(text.size()), &req, &reply, name, 0) == 1 &&
          std::string(reply.text).rfind(std::to_string(text.size()) + ":", 0) == 0) {
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4) << "pieces of different texts never mix";
}

// ---- The host route

TEST_F(PipeTest, HostRouteSendsHostLines) {
  ProtocolRecord rec;
  rec.name = "n3";
  rec.bind_address = "127.0.0.1";
  ASSERT_GE(ProtocolListen(&rec), 0);
  int peer = zx::net::Connect("127.0.0.1", static_cast<uint16_t>(zx::net::LocalPort(rec.listen_socket)));
  ASSERT_GE(peer, 0);
  ASSERT_GE(ProtocolAccept(&rec), 0);
  PipeSetHostLink(&rec);
  std::string text = MakeText(200);
  PipeRecord req = MakeRequest(AddrKomm, AddrHost, -1), reply;
  EXPECT_EQ(PipeTransact(text.data(), 200, &req, &reply, nullptr, 0), 1);
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_EQ(reply.text[0], '\0') << "no reply is read";
  std::string got;
  char buf[512];
  // TCP may split or merge the lines, so bytes are gathered until both lines have arrived or the
  // poll finds nothing readable.
  while (got.size() < 2 * kHostLineSize && zx::net::PollReadable(peer, 10000) == 1) {
    ssize_t n = zx::net::Recv(peer, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(got.size(), 2u * kHostLineSize);
  EXPECT_EQ(got.substr(0, 23), "0004;0001;04d2;0001;07;");
  EXPECT_EQ(got.substr(kHostLineSize, 23), "0004;0001;04d2;0000;07;");
  PipeRecord first, second;
  ASSERT_EQ(PipeDecodeLine(got.data(), kHostLineSize, &first), 160);
  ASSERT_EQ(PipeDecodeLine(got.data() + kHostLineSize, kHostLineSize, &second), 160);
  EXPECT_EQ(std::string(first.text) + second.text, text);
  // Without a host link, host transactions fail with 0.
  PipeSetHostLink(nullptr);
  EXPECT_EQ(PipeTransact("x", 1, &req, &reply, nullptr, 0), 0) << "no host link";
  zx::net::Close(peer);
  ProtocolClose(&rec);
}

// ---- A server in another process

// Runs only as the child of CrossProcess: serves the pipe named in the environment until
// SIGTERM, then stops its server and ends as a test that passed (so that the sanitizers'
// checks at the end run and its exit status tells).
TEST(PipeChild, Serve) {
  const char* name = std::getenv("PIPES_TEST_CHILD_PIPE");
  if (name == nullptr) GTEST_SKIP() << "runs as a child process only";
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Threads inherit the signal mask, so SIGTERM stays pending for sigwait instead of ending the
  // process.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);  // before the server's threads
  ASSERT_EQ(PipeInit(), 0);
  ASSERT_EQ(PipeStartServer(name), 0);
  int got = 0;
  // Blocks until the parent's SIGTERM; PipeExit then stops the server so the child's test finishes
  // normally.
  ASSERT_EQ(sigwait(&term, &got), 0);
  PipeExit();
}

TEST_F(PipeTest, CrossProcess) {
  const char* name = R"(\\.\pipe\KOMM_TO_DATA)";
  // The child is this same test binary filtered to PipeChild.Serve and shares the root directory,
  // so both processes use the same pipe files.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  test_support::ChildProcess child;
  ASSERT_TRUE(child.Start(self, {self, "--gtest_filter=PipeChild.Serve"},
                          {"ZARIX_ROOT=" + root, std::string("PIPES_TEST_CHILD_PIPE=") + name}));
  struct Stop {
    test_support::ChildProcess& child;
    // The guard stops the child and checks its exit status even when an ASSERT leaves the test
    // early.
    ~Stop() { EXPECT_EQ(child.Stop(SIGTERM, std::chrono::seconds(30)), 0) << "the serving child's exit status"; }
  } stop{child};
  // The pipe file appears once the child's server is up, but the first transactions may still
  // fail, so they are retried.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(root + "/run/pipe/KOMM_TO_DATA"); }));
  std::string text = MakeText(777);
  PipeRecord req = MakeRequest(AddrKomm, AddrData, CmdPort), reply;
  bool done = false;
  ASSERT_TRUE(WaitFor([&] {
    done = PipeTransact(text.data(), 777, &req, &reply, name, 0) == 1;
    return done;
  }));
  char expect[40];
  std::snprintf(expect, sizeof expect, "777:%08x", Checksum(text.data(), 777));
  EXPECT_STREQ(reply.text, expect);
  EXPECT_EQ(reply.type, CmdPort);
  EXPECT_EQ(reply.receiver, AddrKomm);
  std::lock_guard<std::mutex> hold(g_seen_lock);
  // The child's DispatchRequest filled its own copy of g_seen_texts, so this process's copy stays
  // empty.
  EXPECT_TRUE(g_seen_texts.empty()) << "served by the other process";
}

}  // namespace

}  // namespace pipes_test
