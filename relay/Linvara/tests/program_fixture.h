// Fixture for tests of the real Linvara program under the service host: a fresh state
// root, free ports, a host client on n3 speaking HostLines, and a stand-in for the
// measuring service's n0 when the test needs no real one. Header-only.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/PIPES.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace linvara_program {

namespace reg = zx::registry;
using namespace std::chrono_literals;

using test_support::kBin;
constexpr const char* kLinvaraParameters = "SYSTEM\\CurrentControlSet\\Services\\Linvara\\Parameters";
constexpr const char* kVandorParameters = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";

// The generic pieces (tests/support/test_support.h) under this fixture's names.
using test_support::FreePorts;
using test_support::ReadFile;

// Polls cond every 20 ms for at most `seconds`.
inline bool WaitFor(const std::function<bool()>& cond, int seconds = 20) {
  return test_support::WaitUntil(cond, std::chrono::seconds(seconds), 20ms);
}

// A host on n3: one HostLine per send, every reply line collected (HostAck and the other
// bytes 0x01..0x09 dropped, as the operator program does).
class HostClient {
 public:
  ~HostClient() { Close(); }
  bool Connect(uint16_t port) {
    return test_support::WaitUntil(
        [&] {
          if (fd_ < 0) fd_ = zx::net::Connect("127.0.0.1", port);
          return fd_ >= 0;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
  }
  void Close() {
    if (fd_ >= 0) zx::net::Close(fd_);
    fd_ = -1;
    pending_.clear();
  }
  // Takes over a socket connected by the caller (one with options of its own).
  void Adopt(int fd) {
    Close();
    fd_ = fd;
  }
  // Sends the record and waits for its reply (status 0xFFFF when none came within `wait`).
  PipeRecord Exchange(const PipeRecord& request, std::chrono::milliseconds wait = 10s) {
    char line[kHostLineSize];
    PipeEncodeLine(&request, line, sizeof line);
    PipeRecord reply;
    PipeClearRecord(&reply);
    reply.status = 0xFFFF;
    if (zx::net::SendAll(fd_, line, sizeof line) != static_cast<ssize_t>(sizeof line)) return reply;
    return ReadReply(wait);
  }
  // The next reply, without the acknowledgements before it (status 0xFFFF when none came
  // within `wait`).
  PipeRecord ReadReply(std::chrono::milliseconds wait = 10s) {
    PipeRecord reply;
    PipeClearRecord(&reply);
    reply.status = 0xFFFF;
    auto end = std::chrono::steady_clock::now() + wait;
    while (pending_.size() < static_cast<size_t>(kHostLineSize) && std::chrono::steady_clock::now() < end) {
      if (zx::net::PollReadable(fd_, 100) != 1) continue;
      char buf[512];
      ssize_t n = zx::net::Recv(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] < 0x01 || buf[i] > 0x09) pending_.push_back(buf[i]);
      }
    }
    if (pending_.size() < static_cast<size_t>(kHostLineSize)) return reply;
    PipeDecodeLine(pending_.data(), kHostLineSize, &reply);
    pending_.erase(0, kHostLineSize);
    return reply;
  }
  // Sends raw bytes as one chunk and waits (10 s at most) for its HostAck.
  bool SendAwaitAck(const std::string& bytes) {
    if (zx::net::SendAll(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (zx::net::PollReadable(fd_, 100) != 1) continue;
      char c;
      if (zx::net::Recv(fd_, &c, 1) != 1) return false;
      if (c == 0x06) return true;
      pending_.push_back(c);
    }
    return false;
  }
  int fd() const { return fd_; }
  PipeRecord Ask(uint16_t receiver, int16_t type, uint8_t session, const std::string& text,
                 std::chrono::milliseconds wait = 10s) {
    PipeRecord r;
    PipeClearRecord(&r);
    PipeSetHeader(&r, AddrHost, receiver, type, session);
    std::snprintf(r.text, sizeof r.text, "%s", text.c_str());
    return Exchange(r, wait);
  }
  // Polls (with "M") until the collected texts satisfy done or `seconds` pass.
  std::string PollUntil(uint8_t session, const std::function<bool(const std::string&)>& done,
                        std::vector<PipeRecord>* records = nullptr, int seconds = 30) {
    std::string all;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done(all) && std::chrono::steady_clock::now() < end) {
      PipeRecord r = Ask(AddrKomm, CmdPoll, session, "M");
      if (r.status == StatusEmpty || r.status == 0xFFFF) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (records != nullptr) records->push_back(r);
      all += r.text;
    }
    return all;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A stand-in for the measuring service's n0: accepts the link, records what it receives
// (without the link's NUL acknowledgements) and sends lines on request.
class FakeDevice {
 public:
  bool Start() {
    listen_ = zx::net::Listen("127.0.0.1", 0);
    if (listen_ < 0) return false;
    port_ = static_cast<uint16_t>(zx::net::LocalPort(listen_));
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  ~FakeDevice() {
    stop_ = true;
    zx::net::ShutdownBoth(listen_);
    if (thread_.joinable()) thread_.join();
    zx::net::Close(listen_);
    zx::net::Close(client_);
  }
  uint16_t port() const { return port_; }
  bool connected() const { return client_ready_; }
  std::string received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }
  bool Send(const std::string& bytes) {
    return client_ready_ && zx::net::SendAll(client_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  void Run() {
    client_ = zx::net::Accept(listen_);
    if (client_ < 0) return;
    client_ready_ = true;
    while (!stop_) {
      if (zx::net::PollReadable(client_, 100) != 1) continue;
      char buf[1024];
      ssize_t n = zx::net::Recv(client_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(lock_);
      received_.append(buf, static_cast<size_t>(n));
    }
  }
  int listen_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> client_ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::string received_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::MakeRoot("linvara_prog_");
    ASSERT_FALSE(root_.empty());
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    reg::CloseStore();
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kVandorParameters), reg::kOk);
    ASSERT_EQ(Svcctl({"install", "Linvara", kBin + "/Linvara"}), 0);
  }

  void TearDown() override {
    for (const std::string& name : started_) {
      test_support::StopHostedService(root_, name);
      // In the sanitizer build a fault of the service shows in its output.
      const std::string out = ReadFile(root_ + "/log/" + name + ".out");
      EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
      EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    }
    reg::CloseStore();
    EXPECT_TRUE(test_support::RemoveRoot(root_)) << root_;
  }

  int Svcctl(std::vector<std::string> args) { return test_support::Svcctl(std::move(args)); }

  int Start(const std::string& name) {
    started_.push_back(name);
    return Svcctl({"start", name});
  }

  // Ports of the measuring service's interfaces as Linvara reads them.
  void WritePort(int n, uint16_t port) {
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandorParameters,
                              "protocols[" + std::to_string(n) + "].port", port),
              reg::kOk);
  }

  void WriteLinvara(const std::string& name, uint32_t value) {
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kLinvaraParameters, name, value), reg::kOk);
  }

  std::string Events() { return ReadFile(root_ + "/log/events.log"); }

  int CountEvents(const std::string& id) { return test_support::CountOf(Events(), "\"" + id + "\""); }

  std::string root_;
  std::vector<std::string> started_;
};

}  // namespace linvara_program
