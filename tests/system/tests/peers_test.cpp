// The measurement against peers that are away: the heartbeat goes to the send client while
// the send service is stopped (each run of the client tries for about ten seconds and fails),
// and every beam cycle and every averaged block still comes when its time has come, on a
// simulated clock that runs at a steady pace. The failing client is told once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace peers_test {

namespace {

using namespace system_fixture;

#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = kSanitized;
#endif
// The simulated clock runs this many times faster than real time (not "as fast as
// possible": a measurement held by a helper must fall behind the clock to be seen). A
// sanitizer build computes more slowly and gets a slower clock.
const char* const kSpeed = kSlowBuild ? "2" : "5";
constexpr uint32_t kAveTime = 30;       // s: averaged blocks on multiples of it
constexpr uint32_t kHeartbeat = 5;      // s between heartbeats
// Largest gap between two beam cycles: twice the run's usual gap (about 9 s), and 35 s where
// an interval's evaluation falls between them (up to 22 s seen on a machine with a load of
// 18). A measurement that waited for the send client's ten seconds of real time would leave
// gaps of 50 simulated seconds (20 in a sanitizer build).
constexpr double kCycleGapFactor = 2.0;
constexpr int64_t kEvaluationGapMax = 35;

class Peers : public SystemTest {};

// The averaged blocks of the intervals that ended after the first beam cycle. On a busy
// machine the service's start can take longer than the first interval (beside a cold build
// on two cores its first cycle ended 47 simulated seconds after the start, against 19 on an
// idle one): an interval in which nothing was measured yet ends without a block, and that is
// no delay of the measurement.
std::vector<int64_t> AveragedSinceTheFirstCycle(const std::string& got) {
  int64_t first_cycle = -1;
  for (const Block& b : ParseBlocks(got)) {
    if (!b.averaged && b.stamp > 0) {
      first_cycle = b.stamp;
      break;
    }
  }
  std::vector<int64_t> since;
  if (first_cycle < 0) return since;
  for (int64_t stamp : CompleteAveraged(got, "VR1"))
    if (stamp > first_cycle) since.push_back(stamp);
  return since;
}

TEST_F(Peers, HeartbeatWithTheSendServiceStoppedDelaysNoCycleAndNoBlock) {
  const std::string root = root_ + "/heartbeat";
  std::filesystem::create_directories(root);
  run_root_ = root;
  const int64_t start = 1700000000 / kAveTime * kAveTime + kAveTime - 5;
  setenv("ZARIX_ROOT", root.c_str(), 1);
  setenv("ZARIX_SIM_SPEED", kSpeed, 1);
  setenv("ZARIX_SIM_START", std::to_string(start).c_str(), 1);
  setenv("ZARIX_SCENE", (std::string(ZARIX_SOURCE_DIR) + "/measuring/measure/tests/data/scene_wind.scene").c_str(), 1);
  ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
  // n4 of the send service: nothing listens there.
  const std::vector<uint16_t> ports = FreePorts(7);
  ASSERT_EQ(vandor_fixture::WritePorts(ports), zx::registry::kOk);
  ASSERT_EQ(zx::registry::CreateKey(zx::registry::Hive::LocalMachine, kSlot0), zx::registry::kOk);
  const uint32_t n1 = 2;
  const uint8_t sync = 7;
  ASSERT_EQ(SetBinary("ave_time", &kAveTime, 4), zx::registry::kOk);
  ASSERT_EQ(SetBinary("sync", &sync, 1), zx::registry::kOk);
  std::vector<std::string> flags = {"height", "iheight", "radial[0]"};
  for (int a = 0; a < 3; ++a) flags.push_back("iradial[" + std::to_string(a) + "]");
  for (const std::string& f : flags) ASSERT_EQ(SetBinary("oflags." + f, &n1, 4), zx::registry::kOk);
  for (const ServiceSetting& v : {ServiceSetting{"UseNewEvaluation", zx::registry::kRegDword, "0"},
                                  ServiceSetting{"SupportMessaging", zx::registry::kRegDword, "1"},
                                  ServiceSetting{"HeartBeatInterval", zx::registry::kRegDword,
                                                 std::to_string(kHeartbeat)},
                                  ServiceSetting{"sendMessageProc", zx::registry::kRegSz, kBin + "/Pelbrix"}}) {
    ASSERT_NO_FATAL_FAILURE(StoreSetting(v));
  }
  zx::registry::CloseStore();

  // Five complete averaged blocks from the first beam cycle on: some two and a half minutes
  // of simulated time, 30 heartbeats, about 30 s of real time (80 in a sanitizer build).
  const size_t want = 5;
  std::atomic<bool> cancel{false};
  std::future<std::string> reading = std::async(std::launch::async, [&] {
    return ReadInterface(
        ports[1], [&](const std::string& got) { return AveragedSinceTheFirstCycle(got).size() >= want; },
        kSanitized ? 1800 : 300, &cancel);
  });
  const int started = Svcctl({"start", "Vandor"});
  if (started != 0) cancel = true;
  const std::string raw = reading.get();
  ASSERT_EQ(started, 0) << test_support::ReadFile(root + "/log/events.log");
  const std::string events = test_support::ReadFile(root + "/log/events.log");
  StopRun();

  // Every averaged block since the measurement began, each on its interval's end.
  const std::vector<int64_t> averaged = AveragedSinceTheFirstCycle(raw);
  ASSERT_GE(averaged.size(), want) << raw;
  for (size_t i = 1; i < averaged.size(); ++i) {
    EXPECT_EQ(averaged[i] - averaged[i - 1], kAveTime) << "block " << i;
    EXPECT_EQ(averaged[i] % kAveTime, 0) << "block " << i;
  }
  // Every beam cycle: the instantaneous blocks follow one another without a gap.
  std::vector<int64_t> cycles;
  for (const Block& b : ParseBlocks(raw)) {
    if (!b.averaged && b.stamp > 0) cycles.push_back(b.stamp);
  }
  ASSERT_GE(cycles.size(), 8u) << raw;
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < cycles.size(); ++i) gaps.push_back(cycles[i] - cycles[i - 1]);
  std::vector<int64_t> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  const int64_t usual = sorted[sorted.size() / 2];
  ASSERT_GT(usual, 0);
  std::string seen;
  for (int64_t c : cycles) seen += std::to_string(c - start) + " ";
  seen += "| averaged:";
  for (int64_t a : averaged) seen += " " + std::to_string(a - start);
  SCOPED_TRACE("cycles at (s after the start) " + seen);
  for (size_t i = 1; i < cycles.size(); ++i) {
    const bool evaluation = cycles[i - 1] / kAveTime != cycles[i] / kAveTime;
    const int64_t limit =
        evaluation ? kEvaluationGapMax : static_cast<int64_t>(kCycleGapFactor * static_cast<double>(usual)) + 1;
    EXPECT_LE(cycles[i] - cycles[i - 1], limit) << "gap " << i << ", usual " << usual;
  }

  // The send client ran and failed; the stretch of its failures (and of the heartbeats the
  // full queue dropped meanwhile) is one warning, naming the client and why.
  EXPECT_EQ(test_support::CountOf(events, "\"0xA0002730\""), 1) << events;
  EXPECT_NE(events.find("Pelbrix\\\" /m=\\\"SOL "), std::string::npos) << events;
  EXPECT_NE(events.find("\"exit code 1\""), std::string::npos) << events;
  EXPECT_EQ(test_support::CountOf(events, "\"0xA0002731\""), 0) << events;
  EXPECT_EQ(test_support::CountOf(events, "\"0x20002732\""), 0) << events;
}

}  // namespace

}  // namespace peers_test
