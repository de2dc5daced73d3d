// PROTOCOL over real sockets on the loopback: listen, accept, character input with push-back,
// line input, formatted output, the record's mutex, and stopping a serving thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Source/PROTOCOL.h"
#include "platform/net/net.h"
#include "tests/support/test_support.h"

namespace protocol_test {

using namespace std::string_literals;
namespace {

using namespace std::chrono_literals;

// Polls `cond` up to 10 s.
template <typename F>
bool WaitFor(F cond) {
  return test_support::WaitUntil(cond, std::chrono::seconds(10));
}

std::string RecvExactly(int fd, size_t n) {
  std::string s;
  char buf[1024];
  while (s.size() < n) {
    if (zx::net::PollReadable(fd, 10000) != 1) break;
    ssize_t r = zx::net::Recv(fd, buf, std::min(sizeof buf, n - s.size()));
    if (r <= 0) break;
    s.append(buf, static_cast<size_t>(r));
  }
  return s;
}

// A record listening on a free loopback port with one connected client.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.name = "n5";
    rec.bind_address = "127.0.0.1";
    ASSERT_GE(ProtocolListen(&rec), 0);
    port = static_cast<uint16_t>(zx::net::LocalPort(rec.listen_socket));
    peer = zx::net::Connect("127.0.0.1", port);
    ASSERT_GE(peer, 0);
    ASSERT_GE(ProtocolAccept(&rec), 0);
  }
  void TearDown() override {
    zx::net::Close(peer);
    ProtocolClose(&rec);
  }
  void Send(const std::string& s) { ASSERT_EQ(zx::net::SendAll(peer, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  ProtocolRecord rec;
  uint16_t port = 0;
  int peer = -1;
};

TEST(ProtocolListen, NameMustBeNAndOneDigit) {
  for (const char* name : {"n10", "x1", "n", "N1", "nn"}) {
    ProtocolRecord rec;
    rec.name = name;
    EXPECT_EQ(ProtocolListen(&rec), -1) << name;
    EXPECT_EQ(ProtocolLock(&rec), -1) << "no mutex after a refused listen";
  }
  ProtocolRecord ok;
  ok.name = "n9";
  ok.bind_address = "127.0.0.1";
  EXPECT_GE(ProtocolListen(&ok), 0);
  EXPECT_GT(zx::net::LocalPort(ok.listen_socket), 0);  // port 0: a free port
  ProtocolClose(&ok);
  EXPECT_EQ(ok.listen_socket, -1);
}

TEST(ProtocolListen, PortInUseFails) {
  ProtocolRecord a, b;
  a.name = b.name = "n1";
  a.bind_address = b.bind_address = "127.0.0.1";
  ASSERT_GE(ProtocolListen(&a), 0);
  b.port = static_cast<uint16_t>(zx::net::LocalPort(a.listen_socket));
  EXPECT_EQ(ProtocolListen(&b), -1);
  ProtocolClose(&a);
}

TEST_F(Connected, PushBack511ThenRefusedAndLastInFirstOut) {
  for (int i = 0; i < 511; ++i) ASSERT_EQ(ProtocolUngetc(i & 0xFF, &rec), i & 0xFF) << i;
  EXPECT_EQ(ProtocolUngetc('x', &rec), -1);
  for (int i = 510; i >= 0; --i) ASSERT_EQ(ProtocolGetc(&rec), i & 0xFF);
  Send("a");
  EXPECT_EQ(ProtocolGetc(&rec), 'a');  // then from the client
}

TEST_F(Connected, ByteFFIsNotFailure) {
  Send("\xff\x00"s);
  EXPECT_EQ(ProtocolGetc(&rec), 0xFF);
  EXPECT_EQ(ProtocolGetc(&rec), 0);
  zx::net::ShutdownBoth(peer);
  EXPECT_EQ(ProtocolGetc(&rec), -1);
}

TEST_F(Connected, ReadLine) {
  char buf[16];
  EXPECT_EQ(ProtocolReadLine(buf, 0, &rec), nullptr);
  Send("xy\r\nab\0cd"s);
  // Size 1: one character is read, the text is empty.
  EXPECT_STREQ(ProtocolReadLine(buf, 1, &rec), "");
  EXPECT_STREQ(ProtocolReadLine(buf, sizeof buf, &rec), "y");
  EXPECT_STREQ(ProtocolReadLine(buf, sizeof buf, &rec), "ab");
  EXPECT_STREQ(ProtocolReadLine(buf, 2, &rec), "c");  // full at size - 1
  zx::net::ShutdownBoth(peer);
  EXPECT_STREQ(ProtocolReadLine(buf, sizeof buf, &rec), "d");  // failure ends the line
}

TEST_F(Connected, PrintfCutAtLimitInOneSend) {
  std::string long_text(600, 'z');
  EXPECT_EQ(ProtocolPrintf(&rec, "%s", long_text.c_str()), 511);
  rec.print_limit = 512;
  EXPECT_EQ(ProtocolPrintf(&rec, "%s!", long_text.c_str()), 512);
  EXPECT_EQ(ProtocolPrintf(&rec, "%d;", 42), 3);
  EXPECT_EQ(ProtocolPutc(0xFF, &rec), 0xFF);
  std::string got = RecvExactly(peer, 511 + 512 + 3 + 1);
  EXPECT_EQ(got, std::string(1023, 'z') + "42;\xff");
}

TEST_F(Connected, AcceptEmptiesPushBackAndDropsPreviousClient) {
  ProtocolUngetc('q', &rec);
  int second = zx::net::Connect("127.0.0.1", port);
  ASSERT_GE(second, 0);
  ASSERT_GE(ProtocolAccept(&rec), 0);
  EXPECT_EQ(RecvExactly(peer, 1), "");  // the first client was closed
  zx::net::SendAll(second, "s", 1);
  EXPECT_EQ(ProtocolGetc(&rec), 's');   // not the 'q' left from before
  zx::net::Close(second);
}

// A client that connects while a block is being written under the mutex joins only after it:
// its first bytes are the next block's header, never the tail of a block it did not see.
TEST(ProtocolAccept, NewClientStartsWithTheNextBlock) {
  ProtocolRecord rec;
  rec.name = "n1";
  rec.bind_address = "127.0.0.1";
  ASSERT_GE(ProtocolListen(&rec), 0);
  const uint16_t port = static_cast<uint16_t>(zx::net::LocalPort(rec.listen_socket));

  std::atomic<bool> header_written{false}, go_on{false}, accepted{false};
  std::thread writer([&] {
    ASSERT_EQ(ProtocolLock(&rec), 0);
    ProtocolPrintf(&rec, "HEAD 1\r\n");  // nobody connected yet
    header_written = true;
    while (!go_on) std::this_thread::sleep_for(1ms);
    ProtocolPrintf(&rec, "tail of 1\r\n");
    ProtocolUnlock(&rec);
  });
  std::thread acceptor([&] {
    ProtocolAccept(&rec);
    accepted = true;
  });
  ASSERT_TRUE(WaitFor([&] { return header_written.load(); }));
  const int client = zx::net::Connect("127.0.0.1", port);
  ASSERT_GE(client, 0);
  // The acceptor has the connection but must not take it into the block being written.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(accepted) << "joined in the middle of a block";
  go_on = true;
  writer.join();
  ASSERT_TRUE(WaitFor([&] { return accepted.load(); }));
  acceptor.join();

  ASSERT_EQ(ProtocolLock(&rec), 0);
  ProtocolPrintf(&rec, "HEAD 2\r\n");
  ProtocolUnlock(&rec);
  EXPECT_EQ(RecvExactly(client, 8), "HEAD 2\r\n");
  zx::net::Close(client);
  ProtocolClose(&rec);
}

TEST(ProtocolLock, OwnerAndRecursion) {
  ProtocolRecord rec;
  rec.name = "n2";
  rec.bind_address = "127.0.0.1";
  EXPECT_EQ(ProtocolLock(&rec), -1);
  EXPECT_EQ(ProtocolUnlock(&rec), 0);
  ASSERT_GE(ProtocolListen(&rec), 0);
  EXPECT_EQ(ProtocolLock(&rec), 0);
  EXPECT_EQ(ProtocolLock(&rec), 0);  // the owner takes it again
  std::atomic<int> other{-2};
  std::thread t([&] { other = ProtocolUnlock(&rec); });
  t.join();
  EXPECT_EQ(other, 0);  // not the owner: nothing released
  std::atomic<bool> got{false};
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = test_support::ThisThreadId();
    ProtocolLock(&rec);
    got = true;
    ProtocolUnlock(&rec);
  });
  EXPECT_EQ(ProtocolUnlock(&rec), 1);
  EXPECT_TRUE(WaitFor([&] { return tid.load() > 0 && test_support::ThreadBlocked(tid.load()); }))
      << "the other thread never waited for the lock";
  EXPECT_FALSE(got) << "still held once";
  EXPECT_EQ(ProtocolUnlock(&rec), 1);
  waiter.join();
  EXPECT_TRUE(got);
  ProtocolClose(&rec);
}

// A serving thread that echoes every byte back until the client is gone.
void EchoBody(ProtocolRecord* r) {
  if (ProtocolListen(r) < 0) {
    ProtocolReportListen(r, -1);
    return;
  }
  ProtocolReportListen(r, 1);
  while (!ProtocolStopRequested(r)) {
    if (ProtocolAccept(r) < 0) continue;
    int c;
    while ((c = ProtocolGetc(r)) >= 0) ProtocolPutc(c, r);
  }
}

TEST(ProtocolThread, StopWhileBlockedInAcceptAndInReceive) {
  ProtocolRecord rec;
  rec.name = "n1";
  rec.bind_address = "127.0.0.1";
  ASSERT_EQ(ProtocolThreadStart(&rec, EchoBody), 0);
  ASSERT_TRUE(ProtocolThreadWaitListening(&rec, 10000));
  ProtocolThreadStop(&rec);  // blocked in accept
  EXPECT_FALSE(ProtocolThreadAlive(&rec));
  EXPECT_EQ(rec.listen_socket, -1);

  ASSERT_EQ(ProtocolThreadStart(&rec, EchoBody), 0);
  ASSERT_TRUE(ProtocolThreadWaitListening(&rec, 10000));
  uint16_t port = static_cast<uint16_t>(zx::net::LocalPort(rec.listen_socket));
  int c = zx::net::Connect("127.0.0.1", port);
  ASSERT_GE(c, 0);
  zx::net::SendAll(c, "e", 1);
  EXPECT_EQ(RecvExactly(c, 1), "e");  // the thread now waits in receive
  ProtocolThreadStop(&rec);
  EXPECT_FALSE(ProtocolThreadAlive(&rec));
  EXPECT_EQ(RecvExactly(c, 1), "");  // the client was let go
  zx::net::Close(c);
}

TEST(ProtocolThread, RestartOnNewPortServesOnlyTheNewPort) {
  ProtocolRecord rec;
  rec.name = "n2";
  rec.bind_address = "127.0.0.1";
  ASSERT_EQ(ProtocolThreadStart(&rec, EchoBody), 0);
  ASSERT_TRUE(ProtocolThreadWaitListening(&rec, 10000));
  const uint16_t old_port = static_cast<uint16_t>(zx::net::LocalPort(rec.listen_socket));

  int fresh = zx::net::Listen("127.0.0.1", 0);
  ASSERT_GE(fresh, 0);
  const uint16_t new_port = static_cast<uint16_t>(zx::net::LocalPort(fresh));
  ProtocolThreadStop(&rec);
  rec.port = new_port;
  ProtocolSetPreparedListen(&rec, fresh);
  ASSERT_EQ(ProtocolThreadStart(&rec, EchoBody), 0);
  ASSERT_TRUE(ProtocolThreadWaitListening(&rec, 10000));

  EXPECT_LT(zx::net::Connect("127.0.0.1", old_port), 0);
  int c = zx::net::Connect("127.0.0.1", new_port);
  ASSERT_GE(c, 0);
  zx::net::SendAll(c, "r", 1);
  EXPECT_EQ(RecvExactly(c, 1), "r");
  zx::net::Close(c);
  ProtocolThreadStop(&rec);
}

// The serving thread moves itself to a new port when its client asks ('m'): the session
// ends, the old port is closed, the same thread accepts on the new one.
std::atomic<int> g_move_fd{-1};
void MovingBody(ProtocolRecord* r) {
  if (ProtocolListen(r) < 0) {
    ProtocolReportListen(r, -1);
    return;
  }
  ProtocolReportListen(r, 1);
  while (!ProtocolStopRequested(r)) {
    if (ProtocolAccept(r) < 0) continue;
    int c;
    while ((c = ProtocolGetc(r)) >= 0) {
      if (c == 'm') {
        int fd = g_move_fd.exchange(-1);
        ProtocolMoveListen(r, fd, static_cast<uint16_t>(zx::net::LocalPort(fd)));
      } else {
        ProtocolPutc(c, r);
      }
    }
  }
}

TEST(ProtocolThread, ServingThreadMovesItselfToANewPort) {
  ProtocolRecord rec;
  rec.name = "n0";
  rec.bind_address = "127.0.0.1";
  ASSERT_EQ(ProtocolThreadStart(&rec, MovingBody), 0);
  ASSERT_TRUE(ProtocolThreadWaitListening(&rec, 10000));
  const uint16_t old_port = static_cast<uint16_t>(zx::net::LocalPort(rec.listen_socket));
  int fresh = zx::net::Listen("127.0.0.1", 0);
  ASSERT_GE(fresh, 0);
  const uint16_t new_port = static_cast<uint16_t>(zx::net::LocalPort(fresh));
  g_move_fd = fresh;
  int c = zx::net::Connect("127.0.0.1", old_port);
  ASSERT_GE(c, 0);
  zx::net::SendAll(c, "m", 1);
  EXPECT_EQ(RecvExactly(c, 1), "");  // the session ended
  zx::net::Close(c);
  {
    // The serving thread wrote it under the record's lock.
    std::lock_guard<std::mutex> g(rec.in.lock);
    EXPECT_EQ(rec.port, new_port);
  }
  EXPECT_LT(zx::net::Connect("127.0.0.1", old_port), 0);
  c = zx::net::Connect("127.0.0.1", new_port);
  ASSERT_GE(c, 0);
  zx::net::SendAll(c, "k", 1);
  EXPECT_EQ(RecvExactly(c, 1), "k");
  zx::net::Close(c);
  ProtocolThreadStop(&rec);
}

TEST(ProtocolThread, ListenFailureEndsTheThread) {
  ProtocolRecord rec;
  rec.name = "bad";
  ASSERT_EQ(ProtocolThreadStart(&rec, EchoBody), 0);
  EXPECT_FALSE(ProtocolThreadWaitListening(&rec, 10000));
  EXPECT_TRUE(WaitFor([&] { return !ProtocolThreadAlive(&rec); }));
  ProtocolThreadStop(&rec);
}

// A start tells a thread that has not yet run from one whose listen failed: the first is
// waited for (a loaded machine runs it later) and named as such when the wait runs out, the
// second ends the start with the thread's own reason.
std::atomic<bool> g_may_listen{false};
void LateListener(ProtocolRecord* r) {
  while (!g_may_listen && !ProtocolStopRequested(r)) std::this_thread::sleep_for(1ms);
  EchoBody(r);
}

TEST(ProtocolThread, AThreadNotYetRunIsToldApartFromAFailedListen) {
  ProtocolRecord rec;
  rec.name = "n1";
  rec.bind_address = "127.0.0.1";
  g_may_listen = false;
  ASSERT_EQ(ProtocolThreadStart(&rec, LateListener), 0);
  EXPECT_EQ(ProtocolThreadAwaitListen(&rec, 50), 0);
  g_may_listen = true;
  EXPECT_EQ(ProtocolThreadAwaitListen(&rec, 10000), 1);
  ProtocolThreadStop(&rec);

  ProtocolRecord bad;
  bad.name = "bad";
  ASSERT_EQ(ProtocolThreadStart(&bad, EchoBody), 0);
  EXPECT_EQ(ProtocolThreadAwaitListen(&bad, 10000), -1);
  ProtocolThreadStop(&bad);
}

// Another thread printing while the serving thread ends the client: no send on a closed or
// reused descriptor (ASan/TSan-clean), output simply stops.
TEST(ProtocolThread, WritersDuringStop) {
  ProtocolRecord rec;
  rec.name = "n0";
  rec.bind_address = "127.0.0.1";
  ASSERT_EQ(ProtocolThreadStart(&rec, EchoBody), 0);
  ASSERT_TRUE(ProtocolThreadWaitListening(&rec, 10000));
  uint16_t port = static_cast<uint16_t>(zx::net::LocalPort(rec.listen_socket));
  int c = zx::net::Connect("127.0.0.1", port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(rec.in.lock);  // the serving thread sets it under the lock
    return rec.client_socket >= 0;
  }));
  std::atomic<bool> done{false};
  std::atomic<int> printed{0};
  std::thread writer([&] {
    while (!done) {
      ProtocolLock(&rec);
      ProtocolPrintf(&rec, "line\r\n");
      ProtocolUnlock(&rec);
      ++printed;
    }
  });
  // The stop comes while the writer is at work.
  EXPECT_TRUE(WaitFor([&] { return printed.load() >= 3; }));
  ProtocolThreadStop(&rec);
  done = true;
  writer.join();
  EXPECT_EQ(ProtocolPrintf(&rec, "x"), -1);
  zx::net::Close(c);
}

}  // namespace

// The line limit counts from a statement's first byte to its line end. Keep-alive NULs and
// empty lines begin none, and a client that has begun none keeps the interface past the
// limit until another client waits for it.
TEST(ProtocolLineLimit, CountsFromTheStatementsFirstByteAndAnIdleClientGivesWayOnlyToAWaitingOne) {
  ProtocolRecord rec;
  rec.name = "n0";
  rec.bind_address = "127.0.0.1";
  // Long enough that a loaded machine's scheduling stays well inside it where the test
  // needs that (a statement's own bytes come 100 ms apart).
  constexpr auto kLimit = 500ms;
  rec.line_limit_ms = static_cast<int>(kLimit.count());
  ASSERT_GE(ProtocolListen(&rec), 0);
  const uint16_t port = static_cast<uint16_t>(zx::net::LocalPort(rec.listen_socket));
  int peer = zx::net::Connect("127.0.0.1", port);
  ASSERT_GE(peer, 0);
  ASSERT_GE(ProtocolAccept(&rec), 0);

  // Idle with probes for five limits: every byte is still read, none ends the session.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(kLimit / 2);
    ASSERT_EQ(zx::net::SendAll(peer, i % 2 ? "\n" : std::string(1, '\0').c_str(), 1), 1);
    EXPECT_EQ(ProtocolGetc(&rec), i % 2 ? '\n' : 0) << i;
  }
  EXPECT_FALSE(ProtocolTakeLineTimeout(&rec));

  // A statement ended within its limit, though begun long after the last line end.
  std::this_thread::sleep_for(kLimit * 3 / 2);
  ASSERT_EQ(zx::net::SendAll(peer, "ab", 2), 2);
  EXPECT_EQ(ProtocolGetc(&rec), 'a');
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(zx::net::SendAll(peer, "\n", 1), 1);
  EXPECT_EQ(ProtocolGetc(&rec), 'b');
  EXPECT_EQ(ProtocolGetc(&rec), '\n');

  // A statement left unfinished ends the session at the limit from its first byte.
  ASSERT_EQ(zx::net::SendAll(peer, "x", 1), 1);
  EXPECT_EQ(ProtocolGetc(&rec), 'x');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ProtocolGetc(&rec), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kLimit * 10);  // not waiting for more
  EXPECT_TRUE(ProtocolTakeLineTimeout(&rec));

  // An idle client with nobody waiting is kept; once another connects, it gives way.
  zx::net::Close(peer);
  peer = zx::net::Connect("127.0.0.1", port);
  ASSERT_GE(ProtocolAccept(&rec), 0);
  std::atomic<int> got{-2};
  std::thread reader([&] { got = ProtocolGetc(&rec); });
  std::this_thread::sleep_for(kLimit * 3);
  EXPECT_EQ(got.load(), -2);
  const int next = zx::net::Connect("127.0.0.1", port);
  ASSERT_GE(next, 0);
  reader.join();
  EXPECT_EQ(got.load(), -1);
  EXPECT_TRUE(ProtocolTakeLineTimeout(&rec));
  zx::net::Close(next);
  zx::net::Close(peer);
  ProtocolClose(&rec);
}

}  // namespace protocol_test
