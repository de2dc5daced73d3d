// Running the real send client: a fresh root with the measuring service's key, a fake send
// service on n4 that collects what arrives, and the client's exit code, standard output and
// standard error.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "relay/Dorvenna/tests/send_fixture.h"
#include "tests/support/child_process.h"

namespace pelbrix_fixture {

using namespace send_fixture;

struct RunResult {
  int code = -1;
  std::string out, err;
};

// A listening socket standing in for the send service's n4: takes one client after another
// and keeps everything received.
class FakeN4 {
 public:
  FakeN4() {
    listen_ = zx::net::Listen("127.0.0.1", 0, 5);
    port_ = static_cast<uint16_t>(zx::net::LocalPort(listen_));
    thread_ = std::thread([this] {
      for (;;) {
        int fd = zx::net::Accept(listen_);
        if (fd < 0) break;
        ++clients_;
        Peer peer(fd);
        WaitFor([&] { return peer.Closed(); }, 60000);
        std::lock_guard<std::mutex> g(lock_);
        got_ += peer.Got();
      }
    });
  }
  ~FakeN4() {
    zx::net::ShutdownBoth(listen_);
    thread_.join();
    zx::net::Close(listen_);
  }
  uint16_t port() const { return port_; }
  std::string Got() {
    std::lock_guard<std::mutex> g(lock_);
    return got_;
  }
  int clients() const { return clients_; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::string got_;
  std::atomic<int> clients_{0};
};

// Runs Pelbrix on the state root with the arguments (test_support::ChildProcess: with the
// run's sanitizer options, its reports fail the test); output and errors are collected from
// files in the root.
// extra_env adds to its environment (e.g. a simulated clock).
inline RunResult RunPelbrix(const std::string& root, const std::vector<std::string>& args, int limit_ms = 60000,
                            const std::vector<std::string>& extra_env = {}) {
  RunResult r;
  const std::string out = root + "/stdout", err = root + "/stderr";
  std::vector<std::string> argv = {"Pelbrix"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"ZARIX_ROOT=" + root, "TZ=UTC", "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  test_support::ChildProcess pelbrix;
  test_support::ChildProcess::Streams streams;
  streams.stdout_path = out;
  streams.stderr_path = err;
  if (!pelbrix.Start(kBin + "/Pelbrix", argv, env, streams)) return r;
  r.code = pelbrix.Wait(std::chrono::milliseconds(limit_ms));
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

class PelbrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeRoot("pelbrix_");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(zx::registry::CreateKey(Hive::LocalMachine, kMeasureKey), 0);
    // A fresh station: the program makes the folders of every file it writes.
  }
  void TearDown() override {
    zx::registry::CloseStore();
    std::filesystem::remove_all(root_);
  }

  void SetPort(uint32_t port) {
    ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kMeasureKey, "protocols[4].port", port), 0);
  }

  RunResult Run(const std::vector<std::string>& args, int limit_ms = 60000,
                const std::vector<std::string>& extra_env = {}) {
    return RunPelbrix(root_, args, limit_ms, extra_env);
  }

  std::string RunningFile() { return root_ + "/drive_d/ActData/messages.txt"; }

  // The daily message files a run between `before` and now may have written (a run over
  // midnight UTC names the later day).
  std::string DailyFile(time_t when) {
    struct tm utc {};
    gmtime_r(&when, &utc);
    char rel[64];
    std::snprintf(rel, sizeof rel, "/drive_d/Data/%04d%02d/messages_%02d%02d.txt", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mon + 1, utc.tm_mday);
    return root_ + rel;
  }

  std::string root_;
};

}  // namespace pelbrix_fixture
