// The forwarding of lines to a host interface, in this process: the interface's own thread
// serves it as in the service, and the test holds that thread still where it pleases (a
// signal handler that waits), which is what a busy machine does to it at the lowest priority.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Source/PROTOCOL.h"
#include "relay/Dorvenna/send.h"
#include "relay/Dorvenna/tests/send_fixture.h"

namespace send_test {

namespace {

using send_fixture::ConnectRetry;
using send_fixture::Peer;
using send_fixture::WaitFor;

std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};

// Runs on the interface thread: it stays here until released.
void HoldHere(int) {
  const int saved_errno = errno;
  g_held = true;
  const timespec pause{0, 1000000};
  while (!g_release) nanosleep(&pause, nullptr);
  g_held = false;
  errno = saved_errno;
}

const ProtocolKind kKind = {"stdprtcl", 0};

// n5 alone, served by its thread as the service serves it; n6 absent.
class HostInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<uint16_t> ports = send_fixture::FreePorts(1);
    ASSERT_EQ(ports.size(), 1u);
    port_ = ports[0];
    ProtocolRecord& r = send_protocols[1];
    r.name = "n5";
    r.kind = &kKind;
    r.bind_address = "127.0.0.1";
    r.port = port_;
    r.in.stop = false;  // a test before may have stopped it
    send_protocols[2].name = nullptr;
    thread_ = std::thread([] { SendPortThread(&send_protocols[1]); });
    struct sigaction hold {};
    hold.sa_handler = HoldHere;
    sigemptyset(&hold.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &hold, &previous_), 0);
  }

  void TearDown() override {
    g_release = true;
    ProtocolThreadStop(&send_protocols[1]);
    if (thread_.joinable()) thread_.join();
    send_protocols[1].name = nullptr;
    sigaction(SIGUSR2, &previous_, nullptr);
  }

  // Holds the interface thread outside the socket fields' lock (a line's send needs it).
  bool HoldThread() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      g_release = false;
      pthread_kill(thread_.native_handle(), SIGUSR2);
      if (!WaitFor([] { return g_held.load(); })) return false;
      if (send_protocols[1].in.lock.try_lock()) {
        send_protocols[1].in.lock.unlock();
        return true;
      }
      g_release = true;
      if (!WaitFor([] { return !g_held.load(); })) return false;
    }
    return false;
  }

  uint16_t port_ = 0;
  std::thread thread_;
  struct sigaction previous_ {};
};

// A host leaves and the next connects while the interface thread has not yet seen the first
// one go: a line sent then waits for the next host to be taken instead of going to the closed
// connection.
TEST_F(HostInterface, ALineWaitsForTheSuccessorOfAHostWhoseEndIsNotYetSeen) {
  auto first = std::make_unique<Peer>(ConnectRetry(port_));
  ASSERT_TRUE(first->connected());
  // The keep-alive byte: the thread has taken the host and keeps it.
  ASSERT_TRUE(WaitFor([&] { return !first->Got().empty(); }));
  SendForward("to the first");
  ASSERT_TRUE(first->WaitText("to the first\r\n"));

  ASSERT_TRUE(HoldThread());
  first->Close();
  Peer next(ConnectRetry(port_));
  ASSERT_TRUE(next.connected());
  std::atomic<bool> forwarded{false};
  std::thread line([&] {
    SendForward("to the next");
    forwarded = true;
  });
  // A line that went out at once went to the closed connection. Waiting for the next host, it
  // is still on its way a moment later (within its limit for a host being taken).
  WaitFor([&] { return forwarded.load(); }, 200);
  g_release = true;
  line.join();
  EXPECT_TRUE(next.WaitText("to the next\r\n", 5000)) << "the next host got \"" << next.Text() << "\"";
  EXPECT_EQ(first->Text(), "to the first\r\n");
}

// The interface thread stays starved through a whole handover (the old host gone, the next
// waiting): the first line waits for it, the limit once, and the lines after it go on at once
// instead of each waiting the limit again (a second a line held every host's lines, the
// reading host's among them, for as long as the thread was starved). Once the next host is
// taken, a line reaches it, and a later handover is waited for again.
TEST_F(HostInterface, AStarvedHandoverHoldsOnlyItsFirstLine) {
  auto first = std::make_unique<Peer>(ConnectRetry(port_));
  ASSERT_TRUE(first->connected());
  ASSERT_TRUE(WaitFor([&] { return !first->Got().empty(); }));
  ASSERT_TRUE(HoldThread());
  first->Close();
  auto next = std::make_unique<Peer>(ConnectRetry(port_));
  ASSERT_TRUE(next->connected());

  constexpr int kLines = 10;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) SendForward(("while starved " + std::to_string(i)).c_str());
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(g_held.load());  // the whole handover happened while the thread was held
  // Each line waiting the limit would take kLines limits; one wait and nine sends take one.
  EXPECT_GE(took, kSendHostTakeMs);
  EXPECT_LT(took, kLines * kSendHostTakeMs / 2) << "lines each waited for the host being taken";

  g_release = true;
  // The keep-alive byte: the thread has run on and taken the next host.
  ASSERT_TRUE(WaitFor([&] { return !next->Got().empty(); }));
  SendForward("after the take");
  EXPECT_TRUE(next->WaitText("after the take\r\n", 20000)) << "the next host got \"" << next->Text() << "\"";

  // A second handover, the thread starved again: its first line waits once more.
  ASSERT_TRUE(HoldThread());
  next->Close();
  Peer third(ConnectRetry(port_));
  ASSERT_TRUE(third.connected());
  const auto again = std::chrono::steady_clock::now();
  SendForward("to the third");
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - again).count(),
            kSendHostTakeMs);
  g_release = true;
}

// A host connects while none is served, and its thread has accepted it but not yet taken it
// (a busy machine stops the thread there as readily as anywhere): a line sent then waits for
// it instead of finding no host and being dropped.
TEST_F(HostInterface, ALineWaitsForAHostAcceptedButNotYetTaken) {
  ProtocolRecord& record = send_protocols[1];
  // A host's take waits for the record's mutex: held here, it keeps the thread between its
  // accept and its take.
  ASSERT_TRUE(WaitFor([&] { return ProtocolLock(&record) == 0; }));
  struct Unlock {
    ProtocolRecord& record;
    bool held = true;
    void Release() {
      if (held) ProtocolUnlock(&record);
      held = false;
    }
    ~Unlock() { Release(); }
  } unlock{record};

  Peer host(ConnectRetry(port_));
  ASSERT_TRUE(host.connected());
  // Accepted: nothing waits on the listening socket any more (on loopback the connection is
  // queued by the time connect returns).
  ASSERT_TRUE(WaitFor([&] { return zx::net::PollReadable(record.listen_socket, 0) == 0; }));
  std::atomic<bool> forwarded{false};
  std::thread line([&] {
    SendForward("to the host being taken");
    forwarded = true;
  });
  WaitFor([&] { return forwarded.load(); }, 200);
  unlock.Release();
  line.join();
  EXPECT_TRUE(host.WaitText("to the host being taken\r\n", 5000)) << "the host got \"" << host.Text() << "\"";
}

}  // namespace

}  // namespace send_test
