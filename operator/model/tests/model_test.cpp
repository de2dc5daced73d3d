// The dialect table's lookups and the model's own operations: copies, resets, selections,
// the height-set fitting and the range lists.
#include <gtest/gtest.h>

#include "operator/model/tests/fake_host.h"

namespace model_test {

namespace {

// Fixture for the dialect tests. DialectWord is global state that every lookup reads, so TearDown
// sets it back to 0 after each test; without that, a later test would run under the dialect this
// one left behind.
class Dialect : public ::testing::Test {
 protected:
  void TearDown() override { DialectWord = 0; }
};

// Each case sets the dialect first and then looks up (id, group). An unknown id (67), group 12 and
// group -1 all give an empty string, not a null pointer. EXPECT_STREQ would fail on a null
// pointer.
TEST_F(Dialect, Lookups) {
  struct {
    uint16_t dialect;
    uint32_t id;
    int group;
    const char* text;
  } const cases[] = {
      {1, 66, 2, "schedulelmode"}, {2, 66, 2, "schedulemode"}, {2, 67, 2, ""},      {1, 5, 0, "Scherung"},
      {1, 6, 0, "Scherung"},       {2, 6, 0, "shearing"},      {0, 33, 2, "Variable"}, {2, 2, 8, "inversionheight"},
      {1, 2, 8, "Inversionsh\xF6he"}, {2, 0, 12, ""},          {2, 0, -1, ""},     {7, 0, 4, "nicht"},
  };
  for (const auto& c : cases) {
    DialectWord = c.dialect;
    // The streamed values name the failing case: its dialect, id and group.
    EXPECT_STREQ(KeywordText(c.id, c.group), c.text) << c.dialect << " " << c.id << " " << c.group;
  }
  DialectWord = 2;
  // KeywordId depends on the dialect. Under dialect 2, "none" is id 0 and "nicht" gives 65535,
  // meaning not found. Under dialect 1 the two swap. An unknown group (99) also gives 65535.
  EXPECT_EQ(KeywordId("none", 4), 0);
  EXPECT_EQ(KeywordId("nicht", 4), 65535);
  EXPECT_EQ(KeywordId("stdprtcl", 4), 1);
  DialectWord = 1;
  EXPECT_EQ(KeywordId("none", 4), 65535);
  EXPECT_EQ(KeywordId("nicht", 4), 0);
  EXPECT_EQ(KeywordId("x", 99), 65535);
  // GermanText and EnglishText take no dialect argument: EnglishText returns "off" while
  // DialectWord is still 1.
  EXPECT_STREQ(GermanText(3, 5), "aus");
  EXPECT_STREQ(EnglishText(3, 5), "off");

  // Expected row count for each of the groups 0 to 11. The loop also checks that row i carries id
  // i, so each group's ids run 0, 1, 2 … with no gaps.
  const int rows[12] = {15, 6, 67, 5, 15, 13, 7, 42, 11, 2, 8, 1};
  for (int g = 0; g < 12; ++g) {
    int count = -1;
    const DialectRow* r = DialectGroup(g, &count);
    ASSERT_EQ(count, rows[g]) << g;
    for (int i = 0; i < count; ++i) EXPECT_EQ(r[i].id, static_cast<uint32_t>(i)) << g;
  }
}

// Copy assignment takes the antenna and port state but neither the catalog nor the program list.
// The copy then starts with no catalog entries, and name lookups on it give CatalogNoSlot.
TEST(Model, CopyHasNoCatalogAndLeavesTheSourceIntact) {
  FakeHost host;
  CModVer model;
  LoadStation(model, "changed");
  Feed(model, GoldenLines("catalog_sets.txt"), QueryCatalog);
  FeedLine(model, "program: 2 3", QueryCatalog);
  {
    CModVer copy;
    copy = model;
    EXPECT_EQ(copy.catalog, 0);
    EXPECT_EQ(copy.CatalogCount(), 0);
    EXPECT_EQ(copy.program_list, "");
    EXPECT_EQ(copy.CatalogIndexByName("Noon"), CatalogNoSlot);
    EXPECT_EQ(copy.antenna_count, model.antenna_count);
    EXPECT_EQ(copy.port_count, model.port_count);
    EXPECT_EQ(copy.GetAntennaSelection(8, 1), model.GetAntennaSelection(8, 1));
    EXPECT_EQ(copy.ports[2].height_set, model.ports[2].height_set);
    copy.Reset(QueryCatalog);  // on a copy: nothing to clear
  }
  // Once the copy has been reset and destroyed at the end of its block, the source still holds its
  // 4 entries. Reset(QueryCatalog) on the source then empties the catalog and the program list.
  EXPECT_EQ(model.CatalogCount(), 4);
  EXPECT_EQ(model.CatalogIndexByName("Noon"), 2);
  EXPECT_EQ(model.HasProgramList(), 1);
  model.Reset(QueryCatalog);
  EXPECT_EQ(model.CatalogCount(), 0);
  EXPECT_EQ(model.HasProgramList(), 0);
}

TEST(Model, ResetKeepsWhatItShould) {
  FakeHost host;
  CModVer model;
  LoadStation(model, "changed");
  // Reset(QueryStatus) clears the status words, the selections and the instantaneous options. The
  // port and antenna counts (6 each) are kept.
  model.Reset(QueryStatus);
  EXPECT_EQ(model.port_count, 6);
  EXPECT_EQ(model.antenna_count, 6);
  EXPECT_EQ(model.stopped, 0u);
  EXPECT_EQ(model.GetAntennaSelection(8, 0), 0u);
  EXPECT_EQ(model.instantaneous_options, 0);

  // Reset(QueryVariables) keeps some read values and returns others to defaults. For example,
  // antenna 0 of "changed" has azimuth 10, offset 90 and range "lower"; after the reset the offset
  // is still 90, but azimuth is 0 and range is "". abs_significance goes from 12 to 11 and
  // heartbeat from 30 to -1.
  model.Reset(QueryVariables);
  EXPECT_EQ(model.fixed_echo, 100);
  EXPECT_EQ(model.gain_level_count, 14);
  EXPECT_EQ(model.gain_level_height[13], 545);
  EXPECT_EQ(model.rass_distance, 8.5);
  EXPECT_EQ(model.antennas[0].azimuth_offset, 90);
  EXPECT_EQ(model.antennas[0].azimuth, 0);
  EXPECT_EQ(model.antennas[0].range, "");
  EXPECT_EQ(model.abs_significance, 11);
  EXPECT_EQ(model.sn_threshold, -9);
  EXPECT_EQ(model.heartbeat, -1);
  EXPECT_EQ(model.min_height, 0);

  // The ports go, the kind of device stays: a ports listing that then does not come (the
  // station stopped answering) must not make the program treat it as another kind of station.
  const uint16_t generation = model.device_generation;
  ASSERT_NE(generation, 0);
  model.Reset(QueryPorts);
  EXPECT_EQ(model.port_count, 0);
  EXPECT_EQ(model.device_generation, generation);
  EXPECT_EQ(model.ports[0].name, "");
  // After the reset the ports count as not read, so they will be asked for again.
  EXPECT_FALSE(model.IsRead(QueryPorts));
  model.Reset(QueryAll);
  EXPECT_EQ(model.device_generation, generation);
  // A new login reads into a new model, which knows no device yet.
  EXPECT_EQ(CModVer().device_generation, 0);
}

// Selections are masked to antenna_count bits. With 4 antennas, setting 0xFF reads back as 0xF.
// Kind 9 has no slot, so setting it changes nothing and reading it gives 0.
TEST(Model, Selections) {
  CModVer model;
  EXPECT_EQ(model.GetAntennaSelection(0, 0), 0u);  // no antennas yet
  model.antenna_count = 4;
  model.SetAntennaSelection(0, 3, 0xFF);
  EXPECT_EQ(model.GetAntennaSelection(0, 3), 0xFu);
  model.SetAntennaSelection(9, 3, 0xF);  // "radial component" has no slot
  EXPECT_EQ(model.GetAntennaSelection(9, 3), 0u);
  model.SetInstantSelection(5, 1, 0x5);
  EXPECT_EQ(model.GetInstantSelection(5, 1), 0x5u);
  EXPECT_EQ(model.instant_antenna_selection[1][2][0], 1u);
  EXPECT_EQ(model.GetInstantSelection(8, 1), 0u);
  model.SetInstantSelection(8, 1, 0xF);
  model.SetAntennaSelection(0, 25, 0xF);  // outside the ports: ignored
  // With 4 antennas the mask is 15. The write to port 25 is dropped. Lowering antenna_count to 2
  // makes AntennaMask give 0.
  EXPECT_EQ(model.AntennaMask(), 15u);
  model.antenna_count = 2;
  EXPECT_EQ(model.AntennaMask(), 0u);
}

// CopyAntennaSettings copies azimuths and rass_distance but not gain_level_count (it stays 0).
// Sender flags are copied only once the source has sender_receiver_known set.
TEST(Model, CopyAntennaSettings) {
  CModVer a, b;
  b.antennas[2].azimuth = 123;
  b.antennas[2].sender[0] = 1;
  b.rass_distance = 7;
  b.gain_level_count = 9;
  a.CopyAntennaSettings(b);
  EXPECT_EQ(a.antennas[2].azimuth, 123);
  EXPECT_EQ(a.antennas[2].sender[0], 0u);  // speakers only when known
  EXPECT_EQ(a.rass_distance, 7);
  EXPECT_EQ(a.gain_level_count, 0);
  b.sender_receiver_known = 1;
  a.CopyAntennaSettings(b);
  EXPECT_EQ(a.antennas[2].sender[0], 1u);
}

// FitHeightSets expands a port's set to the model's gain levels. Default port 0 "40 : 300" becomes
// the 11 levels. An empty set stays empty.
TEST(Model, FitHeightSets) {
  FakeHost host;
  CModVer model;
  LoadStation(model, "default");
  model.FitHeightSets();
  EXPECT_EQ(model.ports[0].height_set, "40 60 80 100 120 140 160 180 200 280 300 ");
  EXPECT_EQ(model.ports[3].height_set, "");

  // Sixty steps between minimum and maximum: 48 levels.
  model.min_height = 0;
  model.step = 10;
  model.max_height = 600;
  model.noise_height = 700;
  // The set asks for everything from 5 to 715. Gate levels start at min + step/2 = 5 and stop
  // after 48 levels at 5 + 10·47 = 475, not at 595. The noise levels follow at noise_height + 5 =
  // 705 and + 15 = 715.
  model.ports[0].height_set = "5 : 715";
  model.FitHeightSets();
  std::string expected;
  for (int l = 0; l < 47; ++l) expected += std::to_string(5 + 10 * l) + " ";
  expected += "475 705 715 ";  // the top level, then the two noise levels
  EXPECT_EQ(model.ports[0].height_set, expected);
}

// ExpandRangeList returns 0 on success and 1 on a bad list. On "10 : 40" with minimum 25, the
// value 20 is lifted to 25 and stepping goes on: "10 25 35". On "40 : 100" with gap 70–90, the
// value 80 falls in the gap and is replaced by its edges: "40 60 70 90". "7 x 9" keeps "7 " before
// failing, and step 0 leaves the output empty.
TEST(RangeList, Cases) {
  struct {
    const char* text;
    double step, minimum, gap_start, gap_end;
    const char* out;
    int result;
  } const cases[] = {
      {"", 10, 0, 0, 0, "", 0},
      {"1 : 3 5", 1, 0, 0, 0, "1 2 3 5 ", 0},
      {"10 : 40", 10, 25, 0, 0, "10 25 35 ", 0},
      {"40 : 100", 20, 0, 70, 90, "40 60 70 90 ", 0},
      {"40 : 80", 20, 0, 70, 90, "40 60 70 ", 0},
      {"7 x 9", 1, 0, 0, 0, "7 ", 1},
      {"1 : 3", 0, 0, 0, 0, "", 1},
      {"1234567890123456789012345", 1, 0, 0, 0, "", 1},
      {"0 : 1e9", 1, 0, 0, 0, nullptr, 1},  // too many values for one list
  };
  for (const auto& c : cases) {
    std::string out = "junk";
    // out starts as "junk", so each case shows that the function rewrites the output even when it
    // fails.
    EXPECT_EQ(ExpandRangeList(c.text, c.step, &out, "%g ", c.minimum, c.gap_start, c.gap_end), c.result) << c.text;
    if (c.out) {
      EXPECT_EQ(out, c.out) << c.text;
    }
  }
}

}  // namespace

}  // namespace model_test
