// Settings load against the real registry store in a fresh state root per test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Source/REGISTRY.h"
#include "measuring/station/slots.h"
#include "measuring/station/interfaces.h"
#include "measuring/control/scheduler.h"
#include "measuring/station/settings.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "measuring/measure/heating.h"
#include "measuring/station/hooks.h"
#include "tests/support/test_paths.h"

namespace settings_test {

// The settings loader reloads the heating settings through the hook the program's main installs.
[[maybe_unused]] static const bool kHooksInstalled = (station_hooks.heatingLoadSettings = HeatingLoadSettings, true);

namespace reg = zx::registry;

namespace {

// Every helper and test addresses the local-machine hive. The two key names are copied into
// std::string so they can be joined with a backslash and a slot number.
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;
const std::string kService = kServiceKey;
const std::string kSlot0 = kSlot0Key;

// Builds the path of numbered slot s under the service key. For example, Slot(3) is the service
// key, a backslash and "3". The named-set tests create these slots beside slot 0.
std::string Slot(int s) { return kService + "\\" + std::to_string(s); }

// Writes the value's 4 bytes as a DWORD. ASSERT_EQ inside a void helper only returns from the
// helper on failure, so the calling test goes on and reports its own mismatches as well.
void PutDword(const std::string& key, const std::string& name, uint32_t v) {
  ASSERT_EQ(reg::SetValue(kHklm, key, name, reg::kRegDword, &v, 4), reg::kOk);
}
// Text is stored with its terminating NUL (size + 1), the form GetText strips again. Callers pass
// kRegExpandSz where the test checks that the loader keeps the expandable type.
void PutText(const std::string& key, const std::string& name, const std::string& text,
             uint32_t type = reg::kRegSz) {
  ASSERT_EQ(reg::SetValue(kHklm, key, name, type, text.c_str(), text.size() + 1), reg::kOk);
}
// Stores the raw 8 bytes of a double as binary, the form GetDouble reads back and the slot's set
// values are expected in.
void PutDouble(const std::string& key, const std::string& name, double v) {
  ASSERT_EQ(reg::SetValue(kHklm, key, name, reg::kRegBinary, &v, 8), reg::kOk);
}
// Plants arbitrary byte forms, such as a 2-byte port or a 4-byte height, that the loader must
// migrate or reject.
void PutBytes(const std::string& key, const std::string& name, std::vector<uint8_t> bytes) {
  ASSERT_EQ(reg::SetValue(kHklm, key, name, reg::kRegBinary, bytes.data(), bytes.size()), reg::kOk);
}

// Checks presence only, not type, and records no failure when the value is absent, unlike Get.
bool Has(const std::string& key, const std::string& name) {
  reg::Value v;
  return reg::QueryValue(kHklm, key, name, v) == reg::kOk;
}
// A missing value records a non-fatal failure naming key and value, then returns the empty Value,
// so the typed getters below yield 0 or "" and the test keeps running.
reg::Value Get(const std::string& key, const std::string& name) {
  reg::Value v;
  EXPECT_EQ(reg::QueryValue(kHklm, key, name, v), reg::kOk) << key << " " << name;
  return v;
}
// Gives 0 unless the value is a DWORD of exactly 4 bytes, so a text or binary value compares as 0
// rather than as whatever bytes it holds.
uint32_t GetDword(const std::string& key, const std::string& name) {
  reg::Value v = Get(key, name);
  uint32_t x = 0;
  if (v.type == reg::kRegDword && v.data.size() == 4) std::memcpy(&x, v.data.data(), 4);
  return x;
}
std::string GetText(const std::string& key, const std::string& name) {
  reg::Value v = Get(key, name);
  // All bytes are copied regardless of type, and trailing NULs are dropped, so a stored "abc" plus
  // its NUL compares equal to "abc".
  std::string s(v.data.begin(), v.data.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}
double GetDouble(const std::string& key, const std::string& name) {
  reg::Value v = Get(key, name);
  double x = 0;
  // Any 8-byte value is accepted whatever its type; other sizes give 0.
  if (v.data.size() == 8) std::memcpy(&x, v.data.data(), 8);
  return x;
}

// The service key as the operators' tool exports it.
std::string RegExport(const std::string& root) {
  // The export goes to a fixed file in the test root. It is removed first so a failed export
  // cannot leave the previous run's text to be compared.
  std::string file = root + "/export.reg";
  std::filesystem::remove(file);
  int code = -1;
  // rc tells whether the tool could be started at all, and code is its exit status; both must be 0
  // for the export to be trusted.
  int rc = zx::process::Run({std::string(ZARIX_BIN_DIR) + "/reg", "export", "HKLM\\" + kService, file}, 60000, code);
  EXPECT_EQ(rc, 0) << "reg could not run";
  EXPECT_EQ(code, 0);
  // Read in binary so the comparison with the golden file is byte for byte. If no file was
  // written, the stream yields nothing and an empty string comes back, which the caller asserts
  // against.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own temporary directory as the store's root, so values written by one test
// never reach another; the VoltageLoggingAndRelayPort test relies on this by deleting the root to
// start over.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vandor_variab_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the path of the directory it
    // created.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The store is opened under this root, as the reset at the start of each
    // VoltageLoggingAndRelayPort case shows. The overwrite flag replaces whatever the previous
    // test set.
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    // Fixing the zone to UTC makes the default std_tz row 0 on every host; tzset makes the C
    // library pick the new TZ up now.
    setenv("TZ", "UTC", 1);
    tzset();
    // Every test starts with an empty service key and no slot 0; tests that need a slot call
    // WithSlot0 or let SettingsInit create it.
    ASSERT_EQ(reg::CreateKey(kHklm, kService), reg::kOk);
  }
  void TearDown() override {
    // The store is closed before its directory is deleted, and the next test's first registry call
    // opens it again under the new root.
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }
  // A store as the installation leaves it plus slot 0.
  void WithSlot0() { ASSERT_EQ(reg::CreateKey(kHklm, kSlot0), reg::kOk); }
  std::string root_;
};

TEST_F(Settings, EmptyStoreIsFilledWithEveryDefault) {
  // Runs on a store holding only the empty service key, so every value in the export is one the
  // loader filled in.
  SettingsInit();
  reg::CloseStore();  // the tool reads the same file
  std::string exported = RegExport(root_);
  ASSERT_FALSE(exported.empty());
  std::string golden_path = std::string(ZARIX_TEST_DATA) + "/data/empty_store.reg";
  // When VANDOR_UPDATE_GOLDEN is set to any value, the golden file is rewritten from this run
  // before the comparison, which then passes by construction.
  if (getenv("VANDOR_UPDATE_GOLDEN")) {
    std::ofstream(golden_path, std::ios::binary) << exported;
  }
  std::ifstream in(golden_path, std::ios::binary);
  ASSERT_TRUE(in) << golden_path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(exported, golden.str());

  // The seven interfaces default to consecutive ports, 55000 for n0 up to 55006 for n6, both in
  // the store and in the protocols table.
  for (int n = 0; n < 7; ++n) {
    EXPECT_EQ(GetDword(kService, "protocols[" + std::to_string(n) + "].port"), 55000u + n);
    EXPECT_EQ(protocols[n].port, 55000 + n);
  }
  EXPECT_EQ(GetDword(kService, "std_tz"), 0u);  // TZ=UTC: row 0

  // Everything is complete now: a second start changes nothing.
  SettingsInit();
  reg::CloseStore();
  EXPECT_EQ(RegExport(root_), exported);
}

TEST_F(Settings, EmptySlotLoadsTheStandardFiveBeams) {
  SettingsInit();
  // Only row 0 of the transmit frequencies is filled, 1502 for the first five antennas; every
  // other frequency row stays 0.
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(parameter_set::xmit_freq[0][n], 1502.0) << n;
    for (int f = 1; f < kParamFreqRows; ++f) EXPECT_EQ(parameter_set::xmit_freq[f][n], 0.0);
  }
  // The third beam has azimuth 0 like the first; FlatBasisLeavesOnlyTheVerticalBeam names index 2
  // as the vertical beam.
  double expected_az[5] = {0, 90, 0, 180, 270};
  for (int n = 0; n < 5; ++n)
    EXPECT_DOUBLE_EQ(derived_tables::AzimuthInUse[n], expected_az[n]) << n;
  EXPECT_EQ(parameter_set::basis_3d[0], 0);
  EXPECT_EQ(parameter_set::basis_3d[1], 1);
  EXPECT_EQ(parameter_set::basis_3d[2], 2);
  EXPECT_EQ(parameter_set::zenith[0][2], 0.0);
  EXPECT_STREQ(parameter_set::systemlabel, "SDR");
  EXPECT_STREQ(parameter_set::promptstring, "KVT.3100 > ");
  EXPECT_EQ(parameter_set::sdr_prmtr[5].range, 3);
  EXPECT_EQ(parameter_set::mng_flags[2].autorange, 0);
  EXPECT_EQ(parameter_set::mng_flags[1].autorange, 1);
}

TEST_F(Settings, PiezoAntennaStartsAt3000Hz) {
  // An expandable string is used so the antenna type is read the way it is stored by installation.
  PutText(kService, "AntennaType", "24_Piezo", reg::kRegExpandSz);
  SettingsInit();
  EXPECT_EQ(service_settings::AntennaKind, 4);
  // The piezo type selects kind 4 and factor 0.7, and it moves the default transmit frequency in
  // row 0 from 1502 to 3000.
  EXPECT_DOUBLE_EQ(service_settings::AntennaFactor, 0.7);
  EXPECT_EQ(parameter_set::xmit_freq[0][0], 3000.0);
}

TEST_F(Settings, UnknownAntennaTypeIsSettledByTheZenithCoefficients) {
  const double k150[4] = {1.3970538, -8.0437994, 50.446598, -63.129612};
  PutText(kService, "AntennaType", "something", reg::kRegExpandSz);
  // Each coefficient is off by 5e-8, which MathNearlyEqual still counts as equal (see
  // ValueNamesAndNearEquality), so the match must go through the near comparison, not exact
  // equality.
  for (int i = 0; i < 4; ++i) PutDouble(kService, "zc_coeff[" + std::to_string(i) + "]", k150[i] + 5e-8);
  SettingsInit();
  EXPECT_STREQ(service_settings::AntennaType, "24_1.50");
  EXPECT_EQ(service_settings::AntennaKind, 3);
  // The type that was settled is written back over the unknown text, keeping the expandable string
  // type.
  EXPECT_EQ(Get(kService, "AntennaType").type, reg::kRegExpandSz);
  EXPECT_EQ(GetText(kService, "AntennaType"), "24_1.50");
}

// A station whose stored max_height reaches above the built-in one reports every stored level
// until someone selects levels by hand: the default selection is made from the stored heights.
TEST_F(Settings, LevelSelectionDefaultFollowsTheStoredHeights) {
  // levels is how many low bits of the height mask are expected to be set. In each valid row it
  // equals (max - min) / step, for example (610 - 30) / 20 = 29.
  struct Case {
    double min, step, max;
    int levels;
    double max_in_use;
  };
  const Case cases[] = {
      {30, 20, 610, 29, 610},  // above the built-in 210 m
      {30, 20, 210, 9, 210},   // the built-in heights
      {50, 10, 150, 10, 150},  // a finer step
      {30, 20, 990, 48, 990},  // every gate
      {30, 20, 2000, 9, 210},  // more than there are gates: out of range, the built-in heights
  };
  WithSlot0();
  for (const Case& c : cases) {
    SCOPED_TRACE("max_height " + std::to_string(c.max) + " step " + std::to_string(c.step));
    // The stored masks are deleted on every pass, so each case's default selection is derived
    // again instead of the previous case's mask being read back.
    for (int n = 0; n <= 2; ++n) reg::DeleteValue(kHklm, kSlot0, "protocols[" + std::to_string(n) + "].hset");
    PutDouble(kSlot0, "min_height", c.min);
    PutDouble(kSlot0, "step", c.step);
    PutDouble(kSlot0, "max_height", c.max);
    PutDouble(kSlot0, "noise", c.max + 3 * c.step);  // the noise records lie above the gates
    SettingsInit();
    // Bit k of the selection lies in byte k / 8. For 29 levels, bytes 0 to 2 are 0xFF and byte 3
    // is 0x1F (five bits); byte 6 is expected to be 3 in every case.
    std::vector<uint8_t> want(7, 0);
    for (int bit = 0; bit < c.levels; ++bit) want[size_t(bit / 8)] |= uint8_t(1u << (bit % 8));
    want[6] = 3;
    for (int n = 0; n <= 2; ++n) {
      // The mask must match both in memory and as stored in slot 0 for interfaces n0 to n2.
      EXPECT_EQ(std::vector<uint8_t>(protocols[n].hset, protocols[n].hset + 7), want) << "n" << n;
      EXPECT_EQ(Get(kSlot0, "protocols[" + std::to_string(n) + "].hset").data, want) << "n" << n;
    }
    // The last case, max 2000 with step 20, is out of range, so both the mask and the height in
    // force fall back to the built-in 210 with 9 levels.
    EXPECT_EQ(parameter_set::max_height, c.max_in_use);
  }
}

TEST_F(Settings, OldFormsAreMigrated) {
  WithSlot0();
  PutDword(kService, "FinishDataIf", 1);
  PutDword(kService, "FinishDataWhen", 0);               // old DWORD form
  PutText(kService, "FactorMinHeight", "2.5");           // old text form
  PutBytes(kSlot0, "protocols[3].port", {0x10, 0x27});   // old 2-byte port in slot 0: 10000
  PutBytes(kService, "protocols[0].hset", {1, 2, 3, 4, 5, 6, 7});  // mask in the service key
  PutDword(kService, "protocols[1].tz", 2);              // zone in the service key
  PutDword(kSlot0, "std_tz", 3);                         // std_tz in a slot
  PutDouble(kSlot0, "min_height", 30.0);
  PutDouble(kService, "min_height", 99.0);               // a set value left in the service key
  PutDword(kSlot0, "RestartFlag", 1);                    // a service value left in a slot

  // One load must do all the migrations at once: convert old value types, move values between the
  // service key and slot 0, and delete strays.
  SettingsInit();

  EXPECT_EQ(Get(kService, "FinishDataWhen").type, reg::kRegExpandSz);
  EXPECT_EQ(GetText(kService, "FinishDataWhen"), "AfterAveraging");
  EXPECT_EQ(service_settings::FinishDataMode, 1);
  EXPECT_EQ(Get(kService, "FactorMinHeight").type, reg::kRegDword);
  EXPECT_EQ(GetDword(kService, "FactorMinHeight"), 1297u);  // (2 * 20 - 30) / 340 * 44100
  EXPECT_EQ(service_settings::FactorMinHeight, 1297u);
  EXPECT_EQ(GetDword(kService, "protocols[3].port"), 10000u);
  // The migrated port is moved, not copied: it is gone from slot 0 and now lives in the service
  // key.
  EXPECT_FALSE(Has(kSlot0, "protocols[3].port"));
  EXPECT_FALSE(Has(kService, "protocols[0].hset"));
  reg::Value hset = Get(kSlot0, "protocols[0].hset");
  EXPECT_EQ(hset.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(protocols[0].hset[6], 7);
  EXPECT_FALSE(Has(kService, "protocols[1].tz"));
  EXPECT_EQ(GetDword(kSlot0, "protocols[1].tz"), 2u);
  EXPECT_FALSE(Has(kSlot0, "std_tz"));
  EXPECT_FALSE(Has(kService, "min_height"));
  EXPECT_FALSE(Has(kSlot0, "RestartFlag"));
  EXPECT_EQ(service_settings::RestartFlag, 0u);
  // The cleanup record in each key is expected to report a count of one entry.
  EXPECT_NE(GetText(kService, "_LastCleaned").find(" (1 entries)"), std::string::npos);
  EXPECT_NE(GetText(kSlot0, "_LastCleaned").find(" (1 entries)"), std::string::npos);
}

TEST_F(Settings, FactorMinHeightTable) {
  struct Case {
    const char* text;
    uint32_t samples;
  } cases[] = {{"2.0", 0}, {"2.5", 1297}, {"9.0", 0 /* 1.0 */}, {"x", 0}, {"2.25", 648}};
  for (const Case& c : cases) {
    // The text form is planted again on every pass, so each case exercises the conversion and not
    // the DWORD left by the previous case.
    PutText(kService, "FactorMinHeight", c.text);
    SettingsInit();
    EXPECT_EQ(service_settings::FactorMinHeight, c.samples) << c.text;
    EXPECT_EQ(Get(kService, "FactorMinHeight").type, reg::kRegDword) << c.text;
  }
}

TEST_F(Settings, ValuesOfTheWrongTypeGetTheDefault) {
  WithSlot0();
  // Each value has a type other than its row expects. Service values only get the default in
  // memory, while the set values in slot 0 are replaced in the store too.
  PutText(kService, "RestartFlag", "1");                  // DWORD expected
  PutDword(kService, "TypeWatchDog", 5);                   // text expected
  PutBytes(kSlot0, "min_height", {1, 2, 3, 4});            // 8 bytes expected
  PutDword(kSlot0, "step", 40);                            // binary expected
  SettingsInit();
  EXPECT_EQ(service_settings::RestartFlag, 0u);
  EXPECT_EQ(Get(kService, "RestartFlag").type, reg::kRegSz);  // service rows: not rewritten
  EXPECT_STREQ(service_settings::TypeWatchDog, "NoneWatchDog");
  // Like RestartFlag, TypeWatchDog is left with its wrong DWORD type; only the variable falls back
  // to the default text.
  EXPECT_EQ(Get(kService, "TypeWatchDog").type, reg::kRegDword);
  EXPECT_EQ(parameter_set::min_height, 30.0);  // set values: replaced
  EXPECT_EQ(GetDouble(kSlot0, "min_height"), 30.0);
  EXPECT_EQ(parameter_set::step, 20.0);
  EXPECT_EQ(Get(kSlot0, "step").type, reg::kRegBinary);
}

TEST_F(Settings, ClampsAndLimits) {
  struct Case {
    const char* name;
    uint32_t stored;
    // Captureless lambdas convert to this plain function pointer, giving each row its own reader
    // for the variable the stored value feeds.
    int32_t (*read)();
    int32_t expected;
  } cases[] = {
      {"NmbTempSensors", 0, [] { return service_settings::NmbTempSensors; }, 1},
      {"NmbTempSensors", 9, [] { return service_settings::NmbTempSensors; }, 4},
      {"NmbVoltages", 0xFFFFFFFF, [] { return service_settings::NmbVoltages; }, 0},
      {"NmbVoltages", 5, [] { return service_settings::NmbVoltages; }, 2},
      {"NmbDigitalIn", 11, [] { return service_settings::NmbDigitalIn; }, 1},
      {"NmbDigitalIn", 7, [] { return service_settings::NmbDigitalIn; }, 3},
      {"NmbDigitalIn", 0xFFFFFFFF, [] { return service_settings::NmbDigitalIn; }, 0},
      {"NmbCounterIn", 5, [] { return service_settings::NmbCounterIn; }, 1},
      {"LowPowerMode", 7, [] { return static_cast<int32_t>(service_settings::LowPowerMode); }, 1},
  };
  for (const Case& c : cases) {
    PutDword(kService, c.name, c.stored);
    SettingsInit();
    EXPECT_EQ(c.read(), c.expected) << c.name << " " << c.stored;
    // Each stored value is removed after its case so it cannot affect later rows; the voltage
    // count, for example, decides whether the voltage tables are read.
    reg::DeleteValue(kHklm, kService, c.name);
  }
  // Reloading with NmbDigitalIn at 11 checks the flag derived from it, not just the clamped count.
  PutDword(kService, "NmbDigitalIn", 11);
  SettingsInit();
  EXPECT_EQ(service_settings::DigitalInFlag, 1);
}

TEST_F(Settings, TextLimits) {
  struct Case {
    const char* name;
    const char* stored;
    double* var;
    double expected;
    // A null written means the stored text must stay untouched even when the value in force
    // differs from it.
    const char* written;  // value afterwards, null = left as stored
  } cases[] = {
      {"SpeakerDistance", "0.14", &service_settings::SpeakerDistance, 0.13, nullptr},
      {"SpeakerDistance", "0.115", &service_settings::SpeakerDistance, 0.115, nullptr},
      {"RassXmitFrequency", "2e9", &service_settings::RassXmitFrequency, 1.29e9, "1.29e9"},
      {"RassXmitFrequency", "abc", &service_settings::RassXmitFrequency, 1.29e9, "1.29e9"},
      {"RassXmitFrequency", "5e8", &service_settings::RassXmitFrequency, 5e8, nullptr},
      {"EffRassAntRadius", "9", &service_settings::EffRassAntRadius, 0.8, "0.800000"},
      {"MinXTLLevel", "junk", &service_settings::MinXTLLevel, -6.0, nullptr},
  };
  for (const Case& c : cases) {
    PutText(kService, c.name, c.stored);
    SettingsInit();
    EXPECT_DOUBLE_EQ(*c.var, c.expected) << c.name << " " << c.stored;
    EXPECT_EQ(GetText(kService, c.name), c.written ? c.written : c.stored) << c.name;
  }
}

TEST_F(Settings, MessagingGate) {
  struct Case {
    uint32_t support, send, two;
    uint32_t send_out, two_out;
  } cases[] = {{0, 1, 1, 0, 0}, {1, 0, 1, 0, 0}, {1, 1, 0, 1, 0}, {1, 1, 1, 1, 1}};
  for (const Case& c : cases) {
    PutDword(kService, "SupportMessaging", c.support);
    PutDword(kService, "Send2Host", c.send);
    PutDword(kService, "Support2Hosts", c.two);
    SettingsInit();
    EXPECT_EQ(service_settings::Send2Host, c.send_out) << c.support << c.send << c.two;
    EXPECT_EQ(service_settings::Support2Hosts, c.two_out) << c.support << c.send << c.two;
    // n4/n5 and n6 switched off in the store stay unnamed, so a command cannot reach them;
    // n6 serves the sending to hosts too, so without Send2Host it is off as well.
    for (int n = 0; n < 7; ++n) {
      // n0 to n3 are always named, n4 and n5 follow the stored Send2Host, and n6 needs Send2Host
      // and Support2Hosts. It is the stored switch that counts, so in the first case n4 to n6 are
      // named although Send2Host loads as 0.
      const bool named = n < 4 || (n < 6 ? c.send != 0 : c.send != 0 && c.two != 0);
      EXPECT_EQ(protocols[n].name != nullptr, named) << n << " " << c.support << c.send << c.two;
    }
  }
  // With messaging on, the error tool's default is written.
  EXPECT_EQ(GetText(kService, "errMessageProc"), "C:\\Zarix Software\\VANDOR\\Faultra.exe");
  // No heartbeat interval is written, even with messaging on.
  EXPECT_FALSE(Has(kService, "HeartBeatInterval"));
}

// Messaging may be switched on while the service runs: the helper paths in force then are the
// store's, read at start whatever the switch said, and a missing one is not written while off.
TEST_F(Settings, HelperPathsAreReadWithMessagingOff) {
  PutDword(kService, "SupportMessaging", 0);
  PutText(kService, "errMessageProc", "/opt/zarix/bin/Faultra");
  PutText(kService, "sendMessageProc", "/opt/zarix/bin/Pelbrix");
  SettingsInit();
  EXPECT_STREQ(service_settings::errMessageProc, "/opt/zarix/bin/Faultra");
  EXPECT_STREQ(service_settings::sendMessageProc, "/opt/zarix/bin/Pelbrix");
  // After the error helper path is deleted, a load with messaging still off must not write its
  // default back.
  reg::DeleteValue(kHklm, kService, "errMessageProc");
  SettingsInit();
  EXPECT_FALSE(Has(kService, "errMessageProc"));
}

// The voltage logging values and the relay port: what is stored is taken, what cannot be read
// gives the default (a missing value written, a broken one left for the operator to see).
TEST_F(Settings, VoltageLoggingAndRelayPort) {
  // %g formatting makes "1e1" compare as 10 and "5.0000" as 5, so the expected texts check the
  // parsed numbers, not their spelling.
  auto triple = [](const double v[3]) {
    char text[96];
    std::snprintf(text, sizeof text, "%g,%g,%g", v[0], v[1], v[2]);
    return std::string(text);
  };
  struct Case {
    const char* name;
    const char* stored;  // null: the value is missing
    std::function<std::string()> loaded;
    const char* expected;
    const char* afterwards;  // the stored text after the load
  } cases[] = {
      {"VoltageMeasureTable1", "1.5, 2.5, 3.5",
       [&] { return triple(service_settings::VoltageMeasureTable[0]); }, "1.5,2.5,3.5",
       "1.5, 2.5, 3.5"},
      {"VoltageMeasureTable2", "1, 2",
       [&] { return triple(service_settings::VoltageMeasureTable[1]); }, "0,5,10", "1, 2"},
      {"VoltageMeasureTable2", nullptr,
       [&] { return triple(service_settings::VoltageMeasureTable[1]); }, "0,5,10",
       "0.0, 5.0000, 10.0"},
      {"DCMeasureTable1", "-1,0,1e1", [&] { return triple(service_settings::DCMeasureTable[0]); },
       "-1,0,10", "-1,0,1e1"},
      {"DCMeasureTable2", "junk", [&] { return triple(service_settings::DCMeasureTable[1]); },
       "0,5,10", "junk"},
      {"VoltageLogPath", "/data/volt", [] { return std::string(service_settings::VoltageLogPath); },
       "/data/volt", "/data/volt"},
      {"VoltageLogPath", nullptr, [] { return std::string(service_settings::VoltageLogPath); }, "",
       ""},
      {"LoggingHeader1", "Ubat Usol", [] { return std::string(service_settings::LoggingHeader1); },
       "Ubat Usol", "Ubat Usol"},
      {"LoggingHeader2", "V V", [] { return std::string(service_settings::LoggingHeader2); }, "V V",
       "V V"},
      {"DirectionPort", "LabJackU12",
       [] {
         // The port text and the flag are joined into one string. For example, "COM2" with flag 0
         // gives "COM20", and the default port gives flag 1.
         return service_settings::DirectionPort + std::to_string(service_settings::RelaysByLabJack);
       },
       "LabJackU121", "LabJackU12"},
      {"DirectionPort", "COM2",
       [] {
         return service_settings::DirectionPort + std::to_string(service_settings::RelaysByLabJack);
       },
       "COM20", "COM2"},
      {"DirectionPort", nullptr,
       [] {
         return service_settings::DirectionPort + std::to_string(service_settings::RelaysByLabJack);
       },
       "LabJackU121", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.stored ? c.stored : "(missing)"));
    // Each case rebuilds an empty store, so a default written by one case cannot be read as stored
    // by the next.
    std::filesystem::remove_all(root_);
    reg::CloseStore();
    std::filesystem::create_directories(root_);
    ASSERT_EQ(reg::CreateKey(kHklm, kService), reg::kOk);
    PutDword(kService, "NmbVoltages", 2);  // both tables and the log values are read
    if (c.stored) PutText(kService, c.name, c.stored);
    SettingsInit();
    EXPECT_EQ(c.loaded(), c.expected);
    // A null afterwards means the value must still be absent, as for the missing relay port. A
    // missing voltage table, by contrast, is expected to be written in its default text.
    if (c.afterwards)
      EXPECT_EQ(GetText(kService, c.name), c.afterwards);
    else
      EXPECT_FALSE(Has(kService, c.name));
  }
  // A relay port longer than its field is not cut into another port's name: it cannot be
  // read, so the default holds.
  PutText(kService, "DirectionPort", "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // The 26-letter name is expected to leave both the default port and its flag in force.
  SettingsInit();
  EXPECT_STREQ(service_settings::DirectionPort, "LabJackU12");
  EXPECT_EQ(service_settings::RelaysByLabJack, 1);
}

TEST_F(Settings, TransmitFrequencyLimits) {
  struct Case {
    uint32_t min, max;
    double min_out, max_out;
  } cases[] = {{3000, 2000, 3000, 3000}, {1000, 4000, 1300, 2500}, {1500, 2000, 1500, 2000}};
  for (const Case& c : cases) {
    PutDword(kService, "MinXmitFreq", c.min);
    PutDword(kService, "MaxXmitFreq", c.max);
    SettingsInit();
    EXPECT_EQ(service_settings::MinXmitFreq, c.min_out) << c.min << " " << c.max;
    EXPECT_EQ(service_settings::MaxXmitFreq, c.max_out) << c.min << " " << c.max;
  }
  // Stored frequencies outside the limits move to the nearer one and are written.
  PutDword(kService, "MinXmitFreq", 1300);
  PutDword(kService, "MaxXmitFreq", 2500);
  // Both planted frequencies lie outside the 1300 to 2500 limits just stored, one below and one
  // above.
  PutDouble(kSlot0, "xmit_freq[0][0]", 1000.0);
  PutDouble(kSlot0, "xmit_freq[0][1]", 3000.0);
  SettingsInit();
  EXPECT_EQ(parameter_set::xmit_freq[0][0], 1300.0);
  EXPECT_EQ(parameter_set::xmit_freq[0][1], 2500.0);
  EXPECT_EQ(GetDouble(kSlot0, "xmit_freq[0][0]"), 1300.0);
}

TEST_F(Settings, FinishDataWhenTable) {
  struct Case {
    const char* text;
    int mode;
    int seconds;
  } cases[] = {{"06:30", 3, 23400}, {"6", 0, -3600},        {"OnceOnDay", 3, 7200},
               {"EveryHour", 2, -3600}, {"AfterAveraging", 1, -3600}, {"12:00:30", 3, 43230}};
  for (const Case& c : cases) {
    PutText(kService, "FinishDataWhen", c.text, reg::kRegExpandSz);
    SettingsInit();
    EXPECT_EQ(service_settings::FinishDataMode, c.mode) << c.text;
    EXPECT_EQ(service_settings::FinishDataTime, c.seconds) << c.text;
  }
}

TEST_F(Settings, EqualPortsAreSeparated) {
  struct Case {
    std::vector<uint32_t> in, out;
  } cases[] = {
      {{55000, 55001, 55001, 55003, 55004, 55005, 55006}, {55000, 55001, 55007, 55003, 55004, 55005, 55006}},
      {{65535, 65535, 100, 200, 300, 400, 500}, {65535, 99, 100, 200, 300, 400, 500}},
      {{7, 7, 7, 8, 9, 10, 11}, {7, 12, 13, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    for (int n = 0; n < 7; ++n) PutDword(kService, "protocols[" + std::to_string(n) + "].port", c.in[n]);
    SettingsInit();
    for (int n = 0; n < 7; ++n) {
      EXPECT_EQ(protocols[n].port, c.out[n]) << n;
      // The separated ports must also be written back, so the next start reads distinct ports.
      EXPECT_EQ(GetDword(kService, "protocols[" + std::to_string(n) + "].port"), c.out[n]) << n;
    }
  }
}

TEST_F(Settings, LowPowerModeLimitsStepNoiseAndFrequencies) {
  WithSlot0();
  PutDword(kService, "LowPowerMode", 1);
  // Each planted set value lies outside what low-power mode allows and must be corrected both in
  // memory and in slot 0.
  PutDouble(kSlot0, "step", 40.0);
  PutDouble(kSlot0, "noise", 200.0);
  PutDouble(kSlot0, "xmit_freq[0][0]", 1500.0);
  PutDouble(kSlot0, "xmit_freq[1][0]", 2000.0);
  PutDouble(kSlot0, "zenith[1][0]", 15.0);
  SettingsInit();
  EXPECT_EQ(parameter_set::step, 30.0);
  EXPECT_EQ(GetDouble(kSlot0, "step"), 30.0);
  EXPECT_EQ(parameter_set::noise, 270.0);
  EXPECT_EQ(GetDouble(kSlot0, "noise"), 270.0);
  EXPECT_EQ(parameter_set::xmit_freq[0][0], 1700.0);
  // Frequency row 1 is cleared entirely under low power, although a zenith angle for that row was
  // stored.
  EXPECT_EQ(parameter_set::xmit_freq[1][0], 0.0);
  EXPECT_EQ(GetDouble(kSlot0, "xmit_freq[1][0]"), 0.0);
  EXPECT_EQ(parameter_set::xmit_freq[0][1], 1700.0);  // default row 0 with low power
}

TEST_F(Settings, TimeSeriesSelectionKeepsOnlyInterfaceN2) {
  WithSlot0();
  // 5 sets bits 0 and 2; with time series allowed, only bit 2 (value 4) survives, stored as a
  // 4-byte little-endian value.
  const std::vector<uint8_t> five = {5, 0, 0, 0};
  PutBytes(kSlot0, "oflags.itimeseries[1]", five);
  SettingsInit();  // AllowTimeSeries 0: not read, not rewritten
  EXPECT_EQ(parameter_set::oflags.itimeseries[1], 0u);
  EXPECT_EQ(Get(kSlot0, "oflags.itimeseries[1]").data, five);

  PutDword(kService, "AllowTimeSeries", 1);
  SettingsInit();
  EXPECT_EQ(parameter_set::oflags.itimeseries[1], 4u);
  EXPECT_EQ(Get(kSlot0, "oflags.itimeseries[1]").data, (std::vector<uint8_t>{4, 0, 0, 0}));
  // Enabling time series also writes the default path for them.
  EXPECT_EQ(GetText(kService, "TimeSeriesPath"), "D:\\TimeSeries");
}

TEST_F(Settings, AzimuthOffsetRotatesTheRelays) {
  WithSlot0();
  // With azimuth[0] at 100, the tilted beams lie at 100, 190, 280 and 10. Offset 2 shifts these
  // two places among positions 0, 1, 3 and 4, while the vertical position 2 stays at 0.
  PutBytes(kSlot0, "azimuthOffset", {2});
  PutDouble(kSlot0, "azimuth[0]", 100.0);
  SettingsInit();
  const double expected[5] = {280, 10, 0, 100, 190};
  for (int a = 0; a < 5; ++a) EXPECT_DOUBLE_EQ(derived_tables::AzimuthInUse[a], expected[a]) << a;
  EXPECT_EQ(derived_tables::RelayMap[0], 3u);

  // 7 is out of range, so the offset is reset to 0 in memory and in the store, and the relay map
  // is expected to be the identity again, with position 4 on relay 4.
  PutBytes(kSlot0, "azimuthOffset", {7});
  SettingsInit();
  EXPECT_EQ(parameter_set::azimuthOffset, 0);
  EXPECT_EQ(Get(kSlot0, "azimuthOffset").data, (std::vector<uint8_t>{0}));
  EXPECT_EQ(derived_tables::RelayMap[4], 4u);
}

// A stored azimuth is any double: a huge one used to keep the loader subtracting 360 for ever.
TEST_F(Settings, HugeStoredAzimuthIsReducedWithoutSpinning) {
  WithSlot0();
  PutDouble(kSlot0, "azimuth[0]", 1e300);
  SettingsInit();  // out of range: the default azimuth, with an event naming the value
  // Position 2 is skipped because it is the vertical beam, whose azimuth is 0 either way.
  for (int a : {0, 1, 3, 4}) {
    EXPECT_GE(derived_tables::AzimuthInUse[a], 0.0) << a;
    EXPECT_LT(derived_tables::AzimuthInUse[a], 360.0) << a;
  }
  PutDouble(kSlot0, "azimuth[0]", 720.5);  // more than a turn: out of range, the default
  SettingsInit();
  EXPECT_DOUBLE_EQ(derived_tables::AzimuthInUse[0], 0.0);
  EXPECT_DOUBLE_EQ(derived_tables::AzimuthInUse[4], 270.0);
  PutDouble(kSlot0, "azimuth[0]", 359.5);  // in range: the beams' azimuths wrap into one turn
  SettingsInit();
  EXPECT_DOUBLE_EQ(derived_tables::AzimuthInUse[0], 359.5);
  // The last beam sits 270 from beam 0: 359.5 + 270 - 360 = 269.5.
  EXPECT_DOUBLE_EQ(derived_tables::AzimuthInUse[4], 269.5);
}

// Geometry of the standard layout by hand: beams at azimuth 0 and 90 tilted by Z, one vertical.
TEST_F(Settings, StandardGeometryMatchesAHandComputation) {
  SettingsInit();
  // The angle is computed in radians; 57.29577951308232 is 180 / pi, which gives degrees as
  // stored.
  double z = std::asin(340.65705 / 1502.0 * 0.25 / 0.13);  // zc_coeff {1, 0, 0, 0}
  EXPECT_NEAR(parameter_set::zenith[0][0], z * 57.29577951308232, 1e-9);
  EXPECT_NEAR(GetDouble(kSlot0, "zenith[0][0]"), z * 57.29577951308232, 1e-9);
  EXPECT_EQ(parameter_set::zenith[1][0], 0.0);  // row not in use
  double s = std::sin(z), c = std::cos(z);
  // r0 = v s + w c, r1 = u s + w c, r2 = w.
  EXPECT_NEAR(derived_tables::CoefU[0][0], 0.0, 1e-12);
  EXPECT_NEAR(derived_tables::CoefU[0][1], 1.0 / s, 1e-12);
  EXPECT_NEAR(derived_tables::CoefU[0][2], -c / s, 1e-12);
  EXPECT_NEAR(derived_tables::CoefV[0][0], 1.0 / s, 1e-12);
  EXPECT_NEAR(derived_tables::CoefV[0][1], 0.0, 1e-12);
  EXPECT_NEAR(derived_tables::CoefV[0][2], -c / s, 1e-12);
  EXPECT_NEAR(derived_tables::CoefW[0][2], 1.0, 1e-12);
  EXPECT_NEAR(derived_tables::CoefW[0][0], 0.0, 1e-12);
  // Beams 3 and 4 are outside the basis and get zero coefficients.
  EXPECT_EQ(derived_tables::CoefU[0][3], 0.0);
  EXPECT_EQ(derived_tables::CoefU[0][4], 0.0);
}

TEST_F(Settings, ObliqueBasisRecoversTheWind) {
  SettingsInit();
  parameter_set::basis_3d[0] = 0;
  parameter_set::basis_3d[1] = 1;
  parameter_set::basis_3d[2] = 3;
  // Changing the basis in memory has no effect until the geometry tables are recomputed.
  AntennaGeometryUpdate();
  const double wind[3] = {3.0, -4.0, 0.5};
  double recovered[3] = {0, 0, 0};
  for (int a : {0, 1, 3}) {
    // This is the beam's unit vector, with east as sin azimuth, north as cos azimuth and up as cos
    // zenith. r is the radial speed the beam would see for the given wind.
    double e[3] = {derived_tables::SinZenith[0][a] * derived_tables::SinAzimuth[a],
                   derived_tables::SinZenith[0][a] * derived_tables::CosAzimuth[a],
                   derived_tables::CosZenith[0][a]};
    double r = e[0] * wind[0] + e[1] * wind[1] + e[2] * wind[2];
    recovered[0] += derived_tables::CoefU[0][a] * r;
    recovered[1] += derived_tables::CoefV[0][a] * r;
    recovered[2] += derived_tables::CoefW[0][a] * r;
  }
  // Combining the three radials with the coefficients must give back the original wind, which
  // checks that the coefficients invert the projection.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(recovered[i], wind[i], 1e-9) << i;
  EXPECT_EQ(derived_tables::CoefU[0][2], 0.0);  // not in the basis
}

TEST_F(Settings, FlatBasisLeavesOnlyTheVerticalBeam) {
  SettingsInit();
  parameter_set::basis_3d[0] = 0;  // azimuth 0
  parameter_set::basis_3d[1] = 2;  // vertical
  parameter_set::basis_3d[2] = 3;  // azimuth 180: all three in one plane
  AntennaGeometryUpdate();
  for (int a = 0; a < 3; ++a) {
    // With no three independent directions, the horizontal components cannot be solved and are
    // marked MISSING_VALUE, leaving only the vertical beam in the W row.
    EXPECT_EQ(derived_tables::CoefU[0][a], MISSING_VALUE) << a;
    EXPECT_EQ(derived_tables::CoefV[0][a], MISSING_VALUE) << a;
  }
  EXPECT_EQ(derived_tables::CoefW[0][2], -1.0);
  EXPECT_EQ(derived_tables::CoefW[0][0], 0.0);
  // A basis naming one antenna twice is flat as well.
  parameter_set::basis_3d[0] = 0;
  parameter_set::basis_3d[1] = 0;
  parameter_set::basis_3d[2] = 1;
  AntennaGeometryUpdate();
  EXPECT_EQ(derived_tables::CoefU[0][0], MISSING_VALUE);
  EXPECT_EQ(derived_tables::CoefW[0][2], -1.0);
}

TEST_F(Settings, FrequencyRowsSortDownToTheFirstUnusedRow) {
  SettingsInit();
  const double first[kParamFreqRows] = {1502, 2000, 1800, 0, 2500, 0, 0, 0, 0};
  for (int f = 0; f < kParamFreqRows; ++f)
    for (int a = 0; a < kParamAntennas; ++a) parameter_set::xmit_freq[f][a] = first[f] + a;
  XmitFreqSortRows();
  // Only rows 0 to 2, before the first zero row, are sorted, in descending order; the 2500 in row
  // 4 stays where it is.
  const double expected[kParamFreqRows] = {2000, 1800, 1502, 0, 2500, 0, 0, 0, 0};
  for (int f = 0; f < kParamFreqRows; ++f) {
    EXPECT_EQ(parameter_set::xmit_freq[f][0], expected[f]) << f;
    EXPECT_EQ(parameter_set::xmit_freq[f][5], expected[f] + 5) << f;  // whole rows move
  }
}

TEST_F(Settings, ActiveAntennas) {
  SettingsInit();
  // All output flags are cleared first, so only the flags set below decide which antennas are
  // active.
  std::memset(&parameter_set::oflags, 0, sizeof parameter_set::oflags);
  parameter_set::ave_time = 0;
  parameter_set::oflags.spectra[1] = 1;  // averaged only: ignored without averaging
  parameter_set::oflags.iradial[3] = 1;
  AntennaFlagsUpdate();
  // The spectra flag is ignored because the averaging time is 0, so only antenna 3, from the
  // radial flag, is active.
  for (int a = 0; a < 6; ++a) EXPECT_EQ(parameter_set::sdr_prmtr[a].active, a == 3 ? 1 : 0) << a;

  std::memset(&parameter_set::oflags, 0, sizeof parameter_set::oflags);
  parameter_set::ave_time = 600;
  parameter_set::oflags.vector[2] = 1;  // vertical wind: the vertical basis beam alone
  AntennaFlagsUpdate();
  for (int a = 0; a < 6; ++a) EXPECT_EQ(parameter_set::sdr_prmtr[a].active, a == 2 ? 1 : 0) << a;

  parameter_set::oflags.veloc = 1;
  parameter_set::oflags.temperature = 1;
  AntennaFlagsUpdate();
  // Adding the velocity and temperature flags is expected to activate antennas 0 to 2 and 5 along
  // with the vertical beam.
  for (int a = 0; a < 6; ++a)
    EXPECT_EQ(parameter_set::sdr_prmtr[a].active, (a <= 2 || a == 5) ? 1 : 0) << a;
}

TEST_F(Settings, NamedSetIsCopiedIntoSlot0) {
  SettingsInit();
  // A load whose name matches no slot returns 1 and leaves the set in force unchanged.
  EXPECT_EQ(SettingsLoad("night"), 1);  // no such set: nothing happens
  EXPECT_EQ(parameter_set::min_height, 30.0);

  ASSERT_EQ(reg::CreateKey(kHklm, Slot(3)), reg::kOk);
  // A set's name is the slot key's unnamed default value, and the lookup is case-sensitive.
  PutText(Slot(3), "", "night");
  PutDouble(Slot(3), "min_height", 50.0);
  EXPECT_EQ(SettingsLoad("Night"), 1);  // names are case-sensitive
  EXPECT_EQ(SettingsLoad("night"), 0);
  EXPECT_EQ(parameter_set::min_height, 50.0);
  // A successful load copies the slot into slot 0, records which slot it came from, keeps the
  // name, and raises the change flag.
  EXPECT_EQ(GetDword(kSlot0, "parent"), 3u);
  EXPECT_EQ(GetText(kSlot0, ""), "night");
  EXPECT_EQ(parameter_set::prmtr_changed.load(), 1);
}

// A recalled set brings the zenith angles it was saved with into slot 0; the angles in force
// follow this station's sound speed, and slot 0 must hold those again, though they equal what
// was written before the recall.
TEST_F(Settings, ARecalledSetsZenithAnglesAreReplacedInTheStoreByTheOnesInForce) {
  SettingsInit();
  const double in_force = parameter_set::zenith[0][0];
  ASSERT_NEAR(GetDouble(kSlot0, "zenith[0][0]"), in_force, 1e-9);
  ASSERT_EQ(reg::CreateKey(kHklm, Slot(3)), reg::kOk);
  PutText(Slot(3), "", "night");
  // The recalled set carries a zenith angle of 20, differing from the one in force.
  PutDouble(Slot(3), "zenith[0][0]", 20.0);
  ASSERT_EQ(SettingsLoad("night"), 0);
  // The angle in force is recomputed rather than taken from the set, and slot 0 must be
  // overwritten again with it.
  EXPECT_NEAR(parameter_set::zenith[0][0], in_force, 1e-9);
  EXPECT_NEAR(GetDouble(kSlot0, "zenith[0][0]"), in_force, 1e-9);
}

// The scheduler loads under its mutex while the command thread loads too: both finish.
TEST_F(Settings, LoadsFromTheSchedulerAndTheCommandThreadDoNotBlockEachOther) {
  // The mutex must exist before the first SchedulerLock.
  SchedulerMutexCreate();
  SettingsInit();
  ASSERT_EQ(reg::CreateKey(kHklm, Slot(2)), reg::kOk);
  PutText(Slot(2), "", "day");
  // Only each thread's last result is checked; if the two loads deadlocked, the test would hang
  // rather than fail.
  int scheduler_result = -1, command_result = -1;
  std::thread scheduler([&] {
    for (int i = 0; i < 5; ++i) {
      SchedulerLock();
      scheduler_result = SettingsLoad("day");
      SchedulerUnlock();
    }
  });
  std::thread command([&] {
    for (int i = 0; i < 5; ++i) command_result = SettingsLoad(nullptr);
  });
  scheduler.join();
  command.join();
  EXPECT_EQ(scheduler_result, 0);
  EXPECT_EQ(command_result, 0);
  SchedulerMutexClose();
}

// The loader names every key in full: a base key left elsewhere receives nothing, and the
// process key ends at slot 0, where the commands write.
TEST_F(Settings, LoaderNeverWritesUnderAForeignBaseKey) {
  const std::string elsewhere = "SYSTEM\\Elsewhere";
  ASSERT_EQ(reg::CreateKey(kHklm, elsewhere), reg::kOk);
  // The base key is cleared and then set to the other key, so the main thread's load starts with a
  // base key that is not slot 0.
  RegistryClearBaseKey();
  ASSERT_EQ(RegistrySetBaseKey(elsewhere.c_str()), 0);
  std::thread other([&] {
    // The second thread loads under its own scoped base key while the main thread runs
    // SettingsInit.
    RegistryScopedBaseKey own(elsewhere.c_str());  // another thread working under its own key
    SettingsLoad(nullptr);
  });
  SettingsInit();
  other.join();
  std::vector<std::pair<std::string, reg::Value>> values;
  ASSERT_EQ(reg::EnumValues(kHklm, elsewhere, values), reg::kOk);
  // The other key must still hold no values, so no write went through a base key.
  EXPECT_TRUE(values.empty());
  ASSERT_NE(RegistryGetBaseKey(), nullptr);
  // The comparison ignores case. Clearing the key afterwards keeps later tests in this process
  // from inheriting it.
  EXPECT_STRCASEEQ(RegistryGetBaseKey(), kSlot0Key);
  RegistryClearBaseKey();
}

TEST_F(Settings, InterfaceZonesAndNames) {
  WithSlot0();
  PutDword(kService, "std_tz", 2);
  SettingsInit();
  EXPECT_EQ(service_settings::std_tz, 2u);
  EXPECT_EQ(protocols[0].tz, 2);  // SettingsInit gives slots n0's zone = std_tz
  EXPECT_EQ(protocols[1].tz, 2);
  EXPECT_EQ(protocols[4].tz, 2);
  for (int n = 0; n < 7; ++n) ASSERT_NE(protocols[n].name, nullptr) << n;
  // Only the first seven interfaces are named; entry 7 has no name.
  EXPECT_EQ(protocols[7].name, nullptr);
  // The zone of n4 equals std_tz and is not written to slot 0.
  EXPECT_FALSE(Has(kSlot0, "protocols[4].tz"));
}

TEST_F(Settings, ValueNamesAndNearEquality) {
  EXPECT_EQ(RegValueNameKnown("RestartFlag"), 1);
  // Lookup in the table is exact and case-sensitive, and min_height is not in it.
  EXPECT_EQ(RegValueNameKnown("restartflag"), 0);
  EXPECT_EQ(RegValueNameKnown("min_height"), 0);
  EXPECT_EQ(RegValueNameKnown("zc_coeff[3]"), 1);
  int rows = 0;
  while (RegValueNameTable[rows].name) ++rows;
  EXPECT_EQ(rows, 64);

  struct Case {
    double a, b;
    int equal;
  } cases[] = {{1.0, 1.0, 1}, {1.0, 1.0 + 5e-8, 1}, {1.0, 1.0 + 1e-6, 0}, {-1e37, -1e37, 1}, {0.0, -1e-8, 1}};
  for (const Case& c : cases) EXPECT_EQ(MathNearlyEqual(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST_F(Settings, PauseAndShearSettersWriteSlot0) {
  SettingsInit();
  AveStopSet(1);
  EXPECT_EQ(parameter_set::ave_stop.load(), 1);
  // The pause flag is stored in slot 0 as a single byte.
  EXPECT_EQ(Get(kSlot0, "ave_stop").data, (std::vector<uint8_t>{1}));
  parameter_set::oflags.vel_profile_shear = 6;
  parameter_set::oflags.dir_profile_shear = 3;
  // Each shear flag is ANDed with 2: 6 & 2 and 3 & 2 both give 2, stored as a 4-byte little-endian
  // value.
  ProfileShearFlagsAnd(2);
  EXPECT_EQ(parameter_set::oflags.vel_profile_shear, 2u);
  EXPECT_EQ(parameter_set::oflags.dir_profile_shear, 2u);
  EXPECT_EQ(Get(kSlot0, "oflags.dir_profile_shear").data, (std::vector<uint8_t>{2, 0, 0, 0}));
  TimeShearFlagsOr(1);
  // An OR with 1 is expected to give exactly 1, so the time-shear flag held 0 after SettingsInit.
  EXPECT_EQ(Get(kSlot0, "oflags.vel_time_shear").data, (std::vector<uint8_t>{1, 0, 0, 0}));
}

}  // namespace

}  // namespace settings_test
