// The real Vandor at its start and stop: n0 takes statements only once every other interface
// listens (a port statement at once after the start never meets an interface still being
// started), and a stop with helpers and store work in flight ends every thread before the
// process goes (a sanitized build reports what a thread touched after its end).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "measuring/control/tests/vandor_fixture.h"

namespace start_stop_program_test {

namespace {

namespace reg = zx::registry;
namespace fs = std::filesystem;
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;

class StartStop : public vandor_fixture::SpawnedVandor {
 protected:
  void SetUp() override {
    if (!fs::exists(vandor_fixture::kBin + "/Vandor")) GTEST_SKIP() << "Vandor is not built";
    ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-start-stop-", kSlot0Key));
  }
};

// With n2's port taken the start fails; n0 must never have listened meanwhile. A client
// knocks on n0 as fast as it can from before the start until the program has ended.
TEST_F(StartStop, N0ListensOnlyAfterTheOtherInterfaces) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(ports_[2]);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  reg::CloseStore();

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread knock([&] {
    while (!stop.load()) {
      const int fd = zx::net::Connect("127.0.0.1", ports_[0]);
      if (fd >= 0) {
        ++answered;
        zx::net::Close(fd);
      }
    }
  });
  ASSERT_NO_FATAL_FAILURE(Spawn({"ZARIX_SIM_SPEED=0"}));
  const int code = test_support::AwaitExit(pid_, std::chrono::seconds(60));
  pid_ = -1;
  stop = true;
  knock.join();
  close(taken);
  EXPECT_NE(code, 0) << "the start should fail without n2's port";
  EXPECT_EQ(answered.load(), 0) << "n0 took clients before n2 was started";
}

// A stop while post-processing helpers queue up at every interval end and the store's
// thread has work: the service ends cleanly (exit 0) within its limit.
TEST_F(StartStop, StopEndsEveryThreadWithHelpersInFlight) {
  const std::string post = root_ + "/bin/post";
  fs::create_directories(root_ + "/bin");
  {
    std::ofstream out(post);
    // Started detached, a run may outlast the service and the test's root: it stays silent.
    out << "#!/bin/sh\nexec 2>/dev/null\nsleep 0.2\necho run >> '" << post << ".runs'\nexit 0\n";
  }
  fs::permissions(post, fs::perms::owner_all);
  ASSERT_EQ(reg::WriteDword(kHklm, kServiceKey, "FinishDataIf", 1), reg::kOk);
  ASSERT_EQ(reg::WriteString(kHklm, kServiceKey, "FinishDataWhen", "AfterAveraging"), reg::kOk);
  ASSERT_EQ(reg::WriteString(kHklm, kServiceKey, "FinishDataProc", post), reg::kOk);
  const uint8_t on = 1;
  for (int n = 0; n < 5; ++n)
    ASSERT_EQ(reg::SetValue(kHklm, kSlot0Key, "mng_flags[" + std::to_string(n) + "].autorange", reg::kRegBinary,
                            &on, 1),
              reg::kOk);
  ASSERT_NO_FATAL_FAILURE(StoreUnalignedIntervals(kSlot0Key, 3));
  reg::CloseStore();
  ASSERT_NO_FATAL_FAILURE(Spawn({"ZARIX_SIM_SPEED=0", "ZARIX_SIM_START=1704888000"}));
  ASSERT_TRUE(ConnectN0());
  // Two helpers have run: the queue is in use, the next ones wait or run.
  const bool ran = test_support::WaitUntil(
      [&] { return test_support::CountOf(test_support::ReadFile(post + ".runs"), "run") >= 2; },
      std::chrono::seconds(120), std::chrono::milliseconds(20));
  ASSERT_TRUE(ran);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  const int code = test_support::AwaitExit(pid_, std::chrono::seconds(60));
  pid_ = -1;
  EXPECT_EQ(code, 0) << "the service did not end cleanly";
}

}  // namespace

}  // namespace start_stop_program_test
