// RASS temperature of a station as the default scene describes it, with the service's own
// settings: every five-minute block carries the temperature profile. The radio receiver's
// crystal level wanders as a working one does, so the level check (which takes a level that
// never moves for a dead receiver) passes in every block and sets no status bit on the RASS
// gates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace rass_test {

namespace {

using namespace system_fixture;

const std::string kScene = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/default.scene";

constexpr unsigned kLevelCheckFailed = 0x2000;  // RASS gate status: the crystal level check failed
constexpr int kBlocks = 13;                     // five-minute blocks after the first, about an hour
// Every gate up to the default top (200 m), as the truth test holds the temperature.
constexpr double kTemperatureTol = 1.0;  // K per level and block

class Rass : public SystemTest {};

TEST_F(Rass, EveryBlockOfTheDefaultStationCarriesTemperature) {
  zx::sim::Scene scene;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(kScene, scene, error)) << error;
  RunOptions o;
  o.scene = kScene;
  o.blocks = kBlocks;
  o.n1_flags.push_back("temperature");
  o.n1_flags.push_back("plausib[5]");
  o.last = "ERR";  // the RASS antenna's status line
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run.full.size(), static_cast<size_t>(kBlocks));
  int without = 0;
  for (const Block& b : run.full) {
    SCOPED_TRACE(b.header);
    ASSERT_EQ(b.text.count("ERR"), 1u) << run.raw;
    const std::string& status = b.text.at("ERR");
    int levels = 0;
    bool flagged = false;
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > 200) continue;
      SCOPED_TRACE("height " + std::to_string(h));
      ASSERT_GE(status.size(), 3 + 6 * (l + 1));
      const unsigned st = static_cast<unsigned>(std::strtoul(status.substr(3 + 6 * l, 6).c_str(), nullptr, 8));
      if (st & kLevelCheckFailed) flagged = true;
      const double t = b.At("TMP", l), truth = scene.TemperatureAt(h);
      EXPECT_FALSE(std::isnan(t));
      if (!std::isnan(t)) {
        EXPECT_NEAR(t, truth, kTemperatureTol);
      }
      ++levels;
    }
    EXPECT_GT(levels, 5);
    EXPECT_FALSE(flagged) << status;
    if (flagged) ++without;
  }
  std::printf("blocks whose RASS gates failed the level check: %d of %d\n", without, kBlocks);
}

}  // namespace

}  // namespace rass_test
