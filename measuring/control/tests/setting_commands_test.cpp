// The measuring-parameter handlers against the real registry store (fresh state root per
// test, defaults loaded, service mode on): limits at their edges, what lands in the store,
// and which changes make the measurement start anew.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "measuring/control/keywords.h"
#include "measuring/station/slots.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/station/timezone.h"
#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/control/setting_commands.h"
#include "measuring/station/store_writer.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"

namespace setting_commands_test {

namespace reg = zx::registry;

namespace {

// The registry hive that every direct store write and key creation in these tests uses.
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;
// Messages collected by Sink since the last SetUp or clear, in the "level:text" form the
// expectations compare.
std::vector<std::string> g_messages;

// Installed as the log sink in SetUp, so every message a handler reports lands in g_messages
// instead of the log.
void Sink(int level, const char* line) { g_messages.push_back(vandor_fixture::MessageEntry(level, line)); }

using vandor_fixture::Raw;
using vandor_fixture::ServiceDword;
using vandor_fixture::SlotDouble;
using vandor_fixture::SlotInt;

// Each test starts from defaults in an empty store, with service mode on and no restart pending,
// so the cases do not depend on one another.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so tmpl holds the new directory's path afterwards; that
    // is why it must be a writable array and not a literal.
    char tmpl[] = "/tmp/vandor_user_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The environment points the store at the fresh directory before anything opens it; TearDown
    // deletes that directory again.
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    // Fixes the process time zone, so results that depend on local time are the same on every
    // machine.
    setenv("TZ", "UTC", 1);
    ASSERT_EQ(reg::CreateKey(kHklm, kServiceKey), reg::kOk);
    // Loads the defaults that the expectations below assume, such as min 30, step 20, max 210,
    // xmit_freq[0][0] 1502 and the n3 port 55003.
    SettingsInit();
    // Service mode is on, so handlers that refuse without it can be reached; the tests that check
    // the refusal turn it off again.
    parameter_set::service = 1;
    parameter_set::prmtr_changed = 0;
    // With no frequency resolution measured, FreqListAdd has no spacing limit until a test sets
    // FreqResolution.
    MeasurementRecordFresh();  // no frequency resolution measured yet
    g_messages.clear();
    LogMessageSetSink(Sink);
  }
  void TearDown() override {
    // The sink is removed before the store closes, so nothing reported later reaches g_messages
    // from a finished test.
    LogMessageSetSink(nullptr);
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// One ValueSetter statement on the default set (min 30, step 20, max 210, noise 270).
struct ValueCase {
  const char* name;
  int keyword;
  double value;
  uint32_t antennas;
  std::string message;   // "" = accepted without a message
  // The field name under kSlot0Key; its byte size tells LimitsAndStore whether to read it back as
  // a double or an integer.
  const char* stored;    // slot-0 value read back (null: none checked)
  double expect;         // its value when accepted
  // Whether the call must leave parameter_set::prmtr_changed at 1; an accepted value equal to the
  // current one, or one of the settings that do not restart, leaves it at 0.
  bool restarts;         // prmtr_changed afterwards
};

class ValueEdges : public Handlers, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueEdges, LimitsAndStore) {
  const ValueCase& c = GetParam();
  // The old value is read up front, so a refusal can be checked to leave the store exactly as it
  // was.
  double before = c.stored ? SlotDouble(c.stored) : 0;
  int64_t before_int = c.stored ? SlotInt(c.stored) : 0;
  int rc = ValueSetter(c.keyword, c.value, c.antennas);
  // Each case either is accepted silently or is refused with exactly one message; nothing is
  // accepted with a warning.
  EXPECT_EQ(rc != 0, !c.message.empty());  // every message of the table is a refusal
  if (c.message.empty()) {
    EXPECT_TRUE(g_messages.empty()) << g_messages[0];
  } else {
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], c.message);
  }
  if (c.stored) {
    // An 8-byte value is read as a double, anything else as an integer, so one table can cover
    // both kinds of field.
    bool is_double = Raw(kSlot0Key, c.stored).size() == 8;
    if (rc != 0) {
      if (is_double) EXPECT_EQ(SlotDouble(c.stored), before);
      else EXPECT_EQ(SlotInt(c.stored), before_int);
    } else if (is_double) {
      EXPECT_DOUBLE_EQ(SlotDouble(c.stored), c.expect);
    } else {
      EXPECT_EQ(SlotInt(c.stored), static_cast<int64_t>(c.expect));
    }
  }
  EXPECT_EQ(parameter_set::prmtr_changed.load(), c.restarts ? 1 : 0);
}

// Worked edges with min 30, step 20, max 210: minheight runs from step 20 to max minus step, 190;
// maxheight starts at min plus step, 50; and 205 lies between the grid points 190 and 210 counted
// from 30. Stored values are cut, not rounded (2.9 gives 2, 12.7 gives 12). Azimuth 300 puts
// 300+270-360 = 210 in azimuth[4], and offset 270 is stored as 270/90 = 3.
INSTANTIATE_TEST_SUITE_P(
    DefaultSet, ValueEdges,
    ::testing::Values(
        ValueCase{"MinAtStep", KW_MINHEIGHT, 20, 0, "", "min_height", 20, true},
        ValueCase{"MinBelowStep", KW_MINHEIGHT, 19, 0, "2:illegal value: 20 <= minheight <= 190", "min_height", 0, false},
        ValueCase{"MinTop", KW_MINHEIGHT, 190, 0, "", "min_height", 190, true},
        ValueCase{"MinAboveTop", KW_MINHEIGHT, 191, 0, "2:illegal value: 20 <= minheight <= 190", "min_height", 0, false},
        ValueCase{"MinUnchanged", KW_MINHEIGHT, 30, 0, "", "min_height", 30, false},
        ValueCase{"MaxOffGrid", KW_MAXHEIGHT, 205, 0, "2:illegal value: use 190 or 210 instead of 205 for maxheight", "max_height", 0, false},
        ValueCase{"MaxTopBelowNoise", KW_MAXHEIGHT, 230, 0, "", "max_height", 230, true},
        ValueCase{"MaxAboveTop", KW_MAXHEIGHT, 250, 0, "2:illegal value: 50 <= maxheight <= 230", "max_height", 0, false},
        ValueCase{"MaxLowest", KW_MAXHEIGHT, 50, 0, "", "max_height", 50, true},
        ValueCase{"StepTooLarge", KW_STEP, 60, 0, "2:illegal value: 5 <= step <= 50", "step", 0, false},
        ValueCase{"StepLowest", KW_STEP, 5, 0, "", "step", 5, true},
        ValueCase{"StepBelow", KW_STEP, 4, 0, "2:illegal value: 5 <= step <= 50", "step", 0, false},
        ValueCase{"NoiseOnGridTooLow", KW_NOISE, 230, 0, "2:illegal value: 250 <= noise <= 1210", "noise", 0, false},
        ValueCase{"NoiseOffGridMovesUp", KW_NOISE, 249, 0, "", "noise", 250, true},
        ValueCase{"NoiseOffGridMovesDown", KW_NOISE, 1211, 0, "", "noise", 1210, true},
        ValueCase{"NoiseAboveTop", KW_NOISE, 1230, 0, "2:illegal value: 250 <= noise <= 1210", "noise", 0, false},
        ValueCase{"AverageTooShort", KW_AVERAGETIME, 1, 0, "2:illegal value: 1.82001 <= averagetime <= 2.14748e+09", "ave_time", 0, false},
        ValueCase{"AverageShortest", KW_AVERAGETIME, 2.9, 0, "", "ave_time", 2, true},
        ValueCase{"AzimuthWithAntenna", KW_AZIMUTH, 10, 1, "2:not allowed for the antennas given", "azimuth[0]", 0, false},
        ValueCase{"AzimuthWraps", KW_AZIMUTH, 300, 0, "", "azimuth[4]", 210, true},
        ValueCase{"AzOffsetOdd", KW_AZOFFSET, 45, 0, "2:Only the values: 0, 90, 180, or 270 are allowed as azimuth offset !", "azimuthOffset", 0, false},
        ValueCase{"AzOffset270", KW_AZOFFSET, 270, 0, "", "azimuthOffset", 3, true},
        ValueCase{"DistanceOnAcoustic", KW_DISTANCE, 5, 2, "2:not allowed for the antennas given", "rass_distance", 0, false},
        ValueCase{"DistanceRassAbsolute", KW_DISTANCE, -7, 0x20, "", "rass_distance", 7, false},
        ValueCase{"FixedEchoAtMax", KW_FIXEDECHO, 210, 0, "", "fecho", 210, false},
        ValueCase{"FixedEchoAboveMax", KW_FIXEDECHO, 211, 0, "2:illegal value: 0 <= fixedecho <= 210", "fecho", 0, false},
        ValueCase{"FixedEchoNegative", KW_FIXEDECHO, -1, 0, "2:illegal value: 0 <= fixedecho <= 210", "fecho", 0, false},
        ValueCase{"SignificanceTruncated", KW_ABSSIGNIFICANCE, 12.7, 0, "", "clustAbsSig", 12, true},
        ValueCase{"SignificanceOutOfInt", KW_RELSIGNIFICANCE, 1e10, 0, "2:illegal value: -2.14748e+09 <= relsignificance <= 2.14748e+09", "clustRelSig", 0, false},
        ValueCase{"SnThresholdNegative", KW_SNTHRESHOLD, -3, 0, "", "clustSNLevel", -3, true},
        ValueCase{"IntRatio", KW_INTRATIO, 9, 0, "", "clustIntRatio", 9, true},
        ValueCase{"TolFaultedAnyNonZero", KW_TOLFAULTED, 5, 0, "", "clustFaulted", 1, true},
        ValueCase{"InclNoise", KW_INCLNOISE, 1, 0, "", "clustNoise", 1, true},
        ValueCase{"HeartbeatBelow", KW_HEARTBEAT, 4, 0, "2:illegal value: 5 <= heartbeat <= 300", nullptr, 0, false},
        ValueCase{"HeartbeatTop", KW_HEARTBEAT, 300, 0, "", nullptr, 0, false},
        ValueCase{"SupportMessTwo", KW_SUPPORTMESS, 2, 0, "2:illegal value: 0 <= supportMess <= 1", nullptr, 0, false},
        ValueCase{"NotASetting", KW_HEIGHT, 1, 0, "7:illegal symbol: #283", nullptr, 0, false}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

TEST_F(Handlers, MaxHeightTakesTheFixedEchoAlong) {
  // A fixed echo at the old maximum moves up with it: 210 becomes 230.
  parameter_set::fecho = 210;  // at the old maximum: follows it up
  ASSERT_EQ(ValueSetter(KW_MAXHEIGHT, 230, 0), 0);
  EXPECT_EQ(parameter_set::fecho, 230);
  EXPECT_EQ(SlotDouble("fecho"), 230);
  // 150 stays at a maximum of 170, but it is clamped to 110 once the maximum drops below it.
  parameter_set::fecho = 150;  // below: stays, until the maximum drops under it
  ASSERT_EQ(ValueSetter(KW_MAXHEIGHT, 170, 0), 0);
  EXPECT_EQ(parameter_set::fecho, 150);
  ASSERT_EQ(ValueSetter(KW_MAXHEIGHT, 110, 0), 0);
  EXPECT_EQ(parameter_set::fecho, 110);
}

// The heartbeat is cut to 42 and goes to the service key; these service settings never mark the
// measurement for a restart.
TEST_F(Handlers, ServiceSettingsGoToTheServiceKey) {
  ASSERT_EQ(ValueSetter(KW_HEARTBEAT, 42.9, 0), 0);
  EXPECT_EQ(service_settings::HeartBeatInterval, 42u);
  EXPECT_EQ(ServiceDword("HeartBeatInterval"), 42u);
  ASSERT_EQ(ValueSetter(KW_SUPPORTMESS, 1, 0), 0);
  EXPECT_EQ(ServiceDword("SupportMessaging"), 1u);
  ASSERT_EQ(ValueSetter(KW_SEND2HOST, 1, 0), 0);
  EXPECT_EQ(ServiceDword("Send2Host"), 1u);
  // With Send2Host on, the two extra interfaces n4 and n5 get their names.
  EXPECT_STREQ(protocols[4].name, "n4");
  EXPECT_STREQ(protocols[5].name, "n5");
  ASSERT_EQ(ValueSetter(KW_SUPPORT2HOSTS, 0, 0), 0);  // unchanged: nothing happens
  ASSERT_EQ(ValueSetter(KW_SEND2HOST, 0, 0), 0);
  // Turning Send2Host off removes n4's name again.
  EXPECT_EQ(protocols[4].name, nullptr);
  EXPECT_EQ(ServiceDword("Send2Host"), 0u);
  EXPECT_EQ(parameter_set::prmtr_changed.load(), 0);
}

TEST_F(Handlers, LevelMasksFollowTheHeights) {
  ASSERT_EQ(ValueSetter(KW_MAXHEIGHT, 130, 0), 0);
  auto raw = Raw(kSlot0Key, "protocols[0].hset");
  // The level mask is seven bytes, the same size that LevelRangeAdd and OutputLevelsSet work with.
  ASSERT_EQ(raw.size(), 7u);
  // levels 0..4 (30..130), nothing above the maximum; noise levels kept
  EXPECT_EQ(raw[0], 0x1F);
  EXPECT_EQ(raw[1], 0);
  // Byte 6 bits 0 and 1 are the two noise levels, and they keep their value whatever the height
  // range.
  EXPECT_EQ(raw[6], 3);
}

// Each refused range below reports its own message and leaves the mask untouched; only the last
// call, 100..300, sets bits.
TEST_F(Handlers, LevelRanges) {
  uint8_t mask[7] = {};
  EXPECT_NE(LevelRangeAdd(mask, 100, 250), 0);
  EXPECT_EQ(g_messages.back(), "2:value between two rangegates: 250");
  EXPECT_NE(LevelRangeAdd(mask, 150, 100), 0);
  EXPECT_EQ(g_messages.back(), "2:starting value (150) > ending value (100)");
  EXPECT_NE(LevelRangeAdd(mask, 20, 100), 0);
  EXPECT_EQ(g_messages.back(), "2:illegal value: 30 <= set <= 310");
  // 311 is just above the 310 top, so this call is refused as well.
  EXPECT_NE(LevelRangeAdd(mask, 100, 311), 0);
  const uint8_t none[7] = {};
  EXPECT_EQ(std::memcmp(mask, none, 7), 0) << "a refused range selects nothing";
  ASSERT_EQ(LevelRangeAdd(mask, 100, 300), 0);
  const uint8_t want[7] = {0xF8, 0x01, 0, 0, 0, 0, 0x03};  // levels 3..8, noise 48 and 49
  EXPECT_EQ(std::memcmp(mask, want, 7), 0);
}

// Service mode is off: a mask reaching beyond n0 (0x2 is n1) is refused, while n0 alone (0x1) is
// stored.
TEST_F(Handlers, OutputLevelsNeedServiceModeOnlyBeyondN0) {
  const uint8_t mask[7] = {1, 0, 0, 0, 0, 0, 0};
  parameter_set::service = 0;
  EXPECT_NE(OutputLevelsSet(0x2, mask), 0);
  EXPECT_EQ(g_messages.back(), "2:please, enter service mode to do this");
  ASSERT_EQ(OutputLevelsSet(0x1, mask), 0);
  EXPECT_EQ(Raw(kSlot0Key, "protocols[0].hset"), std::vector<uint8_t>(mask, mask + 7));
}

// The basis is stored as the indexes of the three chosen antennas; mask 0x1|0x2|0x8 gives 0, 1 and
// 3.
TEST_F(Handlers, BasisNeedsThreeAcousticAntennas) {
  EXPECT_NE(BasisSet(0x3), 0);
  EXPECT_EQ(g_messages.back(), "2:basis must be defined by 3 acoustic antennas");
  // Bit 0x20 does not count as an acoustic antenna, so three bits including it are still refused.
  EXPECT_NE(BasisSet(0x3 | 0x20), 0);
  ASSERT_EQ(BasisSet(0x1 | 0x2 | 0x8), 0);
  EXPECT_EQ(SlotInt("basis_3d[0]"), 0);
  EXPECT_EQ(SlotInt("basis_3d[1]"), 1);
  EXPECT_EQ(SlotInt("basis_3d[2]"), 3);
  EXPECT_EQ(parameter_set::prmtr_changed.load(), 1);
}

TEST_F(Handlers, VolumeAndAutomaticVolume) {
  EXPECT_NE(VolumeSet(true, 5000, false, 0), 0);
  EXPECT_EQ(g_messages.back(), "2:illegal value: 1 <= volume <= 4095");
  EXPECT_NE(VolumeSet(true, 0, false, 0), 0);
  // Mask 0x2 touches only antenna index 1; antenna 0 keeps its default volume of 4095 and
  // automatic volume.
  ASSERT_EQ(VolumeSet(true, 100, false, 0x2), 0);  // a2 only, auto off
  EXPECT_EQ(SlotInt("sdr_prmtr[1].vol"), 100);
  EXPECT_EQ(SlotInt("mng_flags[1].autovol"), 0);
  EXPECT_EQ(SlotInt("sdr_prmtr[0].vol"), 4095);
  EXPECT_EQ(SlotInt("mng_flags[0].autovol"), 1);
  // Automatic on its own, with no volume and mask 0, switches automatic volume on for all six
  // antennas and leaves each fixed volume as it was.
  ASSERT_EQ(VolumeSet(false, 0, true, 0), 0);  // auto alone: on for all six
  for (int n = 0; n < 6; ++n) EXPECT_EQ(SlotInt("mng_flags[" + std::to_string(n) + "].autovol"), 1) << n;
  EXPECT_EQ(SlotInt("sdr_prmtr[1].vol"), 100);
}

TEST_F(Handlers, ReceiveRange) {
  // Mask 0x21 includes 0x20, which the range handler refuses for the whole command.
  EXPECT_NE(RangeSet(KW_UPPER, false, 0x21), 0);
  EXPECT_EQ(g_messages.back(), "2:not allowed for the antennas given");
  ASSERT_EQ(RangeSet(KW_UPPER, false, 0x1), 0);
  EXPECT_EQ(SlotInt("sdr_prmtr[0].range"), 1);
  EXPECT_EQ(SlotInt("mng_flags[0].autorange"), 0);
  // Mask 0 here sets the range of all five antenna indexes 0..4, to the value 2 stored for
  // KW_LOWER.
  ASSERT_EQ(RangeSet(KW_LOWER, true, 0), 0);
  for (int n = 0; n < 5; ++n) EXPECT_EQ(SlotInt("sdr_prmtr[" + std::to_string(n) + "].range"), 2);
}

// A fixed range or volume equal to the hand-set value, after the automatic one moved the
// antenna: compared with the value in force, it is stored, restarts the measurement, and goes
// through the store's queue after any automatic write still waiting there.
TEST_F(Handlers, FixedRangeAndVolumeCompareWithTheValueInForce) {
  // A restart is expected only when the published measurement shows that automatic moved antenna
  // 0. The operator's value is then compared with the measured range 2 and volume 3000, not with
  // the stored center range and volume 2000.
  struct Case {
    const char* name;
    bool automaticFound;  // the measurement moved antenna 1 (range lower, volume 3000)
    bool restarts;
  } const cases[] = {{"automatic moved it", true, true}, {"nothing moved it", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RangeSet(KW_CENTER, true, 0x1), 0);
    ASSERT_EQ(VolumeSet(true, 2000, true, 0x1), 0);
    MeasuredValues measured{};
    measured.rangeAuto[0] = c.automaticFound;
    measured.range[0] = 2;
    measured.volAuto[0] = c.automaticFound;
    measured.vol[0] = 3000;
    // Publishes what the measurement found, which the handlers read as the value in force.
    MeasuredValuesPublish(measured);
    if (c.automaticFound) {
      // The measurement's own write of what it found, still queued.
      const uint8_t lower = 2;
      // Queues the automatic write and also applies it directly, as if the measurement had already
      // written it and a copy were still waiting in the queue.
      ASSERT_TRUE(StoreWriteLater(kSlot0Key, "sdr_prmtr[0].range", StoredType::kBinary, &lower, 1));
      ASSERT_EQ(reg::SetValue(kHklm, kSlot0Key, "sdr_prmtr[0].range", reg::kRegBinary, &lower, 1), reg::kOk);
    }

    parameter_set::prmtr_changed = 0;
    ASSERT_EQ(RangeSet(KW_CENTER, false, 0x1), 0);
    EXPECT_EQ(parameter_set::prmtr_changed != 0, c.restarts);
    // Starting the writer drains the queue. The expected 0 afterwards shows the operator's write
    // was queued after the automatic one, so it lands last.
    StoreWriterStart();
    ASSERT_TRUE(StoreWriterIdle(10000));
    StoreWriterStop();
    EXPECT_EQ(SlotInt("sdr_prmtr[0].range"), 0) << "the store keeps what the operator said";
    EXPECT_EQ(SlotInt("mng_flags[0].autorange"), 0);

    parameter_set::prmtr_changed = 0;
    ASSERT_EQ(VolumeSet(true, 2000, false, 0x1), 0);
    EXPECT_EQ(parameter_set::prmtr_changed != 0, c.restarts);
    EXPECT_EQ(SlotInt("sdr_prmtr[0].vol"), 2000);
    // Clears the published values so the next case starts with nothing measured.
    MeasuredValuesPublish(MeasuredValues{});
  }
}

TEST_F(Handlers, TransmitFrequencies) {
  std::vector<double> list;
  EXPECT_NE(FreqListAdd(list, 1299), 0);
  EXPECT_EQ(g_messages.back(), "2:illegal value: 1300 <= transmitfrequ <= 2500");
  EXPECT_NE(FreqListAdd(list, 2501), 0);
  // No resolution measured yet: no distance limit.
  ASSERT_EQ(FreqListAdd(list, 2000), 0);
  ASSERT_EQ(FreqListAdd(list, 2000), 0);
  list.clear();
  FreqResolution[3] = 21.5;
  ASSERT_EQ(FreqListAdd(list, 2000), 0);
  EXPECT_NE(FreqListAdd(list, 2000), 0);
  EXPECT_EQ(g_messages.back(), "2:distance between frequencies must be >= 21.5 Hz");
  ASSERT_EQ(FreqListAdd(list, 1500), 0);
  ASSERT_EQ(FreqListAdd(list, 2400), 0);
  // Mask 0x20 is refused for transmit frequencies, so nothing is stored by this call.
  EXPECT_NE(XmitFreqApply(list, 0x20), 0);
  // Only antenna column 1 is written, one row per frequency from highest to lowest; unused rows
  // get 0, and column 0 keeps its default of 1502.
  ASSERT_EQ(XmitFreqApply(list, 0x2), 0);  // a2 only, rows sorted by decreasing frequency
  EXPECT_EQ(SlotDouble("xmit_freq[0][1]"), 2400);
  EXPECT_EQ(SlotDouble("xmit_freq[1][1]"), 2000);
  EXPECT_EQ(SlotDouble("xmit_freq[2][1]"), 1500);
  EXPECT_EQ(SlotDouble("xmit_freq[3][1]"), 0);
  EXPECT_EQ(SlotDouble("xmit_freq[0][0]"), 1502);
  EXPECT_EQ(parameter_set::prmtr_changed.load(), 1);
  std::vector<double> many;
  FreqResolution[3] = 0;
  // Nine frequencies from 1300 to 2100 in steps of 100 fill the list; a tenth is refused.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(FreqListAdd(many, 1300 + i * 100), 0);
  EXPECT_NE(FreqListAdd(many, 2400), 0);
  EXPECT_EQ(g_messages.back(), "2:too many frequencies");
}

TEST_F(Handlers, SchemeAndSynchronisation) {
  ASSERT_EQ(DcSchemeSet(KW_T7488), 0);
  EXPECT_EQ(SlotInt("dc_method"), 3);
  parameter_set::service = 0;  // synchronisation needs no service mode
  // The pair 0 and 3 shows the value stored when no word is given.
  const std::pair<int, int> cases[] = {{KW_ON, 7}, {KW_OFF, 0}, {KW_CENTER, 15}, {0, 3}};
  for (auto [word, value] : cases) {
    ASSERT_EQ(SyncSet(word), 0);
    EXPECT_EQ(SlotInt("sync"), value) << word;
  }
  // The scheme refusal and the sync changes before it leave prmtr_changed at 0.
  EXPECT_NE(DcSchemeSet(KW_T7188), 0);
  EXPECT_EQ(parameter_set::prmtr_changed.load(), 0);
}

// In these cases the index falls by one for each minute east of UTC: +2 h gives 880 and +1:30,
// written 130, gives 910, so ±12 h spans 280..1720. An offset of 13 h, 70 minutes (170) or beyond
// 1200 is refused. MEZ with 1 matches UTC with 2.
TEST_F(Handlers, ZoneIndexes) {
  struct Z {
    int word;
    bool has;
    double n;
    int32_t index;
  } cases[] = {
      {KW_UTC, true, 2, 880},    {KW_UTC, true, 130, 910}, {KW_MEZ, false, 0, 2},
      {KW_MEZ, true, 1, 880},    {KW_UTC, true, 12, 280},  {KW_UTC, true, 13, -1},
      {KW_UTC, true, -12, 1720}, {KW_UTC, true, 170, -1},  {KW_UTC, true, 1201, -1},
      {KW_GMT, true, -1200, 1720},
  };
  for (const Z& c : cases) {
    g_messages.clear();
    EXPECT_EQ(ZoneFromWords(c.word, c.has, c.n), c.index) << c.n;
    if (c.index < 0) {
      EXPECT_EQ(g_messages.back(), "2:illegal timezone");
    }
  }
  char text[32];
  // Index 910 resolves to -5400, which is 90 minutes in seconds with the sign reversed, and to the
  // text UTC+0130.
  EXPECT_EQ(TimeZoneResolve(910, text, sizeof text), -5400);
  EXPECT_STREQ(text, "UTC+0130");
}

TEST_F(Handlers, TimeZoneOfN0AlsoSetsTheServiceZone) {
  // Because the mask includes n0, the service zone std_tz is set as well as the per-interface
  // zones of n0 and n1.
  ASSERT_EQ(TimeZoneSet(0x3, 880), 0);
  EXPECT_EQ(service_settings::std_tz, 880u);
  EXPECT_EQ(ServiceDword("std_tz"), 880u);
  EXPECT_EQ(SlotInt("protocols[0].tz"), 880);
  EXPECT_EQ(SlotInt("protocols[1].tz"), 880);
  EXPECT_EQ(protocols[1].tz, 880);
}

TEST_F(Handlers, PortRefusals) {
  EXPECT_NE(PortSet(55100, false, 0), 0);
  EXPECT_EQ(g_messages.back(), "2:No port selected !!!");
  // 1u << 3 selects n3. Port 0, and below 65536, fall outside 1..65535.
  EXPECT_NE(PortSet(0, false, 1u << 3), 0);
  EXPECT_EQ(g_messages.back(), "2:illegal value: 1 <= portnr <= 65535");
  EXPECT_NE(PortSet(65536, false, 1u << 3), 0);
  // n0 and n1 to the port of n2.
  EXPECT_NE(PortSet(protocols[2].port, false, 0x3), 0);
  EXPECT_EQ(g_messages.back(), "2:55002: illegal port number. The same port number on interface: n2 !!!");
  EXPECT_NE(PortSet(55200, false, (1u << 3) | (1u << 4)), 0) << "two interfaces cannot share one port";
  // A port that another program holds is not stored for n3.
  int holder = zx::net::Listen(nullptr, 0, 1);
  ASSERT_GE(holder, 0);
  uint16_t busy = static_cast<uint16_t>(zx::net::LocalPort(holder));
  EXPECT_NE(PortSet(busy, false, 1u << 3), 0);
  EXPECT_EQ(ServiceDword("protocols[3].port"), 55003u);
  EXPECT_EQ(protocols[3].port, 55003);
  zx::net::Close(holder);
  ASSERT_EQ(PortSet(busy, false, 1u << 3), 0);
  EXPECT_EQ(ServiceDword("protocols[3].port"), busy);
}

// With n4 and n5 taken out (send2Host = 0), n5 and every interface after it are inactive,
// even n6 that keeps its name. A mask naming one of them changes nothing, n0 included.
TEST_F(Handlers, InactiveInterfacesAreRefusedByEveryMaskHandler) {
  ASSERT_EQ(ValueSetter(KW_SEND2HOST, 1, 0), 0);
  ASSERT_EQ(ValueSetter(KW_SUPPORT2HOSTS, 1, 0), 0);
  for (int n = 0; n < kProtocolCount; ++n) EXPECT_TRUE(InterfaceActive(n)) << n;
  // With Send2Host off, interfaces 4..6 become inactive while n6 keeps its name, and an index past
  // the end counts as inactive.
  ASSERT_EQ(ValueSetter(KW_SEND2HOST, 0, 0), 0);
  ASSERT_STREQ(protocols[6].name, "n6");
  const bool active[kProtocolCount] = {true, true, true, true, false, false, false};
  for (int n = 0; n < kProtocolCount; ++n) EXPECT_EQ(InterfaceActive(n), active[n]) << n;
  EXPECT_FALSE(InterfaceActive(kProtocolCount));

  // These values are taken before the refused calls, so the test can show that none of the three
  // handlers changed n0 even when n0 was in the same mask.
  const auto hset0 = Raw(kSlot0Key, "protocols[0].hset");
  const uint32_t zone0 = service_settings::std_tz;
  const uint16_t port0 = protocols[0].port;
  const uint8_t mask[7] = {1, 0, 0, 0, 0, 0, 0};
  struct Case {
    uint32_t interfaces;
    const char* message;
  };
  const Case cases[] = {
      {1u << 5, "2:no protocol active on n5"},
      {1u | (1u << 4), "2:no protocol active on n4"},
      {1u << 6, "2:no protocol active on n6"},
  };
  for (const Case& c : cases) {
    g_messages.clear();
    EXPECT_NE(OutputLevelsSet(c.interfaces, mask), 0) << c.interfaces;
    EXPECT_NE(TimeZoneSet(c.interfaces, 880), 0) << c.interfaces;
    EXPECT_NE(PortSet(55300, false, c.interfaces), 0) << c.interfaces;
    // Each handler reports exactly one message, naming the first inactive interface in the mask.
    ASSERT_EQ(g_messages.size(), 3u) << c.interfaces;
    for (const std::string& m : g_messages) EXPECT_EQ(m, c.message);
  }
  EXPECT_EQ(Raw(kSlot0Key, "protocols[0].hset"), hset0);
  EXPECT_EQ(service_settings::std_tz, zone0);
  EXPECT_EQ(protocols[0].port, port0);
  EXPECT_EQ(protocols[5].port, 55005);
  // Active interfaces go through as before; a zone for n3 would not outlive a restart and is
  // refused with a message, n0 included in the same command.
  ASSERT_EQ(TimeZoneSet(0x1u | (1u << 1), 880), 0);
  EXPECT_EQ(protocols[1].tz, 880);
  g_messages.clear();
  const int32_t zone3 = protocols[3].tz;
  // Only n0, n1 and n2 have a zone, so a mask with n3 is refused as a whole. Neither n3's zone nor
  // std_tz changes, and std_tz stays at the 880 set just before.
  EXPECT_NE(TimeZoneSet(0x1u | (1u << 3), 890), 0);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], "2:timezone: only n0, n1 and n2 have a time zone");
  EXPECT_EQ(protocols[3].tz, zone3);
  EXPECT_EQ(service_settings::std_tz, 880u);
}

TEST_F(Handlers, EverythingButSyncNeedsServiceMode) {
  parameter_set::service = 0;
  std::vector<double> list;
  EXPECT_NE(ValueSetter(KW_MINHEIGHT, 40, 0), 0);
  EXPECT_NE(BasisSet(0), 0);
  EXPECT_NE(VolumeSet(true, 10, false, 0), 0);
  EXPECT_NE(RangeSet(KW_UPPER, false, 0), 0);
  // Building a frequency list needs no service mode; only applying it does, so this is the one
  // call here that succeeds.
  EXPECT_EQ(FreqListAdd(list, 2000), 0);
  EXPECT_NE(XmitFreqApply(list, 0), 0);
  EXPECT_NE(DcSchemeSet(KW_T7188), 0);
  EXPECT_NE(TimeZoneSet(1, 880), 0);
  EXPECT_NE(PortSet(55100, false, 1u << 3), 0);
  for (const std::string& m : g_messages) EXPECT_EQ(m, "2:please, enter service mode to do this");
  // Eight refusals, one for each call apart from FreqListAdd, all with the service-mode message.
  EXPECT_EQ(g_messages.size(), 8u);
  EXPECT_EQ(parameter_set::min_height, 30);
  EXPECT_EQ(SlotDouble("min_height"), 30);
}

TEST_F(Handlers, LowPowerModeTakesOneToneOnly) {
  service_settings::LowPowerMode = 1;
  std::vector<double> list;
  // In low power mode the lowest frequency rises to 1700, only one frequency may be applied, and
  // the step top falls to 30.
  EXPECT_NE(FreqListAdd(list, 1699), 0);
  EXPECT_EQ(g_messages.back(), "2:illegal value: 1700 <= transmitfrequ <= 2500");
  ASSERT_EQ(FreqListAdd(list, 2000), 0);
  ASSERT_EQ(FreqListAdd(list, 2100), 0);
  EXPECT_NE(XmitFreqApply(list, 0), 0);
  EXPECT_EQ(g_messages.back(), "2:too many frequencies");
  EXPECT_EQ(SlotDouble("xmit_freq[0][0]"), 1502) << "a refused list changes nothing";
  list = {2000};
  ASSERT_EQ(XmitFreqApply(list, 0), 0);
  EXPECT_EQ(SlotDouble("xmit_freq[0][4]"), 2000);
  EXPECT_NE(ValueSetter(KW_STEP, 40, 0), 0);
  EXPECT_EQ(g_messages.back(), "2:illegal value: 5 <= step <= 30");
  // The flag is a global that SetUp does not reset, so it is cleared here to keep later tests in
  // normal mode.
  service_settings::LowPowerMode = 0;
}

TEST_F(Handlers, AzimuthTurnsTheFourInclinedBeams) {
  ASSERT_EQ(ValueSetter(KW_AZIMUTH, 45, 0), 0);
  // Azimuth a gives a, a+90, 0, a+180 and a+270 for indexes 0..4, each taken modulo 360; index 2
  // stays 0.
  const double want[5] = {45, 135, 0, 225, 315};
  for (int n = 0; n < 5; ++n) EXPECT_DOUBLE_EQ(SlotDouble("azimuth[" + std::to_string(n) + "]"), want[n]) << n;
  // The new azimuth is also in force straight away through derived_tables, not only in the store.
  EXPECT_DOUBLE_EQ(derived_tables::AzimuthInUse[0], 45);
}

}  // namespace

}  // namespace setting_commands_test
