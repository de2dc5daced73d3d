// The real Vandor on the simulator starts its helper programs: recorders stand in for the
// error tool, the send client and the post-processing program and append the arguments
// they get (one run a line) to files the test reads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "measuring/control/tests/vandor_fixture.h"

namespace helper_vandor_test {

namespace {

namespace reg = zx::registry;
namespace fs = std::filesystem;
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;

class LaunchVandor : public vandor_fixture::SpawnedVandor {
 protected:
  void SetUp() override {
    if (!fs::exists(vandor_fixture::kBin + "/Vandor")) GTEST_SKIP() << "Vandor is not built";
    ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-launch-vandor-", kSlot0Key));
    tool_ = Recorder("Faultra");
    client_path_ = Recorder("Pelbrix");
    post_ = Recorder("Brenthar");
    ASSERT_EQ(reg::WriteDword(kHklm, kServiceKey, "SupportMessaging", 1), reg::kOk);
    ASSERT_EQ(reg::WriteDword(kHklm, kServiceKey, "HeartBeatInterval", 5), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, kServiceKey, "errMessageProc", tool_), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, kServiceKey, "sendMessageProc", client_path_), reg::kOk);
    ASSERT_EQ(reg::WriteDword(kHklm, kServiceKey, "FinishDataIf", 1), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, kServiceKey, "FinishDataWhen", "AfterAveraging"), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, kServiceKey, "FinishDataProc", post_), reg::kOk);
    // Three-second intervals.
    ASSERT_NO_FATAL_FAILURE(StoreUnalignedIntervals(kSlot0Key, 3));
    // Out of service mode, so that entering it is reported.
    const uint8_t off = 0;
    ASSERT_EQ(reg::SetValue(kHklm, kSlot0Key, "service", reg::kRegBinary, &off, 1), reg::kOk);
    ASSERT_NO_FATAL_FAILURE(SpawnFast());
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
  }

  // A recorder in root/bin that appends its arguments as one line to <name>.runs.
  std::string Recorder(const std::string& name) {
    const std::string path = root_ + "/bin/" + name;
    fs::create_directories(root_ + "/bin");
    std::ofstream out(path);
    out << "#!/bin/sh\necho \"$*\" >> '" << path << ".runs'\nexit 0\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Vandor on the simulator at full speed, from 2024-01-10 12:00 UTC.
  void SpawnFast() { Spawn({"ZARIX_SIM_SPEED=0", "ZARIX_SIM_START=1704888000"}); }

  // Polls (at most 60 s) until the runs file of path holds a line that `match` accepts. Only
  // whole lines count: a recorder may be writing the last one (it had been read as
  // "/r=.../Faultra" without its " /h").
  static std::string AwaitRun(const std::string& path, const std::function<bool(const std::string&)>& match) {
    std::string found;
    test_support::WaitUntil(
        [&] {
          std::ifstream in(path + ".runs");
          for (std::string line; std::getline(in, line) && !in.eof();) {
            if (match(line)) {
              found = line;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    return found;
  }

  std::string tool_, client_path_, post_;
};

TEST_F(LaunchVandor, HelperProgramsAreStarted) {
  // The heartbeat: the first one with twice the interval.
  const std::string beat = AwaitRun(client_path_, [](const std::string& l) { return l.rfind("/m=SOL 24", 0) == 0; });
  ASSERT_FALSE(beat.empty());
  EXPECT_EQ(beat.size(), std::string("/m=SOL 240110120005 003f0010 /r=Vandor").size()) << beat;
  EXPECT_EQ(beat.substr(beat.size() - 14), "0010 /r=Vandor") << beat;

  // The post-processing program at an interval end, first start with /h.
  const std::string post = AwaitRun(post_, [](const std::string&) { return true; });
  EXPECT_EQ(post, "/r=" + tool_ + " /h");

  // Entering service mode reports the warning code through the error tool.
  const std::string keys = "service\n";
  ASSERT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  const std::string report = AwaitRun(tool_, [](const std::string&) { return true; });
  EXPECT_EQ(report, "/w=0x6000271D /s=" + client_path_ + " /r=Vandor")
      << ReadN0([](const std::string& got) { return got.find("KVT") != std::string::npos; });
}

}  // namespace

}  // namespace helper_vandor_test
