// Parameter-set slots and key-addressed values against the real store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "measuring/station/slots.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "platform/registry/registry.h"
#include "tests/support/text_patterns.h"

namespace slots_test {

namespace reg = zx::registry;

namespace {

// Runs the parameter-set slot functions against a real registry store that is created under a
// fresh temporary root for each test. A slot is a child key of the service key, named by its
// number, and its unnamed value holds the set's name. The fixture points the store at the
// temporary root, creates slot 0, and sends log output into g_messages so that tests can compare
// the exact text. Tests build keys with the write helpers, call one slot operation, and read the
// values back to check what was copied, moved, kept or removed.
std::vector<std::string> g_messages;
// Keeps only the text after the first "? " in each log line, so that expectations hold whatever
// stamp comes before it.
void Sink(int, const char* line) {
  std::string s(line);
  g_messages.push_back(s.substr(s.find("? ") + 2));  // the text after the stamp
}

constexpr reg::Hive kHklm = reg::Hive::LocalMachine;
const std::string kService = kServiceKey;

// Slot(5) gives the service key, a backslash, then "5". Slot 0 is the key that SlotSaveAs saves
// from.
std::string Slot(int s) { return kService + "\\" + std::to_string(s); }

class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vandor_params_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Set before any store access, so that the store opens under this test's root rather than a
    // root left by an earlier test.
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    // Slot 0 must exist before every test, because loads, copies and saves all read from it.
    ASSERT_EQ(reg::CreateKey(kHklm, Slot(0)), reg::kOk);
    g_messages.clear();
    LogMessageSetSink(Sink);
  }
  void TearDown() override {
    // The sink is removed first, so that nothing logs into g_messages after the test. The store is
    // closed before its files are deleted, so the next SetUp opens a new store.
    LogMessageSetSink(nullptr);
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }
  void Named(int s, const char* name) {
    ASSERT_EQ(reg::CreateKey(kHklm, Slot(s)), reg::kOk);
    // The empty value name is the key's unnamed value, which holds the set name that
    // SlotFindByName matches. A return of 1 means the write succeeded.
    ASSERT_EQ(KeyWriteString(Slot(s).c_str(), "", name, 1), 1);
  }
  std::string root_;
};

// HsetDefault sets one low bit per level, (max-min)/step levels, capped at 48 (six bytes). For
// example, (210-30)/20 = 9 gives 0xFF and 0x01, (190-30)/20 = 8 gives 0xFF alone, and 15/20 gives
// none. A minimum of 0 selects all 48 levels.
TEST_F(Slots, DefaultLevelMask) {
  struct Case {
    double min, max, step;
    std::vector<uint8_t> mask;
  } cases[] = {
      {30, 210, 20, {0xFF, 0x01, 0, 0, 0, 0, 3}},          // 9 levels
      {30, 45, 20, {0, 0, 0, 0, 0, 0, 3}},                 // less than one level
      {10, 2000, 10, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3}},  // capped at 48
      {0, 210, 20, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3}},    // unset height: all levels
      {30, 190, 20, {0xFF, 0, 0, 0, 0, 0, 3}},             // exactly 8
  };
  for (const Case& c : cases) {
    parameter_set::min_height = c.min;
    parameter_set::max_height = c.max;
    parameter_set::step = c.step;
    uint8_t mask[7];
    HsetDefault(mask);
    EXPECT_EQ(std::vector<uint8_t>(mask, mask + 7), c.mask) << c.min << " " << c.max << " " << c.step;
  }
  // These globals live for the whole process, so they are put back for the tests that run later.
  parameter_set::min_height = 30;
  parameter_set::max_height = 210;
  parameter_set::step = 20;
}

// Slot 0 is also named "day", yet the search answers 4, so slot 0 is never searched. An answer of
// 0 therefore also means not found.
TEST_F(Slots, FindByNameIsCaseSensitiveAndSkipsSlot0) {
  ASSERT_EQ(KeyWriteString(Slot(0).c_str(), "", "day", 1), 1);
  Named(4, "day");
  Named(7, "Night");
  EXPECT_EQ(SlotFindByName("day"), 4);
  EXPECT_EQ(SlotFindByName("Night"), 7);
  EXPECT_EQ(SlotFindByName("night"), 0);
  EXPECT_EQ(SlotFindByName("none"), 0);
}

TEST_F(Slots, CopyKeepsValuesOnlyTheTargetHas) {
  Named(5, "five");
  KeyWriteDword(Slot(5).c_str(), "a", 1);
  KeyWriteDword(Slot(0).c_str(), "a", 9);
  KeyWriteDword(Slot(0).c_str(), "b", 2);
  // The first argument is the target and the second the source. Each source value overwrites the
  // target, and the count is returned. "b", which exists only in the target, is left as it was.
  EXPECT_EQ(SlotCopy(0, 5), 2);  // name and a
  uint32_t v = 0;
  EXPECT_EQ(KeyReadDword(Slot(0).c_str(), "a", &v), 4);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(KeyReadDword(Slot(0).c_str(), "b", &v), 4);
  EXPECT_EQ(v, 2u);
  // Source slot 8 does not exist, so nothing is copied and the call returns 0.
  EXPECT_EQ(SlotCopy(9, 8), 0);  // missing source
  EXPECT_EQ(SlotCopy(9, 5), 2);  // missing target is created
  EXPECT_EQ(SlotExists(9), 1);
}

TEST_F(Slots, ParentAndActivationTime) {
  Named(3, "x");
  // SlotParent answers 0 both when there is no "parent" value and, below, when "parent" is stored
  // as two binary bytes instead of a DWORD.
  EXPECT_EQ(SlotParent(3), 0u);
  KeyWriteDword(Slot(3).c_str(), "parent", 2);
  EXPECT_EQ(SlotParent(3), 2u);
  uint8_t wrong[2] = {1, 0};
  KeyWriteBinary(Slot(3).c_str(), "parent", wrong, 2);
  EXPECT_EQ(SlotParent(3), 0u);
  char text[32];
  EXPECT_EQ(SlotActivationTime(3, text, sizeof text), 0);
  KeyWriteString(Slot(3).c_str(), "ActivationScheduleTime", "06:30:00", 1);
  EXPECT_EQ(SlotActivationTime(3, text, sizeof text), 1);
  EXPECT_STREQ(text, "06:30:00");
}

TEST_F(Slots, LevelMaskLoad) {
  // -1 means the slot key itself is missing, as distinct from a missing mask value.
  EXPECT_EQ(SlotHsetLoad(12, 0), -1);  // no such slot
  // Missing: the default mask is taken and written.
  EXPECT_EQ(SlotHsetLoad(0, 1), 0);
  uint8_t mask[7];
  EXPECT_EQ(KeyReadBinary(Slot(0).c_str(), "protocols[1].hset", mask, 7), 3);
  // The default was also loaded into protocols[1].hset, the same bytes that were stored.
  EXPECT_EQ(std::memcmp(mask, protocols[1].hset, 7), 0);
  // Invalid size: replaced by the default.
  uint8_t three[3] = {1, 2, 3};
  KeyWriteBinary(Slot(0).c_str(), "protocols[2].hset", three, 3);
  EXPECT_EQ(SlotHsetLoad(0, 2), 1);
  EXPECT_EQ(KeyReadBinary(Slot(0).c_str(), "protocols[2].hset", mask, 7), 3);
  // Kept only in the service key: moved into the slot.
  uint8_t old[7] = {9, 9, 9, 9, 9, 9, 1};
  KeyWriteBinary(kServiceKey, "protocols[0].hset", old, 7);
  EXPECT_EQ(SlotHsetLoad(0, 0), 1);
  EXPECT_EQ(std::memcmp(protocols[0].hset, old, 7), 0);
  // A type of -1 means the value no longer exists, so the old copy was deleted from the service
  // key.
  EXPECT_EQ(KeyValueType(kServiceKey, "protocols[0].hset", nullptr), -1);
}

TEST_F(Slots, ZoneRead) {
  EXPECT_EQ(SlotTzRead(0, 0), -1);
  KeyWriteDword(kServiceKey, "protocols[0].tz", 3);
  // A zone that is found only under the service key is moved into the slot and returned. The
  // second read below finds it in the slot.
  EXPECT_EQ(SlotTzRead(0, 0), 3);  // moved into the slot
  EXPECT_EQ(KeyValueType(kServiceKey, "protocols[0].tz", nullptr), -1);
  EXPECT_EQ(SlotTzRead(0, 0), 3);
  EXPECT_EQ(SlotTzWrite(0, 1, 910), 0);
  EXPECT_EQ(SlotTzRead(0, 1), 910);
  // Writing to a missing slot returns 1 and does not create the slot.
  EXPECT_EQ(SlotTzWrite(40, 1, 2), 1);  // missing slot: not created
  EXPECT_EQ(StdTzRead(), -1);
  StdTzWrite(2);
  EXPECT_EQ(StdTzRead(), 2);
}

TEST_F(Slots, CleanUpCountsAndStamps) {
  Named(6, "six");
  KeyWriteDword(Slot(6).c_str(), "RestartFlag", 1);
  KeyWriteDword(Slot(6).c_str(), "LowPowerMode", 1);
  KeyWriteDword(Slot(6).c_str(), "restartflag_not_known", 1);
  // Only the exact names RestartFlag and LowPowerMode are removed. The lower-case lookalike stays.
  // The count of removed values is written into the _LastCleaned stamp.
  EXPECT_EQ(CleanSlot(6), 2);
  char text[128];
  ASSERT_EQ(KeyReadString(Slot(6).c_str(), "_LastCleaned", text, sizeof text), 1);
  EXPECT_TRUE(test_patterns::Matches(text, R"(\d{4}-0\d\d-\d\d \d\d:\d\d:\d\d \(2 entries\))")) << text;
  EXPECT_EQ(CleanSlot(6), 0);  // _LastCleaned itself stays

  double h = 30.0;
  KeyWriteBinary(Slot(0).c_str(), "min_height", &h, 8);
  KeyWriteBinary(kServiceKey, "min_height", &h, 8);
  KeyWriteDword(kServiceKey, "RestartFlag", 0);
  // The service-key min_height is removed because slot 0 holds it too. RestartFlag, of type 4,
  // stays.
  EXPECT_EQ(CleanServiceKey(), 1);
  EXPECT_EQ(KeyValueType(kServiceKey, "min_height", nullptr), -1);
  EXPECT_EQ(KeyValueType(kServiceKey, "RestartFlag", nullptr), 4);
}

TEST_F(Slots, KeyReadsFollowTheRegistryHelpersRules) {
  const char* key = kServiceKey;
  KeyWriteDword(key, "d", 7);
  char text[8];
  EXPECT_EQ(KeyReadString(key, "d", text, sizeof text), 0);  // DWORD read as text
  KeyWriteString(key, "s", "1234567", 1);
  // A string that is exactly 7 characters fits in 8 bytes together with its NUL. The 8-character
  // string below does not fit, so the read returns 0.
  EXPECT_EQ(KeyReadString(key, "s", text, sizeof text), 1);  // 7 characters and the NUL
  KeyWriteString(key, "s", "12345678", 1);
  EXPECT_EQ(KeyReadString(key, "s", text, sizeof text), 0);  // does not fit
  uint32_t v;
  EXPECT_EQ(KeyReadDword(key, "s", &v), 0);
  EXPECT_EQ(KeyWriteDword("SYSTEM\\NoSuchKey", "x", 1), 0);  // keys are never created
  EXPECT_EQ(KeyDeleteValue(key, "nothing"), 0);
  // Deleting a missing value from an existing key returns 0. A missing key gives a nonzero result.
  EXPECT_NE(KeyDeleteValue("SYSTEM\\NoSuchKey", "x"), 0);
}

// A %NAME% is replaced only when the variable is set. Otherwise it is copied as it stands, percent
// signs included, and scanning goes on after it, so in the last case the next name still expands.
// A lone % or %% is left unchanged.
TEST_F(Slots, ExpandText) {
  setenv("VANDOR_TEST_DIR", "/opt/x", 1);
  unsetenv("VANDOR_TEST_NONE");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%VANDOR_TEST_DIR%\\a.exe", "/opt/x\\a.exe"},
      {"%VANDOR_TEST_NONE%\\a", "%VANDOR_TEST_NONE%\\a"},
      {"50%", "50%"},
      {"%%", "%%"},
      {"a%VANDOR_TEST_NONE%%VANDOR_TEST_DIR%b", "a%VANDOR_TEST_NONE%/opt/xb"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(ExpandText(c.in, out, sizeof out), 0) << c.in;
    EXPECT_STREQ(out, c.out);
  }
  char small[6];
  // "/opt/x" needs 7 bytes with its NUL, one more than the 6-byte buffer, so the call returns 1.
  EXPECT_EQ(ExpandText("%VANDOR_TEST_DIR%", small, sizeof small), 1);
}

std::string Text(int s, const char* name) {
  // The buffer starts empty, so a failed read returns "".
  char text[300] = "";
  KeyReadString(Slot(s).c_str(), name, text, sizeof text);
  return text;
}

uint8_t Byte(int s, const char* name) {
  // 0xEE stays as the result when the value is missing or the read fails.
  uint8_t b = 0xEE;
  KeyReadBinary(Slot(s).c_str(), name, &b, 1);
  return b;
}

TEST_F(Slots, SavingTwiceKeepsTheStartTime) {
  double h = 40.0;
  KeyWriteBinary(Slot(0).c_str(), "min_height", &h, 8);
  uint8_t one = 1;
  KeyWriteBinary(Slot(0).c_str(), "service", &one, 1);
  KeyWriteString(Slot(0).c_str(), "ActivationScheduleTime", "01:00:00", 1);  // from a recall
  KeyWriteDword(Slot(0).c_str(), "parent", 7);
  // Saving to a new name fills a new slot. It writes "DoNever" over the recalled schedule time,
  // sets service and ave_stop to 0 when the second argument is 1, and keeps slot 0's parent.
  EXPECT_EQ(SlotSaveAs("A", 1), 0);
  EXPECT_EQ(Text(1, ""), "A");
  EXPECT_EQ(Text(1, "ActivationScheduleTime"), "DoNever");
  EXPECT_EQ(Byte(1, "service"), 0);
  EXPECT_EQ(Byte(1, "ave_stop"), 0);
  EXPECT_EQ(SlotParent(1), 7u);

  KeyWriteString(Slot(1).c_str(), "ActivationScheduleTime", "06:00:00", 1);
  h = 50.0;
  KeyWriteBinary(Slot(0).c_str(), "min_height", &h, 8);
  // Saving over an existing name updates the values that come from slot 0 but keeps the slot's own
  // schedule time. No second slot is made.
  EXPECT_EQ(SlotSaveAs("A", 1), 0);
  double stored = 0;
  EXPECT_EQ(KeyReadBinary(Slot(1).c_str(), "min_height", &stored, 8), 3);
  EXPECT_EQ(stored, 50.0);
  EXPECT_EQ(Text(1, "ActivationScheduleTime"), "06:00:00");
  EXPECT_EQ(SlotExists(2), 0);

  EXPECT_EQ(SlotSaveAs("B", 0), 0);  // save2 keeps the current modes
  EXPECT_EQ(Byte(2, "service"), 1);
  EXPECT_TRUE(g_messages.empty());
}

TEST_F(Slots, SavingTheRecalledSetKeepsItsOwnParent) {
  Named(2, "base");
  Named(3, "A");
  KeyWriteDword(Slot(3).c_str(), "parent", 2);
  // After a recall of A, slot 0 names A's slot as its parent.
  SlotCopy(0, 3);
  KeyWriteDword(Slot(0).c_str(), "parent", 3);
  // Slot 0's parent is the slot being overwritten, so A keeps its own parent 2 and does not become
  // its own parent.
  EXPECT_EQ(SlotSaveAs("A", 1), 0);
  EXPECT_EQ(SlotParent(3), 2u);
  // Saved as another set, A is that set's parent.
  EXPECT_EQ(SlotSaveAs("B", 1), 0);
  EXPECT_EQ(SlotParent(SlotFindByName("B")), 3u);
}

TEST_F(Slots, DefaultSetCannotBeOverwrittenOrDeleted) {
  Named(255, "default");
  // Both refusals return 2. Deleting an unknown name returns 1. Each case logs one line, ending in
  // CRLF.
  EXPECT_EQ(SlotSaveAs("default", 1), 2);
  EXPECT_EQ(SlotDelete("default"), 2);
  EXPECT_EQ(SlotDelete("nothing"), 1);
  EXPECT_EQ(g_messages, (std::vector<std::string>{"Default paramter set can't be overwritten !\r\n",
                                                  "Default paramter set can't be deleted !\r\n",
                                                  "nothing not found\r\n"}));
  EXPECT_EQ(SlotExists(255), 1);
}

TEST_F(Slots, NoFreeSlot) {
  // Slots 1 to 254 all exist. Slot 255 does not, yet it is not taken as free.
  for (int s = 1; s <= 254; ++s) ASSERT_EQ(reg::CreateKey(kHklm, Slot(s)), reg::kOk);
  EXPECT_EQ(SlotSaveAs("new", 1), 1);
  EXPECT_EQ(g_messages, (std::vector<std::string>{"no slot free for new\r\n"}));
}

TEST_F(Slots, DeletingAParentReparentsItsChildren) {
  Named(1, "A");
  Named(2, "B");
  Named(3, "C");
  KeyWriteDword(Slot(2).c_str(), "parent", 1);
  KeyWriteDword(Slot(3).c_str(), "parent", 2);
  KeyWriteDword(Slot(0).c_str(), "parent", 2);
  // In the chain A(1) <- B(2) <- C(3), with slot 0 under B, deleting B moves C and slot 0 to B's
  // parent, A. A stays without a parent.
  EXPECT_EQ(SlotDelete("B"), 0);
  EXPECT_EQ(SlotExists(2), 0);
  EXPECT_EQ(SlotParent(3), 1u);
  EXPECT_EQ(SlotParent(0), 1u);
  EXPECT_EQ(SlotParent(1), 0u);
}

TEST_F(Slots, AutomaticValuesReturnToTheParent) {
  Named(4, "parent set");
  KeyWriteDword(Slot(0).c_str(), "parent", 4);
  for (int n = 0; n < kParamAntennas; ++n) parameter_set::mng_flags[n] = ManagementFlags{0, 0};
  parameter_set::mng_flags[0].autovol = 1;
  parameter_set::sdr_prmtr[0].vol = 1234;
  parameter_set::sdr_prmtr[1].vol = 99;
  parameter_set::mng_flags[2].autorange = 1;
  parameter_set::sdr_prmtr[2].range = 2;
  // The volume and range of each antenna are written to the parent slot only when that antenna's
  // auto flag is set: vol[0] as 4 bytes and range[2] as 1 byte. vol[1] and range[0] are not
  // written.
  AutoValuesSaveToParent();
  uint32_t vol = 0;
  EXPECT_EQ(KeyReadBinary(Slot(4).c_str(), "sdr_prmtr[0].vol", &vol, 4), 3);
  EXPECT_EQ(vol, 1234u);
  EXPECT_EQ(KeyValueType(Slot(4).c_str(), "sdr_prmtr[1].vol", nullptr), -1);
  EXPECT_EQ(Byte(4, "sdr_prmtr[2].range"), 2);
  EXPECT_EQ(KeyValueType(Slot(4).c_str(), "sdr_prmtr[0].range", nullptr), -1);
}

}  // namespace

}  // namespace slots_test
