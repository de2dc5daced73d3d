// Output selection: statements typed on n0 of a running Vandor change the oflags words in
// slot 0 of the store; the cell formatter and the refusal of inactive interfaces are checked
// in the process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/keywords.h"
#include "measuring/control/oselect.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"

namespace oselect_test {

namespace {

using namespace std::chrono_literals;
using zx::registry::Hive;

// A 4-byte oflags word of slot 0, -1 when it is not stored.
int64_t StoredWord(const std::string& name) {
  // A wrong type or a size other than four bytes gives -2, so a missing word (-1) and a badly
  // stored one can be told apart.
  zx::registry::Value v;
  if (zx::registry::QueryValue(Hive::LocalMachine, kSlot0Key, name, v) != zx::registry::kOk) return -1;
  if (v.type != zx::registry::kRegBinary || v.data.size() != 4) return -2;
  uint32_t w;
  std::memcpy(&w, v.data.data(), 4);
  return w;
}

class VandorSelection : public vandor_fixture::SpawnedVandor {
 protected:
  // The store is prepared before each test; Start spawns Vandor, so a test can still write service
  // values in between.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-oselect-", kSlot0Key)); }

  void Start() {
    ASSERT_NO_FATAL_FAILURE(Spawn());
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
    // Waiting for the first prompt ensures that the session accepts statements before the first
    // Run.
    ReadUntil("KVT.3100 > ");
  }

  // Types a statement and reads until the output ends with `tail` (20 s at most).
  std::string Run(const std::string& keys, const std::string& tail = "KVT.3100 > ") {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    return ReadUntil(tail);
  }

  std::string ReadUntil(const std::string& tail) { return ReadN0Until(tail); }

  void SetBinService(const std::string& name, uint32_t value) {
    ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kServiceKey, name, value), 0);
  }
};

struct Step {
  const char* keys;
  std::map<std::string, int64_t> words;  // expected stored words after the statement
};

// Steps are cumulative, and each word is a bit mask of interfaces: n0 1, n1 2, n2 4. For example,
// "n1 n2: a2: power" gives power[1] = 2 | 4 = 6, since a2 is index 1. A statement without
// interfaces applies to n0, w is component index 2, ar is index 5, and n2's instantaneous
// timeseries sets every antenna index. "end : quantity" clears only that quantity for the named
// interfaces.
TEST_F(VandorSelection, SelectAndDeselectPerInterfaceAndAntenna) {
  Start();
  const Step steps[] = {
      {"a1 a3: spectra\n", {{"oflags.spectra[0]", 1}, {"oflags.spectra[1]", 0}, {"oflags.spectra[2]", 1}}},
      {"n1 n2: a2: power\n", {{"oflags.power[1]", 6}, {"oflags.power[0]", 0}}},
      {"n1: height, velocity\n", {{"oflags.height", 2}, {"oflags.veloc", 2}}},
      {"shearing\n", {{"oflags.vel_profile_shear", 1}, {"oflags.dir_profile_shear", 1},
                      {"oflags.vel_time_shear", 0}}},
      {"n2: timeshearing\n", {{"oflags.vel_time_shear", 4}, {"oflags.dir_time_shear", 4}}},
      {"w: vectorial component\n", {{"oflags.vector[2]", 1}, {"oflags.vector[0]", 0}}},
      {"a5: instantaneous signal noise ratio\n", {{"oflags.isnr[4]", 1}, {"oflags.isnr[3]", 0}}},
      {"ar: instantaneous radial\n", {{"oflags.iradial[5]", 1}, {"oflags.iradial[0]", 0}}},
      {"n2: instantaneous timeseries\n", {{"oflags.itimeseries[0]", 4}, {"oflags.itimeseries[5]", 4}}},
      {"n0: signal noise ratio, availability\n", {{"oflags.snr[0]", 1}, {"oflags.availab[5]", 1}}},
      {"end : signal\n", {{"oflags.snr[0]", 0}, {"oflags.snr[5]", 0}, {"oflags.availab[5]", 1}}},
      {"n1: end : height\n", {{"oflags.height", 0}, {"oflags.veloc", 2}}},
      // `end` alone clears every quantity of n0 (antennas and components included) only.
      {"end\n",
       {{"oflags.spectra[0]", 0}, {"oflags.spectra[2]", 0}, {"oflags.vel_profile_shear", 0},
        {"oflags.dir_profile_shear", 0}, {"oflags.vector[2]", 0}, {"oflags.isnr[4]", 0},
        {"oflags.iradial[5]", 0}, {"oflags.availab[5]", 0}, {"oflags.power[1]", 6}, {"oflags.veloc", 2},
        {"oflags.vel_time_shear", 4}, {"oflags.itimeseries[0]", 4}}},
      {"n1: end\n", {{"oflags.power[1]", 4}, {"oflags.veloc", 0}, {"oflags.itimeseries[0]", 4}}},
      {"n2: a1: end\n", {{"oflags.power[1]", 4}, {"oflags.itimeseries[0]", 0}, {"oflags.itimeseries[1]", 4},
                         {"oflags.vel_time_shear", 0}}},
  };
  // A missing "? " in the output means that no message line was written for the statement.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.keys);
    std::string out = Run(s.keys);
    EXPECT_EQ(out.find("? "), std::string::npos) << out;
    for (const auto& [name, value] : s.words) EXPECT_EQ(StoredWord(name), value) << name;
  }
}

// Refusals leave the statement in the line; ^U erases it before the next one.
TEST_F(VandorSelection, TimeSeriesOnlyOnN2AndNoListingAfterEnd) {
  // After a refusal the prompt reprints the pending statement, so each Run waits for that echo. ^U
  // (0x15) then waits for the "\b \b" erase sequence. Naming both n1 and n2 reports the interface
  // as "n?".
  Start();
  std::string out = Run("n1: instantaneous timeseries\n", "> n1: instantaneous timeseries");
  EXPECT_NE(out.find("? symbol: 'ITIMESERIES' not allowed on port: n1\r\n"), std::string::npos) << out;
  Run("\x15", "\b \b");
  out = Run("instantaneous timeseries\n", "> instantaneous timeseries");
  EXPECT_NE(out.find("not allowed on port: n0"), std::string::npos) << out;
  Run("\x15", "\b \b");
  out = Run("n1 n2: instantaneous timeseries\n", "> n1 n2: instantaneous timeseries");
  EXPECT_NE(out.find("not allowed on port: n?"), std::string::npos) << out;
  Run("\x15", "\b \b");
  // At most 0 allows either "not stored" (-1) or zero: none of the refused statements may set a
  // bit.
  for (int a = 0; a < 6; ++a) EXPECT_LE(StoredWord("oflags.itimeseries[" + std::to_string(a) + "]"), 0);
  out = Run("end : status\n", "> end : status");
  EXPECT_NE(out.find("? illegal symbol: #281\r\n"), std::string::npos) << out;
}

// The service byte is written before Start so that Vandor launches outside service mode. Any
// statement that names an interface other than n0 is refused, even with n0 in it, and changes
// nothing. A plain statement still sets n0's bit.
TEST_F(VandorSelection, OutsideServiceModeOnlyN0Changes) {
  const uint8_t off = 0;
  ASSERT_EQ(zx::registry::SetValue(Hive::LocalMachine, kSlot0Key, "service", zx::registry::kRegBinary, &off, 1), 0);
  Start();
  std::string out = Run("n1: height\n");
  EXPECT_NE(out.find("? please, enter service mode to do this\r\n"), std::string::npos) << out;
  EXPECT_EQ(StoredWord("oflags.height"), 0);
  out = Run("n0 n1: a1: spectra\n");
  EXPECT_NE(out.find("please, enter service mode"), std::string::npos) << out;
  EXPECT_EQ(StoredWord("oflags.spectra[0]"), 0);
  out = Run("height\n");
  EXPECT_EQ(out.find("? "), std::string::npos) << out;
  EXPECT_EQ(StoredWord("oflags.height"), 1);
}

// `send2Host = 0` takes n4 and n5 out of the table; naming n5 afterwards must not reach n0.
TEST_F(VandorSelection, InactiveInterfaceDoesNotFallBackToN0) {
  // Both service values are written before the spawn so that Vandor reads them at start.
  SetBinService("SupportMessaging", 1);
  SetBinService("Send2Host", 1);
  Start();
  Run("height\n");
  ASSERT_EQ(StoredWord("oflags.height"), 1);
  // The statement must be accepted without a message; afterwards n5 has no active protocol.
  std::string out = Run("send2Host = 0\n");
  EXPECT_EQ(out.find("? "), std::string::npos) << out;
  out = Run("n5: end\n", "> n5: end");
  EXPECT_NE(out.find("? no protocol active on n5\r\n"), std::string::npos) << out;
  EXPECT_EQ(StoredWord("oflags.height"), 1);
}

// ---- In the process.

std::vector<std::string> g_messages;
// The level is prefixed as "level:" so a test can check it with substr(0, 2).
void Sink(int level, const char* line) { g_messages.push_back(std::to_string(level) + ":" + line); }

class SelectInProcess : public ::testing::Test {
 protected:
  // oflags is zeroed and service mode switched on, so any refusal below comes from the interface
  // check alone. The slot 0 key exists so that OutputSelect has somewhere to write.
  void SetUp() override {
    char tmpl[] = "/tmp/zarix-oselect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    zx::registry::SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(zx::registry::CreateKey(Hive::LocalMachine, kSlot0Key), 0);
    std::memset(&parameter_set::oflags, 0, sizeof parameter_set::oflags);
    parameter_set::service = 1;
    g_messages.clear();
    LogMessageSetSink(Sink);
  }
  void TearDown() override {
    LogMessageSetSink(nullptr);
    zx::registry::CloseStore();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// An interface without an active record must not fall back to n0.
TEST_F(SelectInProcess, InactiveInterfaceIsRefusedAndN0KeepsItsSelection) {
  // A null name makes n5 inactive. The deselection (token 0 with deselect) and the selection must
  // both fail, each with a level-2 message. The name is restored before the checks, so a failing
  // ASSERT cannot leave protocols[5] broken for later tests. Nothing was written, so height stays
  // unstored (-1).
  parameter_set::oflags.height = 1;
  parameter_set::oflags.spectra[0] = 1;
  const char* saved = protocols[5].name;
  protocols[5].name = nullptr;
  Selection s;
  s.interfaces = 1u << 5;
  s.deselect = true;
  EXPECT_NE(OutputSelect(0, s), 0);
  s.deselect = false;
  EXPECT_NE(OutputSelect(KW_HEIGHT, s), 0);
  protocols[5].name = saved;
  EXPECT_EQ(parameter_set::oflags.height, 1u);
  EXPECT_EQ(parameter_set::oflags.spectra[0], 1u);
  ASSERT_EQ(g_messages.size(), 2u);
  EXPECT_EQ(g_messages[0].substr(0, 2), "2:");
  EXPECT_NE(g_messages[0].find("no protocol active on n5"), std::string::npos) << g_messages[0];
  EXPECT_EQ(StoredWord("oflags.height"), -1);
}

TEST_F(SelectInProcess, UnknownTokenIsIllegal) {
  Selection s;
  // KW_MINHEIGHT is not a quantity, and token 0 needs deselect; both return -1 with one message
  // each.
  EXPECT_EQ(OutputSelect(KW_MINHEIGHT, s), -1);
  EXPECT_EQ(OutputSelect(0, s), -1);  // no quantity without `end`
  ASSERT_EQ(g_messages.size(), 2u);
  EXPECT_NE(g_messages[0].find("illegal symbol: #332"), std::string::npos);
}

// iInvHeight is not kept by the loader, so it is not written either; the word still changes.
TEST_F(SelectInProcess, InstantaneousInversionHeightStaysInMemory) {
  Selection s;
  // antennas is a bit mask, so 1 selects index 0 only.
  s.antennas = 1;
  EXPECT_EQ(OutputSelect(Q_INST_INVERSIONHEIGHT, s), 0);
  EXPECT_EQ(parameter_set::oflags.iInvHeight[0], 1u);
  EXPECT_EQ(parameter_set::oflags.iInvHeight[1], 0u);
  EXPECT_EQ(StoredWord("oflags.iInvHeight[0]"), -1);
}

// In these cases the text gets (6 - length) / 2 leading spaces, rounded down, and is padded with
// spaces to eight characters, so empty text gives eight spaces.
TEST(CentredCell, Positions) {
  struct Case {
    const char* chars;
    const char* cell;
  };
  const Case cases[] = {
      {"", "        "},  {"1", "  1     "},     {"n0", "  n0    "}, {"135", " 135    "},
      {"1245", " 1245   "}, {"1245R", "1245R   "}, {"12345R", "12345R  "},
  };
  for (const Case& c : cases) EXPECT_EQ(CentredCell(c.chars), c.cell) << c.chars;
}

TEST(OutputSelectCell, MarksAntennasAndComponents) {
  // oflags is process-wide, so it is set here and zeroed again at the end. spectra[5] holds only
  // n0's bit, which is why "R" (index 5) shows on n0 alone.
  std::memset(&parameter_set::oflags, 0, sizeof parameter_set::oflags);
  parameter_set::oflags.height = 2;
  parameter_set::oflags.spectra[0] = 3;
  parameter_set::oflags.spectra[5] = 1;
  parameter_set::oflags.vector[1] = 1;
  parameter_set::oflags.vector[2] = 1;
  parameter_set::oflags.vel_profile_shear = 0;
  parameter_set::oflags.dir_profile_shear = 1;  // the listing shows the speed word only
  // A linear search of OutputSelectTable up to the row with a null first word. An unknown word
  // records a failure and returns row 0, so the test goes on.
  auto row = [](const char* word) {
    for (int r = 0; OutputSelectTable[r].words[0]; ++r)
      if (std::strcmp(OutputSelectTable[r].words[0], word) == 0) return OutputSelectTable[r];
    ADD_FAILURE() << word;
    return OutputSelectTable[0];
  };
  EXPECT_EQ(OutputSelectCell(row("height"), 0), "        ");
  // height = 2 holds n1's bit only, so only interface 1's cell is marked.
  EXPECT_EQ(OutputSelectCell(row("height"), 1), "    x   ");
  EXPECT_EQ(OutputSelectCell(row("spectra"), 0), "  1R    ");
  EXPECT_EQ(OutputSelectCell(row("spectra"), 1), "  1     ");
  // vector[1] and vector[2] show as the components V and W.
  EXPECT_EQ(OutputSelectCell(row("vectorial"), 0), "  VW    ");
  EXPECT_EQ(OutputSelectCell(row("shearing"), 0), "        ");
  std::memset(&parameter_set::oflags, 0, sizeof parameter_set::oflags);
}

}  // namespace

}  // namespace oselect_test
