// Peers of the real Vandor that misbehave: a data client that never reads is dropped after
// a bounded backlog with an event while the measurement goes on to the other clients; a
// helper program that hangs is ended after its limit, with an event.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "tests/support/test_paths.h"
#include "tests/support/text_patterns.h"

namespace slow_clients_program_test {

namespace {

namespace reg = zx::registry;
using namespace std::chrono_literals;

int SetBinary(const std::string& name, const void* data, size_t size) {
  return reg::SetValue(reg::Hive::LocalMachine, kSlot0Key, name, reg::kRegBinary, data, size);
}

// A client on 127.0.0.1:port; rcvbuf > 0 makes its receive buffer small (set before the
// connection, so the window stays small).
int ConnectWith(uint16_t port, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Ends a reader thread with its test, also when a failed check ends the test early: a
// joinable thread left behind would abort the test program and orphan the service.
struct StopAndJoin {
  std::atomic<bool>& stop;
  std::thread& thread;
  ~StopAndJoin() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

class SlowClients : public vandor_fixture::SpawnedVandor {
 protected:
  // Measures as fast as the simulator can, short intervals, the radial velocities of the
  // five antennas on the interfaces of `mask` (bit n: interface n).
  void StartMeasuring(const std::vector<std::string>& env, uint32_t mask = 2 | 4) {
    ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-slowclients-", kSlot0Key));
    const uint32_t ave = 10, both = mask;
    const uint8_t sync = 0;
    ASSERT_EQ(SetBinary("ave_time", &ave, 4), reg::kOk);
    ASSERT_EQ(SetBinary("sync", &sync, 1), reg::kOk);
    ASSERT_EQ(SetBinary("oflags.height", &both, 4), reg::kOk);
    for (int a = 0; a < 5; ++a) ASSERT_EQ(SetBinary("oflags.radial[" + std::to_string(a) + "]", &both, 4), reg::kOk);
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kServiceKey, "UseNewEvaluation", 0), reg::kOk);
    std::vector<std::string> all = {"ZARIX_SIM_SPEED=0",
                                    "ZARIX_SCENE=" + std::string(ZARIX_SOURCE_DIR) +
                                        "/measuring/measure/tests/data/scene_wind.scene"};
    all.insert(all.end(), env.begin(), env.end());
    ASSERT_NO_FATAL_FAILURE(Spawn(all));
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
  }
  std::string Events() { return vandor_fixture::ReadFile(root_ + "/log/events.log"); }

  // A client of `port` with a small receive buffer that never reads; its address:port.
  void ConnectSilent(uint16_t port, int& fd, std::string& peer) {
    ASSERT_TRUE(test_support::WaitUntil([&] { return (fd = ConnectWith(port, 4096)) >= 0; }, 30s, 20ms));
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    peer = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
  }

  // Counts the blocks arriving on `port` (each ends with its VR5 line) until `stop`.
  static void CountBlocks(uint16_t port, std::atomic<int>& blocks, const std::atomic<bool>& stop) {
    int fd = -1;
    if (!test_support::WaitUntil([&] { return (fd = ConnectWith(port, 0)) >= 0; }, 30s, 20ms)) return;
    std::string got;
    char buf[4096];
    while (!stop) {
      if (zx::net::PollReadable(fd, 100) != 1) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t at;
      while ((at = got.find("VR5")) != std::string::npos) {
        ++blocks;
        got.erase(0, at + 3);
      }
    }
    close(fd);
  }

  // The drop event names the interface, the silent client and how much it left unsent. The
  // backlog it held was bounded: the socket's buffer (the kernel doubles what is asked) and
  // one block being written. It is told once.
  void ExpectDroppedOnce(const std::string& iface, const std::string& peer) {
    const std::string dropped("\"0xA0002721\",\"strings\":\\[\"" + iface + "\",\"" + peer +
                              "\",\"([0-9]+)\"");
    std::optional<test_patterns::Match> m;
    std::string events;
    ASSERT_TRUE(test_support::WaitUntil(
        [&] {
          events = Events();
          return (m = test_patterns::Search(events, dropped)).has_value();
        },
        60s, 50ms))
        << events;
    EXPECT_LE(std::stoul(m->groups[1]), 64u * 1024u) << m->groups[0];
    EXPECT_EQ(test_support::CountOf(events, "\"0xA0002721\""), 1) << events;
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
};

TEST_F(SlowClients, DataClientThatNeverReadsIsDroppedAndOthersKeepTheirBlocks) {
  ASSERT_NO_FATAL_FAILURE(StartMeasuring({"ZARIX_DATA_BACKLOG=8192"}));
  // n1 listens shortly after n0 (a sanitized build starts slowly).
  int silent = -1;
  std::string silent_peer;
  ASSERT_NO_FATAL_FAILURE(ConnectSilent(ports_[1], silent, silent_peer));

  // The reading client on n2 counts the blocks.
  std::atomic<int> blocks{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] { CountBlocks(ports_[2], blocks, stop); });
  StopAndJoin join{stop, reader};

  ASSERT_NO_FATAL_FAILURE(ExpectDroppedOnce("n1", silent_peer));

  // The measurement went on: blocks keep arriving on n2 after the drop.
  const int at_drop = blocks;
  EXPECT_TRUE(test_support::WaitUntil([&] { return blocks >= at_drop + 3; }, 60s, 50ms)) << blocks;

  // The dropped client finds its connection ended once it reads what reached it.
  char buf[4096];
  bool ended = false;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < until) {
    if (zx::net::PollReadable(silent, 100) != 1) continue;
    ssize_t n = recv(silent, buf, sizeof buf, 0);
    ended = n <= 0;
  }
  EXPECT_TRUE(ended);
  close(silent);

  // n1 takes the next client, and it is served.
  std::string got;
  const int next = ConnectWith(ports_[1], 0);
  ASSERT_GE(next, 0);
  until = std::chrono::steady_clock::now() + 30s;
  while (got.find("VR5") == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (zx::net::PollReadable(next, 100) != 1) continue;
    ssize_t n = recv(next, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("VR5"), std::string::npos);
  close(next);
}

// n0 carries the data lines too when they are selected for it: a client there that never
// reads must not hold the measurement either. It is dropped with the event the data clients
// get, n1 keeps its blocks, and n0 serves the next client.
TEST_F(SlowClients, CommandClientThatNeverReadsIsDroppedAndTheMeasurementGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartMeasuring({"ZARIX_DATA_BACKLOG=8192"}, 1 | 2));
  zx::net::Close(client_);  // n0 answered; its place goes to the silent client
  client_ = -1;
  int silent = -1;
  std::string silent_peer;
  ASSERT_NO_FATAL_FAILURE(ConnectSilent(ports_[0], silent, silent_peer));

  std::atomic<int> blocks{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] { CountBlocks(ports_[1], blocks, stop); });
  StopAndJoin join{stop, reader};

  ASSERT_NO_FATAL_FAILURE(ExpectDroppedOnce("n0", silent_peer));

  // Blocks keep coming on n1 after the drop.
  const int at_drop = blocks;
  EXPECT_TRUE(test_support::WaitUntil([&] { return blocks >= at_drop + 3; }, 60s, 50ms)) << blocks;
  close(silent);

  // The operator is served on n0 again.
  ASSERT_TRUE(ConnectN0());
  EXPECT_NE(ReadN0([](const std::string& got) { return got.find("> ") != std::string::npos; }).find("> "),
            std::string::npos);
}

// The send client that never returns (a message file that is a FIFO hung it for ever): it is
// ended at its limit on the helper thread, the measurement never waits for it, and the
// stretch of such runs is told once.
TEST_F(SlowClients, HangingHelperIsEndedAfterItsLimit) {
  ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-helperwait-", kSlot0Key));
  const std::string helper = root_ + "/hangs";
  std::ofstream(helper) << "#!/bin/sh\necho run >> '" << root_ << "/runs'\nexec sleep 30\n";
  chmod(helper.c_str(), 0755);
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kServiceKey, "SupportMessaging", 1), reg::kOk);
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kServiceKey, "HeartBeatInterval", 5), reg::kOk);
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kServiceKey, "sendMessageProc", helper), reg::kOk);
  ASSERT_NO_FATAL_FAILURE(Spawn({"ZARIX_SIM_SPEED=0", "ZARIX_HELPER_WAIT_MS=300"}));
  ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
  const auto t0 = std::chrono::steady_clock::now();
  // Three runs, each ended after its 300 ms, not the helper's 30 s.
  EXPECT_TRUE(test_support::WaitUntil(
      [&] { return test_support::CountOf(vandor_fixture::ReadFile(root_ + "/runs"), "run") >= 3; }, 30s, 50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  const std::string events = Events();
  EXPECT_EQ(test_support::CountOf(events, "\"0xA0002722\",\"strings\":[\"\\\"" + helper), 1) << events;
  EXPECT_NE(events.find("\",\"300\",\"?\""), std::string::npos) << events;
}

// n0 serves one client at a time: silent clients, one that trickles a byte now and then
// without ending a statement, and 200 connection attempts at once must not keep the operator
// out longer than the statement limit each.
TEST_F(SlowClients, CommandInterfaceIsNotHeldBySilentOrTricklingClients) {
  ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-n0limit-", kSlot0Key));
  ASSERT_NO_FATAL_FAILURE(Spawn({"ZARIX_N0_LINE_MS=300"}));
  ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
  ReadN0Until("> ");
  zx::net::Close(client_);
  client_ = -1;

  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(ConnectWith(ports_[0], 0));
  const int trickler = ConnectWith(ports_[0], 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      send(trickler, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });
  // 200 attempts at once, each dropped as soon as it is through (or refused).
  std::vector<int> burst;
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ports_[0]);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    burst.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  for (int fd : burst) close(fd);

  // The operator gets the prompt once those ahead of it have had their limit.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ConnectN0());
  EXPECT_TRUE(vandor_fixture::EndsWith(ReadN0Until("> "), "> "));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  Type("\n");  // and it answers statements
  EXPECT_TRUE(vandor_fixture::EndsWith(ReadN0Until("> "), "> "));
  stop = true;
  trickle.join();
  // Each held client was ended, with an event naming it and the limit.
  const std::string events = Events();
  EXPECT_GE(test_support::CountOf(events, "\"0xA0002723\",\"strings\":[\"n0\",\"127.0.0.1:"), 4) << events;
  EXPECT_NE(events.find("\",\"300\",\"?\"]"), std::string::npos) << events;
  for (int fd : held) close(fd);
  close(trickler);
}

}  // namespace

}  // namespace slow_clients_program_test
