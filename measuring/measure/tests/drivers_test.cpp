// The evaluation drivers: rings, output masks, the previous block read back from the data
// lines, and the time of a block header in every zone form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "measuring/station/settings.h"
#include "measuring/measure/eval_drivers.h"
#include "measuring/measure/neweval.h"
#include "measuring/measure/tests/synth_echoes.h"

namespace drivers_test {

namespace {

#define OFLAG(member) int(offsetof(OutputFlags, member) / sizeof(uint32_t))

struct OutputCall {
  bool averaged;
  const ResultRecord* record;
  uint32_t mask;
};
std::vector<OutputCall> g_calls;

// One record at a time goes out, the averaged or the instantaneous one.
void RecordOutput(const ResultRecord* averaged, const ResultRecord* instant, const DataLineSettings&) {
  EXPECT_TRUE((averaged == nullptr) != (instant == nullptr));
  const ResultRecord* r = averaged != nullptr ? averaged : instant;
  g_calls.push_back({averaged != nullptr, r, r != nullptr ? r->outputMask : 0});
}

class Drivers : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    synth::DefaultStation(s);
    s.ctx.output = RecordOutput;
    synth::FillScene(s, 0, {3.0, -4.0, 0.0}, 340.0);
  }
  synth::Setup s;
};

TEST_F(Drivers, AveragedRecordsAlternateBetweenTheTwoSlots) {
  const ResultRecord* first = EvalAverage(*s.state, 0, s.ctx);
  const ResultRecord* second = EvalAverage(*s.state, 0, s.ctx);
  const ResultRecord* third = EvalAverage(*s.state, 0, s.ctx);
  EXPECT_EQ(first, &s.aveRing->slots[0]);
  EXPECT_EQ(second, &s.aveRing->slots[1]);
  EXPECT_EQ(third, &s.aveRing->slots[0]);
  EXPECT_EQ(s.aveRing->current, third);
  EXPECT_EQ(s.instRing->current, nullptr);
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_TRUE(g_calls[2].averaged);
  EXPECT_EQ(g_calls[2].record, third);
}

// A context that names no ring gets no record and sends nothing.
TEST_F(Drivers, WithoutItsRingADriverEvaluatesNothing) {
  s.ctx.aveRing = nullptr;
  s.ctx.instRing = nullptr;
  NewEvaluation evaluation;
  EXPECT_EQ(EvalAverage(*s.state, 0, s.ctx), nullptr);
  EXPECT_EQ(EvalInstant(*s.state, 0, s.ctx), nullptr);
  EXPECT_EQ(EvalAverageNew(*s.state, s.ctx, evaluation), 0);
  EXPECT_EQ(evaluation.Snapshot(), nullptr);  // not even filled
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Drivers, HighestFrequencyInterfacesGetRowZeroOnly) {
  ClassicSettings& cs = s.ctx.settings;
  cs.xmit_freq[1][0] = cs.xmit_freq[1][1] = cs.xmit_freq[1][2] = 1700.0;
  cs.oflags[OFLAG(veloc)] = 0x7;
  cs.oflags[OFLAG(highestFreq)] = 0x2;
  synth::FillScene(s, 1, {3.0, -4.0, 0.0});
  EvalAverage(*s.state, 0, s.ctx);
  EvalAverage(*s.state, 1, s.ctx);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].mask, 0x7u);
  EXPECT_EQ(g_calls[1].mask, 0x5u);
}

TEST_F(Drivers, OutputMaskCollectsTheSelectedQuantities) {
  ClassicSettings& cs = s.ctx.settings;
  cs.oflags[OFLAG(height)] = 0x1;
  cs.oflags[OFLAG(sigma) + 4] = 0x2;
  cs.oflags[OFLAG(direct)] = 0x4;  // alone it opens the block as well
  cs.oflags[OFLAG(iradial) + 0] = 0x8;
  EvalAverage(*s.state, 0, s.ctx);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].mask, 0x7u);
}

TEST_F(Drivers, InstantaneousRecordsUseTheInstantaneousWords) {
  ClassicSettings& cs = s.ctx.settings;
  cs.oflags[OFLAG(height)] = 0x1;
  cs.oflags[OFLAG(iheight)] = 0x2;
  cs.oflags[OFLAG(iplausib) + 5] = 0x4;
  const ResultRecord* r = EvalInstant(*s.state, 0, s.ctx);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, &s.instRing->slots[0]);
  EXPECT_EQ(s.instRing->current, r);
  EXPECT_EQ(s.aveRing->current, nullptr);
  EXPECT_EQ(r->ave_time, 0u);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_FALSE(g_calls[0].averaged);
  EXPECT_EQ(g_calls[0].record, r);
  EXPECT_EQ(g_calls[0].mask, 0x6u);
  // The signal rows of every antenna, the RASS antenna included, are filled.
  EXPECT_TRUE(r->radial[5].done);
  EXPECT_NEAR(r->radial[5].values[2], 340.0, 0.6);
  EXPECT_FALSE(r->speed.done);
}

// The averaged driver around the new evaluation: one record per transmit frequency in use,
// with what the new evaluation stored into it; none while the evaluation's ring gives no
// result, and the interval's cycle let go either way.
TEST_F(Drivers, NewEvaluationFramePerFrequency) {
  AntennaRecord antennas[kAntennaCount] = {};
  for (int a = 0; a < 5; ++a) antennas[a].active = 1;
  NewEvaluation evaluation;  // no stages: the frame alone
  evaluation.Bind(antennas);
  s.ctx.settings.xmit_freq[1][0] = 1700.0;
  s.ctx.settings.oflags[OFLAG(veloc)] = 0x2;  // a word only the new evaluation's values open
  s.ctx.EvaluatedOnce = 1;
  s.ctx.NewEvalPastSteps = 3;
  s.state->time = 1000;
  EXPECT_EQ(EvalAverageNew(*s.state, s.ctx, evaluation), 2);
  ASSERT_NE(evaluation.Evaluator(), nullptr);
  const ProfileCycle* fed = evaluation.Evaluator()->Slot(0);
  ASSERT_NE(fed, nullptr);
  EXPECT_EQ(fed->FrequencyCount(), 2);
  EXPECT_FALSE(fed->Profiles().feedFlags[1][0].empty());  // both rows fed
  EXPECT_EQ(evaluation.FetchedCycle(), nullptr);          // the interval ended
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].mask, 0x2u);
  EXPECT_TRUE(g_calls[1].averaged);
  EXPECT_EQ(g_calls[1].record, s.aveRing->current);
  EXPECT_TRUE(s.aveRing->current->speed.done);
  EXPECT_TRUE(s.aveRing->current->temperature.done);

  // No block when the new evaluation has none (an interval not later than the last one) ...
  EXPECT_EQ(EvalAverageNew(*s.state, s.ctx, evaluation), 0);
  EXPECT_EQ(g_calls.size(), 2u);
  // ... and the cycle its ring refused is let go: the next interval is a cycle of its own.
  s.state->time = 1600;
  EXPECT_EQ(EvalAverageNew(*s.state, s.ctx, evaluation), 2);
  EXPECT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(evaluation.Evaluator()->Slot(1)->Time(), 1600u);
}

// ---- The previous block ------------------------------------------------------------------

class PreviousBlock : public Drivers {
 protected:
  void SetUp() override {
    Drivers::SetUp();
    dir = std::filesystem::temp_directory_path() / ("prevblock_" + std::to_string(getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    std::snprintf(s.ctx.AveragedDataFile, sizeof s.ctx.AveragedDataFile, "%s/current%%s", dir.c_str());
    file = (dir / "current.SDR").string();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    Drivers::TearDown();
  }
  // The block the data repeater would have stored from interface n1 (zone MEZ).
  const ResultRecord& WriteBlock() {
    ClassicSettings& cs = s.ctx.settings;
    cs.oflags[OFLAG(height)] = 0x2;
    cs.oflags[OFLAG(veloc)] = 0x2;
    cs.oflags[OFLAG(direct)] = 0x2;
    for (int a = 0; a < 3; ++a) cs.oflags[OFLAG(plausib) + a] = 0x2;
    s.state->time = 1705320000;
    ResultRecord* r = EvalAverage(*s.state, 0, s.ctx);
    // Status words the reader must take as octal: 0x20 prints as 00040.
    r->gateStatus[1].cells[2].status = 0x20;
    r->gateStatus[0].cells[4].status = 0x10;  // 00020: read as hexadecimal it would be 0x20
    std::ofstream(file, std::ios::binary) << DataBlockText(*r, 0x2, 2, s.ctx.lines);
    return *r;
  }
  std::filesystem::path dir;
  std::string file;
};

TEST_F(PreviousBlock, ReadsBackWhatWasPrinted) {
  const ResultRecord& r = WriteBlock();
  PreviousBlockResult prev;
  ASSERT_EQ(PreviousBlockRead(*s.state, s.ctx, time_t(r.time) + 600, prev), 1);
  EXPECT_EQ(prev.count, 9);
  ASSERT_NE(prev.speed, nullptr);
  ASSERT_NE(prev.direction, nullptr);
  EXPECT_FALSE(prev.speedIsCluster);
  for (int l = 0; l < 9; ++l) {
    if (l == 2) continue;
    EXPECT_NEAR(prev.speed->values[l], r.speed.values[l], 0.05) << l;
    EXPECT_NEAR(prev.direction->values[l], r.direction.values[l], 0.5) << l;
  }
  EXPECT_EQ(prev.status[2], 0x20u);
  EXPECT_EQ(prev.status[4], 0x10u);
  // Status 0x20 removes the level from the speed (the direction stays when the block also has
  // cluster directions; the missing speed already keeps the level out of the time shear).
  EXPECT_TRUE(IsMissing(prev.speed->values[2]));
  EXPECT_FALSE(IsMissing(prev.direction->values[2]));
  EXPECT_FALSE(IsMissing(prev.speed->values[4]));
  EXPECT_TRUE(IsMissing(prev.speed->values[9]));
}

TEST_F(PreviousBlock, AgeWindow) {
  const ResultRecord& r = WriteBlock();
  PreviousBlockResult prev;
  const time_t t = time_t(r.time);
  EXPECT_EQ(PreviousBlockRead(*s.state, s.ctx, t + 300, prev), 1);
  EXPECT_EQ(PreviousBlockRead(*s.state, s.ctx, t + 900, prev), 1);
  EXPECT_EQ(PreviousBlockRead(*s.state, s.ctx, t + 299, prev), 0);
  EXPECT_EQ(PreviousBlockRead(*s.state, s.ctx, t + 901, prev), 0);
  EXPECT_EQ(PreviousBlockRead(*s.state, s.ctx, t, prev), 0);
}

TEST_F(PreviousBlock, OtherHeightsOrMissingFileAreUnusable) {
  const ResultRecord& r = WriteBlock();
  PreviousBlockResult prev;
  s.ctx.settings.min_height = 50.0;
  EXPECT_EQ(PreviousBlockRead(*s.state, s.ctx, time_t(r.time) + 600, prev), 0);
  s.ctx.settings.min_height = 30.0;
  std::filesystem::remove(file);
  EXPECT_EQ(PreviousBlockRead(*s.state, s.ctx, time_t(r.time) + 600, prev), 0);
}

TEST_F(PreviousBlock, ClusterRowsStandInForMissingSpeedLines) {
  s.state->time = 1705320000;
  ClassicSettings& cs = s.ctx.settings;
  cs.oflags[OFLAG(height)] = 0x2;
  ResultRecord* r = EvalAverage(*s.state, 0, s.ctx);
  std::string block = DataBlockText(*r, 0x2, 0, s.ctx.lines);
  std::string vcl = "VCL", dcl = "DCL";
  for (int l = 0; l < 9; ++l) {
    char cell[8];
    NumberField6(cell, sizeof cell, 4.5, 1);
    vcl += cell;
    NumberField6(cell, sizeof cell, 123.0, 0);
    dcl += cell;
  }
  block += vcl + "\r\n" + dcl + "\r\n";
  std::ofstream(file, std::ios::binary) << block;
  PreviousBlockResult prev;
  ASSERT_EQ(PreviousBlockRead(*s.state, s.ctx, time_t(r->time) + 600, prev), 1);
  EXPECT_TRUE(prev.speedIsCluster);
  EXPECT_TRUE(prev.directionIsCluster);
  EXPECT_DOUBLE_EQ(prev.speed->values[3], 4.5);
  EXPECT_DOUBLE_EQ(prev.direction->values[8], 123.0);
  // Without direction lines the block is unusable.
  std::ofstream(file, std::ios::binary) << DataBlockText(*r, 0x2, 0, s.ctx.lines) + vcl + "\r\n";
  EXPECT_EQ(PreviousBlockRead(*s.state, s.ctx, time_t(r->time) + 600, prev), 0);
}

// ---- Block header time ---------------------------------------------------------------------

TEST(BlockHeaderTimeText, ZonesAndForms) {
  const time_t t = 1705320000;  // 2024-01-15 12:00:00 UTC
  const std::string rest = " AVE   600 MIN    30 MAX   210";
  struct {
    const char* stamp;
    time_t expected;
  } cases[] = {
      {"SDR 240115120000 UTC", t},       {"SDR 240115120000 GMT", t},
      {"SDR 240115120000 MEZ", t - 3600}, {"SDR 240115120000 CET", t - 3600},
      {"SDR 240115120000 MESZ", t - 7200}, {"SDR 240115120000 CEST", t - 7200},
      {"SDR 240115120000 KST", t - 28800}, {"SDR 240115120000 JST", t - 32400},
      {"SDR 240115120000 MEZ+1", t - 7200}, {"SDR 240115120000 MESZ-2", t},
      {"SDR 240115120000 UTC+02", t - 7200}, {"SDR 240115120000 UTC-0130", t + 5400},
      {"SDR 240115120000 UTC+0545", t - 20700}, {"SDR 240115120000 XYZ", t},
      {"SDR 691231235959 UTC", time_t(3155759999)}, {"SDR 700101000001 UTC", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockHeaderTime((std::string(c.stamp) + rest).c_str()), c.expected) << c.stamp;
  EXPECT_EQ(BlockHeaderTime("SDR 240115120000 MEZ XMT  1502     0"), 0);
  EXPECT_EQ(BlockHeaderTime("SDR 240115120000 MEZ AVE     0 MIN    30"), 0);
  EXPECT_EQ(BlockHeaderTime("SDR 240115120000 MEZ"), 0);
  EXPECT_EQ(BlockHeaderTime("SDR 240115120000 MEZ ? no protocol active on n9"), 0);
  EXPECT_EQ(BlockHeaderTime("H      40    60    80"), 0);
  EXPECT_EQ(BlockHeaderTime(""), 0);
  EXPECT_EQ(BlockHeaderTime(nullptr), 0);
}

TEST(BlockHeaderTimeText, ReadsEveryZoneTheHeaderWrites) {
  auto r = std::make_unique<ResultRecord>();
  std::memset(r.get(), 0, sizeof *r);
  r->ave_time = 600;
  r->time = 1705320000;
  const int32_t zones[] = {0, 1, 2, 3, 1000 - 120, 1000 + 60, 1000 - 90, 1000 + 330, 1000 - 345, 1000};
  for (int32_t z : zones) {
    const std::string header = DataLineHeader(*r, z, 1, DataLineSettings{});
    EXPECT_EQ(BlockHeaderTime(header.c_str()), time_t(r->time)) << header.substr(0, 30);
  }
}

}  // namespace

}  // namespace drivers_test
