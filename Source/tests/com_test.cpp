// COM over real sockets and pseudo-terminals: address forms, chunks with acknowledgement and
// low-byte removal, the silence probe, reconnection after the peer restarts, the loopback
// port taken from ReadProtocolPort, and a serial link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Source/BUFFER.h"
#include "Source/COM.h"
#include "Source/HOOKS.h"
#include "Source/REGISTRY.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "report_double.h"
#include "tests/support/test_support.h"

namespace com_test {

namespace {

using namespace std::chrono_literals;

// g_lock guards g_received and g_calls, which ProcessReceived writes on the link's reader thread
// while the test thread reads them through Received and Calls.
std::mutex g_lock;
std::string g_received;
int g_calls = 0;
// When nonzero, ReadProtocolPort rewrites the address to this port; when zero, the address keeps
// its own port.
int g_hook_port = 0;
int g_hook_calls = 0;
std::atomic<int> g_attempts{0};  // the reader's connection attempts after its first

template <typename F>
bool WaitFor(F cond, int seconds = 15) {
  return test_support::WaitUntil(cond, std::chrono::seconds(seconds));
}

std::string Received() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_received;
}

int Calls() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_calls;
}

}  // namespace

// Takes everything that arrived.
void ProcessReceived(int32_t buffer_id) {
  std::lock_guard<std::mutex> hold(g_lock);
  // Appends the buffer's whole content and counts the call, then finds and consumes it all, so the
  // next call sees only bytes that arrived after it.
  g_received.append(BufferText(buffer_id), BufferLength(buffer_id));
  ++g_calls;
  BufferFind(buffer_id, 0, 0, BufferFindAll);
  BufferConsume(buffer_id);
}

int ReadProtocolPort(char* text, int interface_number) {
  if (interface_number != -1) return 0;
  ++g_attempts;
  const char* colon_at = std::strchr(text, ':');
  if (g_hook_port == 0) return colon_at != nullptr ? std::atoi(colon_at + 1) : 0;  // unchanged
  ++g_hook_calls;
  // Moves the process to another key, as a program's hook does to read the measuring
  // service's value; the link must write its own key regardless.
  RegistryClearBaseKey();
  RegistrySetBaseKey("SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters");
  char* colon = std::strchr(text, ':');
  if (colon != nullptr) std::snprintf(colon + 1, kLinkAddressSize - (colon + 1 - text), "%d", g_hook_port);
  return g_hook_port;
}

// The link of this test program calls the two above.
[[maybe_unused]] static const bool kLinkHooksInstalled =
    (service_hooks.processReceived = ProcessReceived, service_hooks.readProtocolPort = ReadProtocolPort, true);

namespace {

// The base key LoopbackPortComesFromTheMeasuringService selects; the link is expected to write its
// "Port" value under it.
constexpr const char* kProgramKey = "SYSTEM\\CurrentControlSet\\Services\\Linvara";

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary root through ZARIX_ROOT. Closing the store makes the
    // registry reopen under that root, and the event log is read from root/log/events.log.
    char tmpl[] = "/tmp/comXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("ZARIX_ROOT", root.c_str(), 1);
    zx::registry::CloseStore();
    ASSERT_EQ(LinkInit(), 0);
    // The reader's first connection need not wait its second.
    LinkSetTimes(20, kLinkSilenceMs);
    ClearReportedErrors();
    std::lock_guard<std::mutex> hold(g_lock);
    // These counters feed the WaitFor conditions, so they must start at zero in every test.
    g_received.clear();
    g_calls = 0;
    g_hook_calls = 0;
    g_attempts = 0;
    g_hook_port = 0;
  }
  void TearDown() override {
    // The link is shut down first, then the test's sockets, the base key and the store, and
    // finally the temporary root.
    LinkExit();
    zx::net::Close(client);
    zx::net::Close(listener);
    RegistryClearBaseKey();
    zx::registry::CloseStore();
    std::filesystem::remove_all(root);
  }

  // A server on a free loopback port.
  void Listen(uint16_t at = 0) {
    // Port 0 lets the system choose a free port, which LocalPort reads back;
    // ReconnectsAfterThePeerRestarts passes a known port to listen there again.
    listener = zx::net::Listen("127.0.0.1", at);
    ASSERT_GE(listener, 0);
    port = static_cast<uint16_t>(zx::net::LocalPort(listener));
  }
  void AcceptLink() {
    ASSERT_EQ(zx::net::PollReadable(listener, 15000), 1) << "the link connects";
    client = zx::net::Accept(listener);
    ASSERT_GE(client, 0);
  }
  // Sends a chunk and waits for the link's acknowledgement.
  void SendChunk(const std::string& bytes) {
    ASSERT_EQ(zx::net::SendAll(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ExpectAck();
  }
  void ExpectAck(int timeout_ms = 10000) {
    ASSERT_EQ(zx::net::PollReadable(client, timeout_ms), 1);
    // The link acknowledges each chunk with a single NUL byte; b starts nonzero so that only a
    // received NUL passes.
    char b = 1;
    ASSERT_EQ(zx::net::Recv(client, &b, 1), 1);
    EXPECT_EQ(b, '\0');
  }
  int Events(const char* id) {
    std::ifstream in(root + "/log/events.log");
    std::stringstream s;
    s << in.rdbuf();
    // The id is searched with its quotes, so it cannot match inside a longer number. The tests
    // count 0x20004E30 per connection made and 0xA0004E2F per loss.
    std::string text = s.str(), needle = std::string("\"") + id + "\"";
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  std::string EventLog() {
    std::ifstream in(root + "/log/events.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root;
  int listener = -1, client = -1;
  uint16_t port = 0;
};

TEST(LinkAddress, Forms) {
  struct Case {
    const char* text;
    bool tcp;
    uint32_t ip;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:55000", true, 0x7F000001, 55000},
      {"127.0.0.1:", true, 0x7F000001, 23},
      {"10.1.2.3", true, 0x0A010203, 23},
      {"192.168.0.10:65535", true, 0xC0A8000A, 65535},
      {"127.0.0.1:65536", false, 0, 0},
      {"127.0.0.1:12x", false, 0, 0},
      {"127.0.0.1:-1", false, 0, 0},
      {"COM3", false, 0, 0},
      {"COM3:9600", false, 0, 0},
      {"localhost:23", false, 0, 0},
      {"1.2.3:23", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(LinkTcpAddress(c.text, &ip, &port), c.tcp) << c.text;
    if (!c.tcp) continue;
    EXPECT_EQ(ip, c.ip) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST_F(LinkTest, SerialNamesThatDoNotOpenFail) {
  for (const char* text : {"COM3:9600", "COM99", "no-such-port"}) {
    ClearReportedErrors();
    // A serial name that cannot be opened makes LinkOpen return 1 and report, and with no link
    // LinkWrite fails as well.
    EXPECT_EQ(LinkOpen(text, 9600), 1) << text;
    EXPECT_FALSE(ReportedErrors().empty()) << text;
    EXPECT_EQ(LinkWrite("x", 1), 1) << "no link";
  }
}

TEST_F(LinkTest, ChunksAreAcknowledgedAndLowBytesDropped) {
  Listen();
  std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(LinkOpen(address.c_str(), 0), 0);
  AcceptLink();
  ASSERT_TRUE(WaitFor([&] { return Events("0x20004E30") == 1; }));
  EXPECT_NE(EventLog().find(address), std::string::npos) << "the event names the address";

  // Bytes below space other than CR and LF are dropped: "\0\0\r\n" arrives as "\r\n", and
  // "Vandor\x01\x09 ok\n" as "Vandor ok\n". A chunk of only NULs leaves nothing and makes no call.
  SendChunk(std::string("\0\0\r\n", 4));
  ASSERT_TRUE(WaitFor([] { return Received() == "\r\n"; }));
  EXPECT_EQ(Calls(), 1);
  SendChunk(std::string("\0\0", 2));  // nothing left: no call
  SendChunk(std::string("Vandor\x01\x09 ok\n", 12));
  ASSERT_TRUE(WaitFor([] { return Received() == "\r\nVandor ok\n"; }));
  EXPECT_EQ(Calls(), 2);

  ASSERT_EQ(LinkWrite("ver\r\n", 5), 0);
  char buf[16];
  ASSERT_EQ(zx::net::PollReadable(client, 10000), 1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(zx::net::Recv(client, buf, sizeof buf))), "ver\r\n");
  // Sending on descriptor -1 fails with 1, while an empty send succeeds with 0.
  EXPECT_EQ(LinkSend(-1, "x", 1), 1);
  EXPECT_EQ(LinkSend(client, "", 0), 0);
}

TEST_F(LinkTest, SilenceIsProbedAndTheConnectionKept) {
  // A shortened silence limit: one NUL after more than that long without data, not before.
  const int silence_ms = 400;
  LinkSetTimes(20, silence_ms);
  Listen();
  ASSERT_EQ(LinkOpen(("127.0.0.1:" + std::to_string(port)).c_str(), 0), 0);
  AcceptLink();
  const auto accepted = std::chrono::steady_clock::now();
  // With no data from the peer, the NUL read here is the link's silence probe; it must come no
  // earlier than the limit, with 50 ms of slack.
  ExpectAck(15000);
  EXPECT_GE(std::chrono::steady_clock::now() - accepted, std::chrono::milliseconds(silence_ms - 50));
  SendChunk("still here\n");
  ASSERT_TRUE(WaitFor([] { return Received() == "still here\n"; }));
  EXPECT_EQ(Events("0x20004E30"), 1) << "no reconnection";
  EXPECT_EQ(Events("0xA0004E2F"), 0);
}

TEST_F(LinkTest, ReconnectsAfterThePeerRestarts) {
  Listen();
  uint16_t at = port;
  ASSERT_EQ(LinkOpen(("127.0.0.1:" + std::to_string(at)).c_str(), 0), 0);
  AcceptLink();
  SendChunk("before\n");
  ASSERT_TRUE(WaitFor([] { return Received() == "before\n"; }));
  // The peer goes away; what it sent last has been delivered.
  ASSERT_EQ(zx::net::SendAll(client, "last\n", 5), 5);
  zx::net::Close(client);
  client = -1;
  zx::net::Close(listener);
  listener = -1;
  ASSERT_TRUE(WaitFor([] { return Received() == "before\nlast\n"; }));
  ASSERT_TRUE(WaitFor([&] { return Events("0xA0004E2F") == 1; })) << "the loss is reported";
  EXPECT_EQ(LinkWrite("lost\n", 5), 1) << "no connection to write to";
  const int attempts = g_attempts.load();
  // The reader keeps retrying, each attempt passing through ReadProtocolPort, yet the loss event
  // stays at one.
  ASSERT_TRUE(WaitFor([&] { return g_attempts.load() >= attempts + 2; })) << "several failed attempts";
  EXPECT_EQ(Events("0xA0004E2F"), 1) << "once per loss";
  // Listening again on the same port lets the retrying reader connect by itself, which writes a
  // second connection event.
  Listen(at);
  AcceptLink();
  SendChunk("after\n");
  ASSERT_TRUE(WaitFor([] { return Received() == "before\nlast\nafter\n"; }));
  EXPECT_TRUE(WaitFor([&] { return Events("0x20004E30") == 2; }));
  // Retried until the link accepts writes on the new connection.
  ASSERT_TRUE(WaitFor([] { return LinkWrite("again\r\n", 7) == 0; }));
}

TEST_F(LinkTest, ServerNotYetListening) {
  Listen();
  uint16_t at = port;
  // The port is free but nobody listens; LinkOpen still returns 0 and leaves the connecting to the
  // reader.
  zx::net::Close(listener);
  listener = -1;
  ASSERT_EQ(LinkOpen(("127.0.0.1:" + std::to_string(at)).c_str(), 0), 0);
  ASSERT_TRUE(WaitFor([] { return g_attempts.load() >= 2; })) << "the reader's first attempts find nobody";
  Listen(at);
  AcceptLink();
  EXPECT_TRUE(WaitFor([&] { return Events("0x20004E30") == 1; }));
  EXPECT_EQ(Events("0xA0004E2F"), 0) << "no warning before a connection was ever made";
  EXPECT_TRUE(ReportedErrors().empty());
}

TEST_F(LinkTest, LoopbackPortComesFromTheMeasuringService) {
  namespace reg = zx::registry;
  // The hook moves the base key to the measuring service's key, yet the link must still write
  // "Port" under kProgramKey.
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kProgramKey), reg::kOk);
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters"), reg::kOk);
  RegistryClearBaseKey();
  ASSERT_EQ(RegistrySetBaseKey(kProgramKey), 0);
  Listen();
  g_hook_port = port;
  // Port 1: nobody listens, so the reader asks for n0's port.
  ASSERT_EQ(LinkOpen("127.0.0.1:1", 0), 0);
  AcceptLink();
  EXPECT_GE(g_hook_calls, 1);
  SendChunk("hello\n");
  ASSERT_TRUE(WaitFor([] { return Received() == "hello\n"; }));
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(reg::Hive::LocalMachine, kProgramKey, "Port", v), reg::kOk);
  EXPECT_EQ(v.type, reg::kRegSz);
  std::string expect = "127.0.0.1:" + std::to_string(port);
  // The value is a string holding the rewritten address with its terminating NUL.
  EXPECT_EQ(std::string(v.data.begin(), v.data.end()), expect + std::string(1, '\0'));
  EXPECT_NE(EventLog().find(expect), std::string::npos);
}

TEST_F(LinkTest, SuspendHoldsTheReader) {
  Listen();
  ASSERT_EQ(LinkOpen(("127.0.0.1:" + std::to_string(port)).c_str(), 0), 0);
  AcceptLink();
  SendChunk("one\n");
  ASSERT_TRUE(WaitFor([] { return Received() == "one\n"; }));
  // While suspended, the peer's bytes wait unread; after LinkResume they are acknowledged and
  // delivered.
  LinkSuspend();
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(zx::net::SendAll(client, "two\n", 4), 4);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Received(), "one\n") << "nothing is read while suspended";
  LinkResume();
  ExpectAck();
  ASSERT_TRUE(WaitFor([] { return Received() == "one\ntwo\n"; }));
}

class SerialLinkTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::filesystem::create_directories(root + "/dev");
    // The pseudo-terminal's slave side appears as root/dev/COM7, which is what LinkOpen("COM7")
    // opens.
    std::filesystem::create_symlink(ptsname(master), root + "/dev/COM7");
  }
  void TearDown() override {
    // The link is closed before the master side of the pseudo-terminal goes away.
    LinkExit();
    close(master);
    LinkTest::TearDown();
  }
  int master = -1;
};

TEST_F(SerialLinkTest, ExchangesBytesAsTheyAre) {
  ASSERT_EQ(LinkOpen("COM7", 9600), 0);
  ASSERT_TRUE(WaitFor([&] { return Events("0x20004E31") == 1; }));
  EXPECT_NE(EventLog().find("COM7"), std::string::npos);
  // Unlike TCP chunks, serial input keeps control bytes and NUL and gets no acknowledgement read
  // here.
  ASSERT_EQ(write(master, "\x1d" "A@@B\x18" "\0\r\n", 9), 9);
  ASSERT_TRUE(WaitFor([] { return Received() == std::string("\x1d" "A@@B\x18" "\0\r\n", 9); }))
      << "serial input keeps every byte";
  ASSERT_EQ(LinkWrite("ver\r\n", 5), 0);
  std::string got;
  char buf[64];
  ASSERT_TRUE(WaitFor([&] {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= 5;
  }));
  EXPECT_EQ(got, "ver\r\n");
  // LinkOpen returns 1 for a baud rate that is not supported, such as 12345.
  EXPECT_EQ(LinkOpen("COM7", 12345), 1) << "a baud rate the port has not";
}

}  // namespace

}  // namespace com_test
