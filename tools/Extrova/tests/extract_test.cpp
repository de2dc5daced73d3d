// Reading averaged data files into data sets, and the fault checks on them.
#include "tools/Extrova/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "blocks.h"
#include "tests/support/test_paths.h"

namespace extract_test {

namespace {

using namespace extrova;

// ExtractInit leaves four preset entries in the list before any definition line is read; the list
// sizes checked below count on those four. The default definition is blocks::kDefinition.
std::unique_ptr<ExtractState> NewState(const std::string& definition = blocks::kDefinition) {
  auto state = std::make_unique<ExtractState>();
  ExtractInit(*state);
  // The text goes in as pointer and length, so an empty definition adds no entries and only the
  // preset ones remain.
  ReadDefinitionText(*state, definition.data(), definition.size());
  return state;
}

// Hands the text to a fresh splitter in pieces of `piece` bytes, so line ends fall both inside and
// across pieces. For example, 20 bytes with the default 7 arrive as 7, 7 and 6. Only lines ended
// by a newline reach HandleDataLine; an unfinished last line stays in the local splitter and is
// dropped.
void Feed(ExtractState& state, const std::string& text, size_t piece = 7) {
  LineSplitter splitter;
  for (size_t i = 0; i < text.size(); i += piece) {
    splitter.Feed(text.data() + i, std::min(piece, text.size() - i),
                  [&](std::string_view line) { HandleDataLine(state, line); });
  }
}

// The cells are joined with no separator, so each cell must carry its own leading blanks: "R 1"
// with "    60" gives "R 1    60".
std::string Cells(const std::string& id, const std::vector<std::string>& cells) {
  std::string line = id;
  for (const std::string& c : cells) line += c;
  return line;
}

// The file is read in binary mode, so CR bytes stay in the text the splitter and line handler see.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// LineIdTableCode only matches exact three-character ids. Lower case, ids shorter than three
// characters and ids not in the table all give 0.
TEST(ExtrovaLineIdTable, CodesAreExact) {
  const struct {
    const char* id;
    int32_t code;
  } cases[] = {{"SDR", 1},  {"H  ", 2},  {"P 3", 5},  {"R 1", 7},  {"R 3", 9},  {"VR5", 15},
               {"V  ", 23}, {"D  ", 24}, {"DCL", 26}, {"S R", 34}, {"DAR", 39}, {"SN1", 40},
               {"SNR", 43}, {"ER1", 44}, {"ERR", 47}, {"R R", 0},  {"sdr", 0},  {"H", 0},
               {"H ", 0},   {"VR6", 0},  {"IH1", 0},  {"F01", 0}};
  // The id is quoted in the failure message so that trailing blanks stay visible.
  for (const auto& c : cases) EXPECT_EQ(LineIdTableCode(c.id), c.code) << "'" << c.id << "'";
}

// Each definition line is trimmed of blanks, tabs and CR, upper-cased and padded to three
// characters. Blank lines add nothing, words after the id are dropped, and a last line without a
// newline is still read.
TEST(ExtrovaDefinitionFile, LinesAreTrimmedUpperCasedAndPadded) {
  auto state = NewState("  sdr  \r\n\th\r\n\r\n   \nr 1\nSn1 extra words\nxyz\nR 3");
  // The four preset entries, plus the six lines of the text that are not blank.
  ASSERT_EQ(state->list_count, 4 + 6);
  const struct {
    const char* id;
    int32_t code;
  } expected[] = {{"SDR", 1}, {"H  ", 2}, {"R 1", 7}, {"SN1", 40}, {"XYZ", 0}, {"R 3", 9}};
  // An unknown id such as "XYZ" is still stored, with code 0.
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(state->list[4 + i].id, expected[i].id);
    EXPECT_EQ(state->list[4 + i].code, expected[i].code);
  }
  // The lookup compares only the first three characters of a data line, so the padded "H  " entry
  // matches a height line.
  EXPECT_EQ(LineIdLookup(*state, "H      40"), kCodeHeights);
  EXPECT_EQ(LineIdLookup(*state, "ER2 00000"), 45);  // the preset status entries
  EXPECT_EQ(LineIdLookup(*state, "P 1    80"), 0);    // not named by the file
  // A line shorter than an id matches nothing.
  EXPECT_EQ(LineIdLookup(*state, "SD"), 0);
}

// Entries appended before the definition is read keep kCodeExcluded even when the file names the
// same id. An id given as "H" is padded the same way the file's lines are.
TEST(ExtrovaDefinitionFile, ExcludedIdsStayOutAndOnlyTheFirst4096BytesCount) {
  auto state = std::make_unique<ExtractState>();
  ExtractInit(*state);
  ExtractListAppend(*state, "SN1", kCodeExcluded);
  ExtractListAppend(*state, "H", kCodeExcluded);  // padded to "H  "
  // "SN1\nH\nSN2\n" is 10 bytes and the blanks add 4096, so "R 1" starts at byte 4106, past the
  // part of the text that is read.
  std::string text = "SN1\nH\nSN2\n" + std::string(4096, ' ') + "R 1\n";
  ReadDefinitionText(*state, text.data(), text.size());
  EXPECT_EQ(LineIdLookup(*state, "SN1  14.2"), kCodeExcluded);
  EXPECT_EQ(LineIdLookup(*state, "H      40"), kCodeExcluded);
  // SN2 is not excluded, so it gets its table code.
  EXPECT_EQ(LineIdLookup(*state, "SN2  14.2"), 41);
  EXPECT_EQ(LineIdLookup(*state, "R 1    60"), 0);  // beyond the first 4096 bytes
}

// NewState("") reads no entries, so appending starts right after the preset ones and goes on until
// ExtractListAppend reports the list full.
TEST(ExtrovaExtractList, HoldsAtMost256Entries) {
  auto state = NewState("");
  int added = 0;
  while (ExtractListAppend(*state, "XXX", 0)) ++added;
  EXPECT_EQ(state->list_count, kMaxExtractEntries);
  // 256 entries minus the 4 preset ones leaves 252 appends that succeed.
  EXPECT_EQ(added, kMaxExtractEntries - 4);
}

// The number after "XMT" in the header becomes xmit_frequency. Blanks and text that is not a
// number give 0, and the exponent form " 1e+03" reads as 1000.
TEST(ExtrovaHeader, TransmitFrequencyIsTheFieldAfterXmt) {
  const struct {
    const char* field;
    float expected;
  } cases[] = {{"  1502", 1502.0f}, {"      ", 0.0f}, {"1502.5", 1502.5f}, {"  abc ", 0.0f},
               {" 1e+03", 1000.0f}};
  for (const auto& c : cases) {
    auto state = NewState();
    HandleDataLine(*state, blocks::Header("240115130000", c.field) + "\r");
    // A header line opens data set 0, and current is the index of the set being filled.
    ASSERT_EQ(state->current, 0);
    EXPECT_FLOAT_EQ(state->sets[0].xmit_frequency, c.expected) << "'" << c.field << "'";
    // The stored header equals the line with its trailing CR removed.
    EXPECT_EQ(std::string(state->sets[0].header), blocks::Header("240115130000", c.field));
  }
  auto state = NewState();
  // A header with no frequency field leaves the frequency at 0.
  HandleDataLine(*state, "SDR 240115130000 UTC AVE   600");
  EXPECT_EQ(state->sets[0].xmit_frequency, 0.0f);
}

// With valid heights, level_count is the number of heights minus two: six heights give 4 and nine
// give 7. A zero or negative height, or fewer than two heights, gives 0. low_levels is the number
// of heights below 150, but never less than 3.
TEST(ExtrovaHeights, LevelCountAndLowLevels) {
  const struct {
    std::vector<int> heights;
    int level_count;
    int low_levels;
  } cases[] = {
      {{40, 80, 120, 160, 200, 240}, 4, 3},               // the three below 150
      {{40, 60, 80, 100, 120, 140, 160, 280, 300}, 7, 6},
      {{200, 250, 300, 350}, 2, 3},                       // none below 150: at least 3
      {{40, 80, 0, 120, 160}, 0, 3},                      // counting stops at the first 0
      {{40, -20, 80}, 0, 3},
      {{40}, 0, 3},                                       // fewer than two heights
      {{}, 0, 3},
  };
  for (const auto& c : cases) {
    auto state = NewState();
    // The value 17 shows that every height line overwrites low_levels, even when its heights are
    // invalid.
    state->low_levels = 17;
    HandleDataLine(*state, blocks::Header("240115130000"));
    HandleDataLine(*state, blocks::IntLine("H  ", c.heights));
    const DataSetRecord& set = state->sets[0];
    EXPECT_EQ(set.level_count, c.level_count) << ::testing::PrintToString(c.heights);
    EXPECT_EQ(state->low_levels, c.low_levels) << ::testing::PrintToString(c.heights);
    for (int l = 0; l < c.level_count; ++l) EXPECT_EQ(set.heights[l], c.heights[l]);
    if (c.level_count > 0) {
      // The two slots after the last level hold kNoHeight, so the last two heights of the line are
      // not kept as levels.
      EXPECT_EQ(set.heights[c.level_count], kNoHeight);
      EXPECT_EQ(set.heights[c.level_count + 1], kNoHeight);
    }
  }
}

// Five levels from seven heights. The ER1 line ends in a CR; "  abc " and a blank reflectivity
// cell both give kNoReflectivity; and " 1e+02" reads as 100 in an SNR cell.
TEST(ExtrovaCells, StatusReflectivityAndSnrCells) {
  auto state = NewState();
  HandleDataLine(*state, blocks::Header("240115130000"));
  HandleDataLine(*state, blocks::IntLine("H  ", {40, 80, 120, 160, 200, 240, 280}));  // 5 levels
  // Octal status text read as hexadecimal; a cell of blanks has no value.
  HandleDataLine(*state, Cells("ER1", {" 00004", " 00003", "      ", " 01040", " 77777", " 00001"}) + "\r");
  HandleDataLine(*state, Cells("R 1", {"    60", "  abc ", "      ", "   -12", "    55", "    99"}));
  HandleDataLine(*state, Cells("SN2", {"  14.2", "  -3.5", " 1e+02", "      ", "  0.25"}));
  // The ERR row is status row 3. Only its first cell is given, so the next cell keeps kNoStatus.
  HandleDataLine(*state, "ERR 00010");
  const DataSetRecord& set = state->sets[0];
  ASSERT_EQ(set.level_count, 5);
  const int32_t er1[] = {4, 3, -1, 0x1040, 0x77777, -1};  // the sixth cell is beyond the levels
  for (int l = 0; l < 6; ++l) EXPECT_EQ(set.status[0][l], er1[l]) << l;
  const int32_t r1[] = {60, kNoReflectivity, kNoReflectivity, -12, 55, kNoReflectivity};
  for (int l = 0; l < 6; ++l) EXPECT_EQ(set.reflectivity[0][l], r1[l]) << l;
  // The flag is set per row as soon as an R line is read; no "R 2" line was fed, so row 1 stays
  // unset.
  EXPECT_TRUE(set.reflectivity_present[0]);
  EXPECT_FALSE(set.reflectivity_present[1]);
  const float sn2[] = {14.2f, -3.5f, 100.0f, kNoSnr, 0.25f};
  for (int l = 0; l < 5; ++l) EXPECT_FLOAT_EQ(set.snr[1][l], sn2[l]) << l;
  EXPECT_EQ(set.status[3][0], 0x10);
  EXPECT_EQ(set.status[3][1], kNoStatus);
}

TEST(ExtrovaCells, AWideValueMovesTheNextCellToTheNextBlankOrMinus) {
  auto state = NewState();
  HandleDataLine(*state, blocks::Header("240115130000"));
  HandleDataLine(*state, blocks::IntLine("H  ", {40, 80, 120, 160, 200, 240}));
  // "    60" is the first cell. "1234" does not start with a blank or '-', so it is skipped up to
  // the blank that begins "    70", and "-12345" then starts a six-character cell at its minus
  // sign.
  HandleDataLine(*state, "R 1    601234    70-12345    80");
  const DataSetRecord& set = state->sets[0];
  // "    60" then "1234" is skipped to the blank; "    70" then "-12345" starts at '-'.
  EXPECT_EQ(set.reflectivity[0][0], 60);
  EXPECT_EQ(set.reflectivity[0][1], 70);
  EXPECT_EQ(set.reflectivity[0][2], -12345);
  EXPECT_EQ(set.reflectivity[0][3], 80);
}

// The R 1 line comes before any header, so none of its 11s lands in a set. After that, eleven
// blocks are fed, each marked by 50+b in its first reflectivity cell.
TEST(ExtrovaDataSets, LinesBeforeTheFirstHeaderAndAfterTheNinthBlockArePassedOver) {
  auto state = NewState();
  HandleDataLine(*state, "R 1    11    11    11");
  std::string text;
  for (int b = 0; b < 11; ++b) {
    blocks::Levels v;
    v.r[0] = 50 + b;
    text += blocks::Block("2401151" + std::to_string(b % 10) + "0000", v);
  }
  Feed(*state, text);
  // current stops at kMaxDataSets instead of wrapping around, so the extra blocks overwrite
  // nothing; the 50+d check below shows each set kept its own block.
  EXPECT_EQ(state->current, kMaxDataSets);
  for (int d = 0; d < kMaxDataSets; ++d) {
    EXPECT_EQ(state->sets[d].level_count, 6);
    EXPECT_EQ(state->sets[d].reflectivity[0][0], 50 + d) << d;
  }
}

// The definition names only SDR, H, R 1 and SN1, yet the ER2 status cells below are still read,
// through the preset entries. The file is fed in 4096-byte pieces.
TEST(ExtrovaDataSets, GoldenBlocksOfTheDataLineOutput) {
  auto state = NewState("SDR\nH\nR 1\nSN1\n");
  Feed(*state, ReadFile(ZARIX_SOURCE_DIR + "/measuring/measure/tests/data/block_n1_n2.txt"), 4096);
  // Two blocks in the file, so current ends at index 1.
  ASSERT_EQ(state->current, 1);
  const DataSetRecord& a = state->sets[0];
  EXPECT_EQ(std::string(a.header).substr(0, 20), "SDR 240115130000 MEZ");
  EXPECT_EQ(std::string(a.header).back(), '1');  // "SVS 3.0.1", its CR not kept
  EXPECT_FLOAT_EQ(a.xmit_frequency, 1502.0f);
  EXPECT_EQ(a.level_count, 9);  // eleven heights, the last two are the noise levels
  EXPECT_EQ(a.heights[8], 200);
  EXPECT_EQ(a.heights[9], kNoHeight);
  EXPECT_EQ(a.reflectivity[0][0], 60);
  EXPECT_EQ(a.reflectivity[0][8], 52);
  EXPECT_FLOAT_EQ(a.snr[0][1], 12.8f);
  // " 01040" in ER2 reads as hex 0x1040.
  EXPECT_EQ(a.status[1][3], 4);
  EXPECT_EQ(a.status[1][6], 0x1040);
  EXPECT_EQ(a.status[0][0], kNoStatus);  // no ER1 line
  const DataSetRecord& b = state->sets[1];
  EXPECT_EQ(b.level_count, 2);
  EXPECT_EQ(b.reflectivity[0][1], 59);
  EXPECT_EQ(b.reflectivity[0][2], kNoReflectivity);  // beyond the level count
  EXPECT_EQ(state->low_levels, 4);                    // set by the last height line
}

// The text is fed one byte at a time, so every line is carried across calls. A CR before the LF is
// kept and an empty line is still delivered. A line longer than kMaxLineLength is cut to that
// length, and the rest of it is not delivered as a separate line.
TEST(ExtrovaLineSplitter, PiecesLongLinesAndTheUnfinishedLastLine) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  std::string text = "ab\r\ncd\n\n" + std::string(1500, 'x') + "\nlast";
  for (char c : text) splitter.Feed(&c, 1, sink);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ab\r");
  EXPECT_EQ(lines[1], "cd");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], std::string(kMaxLineLength, 'x'));
  // The unfinished "last" is held until a newline arrives.
  splitter.Feed("\n", 1, sink);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "last");
}

// Level check and data-set check of one block, with the codes the error tool would get.
struct CheckOutcome {
  // Value returned by LevelCheck.
  uint32_t warning;
  // Codes CheckDataSet passes to its callback, in the order it reports them.
  std::vector<uint32_t> status_codes;
  // Value returned by CheckDataSet.
  uint32_t code;
};

// Runs LevelCheck over every set of a fresh state, then CheckDataSet on set 0 only, using the
// low_levels left by the last height line.
CheckOutcome Check(const std::string& text, const std::string& definition = blocks::kDefinition) {
  auto state = NewState(definition);
  Feed(*state, text);
  CheckOutcome out;
  out.warning = LevelCheck(*state);
  // Every set's fault_word is expected to read 0 once LevelCheck has returned.
  for (const DataSetRecord& set : state->sets) EXPECT_EQ(set.fault_word, 0u);
  out.code = CheckDataSet(state->sets[0], state->low_levels,
                          [&](uint32_t c) { out.status_codes.push_back(c); });
  return out;
}


// In every nonzero result below, the bit above the low word follows the antenna named by the case.
// For example, "90 60 92" puts 60 on antenna 2 and gives 0x22717, while "90 92 75" stays within
// range and gives 0.
TEST(ExtrovaChecks, TableOfBlocks) {
  blocks::Levels er4;
  er4.er[1] = 4;  // " 00004": faulty level on antenna 2
  blocks::Levels er3;
  // Status 3 on antenna 2 raises no warning, while 4 does.
  er3.er[1] = 3;
  blocks::Levels er_mask;
  er_mask.er[0] = 04000;  // 0x800 after the hexadecimal reading: masked by 0xB7FF
  blocks::Levels low_snr;
  // A negative SNR on antenna 3 gives 0x42710.
  low_snr.sn[2] = -1.5;
  // Antenna 2 at 40 is reported, while antenna 3 at 41 passes.
  blocks::Levels low_r = blocks::WithR(90, 40, 41);
  const struct {
    const char* name;
    std::string text;
    CheckOutcome expected;
  } cases[] = {
      {"clean", blocks::Block("240115130000", blocks::Levels()), {0, {}, 0}},
      {"status 00004 warns for antenna 2", blocks::Block("240115130000", er4),
       {0x20000 | 0x4711, {}, 0x72711}},  // no level ok: the R rows average -4711
      {"status 00003 is fine", blocks::Block("240115130000", er3), {0, {}, 0}},
      {"status bits under the mask", blocks::Block("240115130000", er_mask), {0, {}, 0}},
      {"negative snr on antenna 3", blocks::Block("240115130000", low_snr), {0, {}, 0x42710}},
      {"reflectivity at 40.0 and below", blocks::Block("240115130000", low_r), {0, {}, 0x22711}},
      {"difference 90 92 60", blocks::Block("240115130000", blocks::WithR(90, 92, 60)), {0, {}, 0x42717}},
      {"difference 90 60 92", blocks::Block("240115130000", blocks::WithR(90, 60, 92)), {0, {}, 0x22717}},
      {"difference 60 90 92", blocks::Block("240115130000", blocks::WithR(60, 90, 92)), {0, {}, 0x12717}},
      {"difference 90 92 75", blocks::Block("240115130000", blocks::WithR(90, 92, 75)), {0, {}, 0}},
  };
  // Each case builds its own state through Check, so nothing carries over between cases.
  for (const auto& c : cases) {
    CheckOutcome got = Check(c.text);
    EXPECT_EQ(got.warning, c.expected.warning) << c.name;
    EXPECT_EQ(got.status_codes, c.expected.status_codes) << c.name;
    EXPECT_EQ(got.code, c.expected.code) << c.name;
  }
}

// The warning names antenna 1, and the result code is 0 although R 1 holds 10 at level 1; the
// faulty level's value is not averaged in.
TEST(ExtrovaChecks, FaultyLevelsAreLeftOutOfTheAverages) {
  // Level 1 faulty on antenna 1 with a reflectivity of 10 there; level 2 fine with 90.
  std::string text = blocks::Join({
      blocks::Header("240115130000"), blocks::IntLine("H  ", {40, 80, 120, 160, 200, 240}),
      blocks::IntLine("R 1", {90, 10, 90, 90}), blocks::IntLine("R 2", {90, 90, 90, 90}),
      blocks::IntLine("R 3", {90, 90, 90, 90}), blocks::StatusLine("ER1", {0, 4, 0, 0}),
      blocks::StatusLine("ER2", {0, 0, 0, 0}), blocks::StatusLine("ER3", {0, 0, 0, 0}),
      blocks::FloatLine("SN1", {5, 5, 5, 5}), blocks::FloatLine("SN2", {5, 5, 5, 5}),
      blocks::FloatLine("SN3", {5, 5, 5, 5})});
  CheckOutcome got = Check(text);
  EXPECT_EQ(got.warning, 0x10000u | 0x4711u);
  EXPECT_TRUE(got.status_codes.empty());
  EXPECT_EQ(got.code, 0u);
}

// With no ER lines, the warning carries the bits of all three antennas, and each status code
// carries the same three bits.
TEST(ExtrovaChecks, MissingStatusLinesReportEveryTestBitForAntennas1To3) {
  std::string text = blocks::Join({blocks::Header("240115130000"),
                                   blocks::IntLine("H  ", {40, 80, 120, 160, 200, 240}),
                                   blocks::IntLine("R 1", {90, 90, 90, 90})});
  CheckOutcome got = Check(text);
  EXPECT_EQ(got.warning, 0x70000u | 0x4711u);
  EXPECT_EQ(got.status_codes, (std::vector<uint32_t>{0x7271C, 0x7271F, 0x72720}));
  // No level passed, so the R 1 row that was read averages -4711.
  EXPECT_EQ(got.code, 0x12711u);
}

// An empty definition leaves only the preset entries. Nothing names the header line, so every line
// is passed over and set 0 stays empty; its missing status rows still give all three codes, and
// its averages report nothing.
TEST(ExtrovaChecks, NoDefinitionFileLeavesAnEmptyFirstDataSet) {
  CheckOutcome got = Check(blocks::Block("240115130000", blocks::Levels()), "");
  EXPECT_EQ(got.warning, 0u);  // no data set has levels
  EXPECT_EQ(got.status_codes, (std::vector<uint32_t>{0x7271C, 0x7271F, 0x72720}));
  EXPECT_EQ(got.code, 0u);
}

// With frequency 0, LevelCheck passes over the set, so no level is marked as passing, and the
// status check reports nothing.
TEST(ExtrovaChecks, ZeroTransmitFrequencySkipsTheLevelCheck) {
  CheckOutcome got = Check(blocks::Block("240115130000", blocks::Levels(), "      "));
  EXPECT_EQ(got.warning, 0u);
  EXPECT_TRUE(got.status_codes.empty());
  EXPECT_EQ(got.code, 0x72711u);  // no level ok: the three R rows average -4711
}

// LevelCheck walks the sets in order and stops at the first one whose frequency is 0.
TEST(ExtrovaChecks, LevelCheckStopsAtTheFirstDataSetWithoutFrequency) {
  blocks::Levels bad;
  bad.er[0] = 4;
  std::string text = blocks::Block("240115130000", blocks::Levels(), "      ") +
                     blocks::Block("240115131000", bad);
  CheckOutcome got = Check(text);
  EXPECT_EQ(got.warning, 0u);  // the faulty second block is never reached
}

// The fault in set 1 raises the warning, but the bits above the low word come from set 0's fault
// word, which is zero, so only 0x4711 remains.
TEST(ExtrovaChecks, WarningCarriesTheFirstDataSetsFaultWord) {
  blocks::Levels bad;
  bad.er[0] = 4;
  std::string text = blocks::Block("240115130000", blocks::Levels()) +
                     blocks::Block("240115131000", bad);
  CheckOutcome got = Check(text);
  EXPECT_EQ(got.warning, 0x4711u);  // a fault in the second block, the first block's word
}

TEST(ExtrovaChecks, StatusTestBitsFromTheHexadecimalReading) {
  // Only status words above 0xFFFF carry the test bits; a hand-made cell can hold one.
  std::string text = blocks::Join({
      blocks::Header("240115130000"), blocks::IntLine("H  ", {40, 80, 120, 160, 200, 240}),
      "ER1 10000 00000 00000 00000", "ER2 00000 20000 00000 00000",
      "ER3 00000 70000 00000 00000", "ERR 00000 40000 00000 00000",
      blocks::FloatLine("SN1", {5, 5, 5, 5}), blocks::FloatLine("SN2", {5, 5, 5, 5}),
      blocks::FloatLine("SN3", {5, 5, 5, 5})});
  // The low words 0x271C, 0x271F and 0x2720 match, in the same order, the codes seen when the
  // status lines are missing; only the bits above them change with the cell values.
  CheckOutcome got = Check(text);
  // Level 0 is never checked, so ER1's 0x10000 there counts for nothing.
  EXPECT_EQ(got.status_codes,
            (std::vector<uint32_t>{0x4271C, 0x6271F, 0x240000u | 0x2720}));
}

TEST(ExtrovaChecks, SnrExcludedByOptionAveragesZero) {
  blocks::Levels low_snr;
  low_snr.sn[0] = -2.0;
  const std::string text = blocks::Block("240115130000", low_snr);
  // With the default definition, a negative SN1 gives 0x12710.
  EXPECT_EQ(Check(text).code, 0x12710u);
  auto state = std::make_unique<ExtractState>();
  ExtractInit(*state);
  // SN1 is appended before the definition is read, so the file's SN1 entry cannot undo the
  // exclusion and the SN1 row is never filled.
  ExtractListAppend(*state, "SN1", kCodeExcluded);
  ReadDefinitionText(*state, blocks::kDefinition, std::strlen(blocks::kDefinition));
  Feed(*state, text);
  // The warning is not needed here; LevelCheck runs so that CheckDataSet sees the same state as it
  // does in Check.
  LevelCheck(*state);
  EXPECT_EQ(CheckDataSet(state->sets[0], state->low_levels, [](uint32_t) {}), 0u);
}

}  // namespace

}  // namespace extract_test
