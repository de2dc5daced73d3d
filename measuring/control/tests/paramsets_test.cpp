// Parameter sets against the real registry store: save, recall, delete and reset with their
// parent links, the control and string commands, the service-mode gate, and the catalog
// text compared with a golden file (key write times masked).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/control/keywords.h"
#include "measuring/station/slots.h"
#include "measuring/control/paramsets.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/control/setting_commands.h"
#include "measuring/station/settings.h"
#include "platform/registry/registry.h"
#include "tests/support/test_paths.h"
#include "tests/support/text_patterns.h"

namespace paramsets_test {

namespace reg = zx::registry;

namespace {

// Every registry read and write in these tests goes to the local-machine hive under the temporary
// root set in SetUp.
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;
// Collects each logged line as the fixture formats it; the expectations below show the form
// "level:text", for example "2:B not found".
std::vector<std::string> g_messages;

void Sink(int level, const char* line) { g_messages.push_back(vandor_fixture::MessageEntry(level, line)); }

// Slot keys are the service key plus a backslash and the decimal slot number, so slot 3 is
// kServiceKey + "\\3".
std::string Slot(int s) { return std::string(kServiceKey) + "\\" + std::to_string(s); }

// Returns -1 when the slot has no readable "parent" value, so a missing link is told apart from a
// stored 0, which the delete tests expect when a set is left without a parent.
int64_t Parent(int s) {
  uint32_t p = 0;
  if (reg::ReadDword(kHklm, Slot(s), "parent", p) != reg::kOk) return -1;
  return p;
}

// Any read failure gives an empty string, because the status of ReadString is ignored.
std::string Text(const std::string& key, const std::string& name) {
  std::string out;
  reg::ReadString(kHklm, key, name, out);
  return out;
}

// Gives the stored bytes exactly as written, so tests can check the width and padding of numbers
// and fixed strings; an empty vector means the value could not be queried.
std::vector<uint8_t> Raw(const std::string& key, const std::string& name) {
  reg::Value v;
  if (reg::QueryValue(kHklm, key, name, v) != reg::kOk) return {};
  return std::vector<uint8_t>(v.data.begin(), v.data.end());
}

class Sets : public ::testing::Test {
 protected:
  // Each test gets a fresh store in its own mkdtemp directory, named through ZARIX_ROOT, and TZ is
  // UTC so time formatting does not depend on the host; the sink is installed only after the
  // message list is cleared.
  void SetUp() override {
    char tmpl[] = "/tmp/vandor_sets_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    ASSERT_EQ(reg::CreateKey(kHklm, kServiceKey), reg::kOk);
    SettingsInit();
    ASSERT_EQ(parameter_set::service.load(), 1);  // the first load starts in service mode
    g_messages.clear();
    LogMessageSetSink(Sink);
  }
  // The sink is removed first so nothing logs into g_messages during shutdown, and the store is
  // closed before its directory is deleted.
  void TearDown() override {
    LogMessageSetSink(nullptr);
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }
  // A recalled set saved with `save` leaves service mode; the tests go on in it.
  void Recall(const char* name) {
    // A failed ASSERT here only returns from this helper; the calling test goes on unless it
    // checks for a fatal failure.
    ASSERT_EQ(SetCommand(KW_RECALL, name), 0) << name;
    ASSERT_EQ(ControlCommand(KW_SERVICE), 0);
  }
  std::string root_;
};

// save stores the set as one that starts measuring (service and ave_stop both 0), while save2
// stores the service flag as it stands, here 1.
TEST_F(Sets, SaveRecallRoundTrip) {
  ASSERT_EQ(ValueSetter(KW_MINHEIGHT, 40, 0), 0);
  ASSERT_EQ(SetCommand(KW_SAVE, "A"), 0);
  EXPECT_EQ(SlotFindByName("A"), 1);
  EXPECT_EQ(Text(Slot(1), "ActivationScheduleTime"), "DoNever");
  EXPECT_EQ(Raw(Slot(1), "service"), std::vector<uint8_t>{0});
  EXPECT_EQ(Raw(Slot(1), "ave_stop"), std::vector<uint8_t>{0});
  ASSERT_EQ(ValueSetter(KW_MINHEIGHT, 50, 0), 0);
  ASSERT_EQ(SetCommand(KW_SAVE2, "B"), 0);
  EXPECT_EQ(Raw(Slot(2), "service"), std::vector<uint8_t>{1}) << "save2 keeps the current values";

  ASSERT_EQ(SetCommand(KW_RECALL, "A"), 0);
  EXPECT_EQ(parameter_set::min_height, 40);
  // Recalling a set records its slot as the parent of slot 0, the set in force.
  EXPECT_EQ(Parent(0), 1);
  EXPECT_EQ(parameter_set::service.load(), 0) << "a set saved with save starts measuring";

  // Once the recall of A has left service mode, even an unknown name is refused by the gate before
  // any lookup.
  EXPECT_NE(SetCommand(KW_RECALL, "Nope"), 0);
  EXPECT_EQ(g_messages.back(), "2:please, enter service mode to do this");
  ASSERT_EQ(ControlCommand(KW_SERVICE), 0);
  // Entering service mode is written through to slot 0 as well as held in memory.
  EXPECT_EQ(Raw(kSlot0Key, "service"), std::vector<uint8_t>{1});
  EXPECT_NE(SetCommand(KW_RECALL, "Nope"), 0);
  EXPECT_EQ(g_messages.back(), "2:Nope not found");
  EXPECT_EQ(parameter_set::min_height, 40) << "nothing loaded";
}

// Re-saving an existing name keeps its ActivationScheduleTime but rewrites the values; step is
// stored as an 8-byte double, read back with memcpy.
TEST_F(Sets, SavingAgainKeepsTheStartTime) {
  ASSERT_EQ(SetCommand(KW_SAVE, "A"), 0);
  ASSERT_EQ(reg::WriteString(kHklm, Slot(1), "ActivationScheduleTime", "07:00:00"), reg::kOk);
  ASSERT_EQ(ValueSetter(KW_STEP, 10, 0), 0);
  ASSERT_EQ(SetCommand(KW_SAVE, "A"), 0);
  EXPECT_EQ(Text(Slot(1), "ActivationScheduleTime"), "07:00:00");
  double step_saved = 0;
  auto raw = Raw(Slot(1), "step");
  ASSERT_EQ(raw.size(), 8u);
  std::memcpy(&step_saved, raw.data(), 8);
  EXPECT_EQ(step_saved, 10);
}

// Each save after a recall takes the recalled slot as its parent, giving the chain A(1) <- B(2) <-
// C(3).
TEST_F(Sets, ParentsThroughSaveRecallAndDelete) {
  ASSERT_EQ(SetCommand(KW_SAVE, "A"), 0);  // slot 1, no parent
  Recall("A");
  ASSERT_EQ(SetCommand(KW_SAVE, "B"), 0);  // slot 2 from A
  EXPECT_EQ(Parent(2), 1);
  Recall("B");
  ASSERT_EQ(SetCommand(KW_SAVE, "C"), 0);  // slot 3 from B
  EXPECT_EQ(Parent(3), 2);

  // Saving the set just recalled never makes it its own parent.
  Recall("B");
  ASSERT_EQ(SetCommand(KW_SAVE, "B"), 0);
  EXPECT_EQ(Parent(2), 1);

  // The children of a deleted set move to its parent.
  ASSERT_EQ(SetCommand(KW_DELETE, "B"), 0);
  EXPECT_EQ(SlotFindByName("B"), 0);
  EXPECT_FALSE(SlotExists(2));
  EXPECT_EQ(Parent(3), 1);
  EXPECT_EQ(Parent(0), 1) << "the set in force came from B";
  // A second delete finds no such set and reports it as not found.
  EXPECT_NE(SetCommand(KW_DELETE, "B"), 0);
  EXPECT_EQ(g_messages.back(), "2:B not found");
}

// With A and B each naming the other as parent, deleting A would hand B its own slot as parent;
// the expected 0 shows it gets none instead.
TEST_F(Sets, DeletingOneOfTwoSetsThatNameEachOtherLeavesNoSelfParent) {
  ASSERT_EQ(SetCommand(KW_SAVE, "A"), 0);
  ASSERT_EQ(SetCommand(KW_SAVE, "B"), 0);
  ASSERT_EQ(reg::WriteDword(kHklm, Slot(1), "parent", 2), reg::kOk);
  ASSERT_EQ(reg::WriteDword(kHklm, Slot(2), "parent", 1), reg::kOk);
  ASSERT_EQ(SetCommand(KW_DELETE, "A"), 0);
  EXPECT_EQ(Parent(2), 0);
  // An old store with a set that is its own parent: its children get no parent, not a gone slot.
  ASSERT_EQ(SetCommand(KW_SAVE, "C"), 0);
  int c = SlotFindByName("C");
  ASSERT_EQ(reg::WriteDword(kHklm, Slot(2), "parent", 2), reg::kOk);
  ASSERT_EQ(reg::WriteDword(kHklm, Slot(c), "parent", 2), reg::kOk);
  ASSERT_EQ(SetCommand(KW_DELETE, "B"), 0);
  EXPECT_EQ(Parent(c), 0);
}

// A slot whose default (unnamed) value is "Default" is protected from both save and delete; the
// slot number 255 is simply where the test puts it.
TEST_F(Sets, DefaultSetIsNeitherOverwrittenNorDeleted) {
  ASSERT_EQ(reg::CreateKey(kHklm, Slot(255)), reg::kOk);
  ASSERT_EQ(reg::WriteString(kHklm, Slot(255), "", "Default"), reg::kOk);
  EXPECT_NE(SetCommand(KW_SAVE, "Default"), 0);
  EXPECT_EQ(g_messages.back(), "2:Default paramter set can't be overwritten !");
  EXPECT_NE(SetCommand(KW_DELETE, "Default"), 0);
  EXPECT_EQ(g_messages.back(), "2:Default paramter set can't be deleted !");
  EXPECT_TRUE(SlotExists(255));
}

// Names up to 259 characters are accepted and 260 are refused; control characters (CR LF, tab,
// DEL) are refused as well, and nothing is saved under them.
TEST_F(Sets, NamesAreChecked) {
  std::string long_name(260, 'x');
  EXPECT_NE(SetCommand(KW_SAVE, long_name.c_str()), 0);
  EXPECT_EQ(g_messages.back(), "2:name too long: " + long_name);
  EXPECT_EQ(SetCommand(KW_SAVE, std::string(259, 'x').c_str()), 0);
  for (const char* bad : {"A\r\nSDR 000000000000 UTC forged", "tab\there", "del\x7f"}) {
    EXPECT_NE(SetCommand(KW_SAVE, bad), 0) << bad;
    EXPECT_EQ(SlotFindByName(bad), 0);
  }
}

// Reset with no parent recorded in slot 0 fails; after a recall it reloads the parent's values,
// undoing the later change from 60 back to 40.
TEST_F(Sets, Reset) {
  EXPECT_NE(ControlCommand(KW_RESET), 0);
  EXPECT_EQ(g_messages.back(), "2:no parent entry for reset");
  ASSERT_EQ(ValueSetter(KW_MINHEIGHT, 40, 0), 0);
  ASSERT_EQ(SetCommand(KW_SAVE2, "A"), 0);
  Recall("A");
  ASSERT_EQ(ValueSetter(KW_MINHEIGHT, 60, 0), 0);
  g_messages.clear();
  ASSERT_EQ(ControlCommand(KW_RESET), 0);
  // front() is checked because reset may log more lines after announcing which set it loads.
  EXPECT_EQ(g_messages.front(), "0:resetting parameter to A");
  EXPECT_EQ(parameter_set::min_height, 40);
}

// The last VolumeSet argument picks the antennas; only the automatic antenna 1 has its adjusted
// volume written back into parent slot 1 when service mode is entered.
TEST_F(Sets, AutomaticValuesGoBackToTheParent) {
  ASSERT_EQ(SetCommand(KW_SAVE, "A"), 0);
  Recall("A");
  ASSERT_EQ(VolumeSet(false, 0, true, 0x1), 0);    // antenna 1: automatic volume
  ASSERT_EQ(VolumeSet(true, 77, false, 0x2), 0);   // antenna 2: fixed volume
  parameter_set::sdr_prmtr[0].vol = 1234;          // as the measurement adjusts it
  parameter_set::sdr_prmtr[1].vol = 4321;
  ASSERT_EQ(ControlCommand(KW_SERVICE), 0);
  uint32_t vol = 0;
  auto raw = Raw(Slot(1), "sdr_prmtr[0].vol");
  ASSERT_EQ(raw.size(), 4u);
  std::memcpy(&vol, raw.data(), 4);
  EXPECT_EQ(vol, 1234u);
  raw = Raw(Slot(1), "sdr_prmtr[1].vol");
  ASSERT_EQ(raw.size(), 4u);
  std::memcpy(&vol, raw.data(), 4);
  // Antenna 2 is fixed, so slot 1 keeps the 4095 it held when A was saved rather than the 4321 set
  // in memory.
  EXPECT_EQ(vol, 4095u) << "a fixed volume stays out of the parent";
}

// stop and continue set and clear ave_stop in memory and in slot 0; start also clears it and
// raises prmtr_changed so the new state is picked up.
TEST_F(Sets, ControlCommands) {
  ASSERT_EQ(ControlCommand(KW_STOP), 0);
  EXPECT_EQ(parameter_set::ave_stop.load(), 1);
  EXPECT_EQ(Raw(kSlot0Key, "ave_stop"), std::vector<uint8_t>{1});
  ASSERT_EQ(ControlCommand(KW_CONTINUE), 0);
  EXPECT_EQ(Raw(kSlot0Key, "ave_stop"), std::vector<uint8_t>{0});
  ASSERT_EQ(ControlCommand(KW_STOP), 0);
  parameter_set::prmtr_changed = 0;
  ASSERT_EQ(ControlCommand(KW_START), 0);
  EXPECT_EQ(parameter_set::ave_stop.load(), 0);
  EXPECT_EQ(parameter_set::prmtr_changed.load(), 1);
  // acknowledge is not handled here and is refused with level 7 and the keyword's number.
  EXPECT_NE(ControlCommand(KW_ACKNOWLEDGE), 0);
  EXPECT_EQ(g_messages.back(), "7:illegal symbol: #378");
}

// service is forced back to 0 after every case because the service keyword itself sets it; a case
// counts as gated only when the last message is the gate text.
TEST_F(Sets, ServiceModeGate) {
  parameter_set::service = 0;
  struct {
    int keyword;
    bool gated;
  } cases[] = {{KW_STOP, true}, {KW_START, true}, {KW_CONTINUE, true}, {KW_RESET, true},
               {KW_ACKNOWLEDGE, false}, {KW_SERVICE, false}};
  for (auto c : cases) {
    g_messages.clear();
    ControlCommand(c.keyword);
    bool refused_by_gate = !g_messages.empty() && g_messages.back() == "2:please, enter service mode to do this";
    EXPECT_EQ(refused_by_gate, c.gated) << KeywordWord(c.keyword);
    parameter_set::service = 0;
  }
  // Each of the four set and string commands is refused with exactly one gate message, nothing is
  // saved and the label stays at its initial "SDR".
  g_messages.clear();
  EXPECT_NE(SetCommand(KW_SAVE, "A"), 0);
  EXPECT_NE(SetCommand(KW_DELETE, "A"), 0);
  EXPECT_NE(StringSetting(KW_LABEL, "XYZ"), 0);
  EXPECT_NE(StringSetting(KW_DEFPARAM, "A"), 0);
  EXPECT_EQ(g_messages, std::vector<std::string>(4, "2:please, enter service mode to do this"));
  EXPECT_EQ(SlotFindByName("A"), 0);
  EXPECT_STREQ(parameter_set::systemlabel, "SDR");
}

// The label holds 3 characters and is stored in 4 bytes padded with zeros, so "Q" becomes Q,0,0,0;
// a line break is refused and the old label kept.
TEST_F(Sets, StringSettings) {
  ASSERT_EQ(StringSetting(KW_LABEL, "ABCDE"), 0);
  EXPECT_EQ(g_messages.back(), "1:string too long, truncated to 3 characters");
  EXPECT_STREQ(parameter_set::systemlabel, "ABC");
  EXPECT_EQ(Raw(kSlot0Key, "systemlabel"), (std::vector<uint8_t>{'A', 'B', 'C', 0}));
  g_messages.clear();
  ASSERT_EQ(StringSetting(KW_LABEL, "Q"), 0);
  EXPECT_TRUE(g_messages.empty());
  EXPECT_EQ(Raw(kSlot0Key, "systemlabel"), (std::vector<uint8_t>{'Q', 0, 0, 0}));
  EXPECT_NE(StringSetting(KW_LABEL, "A\nB"), 0);
  EXPECT_STREQ(parameter_set::systemlabel, "Q");
  // The prompt holds 31 characters, stored in 32 bytes, so 40 characters are cut to 31 with a
  // level-1 warning.
  ASSERT_EQ(StringSetting(KW_PROMPT, std::string(40, 'p').c_str()), 0);
  EXPECT_EQ(g_messages.back(), "1:string too long, truncated to 31 characters");
  EXPECT_EQ(std::string(parameter_set::promptstring), std::string(31, 'p'));
  EXPECT_EQ(Raw(kSlot0Key, "promptstring").size(), 32u);
  EXPECT_NE(StringSetting(KW_DEFPARAM, "Nope"), 0);
  EXPECT_EQ(g_messages.back(), "7:Can't find parameter set: Nope for setting as default!!");
}

// Catalog rows carry key write times as twelve digits between double spaces; these change on every
// run, so they are masked before comparing with golden files.
std::string Masked(const std::string& text) {
  return test_patterns::ReplaceAll(text, "  [0-9]{12}  ", "  YYMMDDhhmmss  ");
}

// When VANDOR_UPDATE_GOLDEN is set, the current text is written to the file before it is read
// back, so the comparison passes and the file takes the new output.
std::string Golden(const std::string& name, const std::string& got) {
  std::string path = std::string(ZARIX_TEST_DATA) + "/data/" + name;
  if (getenv("VANDOR_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fixed clock, so catalog headers do not depend on when the test runs.
constexpr time_t kNow = 1781431200;  // 2026-06-14 10:00:00 UTC

TEST_F(Sets, CatalogOfTheSetInForceAlone) {
  std::string got = Masked(CatalogText(kNow));
  EXPECT_EQ(got, Golden("catalog_slot0.txt", got));
  // The footer counts 254 minus the rows listed, slot 0 among them.
  EXPECT_NE(got.find("1 entries, 253 free"), std::string::npos) << got;
}

// Zone code 3 in protocols[0] moves the dates by 7200 seconds; the expected row for slot 0 is the
// key's write time plus two hours, formatted as YYMMDDhhmmss.
TEST_F(Sets, CatalogDatesAreTheKeysWriteTimesInTheZoneOfN0) {
  int64_t written = 0;
  ASSERT_EQ(reg::KeyLastWriteTime(kHklm, kSlot0Key, written), reg::kOk);
  protocols[0].tz = 3;  // MESZ: two hours ahead of UTC
  time_t local = static_cast<time_t>(written + 7200);
  struct tm t {};
  gmtime_r(&local, &t);
  char want[64];
  std::snprintf(want, sizeof want, "     0       0  %02d%02d%02d%02d%02d%02d  ", t.tm_year % 100, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string got = CatalogText(kNow);
  EXPECT_NE(got.find(want), std::string::npos) << got;
  // The header line uses kNow shifted by the same two hours and names the zone.
  EXPECT_EQ(got.rfind("SDR 260614120000 MESZ catalog\r\n", 0), 0u) << got;
}

// A mix of chained sets, a 70-character name, two schedule formats, a set with its own zone code,
// the protected Default, and slot 9 whose name is a number and so is left out.
TEST_F(Sets, CatalogOfSeveralSets) {
  ASSERT_EQ(SetCommand(KW_SAVE, "Morning"), 0);
  Recall("Morning");
  ASSERT_EQ(SetCommand(KW_SAVE, "Noon"), 0);
  ASSERT_EQ(SetCommand(KW_SAVE, std::string(70, 'L').c_str()), 0);
  ASSERT_EQ(reg::WriteString(kHklm, Slot(1), "ActivationScheduleTime", "06:30:00"), reg::kOk);
  ASSERT_EQ(reg::WriteString(kHklm, Slot(2), "ActivationScheduleTime", "23:30"), reg::kOk);
  ASSERT_EQ(reg::WriteDword(kHklm, Slot(2), "protocols[0].tz", 3), reg::kOk);  // MESZ: +2 h
  ASSERT_EQ(reg::CreateKey(kHklm, Slot(255)), reg::kOk);
  ASSERT_EQ(reg::WriteString(kHklm, Slot(255), "", "Default"), reg::kOk);
  ASSERT_EQ(reg::CreateKey(kHklm, Slot(9)), reg::kOk);  // a name that is no text is not listed
  ASSERT_EQ(reg::WriteDword(kHklm, Slot(9), "", 5), reg::kOk);
  std::string got = Masked(CatalogText(kNow));
  EXPECT_EQ(got, Golden("catalog_sets.txt", got));
}

}  // namespace

}  // namespace paramsets_test
