// The real Linvara with peers that misbehave: a measuring system that accepts the link and
// closes it at once, and a host on n3 that sends and never reads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Source/PIPES.h"
#include "relay/Linvara/tests/program_fixture.h"

namespace peers_test {

namespace {

using namespace linvara_program;

// A stand-in for the measuring service's n0 that closes every connection at once while
// `closing` is set, and afterwards keeps the next one and greets it with a line.
class ClosingPeer {
 public:
  bool Start() {
    listen_ = zx::net::Listen("127.0.0.1", 0);
    if (listen_ < 0) return false;
    port_ = static_cast<uint16_t>(zx::net::LocalPort(listen_));
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  ~ClosingPeer() {
    stop_ = true;
    zx::net::ShutdownBoth(listen_);
    if (thread_.joinable()) thread_.join();
    zx::net::Close(listen_);
    zx::net::Close(kept_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  void KeepNext() { closing_ = false; }
  bool kept() const { return kept_ready_; }

 private:
  void Run() {
    while (!stop_) {
      const int fd = zx::net::Accept(listen_);
      if (fd < 0) return;
      ++accepted_;
      if (closing_) {
        zx::net::Close(fd);
        continue;
      }
      kept_ = fd;
      kept_ready_ = true;
      zx::net::SendAll(fd, "VANDOR READY\r\n", 14);
      // Reads (and drops) what comes until the end.
      char buf[256];
      while (!stop_) {
        if (zx::net::PollReadable(fd, 100) != 1) continue;
        if (zx::net::Recv(fd, buf, sizeof buf) <= 0) break;
      }
      return;
    }
  }
  int listen_ = -1;
  int kept_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> closing_{true};
  std::atomic<bool> kept_ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The status as a host reads it. The answer is awaited up to 30 s: what is tested is what it
// says; on two processors beside three builds the service answered after more than 5 s.
std::string LinkStatus() {
  PipeRecord request, reply;
  PipeClearRecord(&request);
  PipeSetHeader(&request, AddrData, AddrKomm, CmdStatus, 0);
  if (PipeTransact("", 0, &request, &reply, "\\\\.\\pipe\\DATA_TO_KOMM", 30000) != 1) return "(no answer)";
  return reply.text;
}

// A link that is accepted and closed at once, over and over: the failures are told once and
// the attempts slow down; the link that works at last is told once more, and the status a
// host reads says what is wrong while it is wrong.
TEST_F(ProgramTest, APeerThatAcceptsAndClosesCostsTwoEventsAndTheStatusSaysSo) {
  ASSERT_EQ(PipeInit(), 0);
  ClosingPeer peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_NO_FATAL_FAILURE(WritePort(0, peer.port()));
  ASSERT_NO_FATAL_FAILURE(WritePort(3, FreePorts(1)[0]));
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
            reg::kOk);
  ASSERT_EQ(Start("Linvara"), 0);
  ASSERT_TRUE(WaitFor([&] { return peer.accepted() >= 3; })) << Events();
  const auto t0 = std::chrono::steady_clock::now();
  const int at_t0 = peer.accepted();
  EXPECT_EQ(LinkStatus(), "1errornous operation: no link to the measuring system");
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const int in_8s = peer.accepted() - at_t0;
  // A pause growing from 0.1 s to 5 s: a handful of attempts, where a fixed 0.1 s pause
  // made about 80.
  EXPECT_LE(in_8s, 8) << in_8s;
  EXPECT_GE(in_8s, 1);
  EXPECT_EQ(CountEvents("0xA0004E2F"), 1) << Events();  // lost: once for the stretch
  EXPECT_EQ(CountEvents("0x20004E30"), 1) << Events();  // the first connection only

  peer.KeepNext();
  ASSERT_TRUE(WaitFor([&] { return peer.kept(); }, 15)) << Events();
  ASSERT_TRUE(WaitFor([&] { return CountEvents("0x20004E30") == 2; }, 15)) << Events();
  EXPECT_EQ(LinkStatus(), "1normal operation");
  EXPECT_EQ(CountEvents("0xA0004E2F"), 1) << Events();
  (void)t0;
}

// A host that sends records and never reads its replies: it is dropped once it leaves its
// backlog unread, with an event naming it, and the next host is answered.
TEST_F(ProgramTest, AHostThatNeverReadsIsDroppedAndTheNextHostIsAnswered) {
  FakeDevice device;
  ASSERT_TRUE(device.Start());
  const uint16_t n3 = FreePorts(1)[0];
  ASSERT_NO_FATAL_FAILURE(WritePort(0, device.port()));
  ASSERT_NO_FATAL_FAILURE(WritePort(3, n3));
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
            reg::kOk);
  ASSERT_NO_FATAL_FAILURE(WriteLinvara("HostBacklog", 4096));
  ASSERT_EQ(Start("Linvara"), 0);

  // The least receive buffer the kernel grants, set before the connection is made: the
  // replies pile up in the service after a few kilobytes, not after megabytes of kernel
  // buffers, however slowly a sanitized service on a busy machine answers.
  HostClient greedy;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(n3);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0; }, std::chrono::seconds(10),
        std::chrono::milliseconds(20)));
    greedy.Adopt(fd);
  }
  PipeRecord reply = greedy.Ask(AddrKomm, CmdLogin, 0, "PC1\\greedy");
  ASSERT_EQ(reply.status, StatusOk);
  PipeRecord status;
  PipeClearRecord(&status);
  PipeSetHeader(&status, AddrHost, AddrKomm, CmdStatus, reply.session);
  char line[kHostLineSize];
  ASSERT_EQ(PipeEncodeLine(&status, line, sizeof line), kHostLineSize);

  // The second host waits for n3 while the first floods it.
  std::atomic<bool> answered{false};
  std::atomic<int> second_status{-1};
  std::thread second([&] {
    HostClient other;
    if (!other.Connect(n3)) return;
    PipeRecord r = other.Ask(AddrKomm, CmdLogin, 0, "PC2\\operator");
    second_status = r.status;
    answered = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool dropped = false;
  int sent = 0;
  while (!dropped && std::chrono::steady_clock::now() < end) {
    // Never reads: only sends, without waiting.
    const ssize_t n = ::send(greedy.fd(), line, sizeof line, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) dropped = true;
    if (n > 0) ++sent;
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (CountEvents("0xA0002392") > 0) dropped = true;
  }
  second.join();
  EXPECT_TRUE(dropped) << sent << " records sent\n" << Events();
  EXPECT_TRUE(answered);
  EXPECT_EQ(second_status.load(), StatusOk);
  ASSERT_TRUE(WaitFor([&] { return CountEvents("0xA0002392") == 1; })) << Events();
  EXPECT_NE(Events().find("\"strings\":[\"n3\",\"127.0.0.1:"), std::string::npos) << Events();
}

// The real Linvara with a stand-in for the measuring service and a free host port.
class PeersOnN3 : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramTest::SetUp());
    ASSERT_TRUE(device_.Start());
    n3_ = FreePorts(1)[0];
    ASSERT_NO_FATAL_FAILURE(WritePort(0, device_.port()));
    ASSERT_NO_FATAL_FAILURE(WritePort(3, n3_));
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
              reg::kOk);
    ASSERT_NO_FATAL_FAILURE(WriteLinvara("HostBacklog", 4096));
    ASSERT_EQ(Start("Linvara"), 0);
  }

  // A host on n3 whose receive buffer is the least the kernel grants (set before the
  // connection is made), so that replies it leaves unread pile up in the service at once.
  void ConnectSmall(HostClient& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(n3_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0; }, std::chrono::seconds(10),
        std::chrono::milliseconds(20)));
    host.Adopt(fd);
  }

  FakeDevice device_;
  uint16_t n3_ = 0;
};

// A host served beside the holder that never reads its replies is dropped as the holder's
// own connection would be: with an event naming it and the bytes it left unsent.
TEST_F(PeersOnN3, AHostBesideTheHolderThatNeverReadsIsDroppedWithAnEvent) {
  HostClient holder;
  ASSERT_TRUE(holder.Connect(n3_));
  const uint8_t session = holder.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").session;
  ASSERT_NE(session, 0);
  HostClient greedy;
  ASSERT_NO_FATAL_FAILURE(ConnectSmall(greedy));
  sockaddr_in own{};
  socklen_t own_size = sizeof own;
  ASSERT_EQ(::getsockname(greedy.fd(), reinterpret_cast<sockaddr*>(&own), &own_size), 0);
  PipeRecord status;
  PipeClearRecord(&status);
  PipeSetHeader(&status, AddrHost, AddrKomm, CmdStatus, 0);
  char line[kHostLineSize];
  ASSERT_EQ(PipeEncodeLine(&status, line, sizeof line), kHostLineSize);
  bool dropped = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!dropped && std::chrono::steady_clock::now() < end) {
    // Never reads: only sends, without waiting.
    const ssize_t n = ::send(greedy.fd(), line, sizeof line, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) dropped = true;
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (CountEvents("0xA0002392") > 0) dropped = true;
  }
  ASSERT_TRUE(WaitFor([&] { return CountEvents("0xA0002392") == 1; })) << Events();
  const std::string named = "\"strings\":[\"n3\",\"127.0.0.1:" + std::to_string(ntohs(own.sin_port)) + "\",\"";
  EXPECT_NE(Events().find(named), std::string::npos) << Events();
  // The holder is served on.
  EXPECT_EQ(holder.Ask(AddrKomm, CmdStatus, session, "").status, StatusOk);
}

// A connection that never logged in and asks for the session over and over leaves one notice
// for the holder, told once; its other output is not crowded out.
TEST_F(PeersOnN3, RepeatedForcedLoginsLeaveTheHolderOneNotice) {
  HostClient holder, other;
  ASSERT_TRUE(holder.Connect(n3_));
  const uint8_t session = holder.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").session;
  ASSERT_NE(session, 0);
  ASSERT_EQ(holder.Ask(AddrKomm, CmdPoll, session, "M").status, StatusEmpty);
  ASSERT_TRUE(other.Connect(n3_));
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(other.Ask(AddrKomm, CmdLoginForce, 0, "PC2\\bert").status, StatusNotLoggedIn) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return device_.connected(); })) << Events();
  ASSERT_TRUE(device_.Send("VANDOR READY\r\n"));
  std::vector<PipeRecord> records;
  holder.PollUntil(session, [](const std::string& all) { return all.find("VANDOR READY") != std::string::npos; },
                   &records, 20);
  EXPECT_EQ(holder.Ask(AddrKomm, CmdPoll, session, "M").status, StatusEmpty);
  int notices = 0;
  for (const PipeRecord& r : records) notices += r.type == CmdUserWaiting ? 1 : 0;
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(CountEvents("0x20002395"), 1) << Events();
  EXPECT_NE(Events().find("\"strings\":[\"PC2\\\\bert\",\"127.0.0.1\",\"PC1\\\\anna\"]"), std::string::npos)
      << Events();
}

// With no holder polling every login is granted: a connection that logs in over and over is
// told a few times, not once per login.
TEST_F(PeersOnN3, LoginsOverAndOverAreToldAFewTimes) {
  HostClient host;
  ASSERT_TRUE(host.Connect(n3_));
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(host.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").status, StatusOk) << i;
  }
  host.Close();
  // One more from a new connection shows the service has handled all before it.
  HostClient last;
  ASSERT_TRUE(last.Connect(n3_));
  ASSERT_EQ(last.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").status, StatusOk);
  EXPECT_EQ(CountEvents("0x20002390"), 3) << Events();
  EXPECT_EQ(CountEvents("0x20002391"), 0) << Events();
}

}  // namespace

}  // namespace peers_test
