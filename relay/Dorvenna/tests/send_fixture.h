// Shared pieces for tests of the send service and the send client: a fresh state root with
// the store, free ports for n4..n6 in the measuring service's key, the real Dorvenna started
// directly, fake hosts on n5/n6 and a reader that polls with generous limits.
// Header-only; every test program includes what it uses.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace send_fixture {

using test_support::kBin;
inline constexpr const char kMeasureKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
inline constexpr const char kSendKey[] = "SYSTEM\\CurrentControlSet\\Services\\Dorvenna\\Parameters";
using zx::registry::Hive;

// The generic pieces (tests/support/test_support.h) under this fixture's names.
using test_support::FreePorts;
using test_support::ReadFile;

// A fresh directory /tmp/<prefix>XXXXXX made the state root (ZARIX_ROOT) with its store.
inline std::string MakeRoot(const std::string& prefix) {
  std::string root = test_support::MakeRoot(prefix);
  if (!root.empty()) zx::registry::SetStorePath(root + "/registry.db");
  return root;
}

inline bool WaitFor(const std::function<bool()>& done, int limit_ms = 20000) {
  return test_support::WaitUntil(done, std::chrono::milliseconds(limit_ms));
}

// Connects, retrying while the listener starts; -1 after the limit.
inline int ConnectRetry(uint16_t port, int limit_ms = 20000) {
  int fd = -1;
  WaitFor([&] { return (fd = zx::net::Connect("127.0.0.1", port)) >= 0; }, limit_ms);
  return fd;
}

// A TCP peer that collects everything it receives on a thread of its own.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {
    if (fd_ >= 0) reader_ = std::thread([this] { Run(); });
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes) { return zx::net::SendAll(fd_, bytes.data(), bytes.size()) >= 0; }
  // Everything received so far.
  std::string Got() {
    std::lock_guard<std::mutex> g(lock_);
    return got_;
  }
  // Received bytes without the keep-alive NULs.
  std::string Text() {
    std::string out;
    for (char c : Got()) {
      if (c != '\0') out.push_back(c);
    }
    return out;
  }
  bool Closed() { return closed_; }
  // Waits until the text (NULs removed) holds `part`.
  bool WaitText(const std::string& part, int limit_ms = 20000) {
    return WaitFor([&] { return Text().find(part) != std::string::npos; }, limit_ms);
  }
  void Close() {
    if (fd_ >= 0) zx::net::ShutdownBoth(fd_);
    if (reader_.joinable()) reader_.join();
    zx::net::Close(fd_);
    fd_ = -1;
  }

 private:
  void Run() {
    char buf[4096];
    for (;;) {
      ssize_t n = zx::net::Recv(fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(lock_);
      got_.append(buf, static_cast<size_t>(n));
    }
    closed_ = true;
  }
  int fd_;
  std::thread reader_;
  std::mutex lock_;
  std::string got_;
  std::atomic<bool> closed_{false};
};

// A process started with posix_spawn and ended by pid at teardown.
class Child {
 public:
  ~Child() { Stop(); }
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    pid_ = test_support::SpawnWithEnv(path_, argv, env);
    return pid_ > 0;
  }
  void SetPath(const std::string& path) { path_ = path; }
  // Waits for the end; the exit code, or -1 after the limit (the process is then killed).
  int Wait(int limit_ms = 60000) {
    const int code = test_support::AwaitExit(pid_, std::chrono::milliseconds(limit_ms));
    pid_ = -1;
    return code;
  }
  // SIGTERM (the service host's stop), then SIGKILL after 20 s.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    Wait(20000);
  }
  pid_t pid() const { return pid_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// A fresh root, the two keys, ports n4..n6 in the measuring service's key.
class SendRoot : public ::testing::Test {
 protected:
  void PrepareRoot(const std::string& prefix, bool two_hosts) {
    root_ = MakeRoot(prefix);
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(zx::registry::CreateKey(Hive::LocalMachine, kMeasureKey), 0);
    ASSERT_EQ(zx::registry::CreateKey(Hive::LocalMachine, kSendKey), 0);
    std::vector<uint16_t> ports = FreePorts(3);
    for (int i = 0; i < 3; ++i) {
      ports_[i] = ports[i];
      ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kMeasureKey,
                                         "protocols[" + std::to_string(4 + i) + "].port", ports[i]),
                0);
    }
    ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kMeasureKey, "Support2Hosts", two_hosts ? 1 : 0), 0);
  }

  std::vector<std::string> Env() const { return {"ZARIX_ROOT=" + root_, "TZ=UTC", "PATH=/usr/bin:/bin"}; }

  // Starts Dorvenna directly (argv[0] = its service name, extra = start parameters).
  void StartService(const std::vector<std::string>& extra = {}) {
    service_.SetPath(kBin + "/Dorvenna");
    std::vector<std::string> argv = {"Dorvenna"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(service_.Start(argv, Env()));
  }

  // True once the service reports RUNNING (its interfaces listen by then).
  bool WaitRunning() {
    return WaitFor([&] { return ReadFile(root_ + "/run/Dorvenna.status").find("state=RUNNING") != std::string::npos; });
  }

  uint32_t Dword(const char* key, const std::string& name) {
    uint32_t v = 0;
    zx::registry::ReadDword(Hive::LocalMachine, key, name, v);
    return v;
  }

  void TearDown() override {
    service_.Stop();
    // A service started through svcctl is ended by the pid its host wrote.
    pid_t hosted = root_.empty() ? 0 : static_cast<pid_t>(atoi(ReadFile(root_ + "/run/Dorvenna.pid").c_str()));
    if (hosted > 0 && !test_support::ProcessEnded(hosted)) {
      kill(hosted, SIGTERM);
      if (!WaitFor([&] { return test_support::ProcessEnded(hosted); }, 20000)) kill(hosted, SIGKILL);
    }
    zx::registry::CloseStore();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string root_;
  uint16_t ports_[3] = {};  // n4, n5, n6
  Child service_;
};

}  // namespace send_fixture
