// Quilvex's names, addresses and settings as read from the store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Source/REGISTRY.h"
#include "platform/registry/registry.h"
#include "relay/Quilvex/quilvex.h"

namespace settings_test {

namespace fs = std::filesystem;
namespace reg = zx::registry;

namespace {

const char kKey[] = "SYSTEM\\CurrentControlSet\\Services\\Quilvex\\Parameters";

// Expected result 1 gives the name without its folder and without ".exe", for both backslash and
// slash paths; the last two cases expect 0, and their output is then left unchecked.
TEST(Names, ExeBaseName) {
  struct Case {
    const char* path;
    int result;
    const char* name;
  } cases[] = {
      {"C:\\ZARIX\\Quilvex2.exe", 1, "Quilvex2"},
      {"/opt/zarix/bin/Quilvex", 1, "Quilvex"},
      {"Quilvex2", 1, "Quilvex2"},
      {"a.ex", 0, ""},
      {"Quil", 0, ""},
  };
  for (const Case& c : cases) {
    // Starts empty so a call returning 0 still leaves a terminated string; it is compared only
    // when the expected result is 1.
    char out[64] = "";
    EXPECT_EQ(ExeBaseName(out, sizeof out, c.path), c.result) << c.path;
    if (c.result) {
      EXPECT_STREQ(out, c.name) << c.path;
    }
  }
}

// The service key follows the program's base name, so a program named Quilvex2 reads a key of its
// own, separate from kKey.
TEST(Names, ServiceKeyFromTheProgramPath) {
  char key[300];
  DataServiceKey("/opt/zarix/bin/Quilvex2", key, sizeof key);
  EXPECT_STREQ(key, "SYSTEM\\CurrentControlSet\\Services\\Quilvex2\\Parameters");
  DataServiceKey("C:\\ZARIX\\Quilvex.exe", key, sizeof key);
  EXPECT_STREQ(key, kKey);
}

// Leading zeros are dropped only from a dotted address of four numeric groups, with or without a
// port; trailing letters, a group above 255, or a serial port name leave the text unchanged.
TEST(Names, AddressesWithLeadingZeros) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"127.000.000.001:55001", "127.0.0.1:55001"},
      {"010.001.002.003", "10.1.2.3"},
      {"127.0.0.1:", "127.0.0.1:"},
      {"COM4", "COM4"},
      {"1.2.3.4x", "1.2.3.4x"},
      {"300.1.1.1:5", "300.1.1.1:5"},
  };
  for (const Case& c : cases) {
    char text[40];
    // A writable copy, because DataNormalizeAddress rewrites the buffer in place within the given
    // size.
    std::snprintf(text, sizeof text, "%s", c.in);
    DataNormalizeAddress(text, sizeof text);
    EXPECT_STREQ(text, c.out) << c.in;
  }
}

// Each test gets a fresh temporary root and registry store with both service keys created; g_data
// is a global shared across tests, so TearDown resets second_instance.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quilvex_settings_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // ZarixRoot is unset so paths fall back to C:\ZARIX, and the locale is pinned to C so status
    // texts default to English.
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    unsetenv("ZarixRoot");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C", 1);
    reg::SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kKey), reg::kOk);
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kMeasureKey), reg::kOk);
    // Cleared before being set, so each test starts from kKey as its base key; the last Settings
    // test checks it is still kKey afterwards.
    RegistryClearBaseKey();
    ASSERT_EQ(RegistrySetBaseKey(kKey), 0);
  }
  void TearDown() override {
    RegistryClearBaseKey();
    reg::CloseStore();
    fs::remove_all(root_);
    g_data.second_instance = 0;
  }
  // Returns "<missing>" when the value is absent; c_str() cuts the text at its first NUL, so a
  // stored terminator is not part of the result.
  std::string String(const char* name, uint32_t* type = nullptr) {
    reg::Value v;
    if (reg::QueryValue(reg::Hive::LocalMachine, kKey, name, v) != reg::kOk) return "<missing>";
    if (type) *type = v.type;
    return std::string(v.data.begin(), v.data.end()).c_str();
  }
  uint32_t Dword(const char* name) {
    uint32_t x = 12345;
    reg::ReadDword(reg::Hive::LocalMachine, kKey, name, x);
    return x;
  }
  std::string root_;
};

// On an empty store DataReadSettings writes the defaults back (Port COM4, BaudRate 9600, the path
// as an expandable string) but leaves TimeCorrection unwritten.
TEST_F(Settings, DefaultsOfTheFirstInstance) {
  DataReadSettings(nullptr);
  EXPECT_STREQ(g_data.port, "COM4");
  EXPECT_EQ(String("Port"), "COM4");
  EXPECT_EQ(g_data.baud, 9600u);
  EXPECT_EQ(Dword("BaudRate"), 9600u);
  uint32_t type = 0;
  EXPECT_EQ(String("AveragedDataPath", &type), "%ZarixRoot%\\Daten");
  EXPECT_EQ(type, reg::kRegExpandSz);
  // Without ZarixRoot the paths fall back below C:\ZARIX.
  EXPECT_STREQ(g_data.averaged_path, "C:\\ZARIX\\Daten");
  EXPECT_STREQ(g_data.instantaneous_path, "C:\\ZARIX\\Rohdaten");
  EXPECT_STREQ(g_data.averaged_file, "C:\\ZARIX\\AktDaten\\Daten%s");
  EXPECT_STREQ(g_data.instantaneous_file, "C:\\ZARIX\\AktDaten\\Rohdaten%s");
  EXPECT_EQ(g_data.time_correction.load(), 0u);
  EXPECT_EQ(g_data.max_time_diff, 15u);
  EXPECT_EQ(Dword("TimeCorrection"), 12345u);  // not written
  EXPECT_EQ(Dword("ExtendedDateFormat"), 0u);
  EXPECT_EQ(Dword("FileSwitchingOffset"), 0u);
}

// Only the expandable default is expanded; the REG_SZ InstantaneousDataPath stays literal.
// ExtendedDateFormat 7 becomes 1: any nonzero value sets the flag.
TEST_F(Settings, PathsExpandAndPlainStringsStandAsTheyAre) {
  setenv("ZarixRoot", "D:\\Station", 1);
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kKey, "InstantaneousDataPath", "%ZarixRoot%\\Roh",
                             reg::kRegSz), reg::kOk);
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kKey, "ExtendedDateFormat", 7), reg::kOk);
  DataReadSettings(nullptr);
  EXPECT_STREQ(g_data.averaged_path, "D:\\Station\\Daten");
  EXPECT_STREQ(g_data.averaged_file, "D:\\Station\\AktDaten\\Daten%s");
  EXPECT_STREQ(g_data.instantaneous_path, "%ZarixRoot%\\Roh");
  EXPECT_EQ(g_data.extended_date, 1u);
  unsetenv("ZarixRoot");
}

// SecondDataService 1 switches the default port written to the store from COM4 to COM6.
TEST_F(Settings, SecondInstanceWithoutPort) {
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kKey, "SecondDataService", 1), reg::kOk);
  DataReadSettings(nullptr);
  EXPECT_EQ(g_data.second_instance, 1u);
  EXPECT_EQ(String("Port"), "COM6");
}

// A local address takes protocols[1].port in g_data (55001 becomes 55011) while the stored Port
// keeps 55001; a network port has baud 0.
TEST_F(Settings, LocalAddressTakesTheMeasuringServicePort) {
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kKey, "Port", "127.0.0.1:55001", reg::kRegSz), reg::kOk);
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kMeasureKey, "protocols[1].port", 55011), reg::kOk);
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kMeasureKey, "protocols[2].port", 55012), reg::kOk);
  DataReadSettings(nullptr);
  EXPECT_STREQ(g_data.port, "127.0.0.1:55011");
  EXPECT_EQ(String("Port"), "127.0.0.1:55001");
  EXPECT_EQ(g_data.baud, 0u);

  char text[32] = "127.0.0.1:";
  g_data.second_instance = 1;
  EXPECT_EQ(DataReadProtocolPort(text, -1), 55012);
  EXPECT_STREQ(text, "127.0.0.1:55012");
  // A port no socket can have is replaced by the measuring service's default, told once for
  // each value found; where none is stored that default serves without a word.
  const std::string events = root_ + "/log/events.log";
  // 70000 exceeds any TCP port and 0 is none; both give 55003. 70000 is written twice but logged
  // once, 0 once more, hence count 2.
  for (uint32_t stored : {70000u, 70000u, 0u}) {
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kMeasureKey, "protocols[3].port", stored), reg::kOk);
    std::snprintf(text, sizeof text, "127.0.0.1:1");
    EXPECT_EQ(DataReadProtocolPort(text, 3), 55003);
    EXPECT_STREQ(text, "127.0.0.1:55003");
  }
  std::string told;
  {
    std::ifstream in(events);
    told.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t count = 0;
  // Each search resumes one byte past the last hit, counting every occurrence of the quoted code.
  for (size_t at = told.find("\"0xA0002720\""); at != std::string::npos; at = told.find("\"0xA0002720\"", at + 1)) ++count;
  EXPECT_EQ(count, 2u) << told;
  EXPECT_NE(told.find("\"strings\":[\"protocols[3].port\",\"70000\",\"55003\""), std::string::npos) << told;
  EXPECT_NE(told.find("\"strings\":[\"protocols[3].port\",\"0\",\"55003\""), std::string::npos) << told;
  // protocols[4].port was never written, so the default 55004 applies.
  EXPECT_EQ(DataReadProtocolPort(text, 4), 55004);
  // The process's base key is untouched.
  EXPECT_STREQ(RegistryGetBaseKey(), kKey);
}

// "COM3:19200" is split at the colon into port and rate; only the rate is stored.
TEST_F(Settings, StartParametersNameASerialPortWithItsRate) {
  DataReadSettings("COM3:19200");
  EXPECT_STREQ(g_data.port, "COM3");
  EXPECT_EQ(g_data.baud, 19200u);
  EXPECT_EQ(Dword("BaudRate"), 19200u);
  EXPECT_EQ(String("Port"), "<missing>");  // a parameter address is not stored
}

TEST_F(Settings, StatusTextCarriesTheTimeCorrectionInTheLocalesLanguage) {
  // One rule in every program: the first set of LC_ALL, LC_MESSAGES, LANG; German for "de",
  // English otherwise and when nothing is set.
  struct Case {
    const char* lc_all;
    const char* lang;
    const char* normal;
    const char* restricted;
  };
  // An empty LC_ALL counts as unset, so the fifth case falls through to LANG de_AT and gives
  // German.
  const Case cases[] = {
      {nullptr, "C", "2normal operation", "2errornous operation"},
      {nullptr, nullptr, "2normal operation", "2errornous operation"},
      {nullptr, "de_DE.UTF-8", "2Fehlerfreier Betrieb", "2Eingeschr\xE4nkter Betrieb"},
      {"en_GB.UTF-8", "de_DE.UTF-8", "2normal operation", "2errornous operation"},
      {"", "de_AT", "2Fehlerfreier Betrieb", "2Eingeschr\xE4nkter Betrieb"},
  };
  // The leading "2" of every expected text is this time correction value.
  g_data.time_correction = 2;
  PipeRecord request, reply;
  PipeClearRecord(&request);
  PipeSetHeader(&request, AddrKomm, AddrData, CmdStatus, 0);
  for (const Case& c : cases) {
    if (c.lc_all != nullptr) setenv("LC_ALL", c.lc_all, 1); else unsetenv("LC_ALL");
    if (c.lang != nullptr) setenv("LANG", c.lang, 1); else unsetenv("LANG");
    // State 1 gives the normal text and state 2 the restricted one; StatusOk is checked only for
    // state 1.
    g_data.state = 1;
    DataDispatch("", 1, &request, &reply);
    EXPECT_STREQ(reply.text, c.normal) << (c.lang ? c.lang : "-");
    EXPECT_EQ(reply.status, StatusOk);
    g_data.state = 2;
    DataDispatch("", 1, &request, &reply);
    EXPECT_STREQ(reply.text, c.restricted) << (c.lang ? c.lang : "-");
  }
  // Restores what SetUp set, since environment and g_data outlive this test.
  unsetenv("LC_ALL");
  setenv("LANG", "C", 1);
  g_data.time_correction = 0;
}

}  // namespace

}  // namespace settings_test
