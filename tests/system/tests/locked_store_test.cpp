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
#include "tests/support/test_paths.h"

namespace locked_store_test {

namespace {

using namespace system_fixture;
using test_support::EndsWith;

const std::string kDefaultScene = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/default.scene";

// Wind speed of single 1-minute blocks of the default scene, 40-150 m: the settings storm
// test's figures for blocks on their own interval (0.47-0.50 m/s RMS, 2.0 m/s per gate at
// most), with room for the shorter interval's larger scatter per gate.
constexpr double kSpeedTol = 2.5;
constexpr double kSpeedRmsTol = 0.8;

const std::string kPrompt = "KVT.3100 > ";

// Another process's write transaction on the store until Release. It waits for a write of
// the service's own that is under way as it begins (the service writes what it measured
// through the store at any moment; without the wait the holder failed to begin in two of
// eight runs).
class StoreHolder {
 public:
  explicit StoreHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 30000);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE; UPDATE keys SET mtime = mtime;", nullptr, nullptr, nullptr) ==
            SQLITE_OK;
    EXPECT_TRUE(held_);
  }
  ~StoreHolder() { Release(); }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

class LockedStore : public vandor_fixture::SpawnedVandor {
 protected:
  // The store with one-minute intervals not aligned to the clock, automatic ranges on the
  // five acoustic antennas, and the wind on n1.
  void PrepareSettings() {
    ASSERT_NO_FATAL_FAILURE(PrepareStore("locked_store_", kSlot0Key));
    const uint32_t n1 = 2;
    const uint8_t sync = 0, on = 1;
    auto set = [](const std::string& name, const void* data, size_t size) {
      return zx::registry::SetValue(zx::registry::Hive::LocalMachine, kSlot0Key, name, zx::registry::kRegBinary,
                                    data, size);
    };
    ASSERT_EQ(set("ave_time", &kAveTime, 4), zx::registry::kOk);
    ASSERT_EQ(set("sync", &sync, 1), zx::registry::kOk);
    for (int a = 0; a < 5; ++a)
      ASSERT_EQ(set("mng_flags[" + std::to_string(a) + "].autorange", &on, 1), zx::registry::kOk);
    for (const std::string& f : WindFlags()) ASSERT_EQ(set("oflags." + f, &n1, 4), zx::registry::kOk);
    zx::registry::CloseStore();
  }

  // Reads n1 from before the start, counting the complete averaged blocks; then starts the
  // service with the store's busy wait given.
  void StartReadingAndSpawn(int busy_ms) {
    reading_ = std::async(std::launch::async, [this] {
      return ReadInterface(
          ports_[1],
          [this](const std::string& got) {
            complete_ = static_cast<int>(CompleteAveraged(got, "D  ").size());
            return done_.load();
          },
          kSanitized ? 1800 : 600, &cancel_);
    });
    const int64_t start = 1700000000 / kAveTime * kAveTime + kAveTime - 10;
    ASSERT_NO_FATAL_FAILURE(Spawn({"ZARIX_SIM_SPEED=0", "ZARIX_SIM_START=" + std::to_string(start),
                                   "ZARIX_SCENE=" + kDefaultScene,
                                   "ZARIX_STORE_BUSY_MS=" + std::to_string(busy_ms)}));
  }

  // Waits until `more` complete blocks came after the first `before`.
  bool BlocksAfter(int before, int more) {
    return test_support::WaitUntil([&] { return complete_.load() >= before + more; },
                                   std::chrono::seconds(kSanitized ? 600 : 120), std::chrono::milliseconds(5));
  }

  std::string StopReading() {
    done_ = true;
    return reading_.valid() ? reading_.get() : "";
  }

  void TearDown() override {
    cancel_ = true;
    if (reading_.valid()) reading_.wait();
    SpawnedVandor::TearDown();
  }

  static constexpr uint32_t kAveTime = 60;
  std::atomic<int> complete_{0};
  std::atomic<bool> done_{false}, cancel_{false};
  std::future<std::string> reading_;
};

TEST_F(LockedStore, CostsNoAveragedBlock) {
  ASSERT_NO_FATAL_FAILURE(PrepareSettings());
  // The store's busy wait far beyond the test's: a measurement that waited for the store
  // would deliver nothing while it is held.
  ASSERT_NO_FATAL_FAILURE(StartReadingAndSpawn(600000));
  // Two blocks first: the automatic ranges are in use (and written) from then on.
  ASSERT_TRUE(BlocksAfter(0, 2)) << "no blocks came";

  StoreHolder other(root_ + "/registry.db");
  ASSERT_TRUE(other.held());
  const int held_from = complete_.load();
  const bool kept_coming = BlocksAfter(held_from, 3);
  const int while_held = complete_.load() - held_from;
  other.Release();
  EXPECT_TRUE(kept_coming) << while_held << " blocks while the store was held";
  // One more after the store is free again.
  const bool after = BlocksAfter(complete_.load(), 1);
  const std::string raw = StopReading();
  ASSERT_TRUE(after);
  std::printf("%d averaged blocks while the store was held\n", while_held);

  // One block per interval, none missing: not aligned to the clock, an interval ends with
  // the first beam cycle past its averaging time, so consecutive stamps lie one averaging
  // time and less than one more apart.
  const std::vector<int64_t> whole = CompleteAveraged(raw, "D  ");
  ASSERT_GE(whole.size(), 6u) << raw;
  for (size_t i = 2; i < whole.size(); ++i) {
    EXPECT_GE(whole[i] - whole[i - 1], static_cast<int64_t>(kAveTime)) << "block " << i;
    EXPECT_LT(whole[i] - whole[i - 1], static_cast<int64_t>(2 * kAveTime)) << "block " << i;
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

// A statement waiting for the held store holds the scheduler's lock and the settings' edit
// lock meanwhile; the measurement takes neither, so the blocks keep coming. Once the store
// is free the statement goes through.
TEST_F(LockedStore, AStatementWaitingForTheStoreCostsNoBlock) {
  ASSERT_NO_FATAL_FAILURE(PrepareSettings());
  ASSERT_NO_FATAL_FAILURE(StartReadingAndSpawn(600000));
  ASSERT_TRUE(ConnectN0());
  ASSERT_TRUE(EndsWith(ReadN0Until(kPrompt), kPrompt));
  ASSERT_TRUE(BlocksAfter(0, 1)) << "no blocks came";

  StoreHolder other(root_ + "/registry.db");
  ASSERT_TRUE(other.held());
  const std::string statement = "n1: timezone = MEZ\n";
  ASSERT_EQ(zx::net::SendAll(client_, statement.data(), statement.size()), static_cast<ssize_t>(statement.size()));
  const int held_from = complete_.load();
  const bool kept_coming = BlocksAfter(held_from, 2);
  const int while_held = complete_.load() - held_from;
  other.Release();
  EXPECT_TRUE(kept_coming) << while_held << " blocks while a statement waited for the store";
  const std::string reply = ReadN0Until(kPrompt);
  EXPECT_TRUE(EndsWith(reply, kPrompt)) << reply;
  EXPECT_EQ(reply.find("not stored"), std::string::npos) << reply;
  StopReading();
}

// A statement refused by the store is refused after one busy wait, however many values it
// would write: its later writes are not tried (each would wait the busy time again first),
// and the store thread's writes at the same time do not hold it up.
TEST_F(LockedStore, ARefusedStatementSaysSoAfterOneWait) {
  ASSERT_NO_FATAL_FAILURE(PrepareSettings());
  constexpr int kBusyMs = 2000;
  ASSERT_NO_FATAL_FAILURE(StartReadingAndSpawn(kBusyMs));
  ASSERT_TRUE(ConnectN0());
  ASSERT_TRUE(EndsWith(ReadN0Until(kPrompt), kPrompt));

  StoreHolder other(root_ + "/registry.db");
  ASSERT_TRUE(other.held());
  // A block ends while the store is held: what the measurement found for it goes to the
  // store now, through the service's store thread. The statement's one wait is its own, not
  // also that thread's.
  ASSERT_TRUE(BlocksAfter(complete_.load(), 1));
  // Three zones, three values of slot 0.
  const std::string statement = "n0 n1 n2: timezone = MEZ\n";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(zx::net::SendAll(client_, statement.data(), statement.size()), static_cast<ssize_t>(statement.size()));
  const std::string reply = ReadN0Until(kPrompt);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  other.Release();
  EXPECT_NE(reply.find("not stored"), std::string::npos) << reply;
  EXPECT_NE(reply.find("locked"), std::string::npos) << reply;
  // One wait and the statement's own time; three waits would be 6 s.
  EXPECT_LT(took.count(), 2 * kBusyMs) << reply;
  std::printf("refused after %lld ms\n", static_cast<long long>(took.count()));
  StopReading();
}

}  // namespace

}  // namespace locked_store_test
