// The exceptions listing read into the rule list (the measuring service's golden listings and
// hand-made lines for the edges), and the command lines built from rules.
#include <gtest/gtest.h>

#include "operator/gui/sched_rules.h"
#include "operator/model/tests/fake_host.h"

namespace sched_rules_test {

namespace {

// DialectWord is global and command building reads it, so TearDown puts it back to 0 after the
// Commands test changes it. model.schedule points at the list so that exceptions lines fill it.
class SchedRules : public ::testing::Test {
 protected:
  void SetUp() override {
    DialectWord = 2;
    model.schedule = &list;
  }
  void TearDown() override { DialectWord = 0; }
  void Line(const std::string& text) { FeedLine(model, text, QueryExceptions); }
  FakeHost host;
  CAusnahmeListe list;
  CModVer model;
};

// host.done holding QueryExceptions shows that the golden listing's closing line ended the read.
TEST_F(SchedRules, ChangedListing) {
  Feed(model, GoldenLines("listing_exceptions_changed.txt"), QueryExceptions);
  EXPECT_EQ(list.mode, ScheduleModeOn);
  EXPECT_EQ(list.default_set_name, "night");
  EXPECT_EQ(list.default_set_slot, 3);
  ASSERT_EQ(list.Count(), 2);
  const CModosAusnahme* r = list.At(0);
  EXPECT_EQ(r->index, 0);
  EXPECT_EQ(r->name, "winter");
  EXPECT_EQ(r->set_name, "cold");
  EXPECT_EQ(r->set_slot, 4);
  EXPECT_EQ(r->date, "0000-00-00");
  EXPECT_EQ(r->weekdays, "Mo,Sa,Su");
  EXPECT_EQ(r->start_time, "06:30:00");
  EXPECT_EQ(r->duration, 3600);
  EXPECT_EQ(list.At(1)->index, 1);
  EXPECT_TRUE(host.done.count(QueryExceptions)) << "the closing line ends the read";
}

TEST_F(SchedRules, DefaultListingWithoutDefaultSet) {
  Feed(model, GoldenLines("listing_exceptions_default.txt"), QueryExceptions);
  EXPECT_EQ(list.mode, ScheduleModeNormal);
  EXPECT_EQ(list.default_set_name, "");
  // An empty name and slot -1 mean no default set.
  EXPECT_EQ(list.default_set_slot, -1) << "no default set";
  EXPECT_EQ(list.Count(), 0);
}

// The measuring service says "none" when it has no default set; a set named "none" comes
// with its slot.
TEST_F(SchedRules, DefaultSetNoneAndASetNamedNone) {
  const struct {
    const char* line;
    const char* name;
    int slot;
  } cases[] = {{"- normalmode - default parameter set: none", "", -1},
               {"- normalmode - default parameter set: none [5]", "none", 5},
               {"- schedulemode - default parameter set: night [2]", "night", 2},
               // a set named at a terminal with blanks (and a bracket) is read whole
               {"- schedulemode - default parameter set: Wind test [2]", "Wind test", 2},
               {"- normalmode - default parameter set: Wind [3] x [14]", "Wind [3] x", 14}};
  // The slot is set to 7 after Clear, so each case proves that the header line writes the slot
  // itself. "none" without brackets gives -1. Otherwise the slot comes from the last bracket and
  // the name is everything before it: "Wind [3] x [14]" gives "Wind [3] x" and 14.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    list.Clear();
    list.default_set_slot = 7;
    FeedLine(model, c.line, QueryExceptions);
    EXPECT_EQ(list.default_set_name, c.name);
    EXPECT_EQ(list.default_set_slot, c.slot);
  }
}

TEST_F(SchedRules, RuleLineEdges) {
  struct Case {
    const char* line;
    const char* name;
    const char* set;
    int slot;
    const char* date;
    const char* days;
    const char* start;
    int duration;
  };
  const Case cases[] = {
      // weekdays column blank: the next word is the start time
      {"[  7]: dated                          party                           [ 12] 2027-05-00                        23:59:30       86400",
       "dated", "party", 12, "2027-05-00", "", "23:59:30", 86400},
      // all seven days (20 characters) are kept
      {"[ 12]: always                         day                             [123] 0000-00-00  Mo,Tu,We,Th,Fr,Sa,Su  00:00:00      360000",
       "always", "day", 123, "0000-00-00", "Mo,Tu,We,Th,Fr,Sa,Su", "00:00:00", 360000},
      // a name of 32 characters or more is no name
      {"[  1]: abcdefghijklmnopqrstuvwxyz012345 day                             [  1] 0000-00-00  Mo                    01:00:00          60",
       "", "day", 1, "0000-00-00", "Mo", "01:00:00", 60},
      // a duration that is no number
      {"[  2]: r                              day                             [  1] 0000-00-00  Tu                    01:00:00   x",
       "r", "day", 1, "0000-00-00", "Tu", "01:00:00", 0},
      // a set named with blanks: the name runs to the slot field, the slot is its own
      {"[  3]: gale                           Wind test                       [  2] 0000-00-00  We                    02:00:00         600",
       "gale", "Wind test", 2, "0000-00-00", "We", "02:00:00", 600},
      {"[  4]: gale                           Wind [ 1] x                     [  5] 2027-01-02                        02:00:00         600",
       "gale", "Wind [ 1] x", 5, "2027-01-02", "", "02:00:00", 600},
  };
  // Clearing before each line lets Count() == 1 refer to that line alone. A bad field empties or
  // zeroes only itself: a 32-character name comes back empty, and a duration of "x" comes back 0.
  for (const Case& c : cases) {
    list.Clear();
    Line(c.line);
    ASSERT_EQ(list.Count(), 1) << c.line;
    const CModosAusnahme* r = list.At(0);
    EXPECT_EQ(r->name, c.name) << c.line;
    EXPECT_EQ(r->set_name, c.set) << c.line;
    EXPECT_EQ(r->set_slot, c.slot) << c.line;
    EXPECT_EQ(r->date, c.date) << c.line;
    EXPECT_EQ(r->weekdays, c.days) << c.line;
    EXPECT_EQ(r->start_time, c.start) << c.line;
    EXPECT_EQ(r->duration, c.duration) << c.line;
  }
}

TEST_F(SchedRules, ModeLinesAndIgnoredLines) {
  const std::pair<const char*, int> modes[] = {
      {"- service - default parameter set: day [1]", ScheduleModeService},
      {"- schedulemode - default parameter set: day [1]", ScheduleModeOn},
      {"- normalmode - default parameter set: day [1]", ScheduleModeNormal},
      {"- other - default parameter set: day [1]", ScheduleModeUnknown},
  };
  // Mode lines change the mode and the default set but add no rule. An unknown mode word gives
  // ScheduleModeUnknown, yet "day [1]" is still read.
  for (const auto& m : modes) {
    Line(m.first);
    EXPECT_EQ(list.mode, m.second) << m.first;
    EXPECT_EQ(list.default_set_name, "day");
    EXPECT_EQ(list.default_set_slot, 1);
  }
  // None of these adds a rule: blank, truncated, text outside the columns, or a rule line with
  // leading blanks.
  for (const char* junk : {"", "[", "[  x]: a b [  1] 0000-00-00 Mo 01:00:00 5", "random text", "  [  1]: late"}) {
    Line(junk);
  }
  EXPECT_EQ(list.Count(), 0);
  // Reset of the schedule category empties the list.
  Line("[  0]: a                              day                             [  1] 0000-00-00  Mo                    01:00:00          60");
  ASSERT_EQ(list.Count(), 1);
  model.Reset(QueryExceptions);
  EXPECT_EQ(list.Count(), 0);
}

// Hours are not capped at two digits. 360000 s gives 100:00; 604800 s, seven days, gives 168:00;
// 99 × 3600 + 59 × 60 = 359940 s gives 99:59.
TEST_F(SchedRules, DurationText) {
  EXPECT_EQ(ScheduleDurationText(360000), "100:00");
  EXPECT_EQ(ScheduleDurationText(99 * 3600 + 59 * 60), "99:59");
  EXPECT_EQ(ScheduleDurationText(0), "00:00");
  EXPECT_EQ(ScheduleDurationText(604800), "168:00");
}

TEST_F(SchedRules, Commands) {
  CModosAusnahme r;
  r.name = "winter";
  r.set_name = "cold";
  r.weekdays = "Mo,Sa,Su";
  r.start_time = "06:30:00";
  r.duration = 3600;
  // The date is never set on this rule, yet the command carries 0000-00-00.
  EXPECT_EQ(ScheduleCreateCommand(r), "create'winter;cold;0000-00-00;Mo,Sa,Su;06:30:00;3600'");
  // The bool picks the erase form with or without a blank. The list dialog's erase and the
  // editor's erase expect different forms.
  EXPECT_EQ(ScheduleEraseCommand("winter", true), "erase 'winter'");
  EXPECT_EQ(ScheduleEraseCommand("winter", false), "erase'winter'");
  EXPECT_EQ(ScheduleDefaultCommand("night"), "defparam =  'night'");
  EXPECT_EQ(ScheduleModeCommand(true), "schedulemode");
  EXPECT_EQ(ScheduleModeCommand(false), "normalmode");
  // This is changed back to 0 by TearDown.
  DialectWord = 1;
  EXPECT_EQ(ScheduleModeCommand(true), "schedulelmode") << "the German table's own form";
}

}  // namespace

}  // namespace sched_rules_test
