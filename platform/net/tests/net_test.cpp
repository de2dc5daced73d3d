// Socket helpers on the loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/net/net.h"
#include "tests/support/test_support.h"

namespace net_test {

namespace {

TEST(Net, ListenOnAddressAndFreePort) {
  int l = zx::net::Listen("127.0.0.1", 0);
  ASSERT_GE(l, 0);
  int port = zx::net::LocalPort(l);
  ASSERT_GT(port, 0);
  int c = zx::net::Connect("127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_GE(c, 0);
  int s = zx::net::Accept(l);
  ASSERT_GE(s, 0);
  // The accepted side names its peer by the client's own address and port; a listening
  // socket has no peer.
  EXPECT_EQ(zx::net::PeerText(s), "127.0.0.1:" + std::to_string(zx::net::LocalPort(c)));
  EXPECT_EQ(zx::net::PeerText(l), "?");
  EXPECT_EQ(zx::net::SetNoDelay(s), 0);
  EXPECT_EQ(zx::net::PollReadable(s, 0), 0);
  EXPECT_EQ(zx::net::SendAll(c, "hi", 2), 2);
  EXPECT_EQ(zx::net::PollReadable(s, 10000), 1);
  char b[4];
  EXPECT_EQ(zx::net::Recv(s, b, sizeof b), 2);
  zx::net::Close(c);
  EXPECT_EQ(zx::net::Recv(s, b, sizeof b), 0);
  // The peer is gone: sending fails without killing the process.
  ssize_t r = 0;
  for (int i = 0; i < 100 && r >= 0; ++i) r = zx::net::Send(s, "x", 1);
  EXPECT_EQ(r, -1);
  zx::net::Close(s);
  zx::net::Close(l);
}

TEST(Net, BadAddressAndBusyPort) {
  EXPECT_EQ(zx::net::Listen("not an address", 0), -1);
  int l = zx::net::Listen("127.0.0.1", 0);
  ASSERT_GE(l, 0);
  EXPECT_EQ(zx::net::Listen("127.0.0.1", static_cast<uint16_t>(zx::net::LocalPort(l))), -1);
  zx::net::Close(l);
}

TEST(Net, ShutdownWakesAccept) {
  int l = zx::net::Listen("127.0.0.1", 0);
  ASSERT_GE(l, 0);
  int result = 0;
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = test_support::ThisThreadId();
    result = zx::net::Accept(l);
  });
  // A shutdown before the accept began would not show that it wakes one.
  EXPECT_TRUE(test_support::WaitUntil([&] { return tid.load() > 0 && test_support::ThreadBlocked(tid.load()); },
                                      std::chrono::seconds(10))) << "Accept never waited";
  zx::net::ShutdownBoth(l);
  t.join();
  EXPECT_EQ(result, -1);
  zx::net::Close(l);
}

}  // namespace

}  // namespace net_test
