// The scheduler's functions called directly on a fresh state root with the real store:
// start times of occurrences, which occurrence is in force, the settings loader, the list
// rebuild and the tick on a fixed simulated clock (events read back from the event log).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "measuring/station/helper_programs.h"
#include "measuring/control/tests/vandor_fixture.h"
#include "Source/REGISTRY.h"
#include "measuring/control/keywords.h"
#include "measuring/station/slots.h"
#include "measuring/control/paramsets.h"
#include "measuring/control/scheduler.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "platform/clock/clock.h"
#include "platform/registry/registry.h"

namespace scheduler_unit_test {

namespace reg = zx::registry;

namespace {

constexpr reg::Hive kHklm = reg::Hive::LocalMachine;
// Holds the default set's name and slot and SchedulingMode; its subkey below holds the rules.
const std::string kSchedulerKey = std::string(kServiceKey) + "\\Scheduler";
const std::string kRulesKey = kSchedulerKey + "\\ScheduledExceptions";

// Every line sent to the message sink is collected here in MessageEntry form; the retry test
// checks the last one.
std::vector<std::string> g_messages;

void Sink(int level, const char* line) { g_messages.push_back(vandor_fixture::MessageEntry(level, line)); }

// "2024-01-08 06:00:00" as UTC seconds (the tests run with TZ=UTC).
int64_t At(const char* text) {
  // Zero-initialised so that fields strptime leaves alone, such as tm_isdst, are 0; timegm then
  // reads the fields as UTC.
  struct tm tm {};
  EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
  return static_cast<int64_t>(timegm(&tm));
}

std::string Show(int64_t t) {
  // kOccurrenceNever is printed as "never", so a case table can hold plain strings.
  if (t == kOccurrenceNever) return "never";
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

SchedulerRule Rule(const char* set, const char* days, const char* time, uint32_t year, uint32_t month, uint32_t day,
                   uint32_t duration, uint32_t slot = 1) {
  // Index -1 and the name "rule" are fixed. snprintf truncates each text to its field size, and
  // the slot defaults to 1, which is set A's slot after ThreeSets.
  SchedulerRule r{};
  r.index = -1;
  std::snprintf(r.name, sizeof r.name, "rule");
  std::snprintf(r.paramName, sizeof r.paramName, "%s", set);
  r.paramIndex = slot;
  std::snprintf(r.dayOfWeek, sizeof r.dayOfWeek, "%s", days);
  std::snprintf(r.time, sizeof r.time, "%s", time);
  r.year = year;
  r.month = month;
  r.dayOfMonth = day;
  r.duration = duration;
  return r;
}

std::vector<const Occurrence*> Nodes(const Occurrence* list) {
  std::vector<const Occurrence*> out;
  // Follows `next` to the end, so a list can be counted and its order checked.
  for (; list; list = list->next) out.push_back(list);
  return out;
}

class SchedulerRoot : public ::testing::Test {
 protected:
  // Each test gets its own temporary root through ZARIX_ROOT. TZ is set to UTC so that At, Show
  // and the scheduler agree. The scheduler's globals are reset, so no list, mode or retry count
  // carries over from an earlier test.
  void SetUp() override {
    char tmpl[] = "/tmp/vandor_sched_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(reg::CreateKey(kHklm, kServiceKey), reg::kOk);
    SettingsInit();
    g_messages.clear();
    LogMessageSetSink(Sink);
    OccurrenceListFree(&SchedulerOccurrences);
    SchedulerPendingMode = 0;
    SchedulerRetries = 0;
    SchedulingMode = 0;
    parameter_set::SchedulerRebuildFlag = 1;
  }
  void TearDown() override {
    // The helper queue has to settle before the lists are freed and the root directory is removed,
    // and the store is closed before the removal.
    HelperQueueSettle(20000);  // no helper of this test writes into the next one's root
    OccurrenceListFree(&list_);
    OccurrenceListFree(&SchedulerOccurrences);
    LogMessageSetSink(nullptr);
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }
  std::string Events() const {
    std::ifstream in(root_ + "/log/events.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The id is matched in quotes, so an id that starts with another does not count.
  bool HasEvent(const char* id) const { return Events().find(std::string("\"") + id + "\"") != std::string::npos; }
  std::string SlotName(int s) const {
    std::string name;
    reg::ReadString(kHklm, std::string(kServiceKey) + "\\" + std::to_string(s), "", name);
    return name;
  }
  // Writes a rule straight into the store layout without ExceptionStore's checks, so a test can
  // plant incomplete rules or rules at chosen indices.
  void WriteRule(int index, const SchedulerRule& r) {
    const std::string key = kRulesKey + "\\" + std::to_string(index);
    ASSERT_EQ(reg::CreateKey(kHklm, key), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, key, "", r.name), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, key, "ParamName", r.paramName), reg::kOk);
    ASSERT_EQ(reg::WriteDword(kHklm, key, "ParamIndex", r.paramIndex), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, key, "ExcDayOfWeek", r.dayOfWeek), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, key, "ExcTime", r.time), reg::kOk);
    ASSERT_EQ(reg::WriteDword(kHklm, key, "ExcDayOfMonth", r.dayOfMonth), reg::kOk);
    ASSERT_EQ(reg::WriteDword(kHklm, key, "ExcMonth", r.month), reg::kOk);
    ASSERT_EQ(reg::WriteDword(kHklm, key, "ExcYear", r.year), reg::kOk);
    ASSERT_EQ(reg::WriteDword(kHklm, key, "ExcDuration", r.duration), reg::kOk);
  }
  // Sets A and B saved with `save` (they start measuring when loaded), C in force after
  // that, service mode off.
  void ThreeSets() {
    // A, B and C are saved in that order; the rules below rely on A being slot 1 and B slot 2.
    ASSERT_EQ(SetCommand(KW_SAVE, "A"), 0);
    ASSERT_EQ(SetCommand(KW_SAVE, "B"), 0);
    ASSERT_EQ(SetCommand(KW_SAVE, "C"), 0);
    ASSERT_EQ(SetCommand(KW_RECALL, "C"), 0);
    // Recalling C has ended the service mode that a fresh store starts in.
    ASSERT_EQ(parameter_set::service.load(), 0);
    ASSERT_EQ(SlotName(0), "C");
  }

  std::string root_;
  Occurrence* list_ = nullptr;
};

// ---- Start times.

TEST_F(SchedulerRoot, StartTimes) {
  struct Case {
    const char* what;
    const char* now;
    SchedulerRule rule;
    const char* start;  // "never", or "" for no occurrence at all
  };
  // Weekday cases give the start of the latest window that has not ended. Wednesday 11:30 for 3600
  // s still covers 12:00, but 06:00 for 3600 s ended at 07:00, so the next start is the 17th. A
  // window of 0 s still counts at its exact start. Tuesday 23:00 for 7200 s runs until 01:00, so
  // at 00:30 it began the day before. 29 February waits until 2028, and the 31st skips April.
  const Case cases[] = {
      {"next Monday", "2024-01-10 12:00:00", Rule("A", "Monday", "06:00:00", 0, 0, 0, 3600), "2024-01-15 06:00:00"},
      {"today, still to come", "2024-01-10 05:00:00", Rule("A", "Wednesday", "06:00:00", 0, 0, 0, 3600),
       "2024-01-10 06:00:00"},
      {"today's window is over", "2024-01-10 12:00:00", Rule("A", "Wednesday", "06:00:00", 0, 0, 0, 3600),
       "2024-01-17 06:00:00"},
      {"inside today's window", "2024-01-10 12:00:00", Rule("A", "Wednesday", "11:30:00", 0, 0, 0, 3600),
       "2024-01-10 11:30:00"},
      {"exactly now", "2024-01-10 12:00:00", Rule("A", "Wednesday", "12:00:00", 0, 0, 0, 0), "2024-01-10 12:00:00"},
      {"window across midnight", "2024-01-10 00:30:00", Rule("A", "Tuesday", "23:00:00", 0, 0, 0, 7200),
       "2024-01-09 23:00:00"},
      {"hh:mm", "2024-01-10 12:00:00", Rule("A", "Thursday", "07:30", 0, 0, 0, 60), "2024-01-11 07:30:00"},
      {"yearly, this year", "2024-01-10 12:00:00", Rule("A", "Not defined", "10:00:00", 0, 3, 1, 60),
       "2024-03-01 10:00:00"},
      {"yearly, next year", "2024-01-10 12:00:00", Rule("A", "Not defined", "10:00:00", 0, 1, 5, 60),
       "2025-01-05 10:00:00"},
      {"yearly 29 February", "2024-03-01 00:00:00", Rule("A", "Not defined", "00:00:00", 0, 2, 29, 60),
       "2028-02-29 00:00:00"},
      {"yearly, inside", "2024-01-05 10:30:00", Rule("A", "Not defined", "10:00:00", 0, 1, 5, 3600),
       "2024-01-05 10:00:00"},
      {"monthly, next month", "2024-01-10 12:00:00", Rule("A", "Not defined", "08:00:00", 0, 0, 10, 3600),
       "2024-02-10 08:00:00"},
      {"monthly, inside", "2024-01-10 12:00:00", Rule("A", "Not defined", "11:00:00", 0, 0, 10, 7200),
       "2024-01-10 11:00:00"},
      {"monthly 31st skips April", "2024-04-01 00:00:00", Rule("A", "Not defined", "06:00:00", 0, 0, 31, 60),
       "2024-05-31 06:00:00"},
      {"every day", "2024-01-10 12:00:00", Rule("A", "Not defined", "06:00", 0, 0, 0, 60), "2024-01-11 06:00:00"},
      {"full date ahead", "2024-01-10 12:00:00", Rule("A", "Not defined", "06:00:00", 2024, 6, 1, 60),
       "2024-06-01 06:00:00"},
      {"full date, inside", "2024-06-01 06:30:00", Rule("A", "Not defined", "06:00:00", 2024, 6, 1, 3600),
       "2024-06-01 06:00:00"},
      {"full date passed", "2024-06-01 07:00:00", Rule("A", "Not defined", "06:00:00", 2024, 6, 1, 3600), "never"},
      {"a date that does not exist", "2024-01-10 12:00:00", Rule("A", "Not defined", "06:00:00", 2024, 2, 30, 60),
       "never"},
      {"time without colons", "2024-01-10 12:00:00", Rule("A", "Monday", "0600", 0, 0, 0, 60), ""},
      {"time with one digit", "2024-01-10 12:00:00", Rule("A", "Monday", "6:00", 0, 0, 0, 60), ""},
      {"time with short seconds", "2024-01-10 12:00:00", Rule("A", "Monday", "06:00:0", 0, 0, 0, 60), ""},
      {"hour 24", "2024-01-10 12:00:00", Rule("A", "Monday", "24:00:00", 0, 0, 0, 60), ""},
      {"empty time", "2024-01-10 12:00:00", Rule("A", "Not defined", "", 0, 0, 0, 60), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OccurrenceListFree(&list_);
    const int made = OccurrencesFromRule(&list_, c.rule, At(c.now));
    // An empty start means that no occurrence is made at all; a past full date still makes one,
    // with the start "never".
    if (*c.start == '\0') {
      EXPECT_EQ(made, 0);
      EXPECT_EQ(list_, nullptr);
      continue;
    }
    ASSERT_EQ(made, 1);
    EXPECT_EQ(Show(list_->start), c.start);
  }
}

TEST_F(SchedulerRoot, KindsOfOccurrences) {
  const int64_t now = At("2024-01-10 12:00:00");
  // Each listed weekday makes its own node, so "Monday, Friday" makes two.
  ASSERT_EQ(OccurrencesFromRule(&list_, Rule("A", "Monday, Friday", "06:00", 0, 0, 0, 60), now), 2);
  ASSERT_EQ(OccurrencesFromRule(&list_, Rule("B", "Not defined", "06:00", 2024, 6, 1, 60), now), 1);
  ASSERT_EQ(OccurrencesFromRule(&list_, Rule("C", "Not defined", "06:00", 0, 6, 1, 60), now), 1);
  ASSERT_EQ(OccurrencesFromRule(&list_, Rule("D", "Not defined", "06:00", 0, 0, 1, 60), now), 1);
  // The weekdays win over a date given as well.
  ASSERT_EQ(OccurrencesFromRule(&list_, Rule("E", "Sunday", "06:00", 2024, 6, 1, 60), now), 1);
  std::string order;
  // kind is 0 for a weekday, 1 for a date without a year and 2 for a full date, as the expected
  // string shows.
  for (const Occurrence* o : Nodes(list_)) order += std::string(o->name) + std::to_string(o->kind) + " ";
  // Weekday nodes first, then dates without year (monthly before yearly), full dates last.
  EXPECT_EQ(order, "A0 A0 E0 D1 C1 B2 ");
}

// ---- Which occurrence is in force.

TEST_F(SchedulerRoot, FullDateBeatsWeekdayRule) {
  // 06:30 lies inside both one-hour windows that open at 06:00.
  const int64_t now = At("2024-01-08 06:30:00");  // a Monday
  const SchedulerRule weekday = Rule("W", "Monday", "06:00:00", 0, 0, 0, 3600);
  const SchedulerRule date = Rule("D", "Not defined", "06:00:00", 2024, 1, 8, 3600, 2);
  // Both storing orders are tried, to show that the choice depends on the rules and not on list
  // order.
  for (bool date_first : {false, true}) {
    SCOPED_TRACE(date_first ? "date rule stored first" : "weekday rule stored first");
    OccurrenceListFree(&list_);
    OccurrencesFromRule(&list_, date_first ? date : weekday, now);
    OccurrencesFromRule(&list_, date_first ? weekday : date, now);
    const Occurrence* o = OccurrenceActive(list_, now);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, "D");
    EXPECT_EQ(o->slot, 2);
    // After the date's hour only the weekday rule is left; after both, none.
    EXPECT_EQ(OccurrenceActive(list_, At("2024-01-08 07:00:00")), nullptr);
    // At exactly 06:00 both windows have just opened, and the full date still wins.
    EXPECT_STREQ(OccurrenceActive(list_, At("2024-01-08 06:00:00"))->name, "D");
  }
}

TEST_F(SchedulerRoot, Precedence) {
  struct Case {
    const char* what;
    const char* now;
    SchedulerRule first, second;
    const char* wins;
  };
  // The kind decides first (full date over yearly over monthly over weekday). Within one kind the
  // later start wins. Only windows that cover now take part: "over" ran from 05:00 to 05:01.
  const Case cases[] = {
      {"later start among weekday rules", "2024-01-08 06:30:00", Rule("early", "Monday", "06:00", 0, 0, 0, 3600),
       Rule("late", "Monday", "06:15", 0, 0, 0, 3600), "late"},
      {"later start, stored first", "2024-01-08 06:30:00", Rule("late", "Monday", "06:15", 0, 0, 0, 3600),
       Rule("early", "Monday", "06:00", 0, 0, 0, 3600), "late"},
      {"a date rule beats a weekday rule that began later", "2024-01-08 06:30:00",
       Rule("monthly", "Not defined", "06:00", 0, 0, 8, 3600), Rule("weekday", "Monday", "06:20", 0, 0, 0, 3600),
       "monthly"},
      {"yearly beats monthly", "2024-01-08 06:30:00", Rule("yearly", "Not defined", "06:00", 0, 1, 8, 3600),
       Rule("monthly", "Not defined", "06:10", 0, 0, 8, 3600), "yearly"},
      {"later start among monthly rules", "2024-01-08 06:30:00",
       Rule("m1", "Not defined", "06:10", 0, 0, 8, 3600), Rule("m2", "Not defined", "06:00", 0, 0, 8, 3600), "m1"},
      {"only the rule whose window covers now", "2024-01-08 06:30:00",
       Rule("over", "Not defined", "05:00", 2024, 1, 8, 60), Rule("on", "Monday", "06:00", 0, 0, 0, 3600), "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OccurrenceListFree(&list_);
    const int64_t now = At(c.now);
    OccurrencesFromRule(&list_, c.first, now);
    OccurrencesFromRule(&list_, c.second, now);
    const Occurrence* o = OccurrenceActive(list_, now);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, c.wins);
  }
}

// ---- Settings.

TEST_F(SchedulerRoot, MissingKeyIsCreatedWithDefaults) {
  // The Scheduler key is absent before the first load.
  ASSERT_NE(reg::KeyExists(kHklm, kSchedulerKey), reg::kOk);
  EXPECT_EQ(SchedulerSettingsLoad(), 0);
  std::string text;
  EXPECT_EQ(reg::ReadString(kHklm, kSchedulerKey, "", text), reg::kOk);
  EXPECT_EQ(text, "Scheduler Settings");
  EXPECT_EQ(reg::ReadString(kHklm, kSchedulerKey, "DefaultParamName", text), reg::kOk);
  EXPECT_EQ(text, "");
  uint32_t v = 0;
  EXPECT_EQ(reg::ReadDword(kHklm, kSchedulerKey, "DefaultParamIndex", v), reg::kOk);
  // The empty slot is stored as 0xFFFFFFFF and loaded as -1.
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(reg::ReadDword(kHklm, kSchedulerKey, "SchedulingMode", v), reg::kOk);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(SchedulerDefaultIndex, -1);
  // Creating the missing key is not a settings error, so no error event is logged.
  EXPECT_FALSE(HasEvent("0xE000239C")) << Events();
}

TEST_F(SchedulerRoot, BadSettingsAreResetWithAnEvent) {
  struct Case {
    const char* what;
    const char* value;  // the value that is made bad
    bool missing;       // else written with the wrong type
  };
  // Each case starts from three valid values and breaks just one of them, by deleting it or by
  // writing it with the other type.
  const Case cases[] = {
      {"name missing", "DefaultParamName", true},        {"name as number", "DefaultParamName", false},
      {"slot missing", "DefaultParamIndex", true},       {"slot as text", "DefaultParamIndex", false},
      {"mode missing", "SchedulingMode", true},          {"mode as text", "SchedulingMode", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reg::DeleteKeyTree(kHklm, kSchedulerKey);
    // The log is removed so that HasEvent sees only this case's events.
    std::filesystem::remove(root_ + "/log/events.log");
    ASSERT_EQ(reg::CreateKey(kHklm, kSchedulerKey), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, kSchedulerKey, "DefaultParamName", "night"), reg::kOk);
    ASSERT_EQ(reg::WriteDword(kHklm, kSchedulerKey, "DefaultParamIndex", 3), reg::kOk);
    ASSERT_EQ(reg::WriteDword(kHklm, kSchedulerKey, "SchedulingMode", 1), reg::kOk);
    if (c.missing) {
      ASSERT_EQ(reg::DeleteValue(kHklm, kSchedulerKey, c.value), reg::kOk);
    } else if (std::strcmp(c.value, "DefaultParamName") == 0) {
      ASSERT_EQ(reg::WriteDword(kHklm, kSchedulerKey, c.value, 7), reg::kOk);
    } else {
      ASSERT_EQ(reg::WriteString(kHklm, kSchedulerKey, c.value, "1"), reg::kOk);
    }
    // One bad value resets all three values, the two good ones included, and the loaded globals
    // too; the load returns -1.
    EXPECT_EQ(SchedulerSettingsLoad(), -1);
    EXPECT_TRUE(HasEvent("0xE000239C")) << Events();
    std::string name = "?";
    uint32_t slot = 0, mode = 9;
    EXPECT_EQ(reg::ReadString(kHklm, kSchedulerKey, "DefaultParamName", name), reg::kOk);
    EXPECT_EQ(reg::ReadDword(kHklm, kSchedulerKey, "DefaultParamIndex", slot), reg::kOk);
    EXPECT_EQ(reg::ReadDword(kHklm, kSchedulerKey, "SchedulingMode", mode), reg::kOk);
    EXPECT_EQ(name, "");
    EXPECT_EQ(slot, 0xFFFFFFFFu);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(SchedulingMode, 0);
    EXPECT_EQ(SchedulerDefaultIndex, -1);
  }
}

// A rule stored before the scheduler ever loaded its settings (a fresh station whose
// measurement has not run yet) leaves complete settings behind, so the next load keeps them.
TEST_F(SchedulerRoot, FirstRuleOnAFreshStoreKeepsTheSettingsWhole) {
  ASSERT_EQ(SetCommand(KW_SAVE, "A"), 0);
  // Storing the first rule creates the Scheduler key and the rules key with their texts.
  ASSERT_EQ(ExceptionStore(Rule("A", "Monday", "06:00:00", 0, 0, 0, 60)), 0);
  std::string text;
  EXPECT_EQ(reg::ReadString(kHklm, kSchedulerKey, "", text), reg::kOk);
  EXPECT_EQ(text, "Scheduler Settings");
  EXPECT_EQ(reg::ReadString(kHklm, kRulesKey, "", text), reg::kOk);
  EXPECT_EQ(text, "Scheduled exceptions");
  SchedulerModeSet(1);
  // The settings that ExceptionStore left behind load without error and keep the mode that was
  // set.
  EXPECT_EQ(SchedulerSettingsLoad(), 0);
  EXPECT_EQ(SchedulingMode, 1);
  EXPECT_FALSE(HasEvent("0xE000239C")) << Events();
}

TEST_F(SchedulerRoot, GoodSettingsAreLoaded) {
  ASSERT_EQ(reg::CreateKey(kHklm, kSchedulerKey), reg::kOk);
  ASSERT_EQ(reg::WriteString(kHklm, kSchedulerKey, "DefaultParamName", "night"), reg::kOk);
  ASSERT_EQ(reg::WriteDword(kHklm, kSchedulerKey, "DefaultParamIndex", 3), reg::kOk);
  ASSERT_EQ(reg::WriteDword(kHklm, kSchedulerKey, "SchedulingMode", 1), reg::kOk);
  EXPECT_EQ(SchedulerSettingsLoad(), 0);
  EXPECT_STREQ(SchedulerDefaultName, "night");
  EXPECT_EQ(SchedulerDefaultIndex, 3);
  EXPECT_EQ(SchedulingMode, 1);
  char name[257];
  EXPECT_EQ(SchedulerDefaultRead(name, sizeof name), 3);
  EXPECT_STREQ(name, "night");
  char small[4];
  // "night" needs 6 bytes with its terminator and does not fit in 4, so -1 is returned.
  EXPECT_EQ(SchedulerDefaultRead(small, sizeof small), -1) << "a name that does not fit";
  EXPECT_EQ(SchedulerDefaultRead(nullptr, 10), -1);
}

TEST_F(SchedulerRoot, DefaultSetAndRulesOnlyInNormalMode) {
  EXPECT_EQ(SchedulerDefaultSet(2, "B"), 0);
  char name[257];
  EXPECT_EQ(SchedulerDefaultRead(name, sizeof name), 2);
  EXPECT_STREQ(name, "B");
  SchedulerModeSet(1);
  // With schedule mode on, a default change or a rule store returns -2 and writes nothing.
  EXPECT_EQ(SchedulerDefaultSet(3, "C"), -2);
  EXPECT_EQ(ExceptionStore(Rule("B", "Monday", "06:00:00", 0, 0, 0, 60, 2)), -2);
  EXPECT_NE(reg::KeyExists(kHklm, kRulesKey + "\\0"), reg::kOk) << "no rule stored";
  EXPECT_EQ(SchedulerDefaultRead(name, sizeof name), 2);
  EXPECT_STREQ(name, "B");
}

// ---- Rebuild and tick.

TEST_F(SchedulerRoot, DefaultSetIsActivatedOnceAndKeptInForce) {
  ASSERT_NO_FATAL_FAILURE(ThreeSets());
  // The simulated clock stands still at this instant, given in milliseconds, so each tick sees the
  // same time.
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, At("2024-01-10 12:00:00") * 1000);
  ASSERT_EQ(SchedulerDefaultSet(1, "A"), 0);
  SchedulerModeSet(1);
  // With no rules, this one tick in schedule mode activates the default A (slot 1) in place of C.
  SchedulerTick();
  // The activation's report goes to the error tool on the helper thread, which has none here
  // and says so in the event log: after that, not during the later ticks.
  ASSERT_TRUE(HelperQueueSettle(20000));
  EXPECT_EQ(SlotName(0), "A");
  EXPECT_EQ(parameter_set::service.load(), 0);
  const std::string events = Events();
  EXPECT_NE(events.find("\"0x600023A0\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"0x600023A4\",\"strings\":[\"1\",\"A\""), std::string::npos) << events;
  // The switch event carries the set left, the set taken and its slot: C, A, 1.
  EXPECT_NE(events.find("\"0x60002399\",\"strings\":[\"C\",\"A\",\"1\""), std::string::npos) << events;
  // Later ticks leave the set in force alone.
  std::filesystem::remove(root_ + "/log/events.log");
  for (int i = 0; i < 5; ++i) SchedulerTick();
  EXPECT_EQ(Events(), "");
  EXPECT_EQ(SlotName(0), "A");
}

TEST_F(SchedulerRoot, ActiveRuleWinsOverTheDefault) {
  ASSERT_NO_FATAL_FAILURE(ThreeSets());
  // 06:30 lies inside B's Monday window from 06:00 to 07:00.
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, At("2024-01-08 06:30:00") * 1000);  // a Monday
  ASSERT_EQ(SchedulerDefaultSet(1, "A"), 0);
  SchedulerRule monday = Rule("B", "Monday", "06:00:00", 0, 0, 0, 3600, 2);
  ASSERT_EQ(ExceptionStore(monday), 0);
  SchedulerModeSet(1);
  SchedulerTick();
  EXPECT_EQ(SlotName(0), "B");
  // This event carries B's slot and name.
  EXPECT_NE(Events().find("\"0x600023A3\",\"strings\":[\"2\",\"B\""), std::string::npos) << Events();
  // After the rule's hour the default set comes back.
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, At("2024-01-08 07:00:00") * 1000);
  SchedulerTick();
  EXPECT_EQ(SlotName(0), "A");
}

TEST_F(SchedulerRoot, ServiceModeTickDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(ThreeSets());
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, At("2024-01-10 12:00:00") * 1000);
  ASSERT_EQ(SchedulerDefaultSet(1, "A"), 0);
  SchedulerModeSet(1);
  // Service mode is entered after schedule mode is set, and from then on the ticks switch nothing.
  ASSERT_EQ(ControlCommand(KW_SERVICE), 0);
  for (int i = 0; i < 3; ++i) SchedulerTick();
  EXPECT_EQ(SlotName(0), "C");
  EXPECT_EQ(Events().find("\"0x600023A4\""), std::string::npos) << Events();
  EXPECT_EQ(Events().find("\"0xE000239B\""), std::string::npos) << "not even a refused switch";
  EXPECT_EQ(parameter_set::service.load(), 1);
}

TEST_F(SchedulerRoot, RuleWhoseSetHasGoneSwitchesScheduleModeOff) {
  ASSERT_NO_FATAL_FAILURE(ThreeSets());
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, At("2024-01-10 12:00:00") * 1000);
  ASSERT_EQ(SchedulerDefaultSet(1, "A"), 0);
  ASSERT_EQ(ExceptionStore(Rule("B", "Monday", "06:00:00", 0, 0, 0, 3600, 2)), 0);
  ASSERT_EQ(ControlCommand(KW_SERVICE), 0);
  // The delete runs in service mode, so rule r still names B at slot 2 after B has gone.
  ASSERT_EQ(SetCommand(KW_DELETE, "B"), 0);
  ASSERT_EQ(SetCommand(KW_RECALL, "C"), 0);  // service mode off again
  SchedulerModeSet(1);
  SchedulerTick();
  EXPECT_EQ(SchedulingMode, 0);
  // The tick finds the rule's set gone: it turns schedule mode off and frees the whole occurrence
  // list.
  EXPECT_EQ(SchedulerOccurrences, nullptr);
  EXPECT_NE(Events().find("\"0xE000239F\",\"strings\":[\"rule\",\"B\",\"2\""), std::string::npos) << Events();
  // Mode 1 was set, but the rebuild failed before the schedule mode event.
  EXPECT_EQ(Events().find("\"0x600023A0\""), std::string::npos) << "schedule mode was never taken up";
  EXPECT_EQ(SlotName(0), "C") << "nothing activated";
}

TEST_F(SchedulerRoot, WithoutListTheDefaultIsTriedThreeTimes) {
  ASSERT_NO_FATAL_FAILURE(ThreeSets());
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, At("2024-01-10 12:00:00") * 1000);
  // A default whose set has gone: each try fails with an event, three in a row at most.
  ASSERT_EQ(SchedulerDefaultSet(7, "gone"), 0);
  SchedulerModeSet(1);
  // Six ticks run, but only the first three try the missing default; the failure count stops
  // further tries.
  for (int i = 0; i < 6; ++i) SchedulerTick();
  const std::string events = Events();
  int failures = 0;
  // Each search starts one past the previous match, so every event is counted once.
  for (size_t at = events.find("\"0xE000239A\""); at != std::string::npos; at = events.find("\"0xE000239A\"", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 3) << events;
  EXPECT_EQ(SlotName(0), "C");
  EXPECT_EQ(parameter_set::service.load(), 0);
  // The set lookup also sent its own message at level 2, naming the missing set.
  EXPECT_EQ(g_messages.back(), "2:gone not found");
}

// A rebuild logs one event for schedule mode and another for normal mode, according to
// SchedulingMode.
TEST_F(SchedulerRoot, NormalModeEvent) {
  SchedulerModeSet(1);
  SchedulerListRebuild();
  EXPECT_TRUE(HasEvent("0x600023A0"));
  SchedulerModeSet(0);
  SchedulerListRebuild();
  EXPECT_TRUE(HasEvent("0x600023A6"));
}

TEST_F(SchedulerRoot, RuleReadGivesTheNextRule) {
  SchedulerRule a = Rule("A", "Monday", "06:00", 0, 0, 0, 60);
  std::snprintf(a.name, sizeof a.name, "two");
  ASSERT_NO_FATAL_FAILURE(WriteRule(2, a));
  std::snprintf(a.name, sizeof a.name, "five");
  ASSERT_NO_FATAL_FAILURE(WriteRule(5, a));
  SchedulerRule r;
  int next = 99;
  // An index with no key returns -1 but still reports the next stored index, 2.
  EXPECT_EQ(SchedulerRuleRead(0, &r, &next), -1);
  EXPECT_EQ(next, 2);
  EXPECT_EQ(SchedulerRuleRead(2, &r, &next), 0);
  EXPECT_STREQ(r.name, "two");
  EXPECT_EQ(r.index, 2);
  EXPECT_EQ(next, 5);
  EXPECT_EQ(SchedulerRuleRead(5, &r, &next), 0);
  EXPECT_STREQ(r.name, "five");
  // -1 reports that no rule follows index 5.
  EXPECT_EQ(next, -1);
  // The out-pointer for the next index may be null.
  EXPECT_EQ(SchedulerRuleRead(5, &r, nullptr), 0);
}

TEST_F(SchedulerRoot, IncompleteRuleGivesNoOccurrence) {
  ASSERT_EQ(SetCommand(KW_SAVE, "A"), 0);
  SchedulerModeSet(1);
  ASSERT_NO_FATAL_FAILURE(WriteRule(0, Rule("A", "Monday", "06:00", 0, 0, 0, 60)));
  ASSERT_NO_FATAL_FAILURE(WriteRule(1, Rule("A", "Friday", "06:00", 0, 0, 0, 60)));
  // Rule 1 now lacks its duration, so it is incomplete.
  ASSERT_EQ(reg::DeleteValue(kHklm, kRulesKey + "\\1", "ExcDuration"), reg::kOk);
  SchedulerListRebuild();
  // The incomplete rule is skipped silently: schedule mode stays on and no error event for a
  // missing set is logged.
  EXPECT_EQ(SchedulingMode, 1) << Events();
  ASSERT_EQ(Nodes(SchedulerOccurrences).size(), 1u) << "only the complete rule";
  EXPECT_EQ(SchedulerOccurrences->weekday, 1);
  EXPECT_FALSE(HasEvent("0xE000239F"));
}

TEST_F(SchedulerRoot, SelectParamKey) {
  ASSERT_EQ(SetCommand(KW_SAVE, "A"), 0);
  char name[16];
  // The call returns the caller's buffer holding slot 1's name, and it also points this thread's
  // registry writes at slot 1's key.
  EXPECT_EQ(SchedulerSelectParamKey(1, name, sizeof name), name);
  EXPECT_STREQ(name, "A");
  uint32_t v = 0;
  EXPECT_EQ(RegistryWriteDword("probe", 5), 4);  // now below slot 1
  EXPECT_EQ(reg::ReadDword(kHklm, std::string(kServiceKey) + "\\1", "probe", v), reg::kOk);
  EXPECT_EQ(v, 5u);
  // -1 with no buffer returns null and points the writes back at the service key itself.
  EXPECT_EQ(SchedulerSelectParamKey(-1, nullptr, 0), nullptr);
  EXPECT_EQ(RegistryWriteDword("probe", 6), 4);
  EXPECT_EQ(reg::ReadDword(kHklm, kServiceKey, "probe", v), reg::kOk);
  EXPECT_EQ(v, 6u);
  // The thread's base key is cleared so that later code on this thread writes unredirected.
  RegistryClearThreadBaseKey();
}

}  // namespace

}  // namespace scheduler_unit_test
