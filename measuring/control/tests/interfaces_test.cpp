// The service's interfaces n0..n2 over real sockets: start, the interpreter session on n0,
// input dropped on n1, restarts (also onto a port that cannot be had), stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <mutex>
#include <thread>

#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "measuring/control/interface_threads.h"
#include "tests/support/test_support.h"

namespace interfaces_test {

namespace {

using zx::registry::Hive;

// A port reserved against the other test processes: one the kernel hands out and this
// process lets go can be taken by another test's service before the interface binds it.
using test_support::FreePort;

// Reads from fd until `needle` has arrived (10 s at most); returns all read.
std::string ReadUntil(int fd, const std::string& needle) {
  std::string got;
  char buf[512];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (zx::net::PollReadable(fd, 100) != 1) continue;
    ssize_t n = zx::net::Recv(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool Closed(int fd) {
  char b;
  return zx::net::PollReadable(fd, 10000) == 1 && zx::net::Recv(fd, &b, 1) <= 0;
}

class Interfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarix-protocols-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    zx::registry::SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(zx::registry::CreateKey(Hive::LocalMachine, kServiceKey), 0);
    for (int i = 0; i < 3; ++i) protocols[i].port = FreePort();
    std::snprintf(parameter_set::promptstring, sizeof parameter_set::promptstring, "%s", "> ");
  }
  void TearDown() override {
    ProtocolStopAll();
    std::filesystem::remove_all(root_);
  }
  int Connect(int n) { return zx::net::Connect("127.0.0.1", protocols[n].port); }
  // Starts the three interfaces; a port that another test took between its choice and the
  // listen is chosen anew (a few tries).
  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (ProtocolStartAll() == 0) return true;
      for (int i = 0; i < 3; ++i) protocols[i].port = FreePort();
    }
    return false;
  }

  std::string root_;
};

TEST_F(Interfaces, StartServesAllThreeAndN0RunsTheInterpreter) {
  ASSERT_TRUE(Start());
  EXPECT_STREQ(command_address, "127.0.0.1");
  std::string stored;
  EXPECT_EQ(zx::registry::ReadString(Hive::LocalMachine, kServiceKey, "CommandAddress", stored), 0);
  EXPECT_EQ(stored, "127.0.0.1");

  int c = Connect(0);
  ASSERT_GE(c, 0);
  std::string got = ReadUntil(c, "\r\n> ");
  EXPECT_NE(got.find("Z A R I X   S O D A R - S y s t e m   KVT.3100\r\n"), std::string::npos) << got;
  // A refused statement: echo, the message line, then the line again up to the fault.
  zx::net::SendAll(c, "n0:hieght\n", 10);
  got = ReadUntil(c, "\r\n> n0:");
  EXPECT_NE(got.find("n0:hieght\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("? syntax error\r\n\r\n> n0:"), std::string::npos) << got;
  zx::net::Close(c);

  // The next client gets a fresh session with nothing left of the half-typed line.
  c = Connect(0);
  ASSERT_GE(c, 0);
  got = ReadUntil(c, "\r\n> ");
  zx::net::SendAll(c, "\x12", 1);  // ^R shows the (empty) line
  got = ReadUntil(c, "\r\n> ");
  EXPECT_EQ(got, "\r\n> ");
  zx::net::Close(c);

  for (int n : {1, 2}) {
    int d = Connect(n);
    EXPECT_GE(d, 0) << n;
    zx::net::Close(d);
  }
}

TEST_F(Interfaces, N1DropsInputAndTakesTheNextClient) {
  ASSERT_TRUE(Start());
  int c = Connect(1);
  ASSERT_GE(c, 0);
  zx::net::SendAll(c, "some text\n", 10);
  // Output to n1 still reaches the client.
  // The interface thread takes the client under the record's lock.
  test_support::WaitUntil(
      [] {
        std::lock_guard<std::mutex> hold(protocols[1].in.lock);
        return protocols[1].client_socket >= 0;
      },
      std::chrono::seconds(10));
  ProtocolLock(&protocols[1]);
  ProtocolPrintf(&protocols[1], "data\r\n");
  ProtocolUnlock(&protocols[1]);
  EXPECT_EQ(ReadUntil(c, "data\r\n"), "data\r\n");
  zx::net::Close(c);
  int d = Connect(1);
  ASSERT_GE(d, 0);
  // Once n1 has taken the second client (after dropping the first one's input), output
  // reaches it.
  bool arrived = false;
  for (int i = 0; i < 1000 && !arrived; ++i) {
    ProtocolLock(&protocols[1]);
    ProtocolPrintf(&protocols[1], "x");
    ProtocolUnlock(&protocols[1]);
    arrived = zx::net::PollReadable(d, 10) == 1;
  }
  EXPECT_TRUE(arrived);
  zx::net::Close(d);
}

TEST_F(Interfaces, StartFailsWhenAPortIsTaken) {
  int blocker = zx::net::Listen(nullptr, protocols[2].port);
  ASSERT_GE(blocker, 0);
  EXPECT_EQ(ProtocolStartAll(), -1);
  EXPECT_LT(Connect(0), 0) << "n0 stopped again";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ProtocolThreadAlive(&protocols[i]));
  zx::net::Close(blocker);
}

TEST_F(Interfaces, RestartMovesToTheNewPortOnly) {
  ASSERT_TRUE(Start());
  const uint16_t old_port = protocols[1].port;
  const uint16_t new_port = FreePort();
  ASSERT_EQ(ProtocolRestart(1, new_port), 0);
  EXPECT_EQ(protocols[1].port, new_port);
  EXPECT_LT(zx::net::Connect("127.0.0.1", old_port), 0);
  int c = zx::net::Connect("127.0.0.1", new_port);
  EXPECT_GE(c, 0);
  zx::net::Close(c);
}

TEST_F(Interfaces, RestartOnATakenPortKeepsTheOldOneAndSaysSo) {
  ASSERT_TRUE(Start());
  int watcher = Connect(0);
  ASSERT_GE(watcher, 0);
  ReadUntil(watcher, "\r\n> ");
  const uint16_t old_port = protocols[1].port;
  int blocker = zx::net::Listen(nullptr, 0);
  const uint16_t taken = static_cast<uint16_t>(zx::net::LocalPort(blocker));
  EXPECT_EQ(ProtocolRestart(1, taken), -1);
  EXPECT_EQ(protocols[1].port, old_port);
  EXPECT_TRUE(ProtocolThreadAlive(&protocols[1]));
  int c = zx::net::Connect("127.0.0.1", old_port);
  EXPECT_GE(c, 0);
  zx::net::Close(c);
  std::string got = ReadUntil(watcher, "stays on port");
  EXPECT_NE(got.find("? n1: port " + std::to_string(taken) + " cannot be opened, n1 stays on port " +
                     std::to_string(old_port)),
            std::string::npos)
      << got;
  // n0 itself: a taken port leaves the service with its command interface.
  EXPECT_EQ(ProtocolRestart(0, taken), -1);
  EXPECT_TRUE(ProtocolThreadAlive(&protocols[0]));
  zx::net::Close(blocker);
  zx::net::Close(watcher);
}

TEST_F(Interfaces, StopEndsASessionWaitingForInput) {
  ASSERT_TRUE(Start());
  int c = Connect(0);
  ASSERT_GE(c, 0);
  ReadUntil(c, "\r\n> ");
  zx::net::SendAll(c, "sto", 3);
  ReadUntil(c, "sto");
  ProtocolStopAll();
  EXPECT_TRUE(Closed(c));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ProtocolThreadAlive(&protocols[i]));
  zx::net::Close(c);
}

}  // namespace

}  // namespace interfaces_test
