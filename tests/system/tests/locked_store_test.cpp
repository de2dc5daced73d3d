// Another process holding the settings store while the service measures with automatic
// ranges: the measurement never waits for the store (what it found goes to the store through
// a thread of its own), so the averaged blocks keep coming, one per interval, none lost, and
// their wind stays that of the scene.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"

namespace {

using namespace system_fixture;

const std::string kDefaultScene = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/default.scene";

// Wind speed of single 1-minute blocks of the default scene, 40-150 m: the settings storm
// test's figures for blocks on their own interval (0.47-0.50 m/s RMS, 2.0 m/s per gate at
// most), with room for the shorter interval's larger scatter per gate.
constexpr double kSpeedTol = 2.5;
constexpr double kSpeedRmsTol = 0.8;

class LockedStore : public vandor_fixture::SpawnedVandor {};

TEST_F(LockedStore, CostsNoAveragedBlock) {
  ASSERT_NO_FATAL_FAILURE(PrepareStore("locked_store_", kSlot0Key));
  const uint32_t ave_time = 60, n1 = 2;
  const uint8_t sync = 0, on = 1;
  auto set = [](const std::string& name, const void* data, size_t size) {
    return zx::registry::SetValue(zx::registry::Hive::LocalMachine, kSlot0Key, name, zx::registry::kRegBinary,
                                  data, size);
  };
  ASSERT_EQ(set("ave_time", &ave_time, 4), zx::registry::kOk);
  ASSERT_EQ(set("sync", &sync, 1), zx::registry::kOk);
  for (int a = 0; a < 5; ++a)
    ASSERT_EQ(set("mng_flags[" + std::to_string(a) + "].autorange", &on, 1), zx::registry::kOk);
  for (const std::string& f : WindFlags()) ASSERT_EQ(set("oflags." + f, &n1, 4), zx::registry::kOk);
  zx::registry::CloseStore();

  const int64_t start = 1700000000 / ave_time * ave_time + ave_time - 10;
  std::atomic<int> complete{0};
  std::atomic<bool> done{false}, cancel{false};
  std::future<std::string> reading = std::async(std::launch::async, [&] {
    return ReadInterface(
        ports_[1],
        [&](const std::string& got) {
          complete = static_cast<int>(CompleteAveraged(got, "D  ").size());
          return done.load();
        },
        kSanitized ? 1800 : 600, &cancel);
  });
  // The store's busy wait far beyond the test's: a measurement that waited for the store
  // would deliver nothing while it is held.
  ASSERT_NO_FATAL_FAILURE(Spawn({"ZARIX_SIM_SPEED=0", "ZARIX_SIM_START=" + std::to_string(start),
                                 "ZARIX_SCENE=" + kDefaultScene, "ZARIX_STORE_BUSY_MS=600000"}));
  const auto limit = std::chrono::seconds(kSanitized ? 600 : 120);
  auto blocks_after = [&](int before, int more) {
    return test_support::WaitUntil([&] { return complete.load() >= before + more; }, limit,
                                   std::chrono::milliseconds(5));
  };
  // Two blocks first: the automatic ranges are in use (and written) from then on.
  if (!blocks_after(0, 2)) {
    cancel = true;
    FAIL() << "no blocks came";
  }

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root_ + "/registry.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE keys SET mtime = mtime;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const int held_from = complete.load();
  const bool kept_coming = blocks_after(held_from, 3);
  const int while_held = complete.load() - held_from;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(kept_coming) << while_held << " blocks while the store was held";
  // One more after the store is free again.
  const bool after = blocks_after(complete.load(), 1);
  done = true;
  const std::string raw = reading.get();
  ASSERT_TRUE(after);
  std::printf("%d averaged blocks while the store was held\n", while_held);

  // One block per interval, none missing: not aligned to the clock, an interval ends with
  // the first beam cycle past its averaging time, so consecutive stamps lie one averaging
  // time and less than one more apart.
  const std::vector<int64_t> whole = CompleteAveraged(raw, "D  ");
  ASSERT_GE(whole.size(), 6u) << raw;
  for (size_t i = 2; i < whole.size(); ++i) {
    EXPECT_GE(whole[i] - whole[i - 1], static_cast<int64_t>(ave_time)) << "block " << i;
    EXPECT_LT(whole[i] - whole[i - 1], static_cast<int64_t>(2 * ave_time)) << "block " << i;
  }

  zx::sim::Scene scene;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(kDefaultScene, scene, error)) << error;
  int checked = 0;
  double sum_sq = 0;
  const std::vector<Block> blocks = ParseBlocks(raw);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const Block& blk = blocks[b];
    // The first block may be partial (the service started inside an interval).
    if (!blk.averaged || blk.stamp == whole.front() ||
        std::find(whole.begin(), whole.end(), blk.stamp) == whole.end())
      continue;
    for (size_t l = 1; l < blk.heights.size(); ++l) {
      const double h = blk.heights[l];
      if (h < 40.0 || h > 150.0) continue;
      const double got = blk.At("V  ", l);
      if (std::isnan(got)) continue;
      const double speed = std::hypot(scene.u.At(h), scene.v.At(h));
      EXPECT_NEAR(got, speed, kSpeedTol) << "height " << h << " in " << blk.header;
      sum_sq += (got - speed) * (got - speed);
      ++checked;
    }
  }
  ASSERT_GT(checked, 10) << raw;
  const double rms = std::sqrt(sum_sq / checked);
  std::printf("wind speed %.2f m/s RMS about the scene over %d gates\n", rms, checked);
  EXPECT_LE(rms, kSpeedRmsTol);
}

}  // namespace
