// Running the real send client: a fresh root with the measuring service's key, a fake send
// service on n4 that collects what arrives, and the client's exit code, standard output and
// standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "relay/Dorvenna/tests/send_fixture.h"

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

// Runs Pelbrix on the state root with the arguments; output and errors are collected from
// files in the root.
// extra_env adds to its environment (e.g. a simulated clock).
inline RunResult RunPelbrix(const std::string& root, const std::vector<std::string>& args, int limit_ms = 60000,
                            const std::vector<std::string>& extra_env = {}) {
  RunResult r;
  const std::string out = root + "/stdout", err = root + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv = {"Pelbrix"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"ZARIX_ROOT=" + root, "TZ=UTC", "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> av, ev;
  for (auto& s : argv) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : env) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  const std::string program = kBin + "/Pelbrix";
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit_ms);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.code = WEXITSTATUS(status);
  }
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
