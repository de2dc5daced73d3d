// Schedule exceptions through the command session of the real measuring service: create,
// rename and erase typed on n0 with the replies compared byte for byte (message time stamps
// normalised), every rule read back from the store, and the refusals while schedule mode is
// on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "tests/support/text_patterns.h"

namespace scheduler_session_test {

namespace {

namespace reg = zx::registry;
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;

const std::string kPrompt = "\r\nKVT.3100 > ";
// Each rule lives in its own numbered subkey below this key; StoredRules probes the indices 0 to
// 254.
const std::string kRulesKey = std::string(kServiceKey) + "\\Scheduler\\ScheduledExceptions";
// The refusal text expected for every rule or default change while schedule mode is on; Refused
// compares it exactly after "? ".
const std::string kDeactivate =
    "Changes to the time-controlled default and exception rules are only possible when the scheduler is "
    "deactivated.";

// Replaces each message prefix of one to three capitals, twelve digits and a code, each followed
// by a space, with "<msg> ", so that replies with time stamps can be compared byte for byte.
std::string Normalise(const std::string& s) {
  return test_patterns::ReplaceAll(s, "[A-Z]{1,3} [0-9]{12} [A-Z0-9+-]+ ", "<msg> ");
}

// The values of one stored rule key; the defaulted equality compares every field, so whole vectors
// can be compared before and after a refusal.
struct StoredRule {
  std::string name, set, days, time;
  uint32_t slot = 0, day = 0, month = 0, year = 0, duration = 0;
  bool operator==(const StoredRule&) const = default;
};

// Lets gtest print a mismatched rule on one line as
// name|set|slot|days|time|year-month-day|duration.
std::ostream& operator<<(std::ostream& out, const StoredRule& r) {
  return out << r.name << "|" << r.set << "|" << r.slot << "|" << r.days << "|" << r.time << "|" << r.year << "-"
             << r.month << "-" << r.day << "|" << r.duration;
}

// The rules in the store by key index.
std::vector<std::pair<int, StoredRule>> StoredRules() {
  std::vector<std::pair<int, StoredRule>> out;
  // Absent indices are skipped, so each pair keeps its real key index and the tests can see holes
  // and key reuse. A value missing from a key stays empty or 0.
  for (int i = 0; i < 255; ++i) {
    const std::string key = kRulesKey + "\\" + std::to_string(i);
    if (reg::KeyExists(kHklm, key) != reg::kOk) continue;
    StoredRule r;
    reg::ReadString(kHklm, key, "", r.name);
    reg::ReadString(kHklm, key, "ParamName", r.set);
    reg::ReadDword(kHklm, key, "ParamIndex", r.slot);
    reg::ReadString(kHklm, key, "ExcDayOfWeek", r.days);
    reg::ReadString(kHklm, key, "ExcTime", r.time);
    reg::ReadDword(kHklm, key, "ExcDayOfMonth", r.day);
    reg::ReadDword(kHklm, key, "ExcMonth", r.month);
    reg::ReadDword(kHklm, key, "ExcYear", r.year);
    reg::ReadDword(kHklm, key, "ExcDuration", r.duration);
    out.emplace_back(i, r);
  }
  return out;
}

class ExceptionSession : public vandor_fixture::SpawnedVandor {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-sched-session-", kServiceKey));
    ASSERT_NO_FATAL_FAILURE(Spawn());
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
    // Drops everything up to the first prompt, so the first Accepted reply starts with its own
    // echo.
    ReadUntil("> ");
    // The first start is in service mode: the sets can be saved.
    Accepted("save day");
    Accepted("save night");
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads n0 until the normalised text ends with `tail`, or merely contains it when `contains` is
  // set, and returns that normalised text.
  std::string ReadUntil(const std::string& tail, bool contains = false) {
    auto done = [&](const std::string& got) {
      std::string n = Normalise(got);
      if (contains) return n.find(tail) != std::string::npos;
      return vandor_fixture::EndsWith(n, tail);
    };
    return Normalise(ReadN0(done, 1024));
  }

  void Accepted(const std::string& statement) {
    Type(statement + "\n");
    // Only the echo and a new prompt may come back, so any message line, even one that is not an
    // error, fails the statement.
    EXPECT_EQ(ReadUntil(kPrompt), statement + "\r\n" + kPrompt) << statement;
  }

  // Refused with one message line; the pending text is erased afterwards.
  void Refused(const std::string& statement, const std::string& message) {
    Type(statement + "\n");
    // Waits for the prompt anywhere rather than at the end, because text may follow it, and
    // compares only what comes before the first prompt.
    std::string got = ReadUntil(kPrompt, true);
    EXPECT_EQ(got.substr(0, got.find(kPrompt)), statement + "\r\n<msg> ? " + message + "\r\n") << statement;
    Type("\x15\n");
    // The reply to the clearing line is read and dropped, so the next statement sees only its own
    // output.
    ReadUntil(kPrompt);
  }
};

TEST_F(ExceptionSession, CreateStoresValidRulesOnly) {
  struct Good {
    const char* text;
    StoredRule stored;
  };
  // Days are stored as full names joined by ", ", whatever the case or separator typed
  // ("mo,Fr,su", "tu we"). An empty day field becomes "Not defined". Times are padded to hh:mm:ss
  // ("7" gives "07:00:00"). The slot is the set's save position from SetUp (day 1, night 2). Date
  // parts of 0 are kept, and the duration may reach 4294967295.
  const Good good[] = {
      {"r1;day;2024-06-01;;12;3600", {"r1", "day", "Not defined", "12:00:00", 1, 1, 6, 2024, 3600}},
      {"r2;night;;mo,Fr,su;12:30;60", {"r2", "night", "Monday, Friday, Sunday", "12:30:00", 2, 0, 0, 0, 60}},
      {"r3;day;;tu we;7;0", {"r3", "day", "Tuesday, Wednesday", "07:00:00", 1, 0, 0, 0, 0}},
      {"r4;night;0000-05-00;;23:59:59;4294967295",
       {"r4", "night", "Not defined", "23:59:59", 2, 0, 5, 0, 4294967295u}},
  };
  for (const Good& g : good) Accepted(std::string("create \"") + g.text + "\"");
  auto rules = StoredRules();
  ASSERT_EQ(rules.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // Rules take keys 0 to 3 in the order they were created.
    EXPECT_EQ(rules[i].first, static_cast<int>(i));
    EXPECT_EQ(rules[i].second, good[i].stored);
  }

  struct Bad {
    const char* text;
    const char* message;
  };
  // Each case breaks one field: too few or too many fields, an empty name or set, a one-digit
  // month, month 13, day 32, an unknown or one-letter day, a one-digit or 25th hour, four time
  // parts, or an empty, negative, suffixed or 2^32 duration. An unknown set and a duplicate name
  // have messages of their own.
  const Bad bad[] = {
      {"x;day;;mo;12", "illegal exception rule: x;day;;mo;12"},
      {"x;day;;mo;12;60;7", "illegal exception rule: x;day;;mo;12;60;7"},
      {";day;;mo;12;60", "illegal exception rule: ;day;;mo;12;60"},
      {"x;;;mo;12;60", "illegal exception rule: x;;;mo;12;60"},
      {"x;day;2024-6-01;;12;60", "illegal exception rule: x;day;2024-6-01;;12;60"},
      {"x;day;2024-13-01;;12;60", "illegal exception rule: x;day;2024-13-01;;12;60"},
      {"x;day;2024-01-32;;12;60", "illegal exception rule: x;day;2024-01-32;;12;60"},
      {"x;day;;xx;12;60", "illegal exception rule: x;day;;xx;12;60"},
      {"x;day;;m;12;60", "illegal exception rule: x;day;;m;12;60"},
      {"x;day;;mo;1:30;60", "illegal exception rule: x;day;;mo;1:30;60"},
      {"x;day;;mo;25:00;60", "illegal exception rule: x;day;;mo;25:00;60"},
      {"x;day;;mo;12:00:00:0;60", "illegal exception rule: x;day;;mo;12:00:00:0;60"},
      {"x;day;;mo;12;", "illegal exception rule: x;day;;mo;12;"},
      {"x;day;;mo;12;-5", "illegal exception rule: x;day;;mo;12;-5"},
      {"x;day;;mo;12;1h", "illegal exception rule: x;day;;mo;12;1h"},
      {"x;day;;mo;12;4294967296", "illegal exception rule: x;day;;mo;12;4294967296"},
      {"x;dusk;;mo;12;60", "dusk not found"},
      {"r2;day;;mo;12;60", "exception rule r2 exists already"},
  };
  for (const Bad& b : bad) Refused(std::string("create \"") + b.text + "\"", b.message);
  // The comparison covers the key indices too, so a refused create must not touch any key.
  EXPECT_EQ(StoredRules(), rules) << "nothing stored";

  const std::string long_text(260, 'n');
  // The 260-character name gets its own message, which repeats the whole name.
  Refused("create \"" + long_text + "\"", "name too long: " + long_text);
  EXPECT_EQ(StoredRules(), rules);
}

TEST_F(ExceptionSession, RenameAndErase) {
  Accepted("create \"r1;day;;mo;06:00;3600\"");
  Accepted("create \"r2;night;;tu;06:00;3600\"");
  // The rename argument is "old;new"; with one field only it is refused as an illegal rule.
  Accepted("rename \"r1;first\"");
  auto rules = StoredRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].second.name, "first");
  EXPECT_EQ(rules[0].second.set, "day") << "only the name changes";
  Refused("rename \"r1;again\"", "r1 not found");
  Refused("rename \"first;r2\"", "exception rule r2 exists already");
  Refused("rename \"first\"", "illegal exception rule: first");

  Accepted("erase first");
  rules = StoredRules();
  ASSERT_EQ(rules.size(), 1u);
  // Erasing leaves a hole: r2 keeps key 1, so keys are never compacted.
  EXPECT_EQ(rules[0].first, 1);
  EXPECT_EQ(rules[0].second.name, "r2");
  Refused("erase first", "first not found");

  // The freed key is taken by the next rule; the listing shows both.
  Accepted("create \"r3;day;2030-01-02;;08:15;60\"");
  rules = StoredRules();
  ASSERT_EQ(rules.size(), 2u);
  // The lowest free index, 0, is reused.
  EXPECT_EQ(rules[0].first, 0);
  EXPECT_EQ(rules[0].second.name, "r3");
  Type("exceptions\n");
  const std::string listing = ReadUntil(kPrompt);
  EXPECT_NE(listing.find("[  0]:r3"), std::string::npos) << listing;
  EXPECT_NE(listing.find("2030-01-02"), std::string::npos) << listing;
  EXPECT_NE(listing.find("[  1]:r2"), std::string::npos) << listing;
  // 2 entries plus 253 free makes the 255 key slots that StoredRules probes.
  EXPECT_NE(listing.find("\r\n         2 entries, 253 free\r\n"), std::string::npos) << listing;
}

TEST_F(ExceptionSession, ScheduleModeBlocksChanges) {
  Accepted("create \"r1;day;;mo;06:00;3600\"");
  Accepted("defparam = night");
  Accepted("schedulemode");
  uint32_t mode = 0;
  // schedulemode itself stores SchedulingMode 1 in the store, not only in memory.
  EXPECT_EQ(reg::ReadDword(kHklm, std::string(kServiceKey) + "\\Scheduler", "SchedulingMode", mode), reg::kOk);
  EXPECT_EQ(mode, 1u);
  const auto before = StoredRules();
  Refused("create \"r2;day;;mo;06:00;3600\"", kDeactivate);
  Refused("rename \"r1;other\"", kDeactivate);
  Refused("erase r1", kDeactivate);
  Refused("defparam = day", kDeactivate);
  EXPECT_EQ(StoredRules(), before);
  std::string name;
  reg::ReadString(kHklm, std::string(kServiceKey) + "\\Scheduler", "DefaultParamName", name);
  EXPECT_EQ(name, "night");

  Type("exceptions\n");
  const std::string listing = ReadUntil(kPrompt);
  // The listing names the default set with its slot, which is 2 for night.
  EXPECT_NE(listing.find("- schedulemode - default parameter set: night [2]\r\n"), std::string::npos) << listing;

  // Once back in normal mode, each change that was refused above is accepted.
  Accepted("normalmode");
  Accepted("erase r1");
  EXPECT_TRUE(StoredRules().empty());
  Accepted("defparam = day");
  reg::ReadString(kHklm, std::string(kServiceKey) + "\\Scheduler", "DefaultParamName", name);
  EXPECT_EQ(name, "day");
}

}  // namespace

}  // namespace scheduler_session_test
