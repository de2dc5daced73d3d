// Shared pieces for tests that run the real Vandor program: a fresh state root, free ports
// written to the store, the program started directly or under the service host, a client on
// n0, and the store read back (the generic pieces are tests/support/test_support.h's).
// Header-only; every test program includes what it uses.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace vandor_fixture {

// The generic pieces (tests/support/test_support.h) under this fixture's names.
using test_support::EndsWith;
using test_support::FreePort;
using test_support::FreePorts;
using test_support::kBin;
using test_support::MakeRoot;
using test_support::ReadFile;

// Writes the ports of n0..n(k-1) to the service key; kOk or the first error.
// A message line as the tests compare it: "level:text", without the label, stamp and zone
// ("<label> <stamp> <zone> [? ]text\r\n"), the "? " and the line end.
inline std::string MessageEntry(int level, const char* line) {
  std::string s(line);
  size_t p = s.find(' ');
  p = s.find(' ', p + 1);
  p = s.find(' ', p + 1);
  s = s.substr(p + 1);
  if (s.rfind("? ", 0) == 0) s = s.substr(2);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return std::to_string(level) + ":" + s;
}

inline int WritePorts(const uint16_t* ports, int count) {
  for (int n = 0; n < count; ++n) {
    int rc = zx::registry::WriteDword(zx::registry::Hive::LocalMachine, kServiceKey,
                                      "protocols[" + std::to_string(n) + "].port", ports[n]);
    if (rc != zx::registry::kOk) return rc;
  }
  return zx::registry::kOk;
}

inline int WritePorts(const std::vector<uint16_t>& ports) {
  return WritePorts(ports.data(), static_cast<int>(ports.size()));
}

// ---- The store read back.

inline std::vector<uint8_t> Raw(const std::string& key, const std::string& name) {
  zx::registry::Value v;
  if (zx::registry::QueryValue(zx::registry::Hive::LocalMachine, key, name, v) != zx::registry::kOk) return {};
  return std::vector<uint8_t>(v.data.begin(), v.data.end());
}

// A double of slot 0; -12345 when it is not stored as one.
inline double SlotDouble(const std::string& name) {
  auto raw = Raw(kSlot0Key, name);
  double x = -12345;
  if (raw.size() == 8) std::memcpy(&x, raw.data(), 8);
  return x;
}

// A one- or four-byte integer of slot 0; -12345 when it is not stored as one.
inline int64_t SlotInt(const std::string& name) {
  auto raw = Raw(kSlot0Key, name);
  if (raw.size() == 1) return raw[0];
  int32_t x = -12345;
  if (raw.size() == 4) std::memcpy(&x, raw.data(), 4);
  return x;
}

inline uint32_t ServiceDword(const std::string& name) {
  uint32_t x = 0;
  zx::registry::ReadDword(zx::registry::Hive::LocalMachine, kServiceKey, name, x);
  return x;
}

// ---- Vandor started directly, with a client on n0.

class SpawnedVandor : public ::testing::Test {
 protected:
  // A fresh root and store with `key` created and seven free ports as n0..n6.
  void PrepareStore(const std::string& prefix, const char* key) {
    root_ = MakeRoot(prefix);
    ASSERT_FALSE(root_.empty());
    zx::registry::SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(zx::registry::CreateKey(zx::registry::Hive::LocalMachine, key), 0);
    const std::vector<uint16_t> ports = FreePorts(7);
    for (int n = 0; n < 7; ++n) ports_[n] = ports[n];
    ASSERT_EQ(WritePorts(ports_, 7), 0);
  }

  // Averaging intervals of `seconds` in the set in force stored under `key`, not aligned to
  // the clock: blocks come at once rather than at the next clock boundary.
  void StoreUnalignedIntervals(const char* key, uint32_t seconds) {
    namespace reg = zx::registry;
    const uint8_t sync = 0;
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, key, "ave_time", reg::kRegBinary, &seconds, 4), reg::kOk);
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, key, "sync", reg::kRegBinary, &sync, 1), reg::kOk);
  }

  // Starts the program on the simulated instrument, in UTC; extra_env adds to (or, named
  // again later, overrides) its environment, e.g. "ZARIX_SIM_SPEED=0".
  void Spawn(const std::vector<std::string>& extra_env = {}) {
    const std::string program = kBin + "/Vandor";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    std::vector<std::string> env = {"ZARIX_ROOT=" + root_, "ZARIX_SOUND=sim", "ZARIX_LABJACK=sim", "TZ=UTC",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_ = test_support::SpawnWithEnv(program, {"Vandor"}, env);
    ASSERT_GT(pid_, 0);
  }

  // Connects to n0, polling (20 s at most) while the service starts; false when it never answers.
  // Up to 60 s: a sanitized service on a busy machine starts slowly. Gives up at once when
  // the service has ended.
  bool ConnectN0() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client_ < 0 && std::chrono::steady_clock::now() < until) {
      client_ = zx::net::Connect("127.0.0.1", ports_[0]);
      if (client_ >= 0) break;
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "Vandor ended before n0 answered, status " << status;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return client_ >= 0;
  }

  void TearDown() override {
    if (client_ >= 0) zx::net::Close(client_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      test_support::AwaitExit(pid_, std::chrono::seconds(30));  // the service stops its driver first
    }
    zx::registry::CloseStore();
    std::filesystem::remove_all(root_);
  }

  // Collects what n0 sends, in chunks of `chunk` bytes, until `done` holds for all so far,
  // 20 s pass or the peer closes (then *closed is set when given).
  std::string ReadN0(const std::function<bool(const std::string&)>& done, size_t chunk = 4096,
                     bool* closed = nullptr) {
    std::string got;
    std::vector<char> buf(chunk);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done(got) && std::chrono::steady_clock::now() < until) {
      if (zx::net::PollReadable(client_, 100) != 1) continue;
      ssize_t r = zx::net::Recv(client_, buf.data(), buf.size());
      if (r <= 0) {
        if (closed) *closed = true;
        break;
      }
      got.append(buf.data(), static_cast<size_t>(r));
    }
    return got;
  }

  // Reads until the raw output ends with `tail`.
  std::string ReadN0Until(const std::string& tail) {
    return ReadN0([&](const std::string& got) { return EndsWith(got, tail); });
  }

  std::string root_;
  uint16_t ports_[7] = {};
  pid_t pid_ = -1;
  int client_ = -1;
};

// ---- Vandor under the service host (svcctl).

class HostedVandor : public ::testing::Test {
 protected:
  // A fresh root; the instrument is the simulator, and a reboot only leaves a file behind.
  void PrepareRoot(const std::string& prefix) {
    root_ = MakeRoot(prefix);
    ASSERT_FALSE(root_.empty());
    setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + root_ + "/rebooted").c_str(), 1);
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
  }

  void TearDown() override {
    // Whatever happened, nothing started here outlives the test.
    test_support::StopHostedService(root_, "Vandor");
    zx::registry::CloseStore();
    std::filesystem::remove_all(root_);
  }

  int Svcctl(std::vector<std::string> args) { return test_support::Svcctl(std::move(args)); }

  std::string Events() { return ReadFile(root_ + "/log/events.log"); }

  std::string root_;
};

}  // namespace vandor_fixture
