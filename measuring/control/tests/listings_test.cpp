// The listings: typed on n0 of a running Vandor and compared byte for byte with golden files
// (time stamps, free ports and the values the measurement moves are masked), for a default
// station and for one whose store was changed before the start. The height runs of the
// ports listing and the rule walk of the exceptions listing are checked in the process.
//
// ZARIX_UPDATE_GOLDEN=1 rewrites the golden files from what the service sends.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/listings.h"
#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "tests/support/test_paths.h"
#include "tests/support/text_patterns.h"

namespace listings_test {

namespace {

using namespace std::chrono_literals;
using zx::registry::Hive;
namespace reg = zx::registry;

// Scheduler settings lie under the service key. The exception rules lie one numbered subkey each
// below ScheduledExceptions.
const std::string kSchedulerKey = std::string(kServiceKey) + "\\Scheduler";
const std::string kRulesKey = kSchedulerKey + "\\ScheduledExceptions";
// The prompt the spawned service prints; every exchange reads up to it.
const std::string kPrompt = "\r\nKVT.3100 > ";

using vandor_fixture::ReadFile;

// Stores the raw bytes of value, so the C++ type sets the width: 40.0 takes 8 bytes, uint8_t{8}
// one, a std::array its length.
template <typename T>
void SetBin(const std::string& key, const std::string& name, T value) {
  ASSERT_EQ(reg::SetValue(Hive::LocalMachine, key, name, reg::kRegBinary, &value, sizeof value), 0) << name;
}

void SetDword(const std::string& key, const std::string& name, uint32_t value) {
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, key, name, value), 0) << name;
}

void SetText(const std::string& key, const std::string& name, const std::string& text) {
  ASSERT_EQ(reg::WriteString(Hive::LocalMachine, key, name, text), 0) << name;
}

struct RuleValues {
  int index;
  const char* name;
  const char* set;
  uint32_t slot;
  const char* days;
  const char* time;
  uint32_t day, month, year, duration;
};

// The rule's subkey is named by its index. The default value (empty name) holds the rule name, and
// named values hold set, slot, days, time, date and duration.
void WriteRule(const RuleValues& r) {
  const std::string key = kRulesKey + "\\" + std::to_string(r.index);
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, key), 0);
  SetText(key, "", r.name);
  SetText(key, "ParamName", r.set);
  SetDword(key, "ParamIndex", r.slot);
  SetText(key, "ExcDayOfWeek", r.days);
  SetText(key, "ExcTime", r.time);
  SetDword(key, "ExcDayOfMonth", r.day);
  SetDword(key, "ExcMonth", r.month);
  SetDword(key, "ExcYear", r.year);
  SetDword(key, "ExcDuration", r.duration);
}

class ListingSession : public vandor_fixture::SpawnedVandor {
 protected:
  // Only the store is prepared here, so a test can still change it before Start spawns the
  // service.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-listings-", kSlot0Key)); }

  // Spawns the service, connects to n0 and drops the greeting up to the first prompt.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(Spawn());
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
    ReadUntil(kPrompt);
  }

  // The listing that `word` brings, between the echoed line and the next prompt.
  std::string Listing(const std::string& word) {
    const std::string keys = word + "\n";
    EXPECT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    std::string got = ReadUntil(kPrompt);
    const std::string echo = word + "\r\n";
    // The reply must begin with the echo of the typed word.
    EXPECT_EQ(got.compare(0, echo.size(), echo), 0) << got;
    EXPECT_GE(got.size(), echo.size() + kPrompt.size()) << got;
    // A reply too short for echo and prompt is returned whole, so the failure shows what came.
    if (got.size() < echo.size() + kPrompt.size()) return got;
    // For "ports" this is the text between "ports\r\n" and "\r\nKVT.3100 > ".
    return got.substr(echo.size(), got.size() - echo.size() - kPrompt.size());
  }

  std::string ReadUntil(const std::string& tail) { return ReadN0Until(tail); }

  // Masks what changes from run to run: the time stamp, the free ports, the remaining time
  // and temperature of the running interval, and zenith angles (they follow the measured
  // speed of sound).
  std::string Mask(std::string text) const {
    // Twelve digits followed by " UTC " are taken as the time stamp.
    text = test_patterns::ReplaceAll(text, "[0-9]{12} UTC ", "<stamp> UTC ");
    // A port is replaced only with a space on each side, so digits inside a longer number stay.
    for (uint16_t p : ports_) text = test_patterns::ReplaceAll(text, " " + std::to_string(p) + " ", " <port> ");
    text = test_patterns::ReplaceAll(text, "remaining averaging time: -?[0-9]+ s  temperature: +[-0-9.]+ C",
                                     "remaining averaging time: <s> s  temperature: <t> C");
    std::string out;
    size_t last = 0;
    // Group 1 holds the values after "zenith:". The text up to the group is copied, then its
    // values are rewritten one by one.
    for (const test_patterns::Match& m : test_patterns::FindAll(text, "zenith:((?: [0-9.e+-]+)+) dgr")) {
      out += text.substr(last, m.positions[1] - last);
      std::istringstream values(m.groups[1]);
      std::string v;
      while (values >> v) out += v == "0" ? " 0" : " <z>";
      last = m.positions[1] + m.groups[1].size();
    }
    // The text after the last match is appended unchanged.
    return out + text.substr(last);
  }

  void CompareWithGolden(const std::string& listing, const std::string& file) {
    const std::string path = std::string(ZARIX_TEST_DATA) + "/data/" + file;
    const std::string got = Mask(listing);
    // With the variable set to 1 the masked listing is written first and then compared. The run
    // passes, and the file holds the new text.
    if (const char* u = getenv("ZARIX_UPDATE_GOLDEN"); u && std::strcmp(u, "1") == 0) {
      std::ofstream(path, std::ios::binary) << got;
    }
    // Without a golden file the test stops here rather than compare with nothing.
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(got, ReadFile(path)) << file;
  }
};

// The four words are typed in turn on one session.
const char* const kListings[] = {"ports", "variables", "status", "exceptions"};

TEST_F(ListingSession, DefaultStation) {
  Start();
  for (const char* word : kListings) {
    SCOPED_TRACE(word);
    CompareWithGolden(Listing(word), std::string("listing_") + word + "_default.txt");
  }
}

TEST_F(ListingSession, ChangedStation) {
  const std::string s0 = kSlot0Key;
  // The label is stored with its terminating zero, four bytes in all.
  SetBin(s0, "systemlabel", std::array<char, 4>{'A', 'B', 'C', '\0'});
  SetBin(s0, "min_height", 40.0);
  SetBin(s0, "step", 30.0);
  SetBin(s0, "max_height", 400.0);
  SetBin(s0, "noise", 500.0);
  SetBin(s0, "fecho", 100.0);
  SetBin(s0, "ave_time", uint32_t{900});
  SetBin(s0, "sync", uint8_t{8});
  SetBin(s0, "azimuthOffset", uint8_t{1});
  SetBin(s0, "azimuth[0]", 10.0);
  SetBin(s0, "azimuth[4]", 300.0);
  SetBin(s0, "xmit_freq[0][0]", 2000.0);
  SetBin(s0, "xmit_freq[1][0]", 1800.0);
  SetBin(s0, "basis_3d[0]", uint8_t{1});
  SetBin(s0, "basis_3d[1]", uint8_t{3});
  SetBin(s0, "basis_3d[2]", uint8_t{2});
  SetBin(s0, "sdr_prmtr[0].range", uint8_t{2});
  SetBin(s0, "mng_flags[0].autorange", uint8_t{0});
  SetBin(s0, "sdr_prmtr[1].range", uint8_t{1});
  SetBin(s0, "sdr_prmtr[1].vol", uint32_t{2000});
  SetBin(s0, "mng_flags[1].autovol", uint8_t{0});
  SetBin(s0, "sdr_prmtr[5].vol", uint32_t{3000});
  SetBin(s0, "rass_distance", 8.5);
  SetBin(s0, "dc_method", uint8_t{2});
  SetBin(s0, "ave_stop", uint8_t{1});
  SetBin(s0, "service", uint8_t{0});
  SetBin(s0, "clustAbsSig", int32_t{12});
  SetBin(s0, "clustIntRatio", int32_t{-3});
  SetBin(s0, "clustFaulted", uint8_t{1});
  SetBin(s0, "oflags.height", uint32_t{3});
  SetBin(s0, "oflags.spectra[0]", uint32_t{1});
  SetBin(s0, "oflags.spectra[5]", uint32_t{3});
  SetBin(s0, "oflags.spectra[2]", uint32_t{2});
  SetBin(s0, "oflags.vector[0]", uint32_t{2});
  SetBin(s0, "oflags.vector[2]", uint32_t{2});
  SetBin(s0, "oflags.vel_profile_shear", uint32_t{4});
  SetBin(s0, "oflags.dir_profile_shear", uint32_t{4});
  SetBin(s0, "oflags.isnr[2]", uint32_t{1});
  SetBin(s0, "oflags.iheight", uint32_t{1});
  SetBin(s0, "oflags.itimeseries[1]", uint32_t{4});
  SetDword(s0, "protocols[1].tz", 2);
  // Seven bytes, one bit per height level as Levels below builds them.
  SetBin(s0, "protocols[2].hset", std::array<uint8_t, 7>{0x0F, 0, 0, 0, 0, 0, 0x01});
  // These settings lie directly under the service key, not under slot 0.
  SetDword(kServiceKey, "SupportMessaging", 1);
  SetDword(kServiceKey, "Send2Host", 1);
  SetDword(kServiceKey, "HeartBeatInterval", 30);
  SetDword(kServiceKey, "AllowTimeSeries", 1);
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, kSchedulerKey), 0);
  SetText(kSchedulerKey, "DefaultParamName", "night");
  SetDword(kSchedulerKey, "DefaultParamIndex", 3);
  SetDword(kSchedulerKey, "SchedulingMode", 1);
  WriteRule({0, "winter", "cold", 4, "Monday, Saturday, Sunday", "06:30", 0, 0, 0, 3600});
  // Checks how the listing treats a name longer than thirty-one characters and the day string "Not
  // defined".
  WriteRule({1, "a rule whose name is longer than thirty-one characters", "party", 5, "Not defined",
             "23:59:30", 1, 1, 2027, 86400});
  // Everything is in the store before Start, so the spawned service reads the changed values when
  // it starts.
  Start();
  for (const char* word : kListings) {
    SCOPED_TRACE(word);
    CompareWithGolden(Listing(word), std::string("listing_") + word + "_changed.txt");
  }
}

// ---- In the process.

class ListingText : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarix-listings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    reg::SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, kSlot0Key), 0);
    // With min 30, step 20 and max 210 the cases below list level 0 at 40, level 2 at 80 and level
    // 8 at 200. Levels 9 to 47 lie above the last gate.
    parameter_set::min_height = 30;
    parameter_set::step = 20;
    parameter_set::max_height = 210;
    parameter_set::noise = 270;
  }
  void TearDown() override {
    // The store is closed before its directory is removed.
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// Sets bit l % 8 of byte l / 8 (level 49 sets bit 1 of byte 6). The seven bytes cover levels 0 to
// 55.
std::array<uint8_t, 7> Levels(std::initializer_list<int> levels) {
  std::array<uint8_t, 7> m{};
  for (int l : levels) m[static_cast<size_t>(l / 8)] |= static_cast<uint8_t>(1u << (l % 8));
  return m;
}

TEST_F(ListingText, SelectedHeightRuns) {
  struct Case {
    std::array<uint8_t, 7> levels;
    const char* text;
  };
  const Case cases[] = {
      {Levels({0, 1, 2, 3, 4, 5, 6, 7, 8, 48, 49}), " 40 : 300"},  // the skip to 48 is no gap
      {Levels({0, 1, 2, 3, 48}), " 40 : 100 280"},
      {Levels({2}), " 80"},
      {Levels({2, 3}), " 80 : 100"},
      {Levels({8}), " 200"},
      {Levels({9, 20, 47}), ""},  // levels above the last gate are never listed
      {Levels({55}), " 420"},
      {Levels({}), ""},
  };
  // Adjacent selected levels join into "from : to", and a gap starts a new entry, as in " 40 : 100
  // 280".
  for (const Case& c : cases) EXPECT_EQ(SelectedHeightsText(c.levels.data()), c.text) << c.text;
  // A last gate reaching above max_height is listed at the middle of its lower edge and
  // max_height.
  parameter_set::max_height = 200;
  // With max 200, gate 8 runs from 190 to 210 and is listed at (190 + 200) / 2 = 195.
  EXPECT_EQ(SelectedHeightsText(Levels({8}).data()), " 195");
}

// The rule walk starts at the first rule that exists and counts the rules listed.
TEST_F(ListingText, ExceptionsFromTheFirstExistingRule) {
  // Four bytes copy "SDR" together with its terminating zero.
  std::memcpy(parameter_set::systemlabel, "SDR", 4);
  // No rules exist at indices 0, 1, 3 and 4, so the walk begins at index 2.
  WriteRule({2, "b", "s", 7, "monday Freitag", "7", 5, 6, 2030, 60});
  WriteRule({5, "c", "t", 8, "Sonnabend", "12:00:01", 0, 0, 0, 1});
  std::string text = ExceptionsListingText(0);
  EXPECT_NE(text.find("\r\n[  2]:b"), std::string::npos) << text;
  // The date shows as year-month-day, and the days "monday Freitag" as Mo,Fr.
  EXPECT_NE(text.find("2030-06-05  Mo,Fr"), std::string::npos) << text;
  EXPECT_NE(text.find("70:00:00"), std::string::npos) << text;
  EXPECT_NE(text.find("[  5]:c"), std::string::npos) << text;
  // The footer counts the two rules listed and gives 253 free.
  const std::string footer = "\r\n         2 entries, 253 free\r\n";
  ASSERT_GE(text.size(), footer.size());
  EXPECT_EQ(text.substr(text.size() - footer.size()), footer);
  // Without a default set the line says so (no slot number).
  EXPECT_NE(text.find("- normalmode - default parameter set: none\r\n"), std::string::npos) << text;
}

TEST_F(ListingText, ExceptionsWithoutRulesHaveNoFooter) {
  // With no rule key at all the listing ends after the column header and a blank line.
  std::string text = ExceptionsListingText(0);
  const std::string end = "start time  duration\r\n\r\n";
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

}  // namespace

}  // namespace listings_test
