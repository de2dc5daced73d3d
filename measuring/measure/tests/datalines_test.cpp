// Data lines: the six-character number cell, level selection and blanking, block headers
// and a whole block against its checked-in golden file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "measuring/measure/datalines.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "measuring/control/interface_threads.h"
#include "tests/support/test_support.h"
#include "tests/support/test_paths.h"

namespace datalines_test {

namespace {

// Turns a member of OutputFlags into its index in the record's oflags word array by dividing its
// byte offset by the word size, so it assumes OutputFlags is made only of uint32_t words. A member
// starting at byte 8 gives index 2, and OFLAG(radial) + a addresses antenna a's word.
#define OFLAG(member) int(offsetof(OutputFlags, member) / sizeof(uint32_t))

// ---- NumberField6 -----------------------------------------------------------------------

struct FieldCase {
  // Number handed to NumberField6.
  double value;
  // Fixed number of decimals; the table uses -1 for the general form, which picks its own
  // precision.
  int decimals;
  // Exact six characters expected, leading blanks included.
  const char* text;
};

// Lets gtest name a failing table row by its value and decimals.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.value << " d" << c.decimals; }

class NumberField : public ::testing::TestWithParam<FieldCase> {};

// Each table row is run as its own test through GetParam.
TEST_P(NumberField, WritesSixCharacters) {
  const FieldCase& c = GetParam();
  char buf[16];
  // The buffer is prefilled with 'x' so that a missing terminator or a stray byte makes STREQ
  // fail: the call must return 6 and put the NUL at position 6.
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(NumberField6(buf, sizeof buf, c.value, c.decimals), 6);
  EXPECT_STREQ(buf, c.text);
}

// NaN must print as six blanks in both the general and the fixed forms.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// When a fixed form cannot hold the rounded value in six characters, a shorter form is used
// instead. For example, 9999.95 with one decimal would need "10000.0", so it prints as " 10000".
// With 0 decimals, 999999.5 rounds to seven digits and falls back to " 1e+05"-style exponent text.
// A value whose exponent needs three digits, such as 1e99, gives six blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberField,
    ::testing::Values(
        // The examples of the format.
        FieldCase{0.001, -1, " 0.001"}, FieldCase{123456.0, -1, " 1e+05"}, FieldCase{-0.0004, -1, "-4e-04"},
        FieldCase{1e-98, -1, "     0"}, FieldCase{3.14159, 2, "  3.14"}, FieldCase{-123.456, 2, "-123.5"},
        FieldCase{0.25, -1, "  0.25"}, FieldCase{123.45, -1, " 123.5"}, FieldCase{-12345.6, -1, "-12346"},
        // Limits of the fixed formats, just below and at each one.
        FieldCase{999999.4, 0, "999999"}, FieldCase{999999.5, 0, " 1e+06"},
        FieldCase{-99999.4, 0, "-99999"}, FieldCase{-99999.5, 0, "-1e+05"},
        FieldCase{9999.94, 1, "9999.9"}, FieldCase{9999.95, 1, " 10000"},
        FieldCase{-999.94, 1, "-999.9"}, FieldCase{-999.95, 1, " -1000"},
        FieldCase{999.994, 2, "999.99"}, FieldCase{999.995, 2, "  1000"},
        FieldCase{-99.994, 2, "-99.99"}, FieldCase{-99.995, 2, "  -100"},
        FieldCase{99.9994, 3, "99.999"}, FieldCase{99.9995, 3, "   100"},
        FieldCase{-9.9994, 3, "-9.999"}, FieldCase{-9.9995, 3, "   -10"},
        FieldCase{0.0, 0, "     0"}, FieldCase{0.0, 2, "  0.00"}, FieldCase{-0.5, 2, " -0.50"},
        // Edges of the general form.
        FieldCase{0.0, -1, "     0"}, FieldCase{0.00095, -1, " 0.001"}, FieldCase{0.00094, -1, " 9e-04"},
        FieldCase{99999.4, -1, " 99999"}, FieldCase{99999.5, -1, " 1e+05"}, FieldCase{-99999.4, -1, "-99999"},
        FieldCase{999.4, -1, " 999.4"}, FieldCase{0.9999, -1, "     1"}, FieldCase{1502.0, -1, "  1502"},
        FieldCase{9.9e98, -1, " 1e+99"}, FieldCase{1e99, -1, "      "}, FieldCase{-1e99, 2, "      "},
        FieldCase{2e-97, -1, " 2e-97"},
        // Nothing to print.
        FieldCase{kNaN, -1, "      "}, FieldCase{kNaN, 2, "      "}, FieldCase{MISSING_VALUE, 0, "      "},
        FieldCase{MISSING_VALUE + 5e-8, 1, "      "}));

// Six characters plus the terminator need seven bytes. With a size of 6 the call returns 0 and
// must leave the buffer as it was.
TEST(NumberFieldRoom, NeedsSevenBytes) {
  char buf[7] = "abcdef";
  EXPECT_EQ(NumberField6(buf, 6, 1.0, 0), 0);
  EXPECT_STREQ(buf, "abcdef");
  EXPECT_EQ(NumberField6(buf, 7, 1.0, 0), 6);
  EXPECT_STREQ(buf, "     1");
}

// ---- A hand-filled record ---------------------------------------------------------------

constexpr uint32_t kN1 = 1u << 1;

// Sets the whole row to missing first, so levels at or beyond `levels` stay missing and not valid.
// Each filled level gets both its valid and present bit, and done marks the row as computed.
void FillRow(ProfileRow& row, double (*value)(int l), int levels = 9) {
  ProfileRowSetMissing(row);
  for (int l = 0; l < levels; ++l) {
    row.values[l] = value(l);
    LevelBitSet(row.valid, l);
    LevelBitSet(row.present, l);
  }
  row.done = 1;
}

// Builds the baseline record that every test starts from. Zeroing the whole record first leaves
// every unset field, including all oflags words, at 0, so a test prints only the lines whose words
// it sets. ave_time is 600 for an averaged record and 0 for an instantaneous one.
std::unique_ptr<ResultRecord> MakeRecord(bool averaged) {
  auto r = std::make_unique<ResultRecord>();
  std::memset(r.get(), 0, sizeof *r);
  r->ave_time = averaged ? 600 : 0;
  r->min_height = 30.0;
  r->max_height = 210.0;
  r->noise = 270.0;
  r->step = 20.0;
  r->time = 1705320000;  // 2024-01-15 12:00:00 UTC
  // Five beams; antenna 2 has zenith 0 and is the vertical beam that the sigma-w and status cases
  // below refer to.
  const double az[5] = {0.0, 90.0, 0.0, 180.0, 270.0};
  for (int a = 0; a < 5; ++a) {
    r->azimuth[a] = az[a];
    r->zenith[a] = a == 2 ? 0.0 : 20.0;
  }
  // Only antennas 0..4 get a transmit and tone frequency; the rest keep 0.
  for (int a = 0; a < kResultAntennas; ++a) {
    r->volume[a] = uint16_t(4095 - 100 * a);
    r->xmitFrequency[a] = a < 5 ? 1502.0 : 0.0;
    r->toneFrequency[a] = a < 5 ? 1501.5380859375 : 0.0;
    r->lineSpan[a] = 172.265625;
  }
  // Basis beams 0, 1 and 2; the header test prints basis digits one higher than these indices.
  r->basis[0] = 0, r->basis[1] = 1, r->basis[2] = 2;
  r->rass_distance = 6.0;
  r->ambientTemperature = 12.34;
  r->clustAbsSig = 10, r->clustRelSig = 25, r->clustSNLevel = -10, r->clustIntRatio = 6;
  // Every interface starts with all levels selected: six 0xFF bytes cover levels 0..47, and bits 0
  // and 1 of byte 6 select noise levels 48 and 49.
  for (int n = 0; n < kHsetInterfaces; ++n) {
    std::memset(r->hset[n], 0xFF, 6);
    r->hset[n][6] = 0x03;
  }
  // Heights 40..200 and the noise levels 280, 300.
  ProfileRowSetMissing(r->heights);
  // Only levels 0..8 and the two noise levels get heights; levels 9..47 stay missing, not valid
  // and not present.
  for (int l = 0; l < 9; ++l) r->heights.values[l] = 40.0 + 20.0 * l;
  r->heights.values[48] = 280.0;
  r->heights.values[49] = 300.0;
  for (int l : {0, 1, 2, 3, 4, 5, 6, 7, 8, 48, 49}) {
    LevelBitSet(r->heights.valid, l);
    LevelBitSet(r->heights.present, l);
  }
  // Gate status is present at the same eleven levels as the heights. A percentage of 100 on every
  // level is what the DA lines print.
  for (int a = 0; a < kResultAntennas; ++a) {
    for (int l = 0; l < 9; ++l) LevelBitSet(r->gateStatus[a].present, l);
    for (int l : {48, 49}) LevelBitSet(r->gateStatus[a].present, l);
    for (int l = 0; l < kLevels; ++l) r->gateStatus[a].cells[l].percentage = 100;
  }
  return r;
}

// The line with identifier id in a block, or "" when there is none.
std::string LineOf(const std::string& block, const std::string& id) {
  // Block lines end in CRLF, so the '\r' left by getline is dropped before the line is returned.
  // The identifier is matched on the first three characters only.
  std::istringstream in(block);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 3, id) == 0) return line;
  }
  return "";
}

// Cell of level index i (counted among the printed cells).
std::string Cell(const std::string& line, int i) {
  if (line.size() < size_t(3 + 6 * (i + 1))) return "<none>";
  return line.substr(3 + 6 * i, 6);
}

// ---- Blanking ---------------------------------------------------------------------------

struct BlankCase {
  // Compared against the first three characters of a line, so short identifiers carry their
  // trailing blanks.
  const char* id;       // line identifier
  // Selects an averaged record (ave_time 600) or an instantaneous one (0).
  bool averaged;
  uint32_t plausib;     // antennas whose plausib word selects the interface (bit a)
  // Index into gateStatus; only level 0's status is set.
  int statusAntenna;    // antenna whose gate status is set
  // Written to gateStatus[statusAntenna].cells[0].status.
  uint16_t status;
  // When false, level 0's valid bit is cleared on each row listed in the test body.
  bool valid;           // the row's valid bit of level 0
  const char* cell;     // expected text of level 0
};

// Names a failing case by its identifier, averaging, plausib bits, status and valid flag.
void PrintTo(const BlankCase& c, std::ostream* os) {
  *os << c.id << (c.averaged ? " ave" : " inst") << " plausib " << c.plausib << " status " << c.status
      << " valid " << c.valid;
}

class Blanking : public ::testing::TestWithParam<BlankCase> {};

// Every oflags word is set to n1, so every line of the block is printed. Only the plausib and
// iplausib words are then chosen per antenna from the case's bit mask.
TEST_P(Blanking, Level0) {
  const BlankCase& c = GetParam();
  auto r = MakeRecord(c.averaged);
  for (uint32_t& w : r->oflags) w = kN1;
  for (int a = 0; a < kResultAntennas; ++a)
    r->oflags[OFLAG(plausib) + a] = r->oflags[OFLAG(iplausib) + a] = (c.plausib >> a) & 1 ? kN1 : 0;
  auto one = [](int) { return 1.3; };
  for (int a = 0; a < kResultAntennas; ++a) {
    FillRow(r->radial[a], one);
    FillRow(r->snr[a], one);
    // Sigma is filled with -0.5 so that the negative-variance cases show whether the value is
    // replaced by 0.00 or printed as it is.
    FillRow(r->sigma[a], [](int) { return -0.5; });
  }
  FillRow(r->speed, one);
  FillRow(r->temperature, one);
  for (int i = 0; i < 3; ++i) FillRow(r->vector[i], one);
  r->gateStatus[c.statusAntenna].cells[0].status = c.status;
  // Only these rows lose level 0's valid bit in the invalid cases; rows for other antennas and
  // lines stay valid.
  ProfileRow* rows[] = {&r->radial[0], &r->snr[0], &r->sigma[0], &r->speed, &r->temperature,
                        &r->vector[0], &r->vector[2]};
  for (ProfileRow* row : rows)
    if (!c.valid) LevelBitClear(row->valid, 0);
  DataLineSettings ds;
  // Interface mask kN1 with tz 0.
  const std::string block = DataBlockText(*r, kN1, 0, ds);
  const std::string line = LineOf(block, c.id);
  ASSERT_FALSE(line.empty()) << block;
  EXPECT_EQ(Cell(line, 0), c.cell);
}

// The cells also show each line's precision: VR1 and S 1 print two decimals ("  1.30"), while V
// and VRR print one ("   1.3").
INSTANTIATE_TEST_SUITE_P(
    Table, Blanking,
    ::testing::Values(
        BlankCase{"VR1", true, 0, 0, 0, true, "  1.30"},
        BlankCase{"VR1", true, 0, 0, 0, false, "      "},        // quality test failed
        BlankCase{"VR1", true, 0, 0, 0x010, true, "      "},     // status in the row's mask 0x14
        BlankCase{"VR1", true, 0, 0, 0x004, true, "      "},
        BlankCase{"VR1", true, 0, 0, 0x020, true, "  1.30"},     // not in the mask
        BlankCase{"VR1", true, 0, 1, 0x010, true, "  1.30"},     // another antenna's status
        BlankCase{"VR1", true, 1, 0, 0x010, false, "  1.30"},    // the interface judges itself
        BlankCase{"VR1", false, 0, 0, 0x010, false, "  1.30"},   // instantaneous: never blanked
        BlankCase{"VRR", true, 0, 5, 0, true, "   1.3"},         // RASS radial: one decimal
        BlankCase{"S 1", true, 0, 0, 0x800, true, "  0.00"},     // negative variance
        BlankCase{"S 1", true, 0, 0, 0x801, true, "  0.00"},
        BlankCase{"S 1", true, 0, 0, 0x802, true, "  0.00"},
        BlankCase{"S 1", true, 1, 0, 0x800, true, " -0.50"},
        BlankCase{"S 1", true, 0, 0, 0x804, true, "      "},     // 0x004 in the sigma mask 0x114
        BlankCase{"S 1", true, 0, 0, 0x100, true, "      "},
        BlankCase{"S 1", true, 0, 0, 0x010, false, "      "},
        BlankCase{"V  ", true, 0, 1, 0x010, true, "      "},     // any of antennas 0..2
        BlankCase{"V  ", true, 0, 2, 0x004, true, "      "},
        BlankCase{"V  ", true, 0, 3, 0x010, true, "   1.3"},     // antenna 3 is not consulted
        BlankCase{"V  ", true, 0, 0, 0, false, "      "},
        BlankCase{"V  ", true, 0x3, 0, 0x010, false, "   1.3"},  // both tilted basis beams plausib
        BlankCase{"V  ", true, 0x1, 0, 0x010, false, "      "},  // one of them only: the mask holds
        BlankCase{"V  ", true, 0x1, 0, 0x010, true, "   1.3"},   // ... but no status blanking
        BlankCase{"VVW", true, 0x4, 0, 0, false, "  1.30"},      // w: the vertical beam's word
        BlankCase{"VVU", true, 0x4, 0, 0, false, "      "},
        BlankCase{"TMP", true, 0x24, 0, 0, false, "  1.30"},     // RASS and vertical words
        BlankCase{"TMP", true, 0x20, 0, 0, false, "      "},
        BlankCase{"SN1", true, 0, 0, 0x014, false, "   1.3"}));  // no quality test

// The class letter is read from a sigma-w (the vertical beam's; sigma-phi's with method 0):
// it shows only where the view shows that sigma-w. It kept a mask of its own and printed
// letters beside a blank S 3 (an F from a width of 0.02, an A from 1.53 for 0.4).
TEST(DataLines, ClassOnlyBesideItsSigma) {
  // A table of changes applied to a fully measured record, each with the cell the DC line must
  // then show at level 0.
  struct Case {
    const char* name;
    uint8_t method;
    uint32_t plausib;  // antennas whose plausib word selects the interface (bit a)
    std::function<void(ResultRecord&)> change;
    const char* cell;
  } cases[] = {
      {"all measured", 1, 0, [](ResultRecord&) {}, "     C"},
      {"vertical wind withheld", 1, 0, [](ResultRecord& r) { LevelBitClear(r.vector[2].valid, 0); }, "      "},
      {"sigma-w withheld", 1, 0, [](ResultRecord& r) { LevelBitClear(r.sigma[2].valid, 0); }, "      "},
      {"the vertical beam's status blanks its sigma-w only", 1, 0,
       [](ResultRecord& r) { r.gateStatus[2].cells[0].status = 0x100; }, "      "},
      {"an inclined beam's status blanks neither", 1, 0,
       [](ResultRecord& r) { r.gateStatus[3].cells[0].status = 0x100; }, "     C"},
      {"the interface judges the status itself", 1, 0x7,
       [](ResultRecord& r) { r.gateStatus[2].cells[0].status = 0x100; }, "     C"},
      {"sigma-phi withheld, method 0", 0, 0, [](ResultRecord& r) { LevelBitClear(r.sigmaPhi.valid, 0); }, "      "},
      {"the vertical sigma-w withheld, method 0", 0, 0, [](ResultRecord& r) { LevelBitClear(r.sigma[2].valid, 0); },
       "     C"},
  };
  // SCOPED_TRACE puts the case name into every failure message inside this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRecord(true);
    r->dc_method = c.method;
    // All words are cleared and then only height, antenna 2's sigma, phisigma and diffusion are
    // set. The DC line's visibility therefore depends on those lines alone.
    for (uint32_t& w : r->oflags) w = 0;
    for (uint32_t w : {OFLAG(height), OFLAG(sigma) + 2, OFLAG(phisigma), OFLAG(diffusion)}) r->oflags[w] = kN1;
    for (int a = 0; a < kResultAntennas; ++a) r->oflags[OFLAG(plausib) + a] = (c.plausib >> a) & 1 ? kN1 : 0;
    auto one = [](int) { return 0.5; };
    for (int a = 0; a < kResultAntennas; ++a) FillRow(r->sigma[a], one);
    FillRow(r->sigmaPhi, one);
    FillRow(r->speed, one);
    for (int i = 0; i < 3; ++i) FillRow(r->vector[i], one);
    // Every level's class letter is 'C'. The valid and present bytes are all set, so the class
    // itself is never what blanks the cell.
    r->diffusionClass.done = 1;
    std::memset(r->diffusionClass.characters, 'C', 9);
    std::memset(r->diffusionClass.valid, 0xFF, 6);
    std::memset(r->diffusionClass.present, 0xFF, 6);
    // The case's change is applied last, on top of the fully measured record.
    c.change(*r);
    const std::string block = DataBlockText(*r, kN1, 0, DataLineSettings{});
    const std::string line = LineOf(block, "DC ");
    ASSERT_FALSE(line.empty()) << block;
    EXPECT_EQ(Cell(line, 0), c.cell) << block;
  }
}

// ---- Lines and levels --------------------------------------------------------------------

TEST(DataLines, InterfaceWithoutLevelsGetsTheHeaderOnly) {
  // Zeroing n1's level mask leaves it no levels to print. The block must then be the header alone:
  // its first CRLF is its last two bytes.
  auto r = MakeRecord(true);
  for (uint32_t& w : r->oflags) w = kN1;
  std::memset(r->hset[1], 0, kLevelMaskBytes);
  const std::string block = DataBlockText(*r, kN1, 0, DataLineSettings{});
  EXPECT_EQ(block.find("\r\n"), block.size() - 2) << block;
  EXPECT_EQ(block.compare(0, 4, "SDR "), 0);
}

// Only the height, availability, plausibility and radial words are set, so the block holds the
// header, H, DA1, ER1 and VR1 among others.
TEST(DataLines, NoiseLevelsPrintWhereTheRowHasThem) {
  auto r = MakeRecord(true);
  r->oflags[OFLAG(height)] = kN1;
  r->oflags[OFLAG(availab)] = kN1;
  r->oflags[OFLAG(plausib)] = kN1;
  r->oflags[OFLAG(radial)] = kN1;
  // The radial row is filled on levels 0..8 only. VR1 therefore ends after nine cells, while H,
  // DA1 and ER1, whose rows have levels 48 and 49, print all eleven.
  FillRow(r->radial[0], [](int l) { return 0.5 * l; });
  // A status on noise level 49 appears only in ER1's last cell.
  r->gateStatus[0].cells[49].status = 0x20;
  const std::string block = DataBlockText(*r, kN1, 0, DataLineSettings{});
  EXPECT_EQ(LineOf(block, "H  "), "H      40    60    80   100   120   140   160   180   200   280   300");
  EXPECT_EQ(LineOf(block, "DA1"), "DA1   100   100   100   100   100   100   100   100   100   100   100");
  EXPECT_EQ(LineOf(block, "ER1"), "ER1 00000 00000 00000 00000 00000 00000 00000 00000 00000 00000 00040");
  EXPECT_EQ(LineOf(block, "VR1"), "VR1  0.00  0.50  1.00  1.50  2.00  2.50  3.00  3.50  4.00");
  // hset selects levels per interface.
  r->hset[1][0] = 0x05;  // levels 0 and 2 of the first byte
  r->hset[1][1] = 0;
  r->hset[1][6] = 0x02;  // noise level 49 only
  const std::string sparse = DataBlockText(*r, kN1, 0, DataLineSettings{});
  EXPECT_EQ(LineOf(sparse, "H  "), "H      40    80   300");
  EXPECT_EQ(LineOf(sparse, "VR1"), "VR1  0.00  1.00");
}

TEST(DataLines, DirectionAtTheTopOfTheCirclePrintsAsZero) {
  auto r = MakeRecord(true);
  r->oflags[OFLAG(direct)] = kN1;
  // Plausib words are cleared so that the D and DCL lines are not left to the interface's own
  // judgment.
  for (int a = 0; a < kResultAntennas; ++a) r->oflags[OFLAG(plausib) + a] = 0;
  FillRow(r->direction, [](int l) { return l == 0 ? 359.7 : l == 1 ? 359.4 : 12.0; });
  FillRow(r->directionCluster, [](int l) { return l == 0 ? 359.5 : 1.0; });
  const std::string block = DataBlockText(*r, kN1, 0, DataLineSettings{});
  EXPECT_EQ(Cell(LineOf(block, "D  "), 0), "     0");
  EXPECT_EQ(Cell(LineOf(block, "D  "), 1), "   359");
  EXPECT_EQ(Cell(LineOf(block, "DCL"), 0), "     0");
}

// DataLineId writes three characters and a terminator into id. The row picks the line family,
// index picks the antenna or component, and line picks the spectrum line within a family.
TEST(DataLines, LineIdentifiers) {
  char id[4];
  struct {
    int row, index, line;
    const char* text;
  } cases[] = {{2, 0, 0, "F01"}, {2, 5, 9, "F9R"}, {2, 2, 10, "FA3"}, {2, 4, 31, "FV5"}, {2, 0, 36, "Fa1"},
               {2, 0, 62, "F[1"}, {2, 0, 63, "F]1"}, {8, 0, 0, "VVU"}, {9, 2, 0, "VCW"}, {25, 5, 0, "ERR"},
               {10, 0, 0, "V  "}, {18, 3, 0, "S 4"}, {23, 1, 0, "DA2"}};
  // Each case fills only the iterator fields the identifier is built from.
  for (const auto& c : cases) {
    DataLineIterator it;
    it.row = uint16_t(c.row);
    it.index = uint8_t(c.index);
    it.line = uint8_t(c.line);
    DataLineId(c.row, it, id);
    EXPECT_STREQ(id, c.text);
  }
}

// Antennas 1 and 5 each print kSpectraRows spectrum lines. The 64 ids below hold all 32 lines of
// antenna 1 (F02..FV2) before those of antenna 5 (F0R..FVR), so the line index steps faster than
// the antenna.
TEST(DataLines, SpectraLinesStepLineThenAntenna) {
  auto r = MakeRecord(false);
  r->oflags[OFLAG(ispectra) + 1] = kN1;
  r->oflags[OFLAG(ispectra) + 5] = kN1;
  for (int a : {1, 5})
    for (int k = 0; k < kSpectraRows; ++k) FillRow(r->spectra[a][k], [](int) { return 1.0; });
  const std::string block = DataBlockText(*r, kN1, 0, DataLineSettings{});
  std::vector<std::string> ids;
  std::istringstream in(block);
  std::string line;
  // The header line is skipped so that ids holds only the data lines.
  std::getline(in, line);  // header
  while (std::getline(in, line)) ids.push_back(line.substr(0, 3));
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids[0], "F02");
  EXPECT_EQ(ids[31], "FV2");
  EXPECT_EQ(ids[32], "F0R");
  EXPECT_EQ(ids[63], "FVR");
}

// The veloc and height words are set but produce no line in an instantaneous record. Only the
// iradial word of antenna 2 adds a line (VR3), so the whole block is the header plus that line.
TEST(DataLines, InstantaneousRecordsUseTheirOwnWords) {
  auto r = MakeRecord(false);
  r->oflags[OFLAG(veloc)] = kN1;  // averaged only
  r->oflags[OFLAG(height)] = kN1;
  r->oflags[OFLAG(iradial) + 2] = kN1;
  FillRow(r->radial[2], [](int) { return 0.2; });
  FillRow(r->speed, [](int) { return 3.0; });
  const std::string block = DataBlockText(*r, kN1, 0, DataLineSettings{});
  EXPECT_EQ(block,
            "SDR 240115120000 UTC XMT  1502     0\r\n"
            "VR3  0.20  0.20  0.20  0.20  0.20  0.20  0.20  0.20  0.20\r\n");
}

// ---- Headers ------------------------------------------------------------------------------

TEST(DataLineHeaders, AzimuthOffsetBasisSensorsAndService) {
  auto r = MakeRecord(true);
  // Azimuths are moved off the baseline so that the AZI list shows the offset and the +180/-180
  // markers.
  r->azimuth[0] = 280.0, r->azimuth[1] = 10.0, r->azimuth[3] = 100.0, r->azimuth[4] = 190.0;
  // Basis 0, 1, 3 prints as "124", one digit per beam, one higher than its index.
  r->basis[0] = 0, r->basis[1] = 1, r->basis[2] = 3;
  r->sensorTemperature[0] = 20.5;
  r->sensorTemperature[1] = -3.25;
  r->service = 1;
  DataLineSettings ds;
  // With azimuthOffset 2 the AZI list starts at antenna index 3 and wraps around, as the expected
  // text shows.
  ds.azimuthOffset = 2;
  // Three sensors give three TMP values: the ambient temperature first, then the two sensor
  // readings.
  ds.NmbTempSensors = 3;
  std::strcpy(ds.version, "1.2.3.4");
  // A tz of 2 labels the time MEZ and shows it one hour later than the UTC stamp that tz 0 gives.
  const std::string h = DataLineHeader(*r, 2, kN1, ds);
  EXPECT_NE(h.find(" AZI   100+180   190-180     0   280-180    10+180 ZEN"), std::string::npos) << h;
  EXPECT_NE(h.find(" BAS   124 TMP 12.34  20.5 -3.25 FEC"), std::string::npos) << h;
  EXPECT_NE(h.find(" SVS 1.2.3.4 SRV"), std::string::npos) << h;
  EXPECT_EQ(h.compare(0, 21, "SDR 240115130000 MEZ "), 0) << h;
}

// When the interface is in highestFreq, XMT lists every xmitFreqRow0 entry; an interface outside
// that mask gets only the record's own frequency.
TEST(DataLineHeaders, HighestFrequencyInterfacesListEveryRow) {
  auto r = MakeRecord(true);
  DataLineSettings ds;
  ds.highestFreq = kN1;
  ds.xmitFreqRow0[0] = 2100.0;
  ds.xmitFreqRow0[1] = 1800.0;
  ds.xmitFreqRow0[2] = 1502.0;
  EXPECT_NE(DataLineHeader(*r, 0, kN1, ds).find(" XMT  2100  1800  1502     0 MIX"), std::string::npos);
  EXPECT_NE(DataLineHeader(*r, 0, 1u, ds).find(" XMT  1502     0 MIX"), std::string::npos);
}

// ---- A whole block ------------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  // Opened in binary mode so the block's CRLF endings are compared byte for byte. A file that
  // cannot be opened yields an empty string, and the comparison then fails.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DataBlock, MatchesTheGoldenFile) {
  // The listed words get 0x6, which prints them on both n1 and n2.
  auto r = MakeRecord(true);
  const uint32_t words[] = {OFLAG(height), OFLAG(radial) + 0, OFLAG(radial) + 2, OFLAG(radial) + 5,
                            OFLAG(vector) + 0, OFLAG(vector) + 1, OFLAG(vector) + 2, OFLAG(veloc),
                            OFLAG(direct), OFLAG(vel_profile_shear), OFLAG(dir_profile_shear),
                            OFLAG(sigma) + 2, OFLAG(phisigma), OFLAG(diffusion), OFLAG(temperature),
                            OFLAG(potrasstemp), OFLAG(availab) + 0, OFLAG(snr) + 0, OFLAG(plausib) + 1,
                            OFLAG(power) + 0, OFLAG(reflect) + 0, OFLAG(invHeight) + 0};
  for (uint32_t w : words) r->oflags[w] = 0x6;  // n1 and n2
  for (int a = 0; a < kResultAntennas; ++a) {
    // Each antenna's rows get level-dependent values so that every cell of the golden file is
    // distinct enough to expose a shifted level.
    FillRow(r->radial[a], [](int l) { return 0.37 * (l + 1) - 1.5; });
    FillRow(r->radialCluster[a], [](int l) { return 0.35 * (l + 1) - 1.5; });
    FillRow(r->power[a], [](int l) { return 80.0 - 3.3 * l; });
    FillRow(r->reflectivity[a], [](int l) { return 60.4 - 1.1 * l; });
    FillRow(r->inversion[a], [](int l) { return l == 4 ? 1.0 : 0.0; });
    FillRow(r->sigma[a], [](int l) { return 0.21 + 0.013 * l; });
    FillRow(r->snr[a], [](int l) { return 14.25 - 1.5 * l; });
  }
  FillRow(r->radial[5], [](int l) { return 338.04 + 0.1 * l; });
  for (int c = 0; c < 3; ++c) {
    FillRow(r->vector[c], [](int l) { return 2.0 + 0.45 * l; });
    FillRow(r->vectorCluster[c], [](int l) { return 1.9 + 0.45 * l; });
  }
  // Overwrites the vertical component filled in the loop above with small values near zero.
  FillRow(r->vector[2], [](int l) { return -0.12 + 0.03 * l; });
  FillRow(r->speed, [](int l) { return 2.83 + 0.6 * l; });
  FillRow(r->speedCluster, [](int l) { return 2.7 + 0.6 * l; });
  FillRow(r->direction, [](int l) { return 225.0 + 17.6 * l; });
  FillRow(r->directionCluster, [](int l) { return 224.0 + 17.6 * l; });
  // Level 0 of both shear rows is missing but still marked valid and present by FillRow, so the
  // first cell shows how a missing value prints.
  FillRow(r->speedShear, [](int l) { return l == 0 ? MISSING_VALUE : 0.4 + 0.01 * l; });
  FillRow(r->directionShear, [](int l) { return l == 0 ? MISSING_VALUE : -170.0 + 40.0 * l; });
  FillRow(r->sigmaPhi, [](int l) { return 12.6 - l; });
  FillRow(r->temperature, [](int l) { return 11.26 - 0.65 * l; });
  FillRow(r->potentialTemperature, [](int l) { return 11.65 - 0.45 * l; });
  r->diffusionClass.done = 1;
  std::memcpy(r->diffusionClass.characters, "ABCDEFDDC", 9);
  // Characters past level 8 are blanks, matching the present bits below.
  for (int l = 9; l < kProfileGates; ++l) r->diffusionClass.characters[l] = ' ';
  std::memset(r->diffusionClass.valid, 0xFF, 6);
  std::memset(r->diffusionClass.present, 0xFF, 6);
  r->diffusionClass.present[1] = 0x01;  // levels 0..8
  r->diffusionClass.present[2] = r->diffusionClass.present[3] = r->diffusionClass.present[4] =
      r->diffusionClass.present[5] = 0;
  // Gate states: a bad fit at level 3 of antenna 1 blanks the wind there, a negative variance
  // at level 5 of antenna 3 prints its sigma as 0.
  r->gateStatus[1].cells[3].status = 0x004;
  r->gateStatus[1].cells[3].percentage = 87;
  r->gateStatus[1].cells[6].status = 0x220;
  r->gateStatus[2].cells[5].status = 0x800;
  // n2 keeps levels 0..3 and loses both noise levels, so its block is shorter than n1's.
  r->hset[2][0] = 0x0F;  // n2: levels 0..3 only
  r->hset[2][1] = 0;
  r->hset[2][6] = 0;
  DataLineSettings ds;
  std::strcpy(ds.version, "3.0.1");
  // The n1 block is written with tz 2 and the n2 block with tz 0, so the golden file covers both
  // time labels.
  const std::string block = DataBlockText(*r, kN1, 2, ds) + DataBlockText(*r, 1u << 2, 0, ds);
  const std::string golden = std::string(ZARIX_TEST_DATA) + "/data/block_n1_n2.txt";
  // With the update variable set, the golden file is rewritten from this run before the
  // comparison, which then passes by construction.
  if (std::getenv("ZARIX_UPDATE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary) << block;
  }
  EXPECT_EQ(block, ReadFile(golden));
}

}  // namespace

// ---- Output over the real interfaces -----------------------------------------------------

namespace {

// A port reserved against the other test processes: one the kernel hands out and this
// process lets go can be taken by another test's service before the interface binds it.
using test_support::FreePort;

// Reads from fd until `needle` has arrived (10 s at most); returns all read.
std::string ReadUntil(int fd, const std::string& needle) {
  // Waits in 100 ms polls until the needle has arrived or 10 s have passed. It stops early when
  // Recv reports a closed connection or an error (n <= 0). Whatever has been read is returned even
  // when the needle never came, so the caller's comparison shows the partial output.
  std::string got;
  char buf[512];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (zx::net::PollReadable(fd, 100) != 1) continue;
    ssize_t n = zx::net::Recv(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Collects each logged message as "level:text" for InterfaceNames.
std::vector<std::string> g_logged;
void Sink(int level, const char* line) { g_logged.push_back(std::to_string(level) + ":" + line); }

class Output : public ::testing::Test {
 protected:
  // Each test gets its own temporary root and registry store, and the service key is created
  // before the interfaces start. Every interface gets a free port, so parallel test processes
  // don't collide.
  void SetUp() override {
    char tmpl[] = "/tmp/lines-output-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    zx::registry::SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(zx::registry::CreateKey(zx::registry::Hive::LocalMachine, kServiceKey), 0);
    for (int i = 0; i < 3; ++i) protocols[i].port = FreePort();
    ASSERT_EQ(ProtocolStartAll(), 0);
    SettingsPublish();  // the interfaces' part of the settings, as the measurement reads it
  }
  void TearDown() override {
    // Interfaces are stopped before the directory they were started against is removed.
    ProtocolStopAll();
    std::filesystem::remove_all(root_);
  }
  // Connecting is not enough: output is sent only to a client the interface thread has already
  // taken. The helper waits up to 10 s for client_socket to be set, reading it under the same lock
  // that thread uses. The fd is returned even if that wait timed out.
  int Client(int n) {
    int fd = zx::net::Connect("127.0.0.1", protocols[n].port);
    // The interface thread takes the client under the record's lock.
    test_support::WaitUntil(
        [n] {
          std::lock_guard<std::mutex> hold(protocols[n].in.lock);
          return protocols[n].client_socket >= 0;
        },
        std::chrono::seconds(10));
    return fd;
  }
  std::string root_;
};

TEST_F(Output, BlocksGoToTheInterfacesOfTheOutputMask) {
  // Clients for n1 and n2 only; n0 has no reader in this test.
  const int c1 = Client(1), c2 = Client(2);
  ASSERT_GE(c1, 0);
  ASSERT_GE(c2, 0);
  DataLineSettings ds;
  auto ave = MakeRecord(true);
  // Every word is set for both n1 and n2; outputMask then decides which interfaces receive each
  // block.
  for (uint32_t& w : ave->oflags) w = 0x6;
  FillRow(ave->speed, [](int l) { return 1.0 + l; });
  ave->outputMask = 0x2;  // n1 only
  auto inst = MakeRecord(false);
  for (uint32_t& w : inst->oflags) w = 0x6;
  inst->outputMask = 0x6;
  // A single call sends both records; the averaged block reaches n1 only, and the instantaneous
  // one reaches n1 and n2.
  DataLineOutput(ave.get(), inst.get(), ds);
  // The expected blocks are built with each interface's own tz, as the output does.
  const std::string aveBlock = DataBlockText(*ave, 0x2, protocols[1].tz, ds);
  const std::string instBlock1 = DataBlockText(*inst, 0x2, protocols[1].tz, ds);
  const std::string instBlock2 = DataBlockText(*inst, 0x4, protocols[2].tz, ds);
  // n1: the averaged block, then the instantaneous one; n2: the instantaneous one only.
  EXPECT_EQ(ReadUntil(c1, instBlock1), aveBlock + instBlock1);
  EXPECT_EQ(ReadUntil(c2, instBlock2), instBlock2);
  zx::net::Close(c1);
  zx::net::Close(c2);
}

// The interpreter marks a prompt it has written as pending; the next block on n0 first ends
// that prompt's line, once. Without a pending prompt the block starts at once.
TEST_F(Output, PendingPromptOnN0IsEndedFirst) {
  const int c0 = Client(0);
  ASSERT_GE(c0, 0);
  // The session greets with its prompt first; the blocks below must come after it, whichever
  // thread runs first.
  ASSERT_NE(ReadUntil(c0, "> ").find("> "), std::string::npos);
  auto ave = MakeRecord(true);
  ave->oflags[OFLAG(height)] = 0x1;
  ave->outputMask = 0x1;
  DataLineSettings ds;
  const std::string block = DataBlockText(*ave, 0x1, protocols[0].tz, ds);
  // The prompt flag belongs to n0's output lock, as the session sets it.
  ProtocolLock(&protocols[0]);
  // Set under the lock so the output thread sees a consistent flag.
  prompt_pending = 1;
  ProtocolUnlock(&protocols[0]);
  // The first output writes the CRLF that ends the prompt's line and clears the flag.
  DataLineOutput(ave.get(), nullptr, ds);
  ProtocolLock(&protocols[0]);
  EXPECT_EQ(prompt_pending, 0);
  ProtocolUnlock(&protocols[0]);
  // The flag is now 0, so the second block follows with no CRLF of its own.
  DataLineOutput(ave.get(), nullptr, ds);
  // Both blocks are awaited together, so neither wait runs to its deadline.
  EXPECT_EQ(ReadUntil(c0, block + block), "\r\n" + block + block);
  zx::net::Close(c0);
}

TEST_F(Output, InterfaceNames) {
  g_logged.clear();
  LogMessageSetSink(Sink);
  // An "n<k>" name maps to bit k of the interface mask: n0 gives 1, n2 gives 4, n6 gives 64.
  EXPECT_EQ(ProtocolMaskByName("n0", 1), 1u);
  EXPECT_EQ(ProtocolMaskByName("n2", 1), 4u);
  EXPECT_EQ(ProtocolMaskByName("n6", 1), 64u);
  // An unknown name gives 0. With a second argument of 0, nothing is logged, as the next check
  // confirms.
  EXPECT_EQ(ProtocolMaskByName("n9", 0), 0u);
  EXPECT_TRUE(g_logged.empty());
  // With a second argument of 1, the unknown name is logged once, at level 7.
  EXPECT_EQ(ProtocolMaskByName("n9", 1), 0u);
  // The sink is detached before the log is inspected, so no later message can be added.
  LogMessageSetSink(nullptr);
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].compare(0, 2, "7:"), 0) << g_logged[0];
  EXPECT_NE(g_logged[0].find("? no protocol active on n9"), std::string::npos) << g_logged[0];
}

}  // namespace

}  // namespace datalines_test
