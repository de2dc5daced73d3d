// Two corrections of the classic steps: the inversion marker uses the range gates only (the
// noise levels have no reflectivity), and the cluster histogram of every gate that has both
// neighbours is smoothed with both of them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "measuring/measure/eval_classic.h"

namespace classic_mends_test {

namespace {

class ClassicMends : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.settings.max_height = 30.0 + 48 * 20.0;  // all 48 gates exist
    ctx.cluster = hist.get();
    ResultRecordStart(*rec, *state, 0, ctx);
    HeightRowFill(*rec);
  }
  std::unique_ptr<SpectraState> state = std::make_unique<SpectraState>();
  std::unique_ptr<ResultRecord> rec = std::make_unique<ResultRecord>();
  std::unique_ptr<ClusterHistogram> hist = std::make_unique<ClusterHistogram>();
  ClassicContext ctx;
};

TEST_F(ClassicMends, InversionMeanOverRangeGatesOnlyWhenAllGatesExist) {
  ASSERT_FALSE(IsMissing(rec->heights.values[47]));
  // A reflectivity of 40.5 dB with a layer at level 20: the mean of the 48 gates is above
  // 40 dB; two zero noise levels would pull it below.
  ProfileRow& R = rec->reflectivity[0];
  for (int l = 0; l < kProfileGates; ++l) {
    R.values[l] = 40.5;
    LevelBitSet(R.valid, l);
    LevelBitSet(R.present, l);
  }
  R.values[19] = R.values[21] = 50.0;
  R.values[20] = 60.0;
  R.done = 1;
  InversionRowFill(*rec, 0, *state, 0, ctx);
  const ProfileRow& inv = rec->inversion[0];
  int marks = 0;
  for (int l = 0; l < kLevels; ++l) marks += inv.values[l] == 1.0;
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(inv.values[20], 1.0);
  EXPECT_EQ(inv.values[48], 0.0);
  EXPECT_EQ(inv.values[49], 0.0);
  EXPECT_FALSE(LevelBitTest(inv.valid, 48));
  EXPECT_FALSE(LevelBitTest(inv.valid, 49));
}

TEST_F(ClassicMends, ClusterSmoothingUsesTheUpperNeighbourAtGate46) {
  const int a = 3;
  auto put = [&](int l, int bin, float count, double v) {
    hist->bin[a][l][bin] = ClusterBin{float(count * v), count};
  };
  for (int l = 0; l < kGateCount; ++l) {
    put(l, 150, 10.0f, 10.0);
    put(l, 151, 10.0f, 10.0);
  }
  // Gate 47 is much stronger; gate 46 alone has a weaker echo at 0 m/s.
  put(47, 150, 40.0f, 10.0);
  put(47, 151, 40.0f, 10.0);
  put(46, 150, 0.0f, 0.0);
  put(46, 151, 0.0f, 0.0);
  put(46, 100, 15.0f, 0.0);
  put(46, 101, 15.0f, 0.0);
  ClusterRadialRawFill(*rec, a, ctx);
  // Smoothed: 0.5 x 20 (gate 45) + 0.5 x 80 (gate 47) = 50 counts at 10 m/s beat 30 at 0.
  // Without gate 47 only 10 would stand against 30, and the cut would end the profile there.
  EXPECT_DOUBLE_EQ(rec->radialClusterRaw[a].values[46], 10.0);
  EXPECT_DOUBLE_EQ(rec->radialClusterRaw[a].values[47], 10.0);
}

}  // namespace

}  // namespace classic_mends_test
