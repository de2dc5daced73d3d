// Values read from the store are held to the ranges a typed value keeps: out of range (also
// infinite, NaN, huge, a zone index no command could make) means the default and an event
// naming the value; a value in range stays. Then the real Vandor on a stored infinite azimuth.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"
#include "measuring/station/stored_checks.h"
#include "platform/registry/registry.h"

namespace stored_values_test {

namespace reg = zx::registry;

namespace {

// Keys and special doubles the cases store; kService and kSlot0 copy the included key names so
// that a Case can hold them.
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;
const std::string kService = kServiceKey;
const std::string kSlot0 = kSlot0Key;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The eight bytes of a double in host order, as a binary value holds them; U32 does the same with
// the four bytes of an unsigned integer.
std::vector<uint8_t> D(double v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// One stored value and what the load must make of it: the key, value name, store type and raw
// bytes written, and a reader for the variable checked, which need not be the one written.
struct Case {
  const char* what;
  std::string key;
  std::string name;
  uint32_t type;
  std::vector<uint8_t> data;
  std::function<double()> loaded;  // the variable after the load
  double expect;                   // NaN: as a store without the value gives it
  bool told;  // an event names the value
};

class StoredValues : public ::testing::Test {
 protected:
  // Each test gets its own temporary root; ZARIX_ROOT puts the program's files, log/events.log
  // among them, under it, and TZ is pinned to UTC with tzset so that time conversions do not
  // follow the machine's zone.
  void SetUp() override {
    char tmpl[] = "/tmp/vandor_stored_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    reg::SetStorePath(root_ + "/registry.db");
  }
  void TearDown() override {
    // The store is closed before the directory holding registry.db is removed.
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

TEST_F(StoredValues, OutOfRangeGivesTheDefaultAndAnEvent) {
  // Every case runs on its own store, so a value name may appear twice, first out of range and
  // then in range. Defaults differ by slot: azimuth[0], [1], [3] and [4] fall back to 0, 90, 180
  // and 270, and ports [1] and [2] to 55001 and 55002; zone 880 is 1000 - 120, a fixed offset of
  // UTC+02, so it stays.
  const Case cases[] = {
      {"infinite azimuth", kSlot0, "azimuth[0]", reg::kRegBinary, D(kInf),
       [] { return parameter_set::azimuth[0]; }, 0.0, true},
      {"NaN azimuth", kSlot0, "azimuth[1]", reg::kRegBinary, D(kNan),
       [] { return parameter_set::azimuth[1]; }, 90.0, true},
      {"huge azimuth", kSlot0, "azimuth[3]", reg::kRegBinary, D(1e300),
       [] { return parameter_set::azimuth[3]; }, 180.0, true},
      {"negative azimuth", kSlot0, "azimuth[4]", reg::kRegBinary, D(-5.0),
       [] { return parameter_set::azimuth[4]; }, 270.0, true},
      {"azimuth in range stays", kSlot0, "azimuth[0]", reg::kRegBinary, D(12.5),
       [] { return parameter_set::azimuth[0]; }, 12.5, false},
      {"NaN step resets the heights", kSlot0, "step", reg::kRegBinary, D(kNan),
       [] { return parameter_set::step; }, 20.0, true},
      {"min above max", kSlot0, "min_height", reg::kRegBinary, D(5000.0),
       [] { return parameter_set::min_height; }, 30.0, true},
      {"infinite noise", kSlot0, "noise", reg::kRegBinary, D(kInf),
       [] { return parameter_set::noise; }, 270.0, true},
      {"heights in range stay", kSlot0, "min_height", reg::kRegBinary, D(40.0),
       [] { return parameter_set::min_height; }, 40.0, false},
      {"NaN transmit frequency", kSlot0, "xmit_freq[0][0]", reg::kRegBinary, D(kNan),
       [] { return parameter_set::xmit_freq[0][0]; }, 1502.0, true},
      {"NaN transmit frequency gives the zenith of the default", kSlot0, "xmit_freq[0][1]",
       reg::kRegBinary, D(kNan), [] { return parameter_set::zenith[0][1]; }, kNan, true},
      {"volume 0", kSlot0, "sdr_prmtr[1].vol", reg::kRegBinary, U32(0),
       [] { return double(parameter_set::sdr_prmtr[1].vol); }, 4095.0, true},
      {"volume huge", kSlot0, "sdr_prmtr[1].vol", reg::kRegBinary, U32(0xFFFFFFFF),
       [] { return double(parameter_set::sdr_prmtr[1].vol); }, 4095.0, true},
      {"range 9",
       kSlot0,
       "sdr_prmtr[0].range",
       reg::kRegBinary,
       {9},
       [] { return double(parameter_set::sdr_prmtr[0].range); },
       0.0,
       true},
      {"dc scheme 200",
       kSlot0,
       "dc_method",
       reg::kRegBinary,
       {200},
       [] { return double(parameter_set::dc_method); },
       4.0,
       true},
      {"sync 16",
       kSlot0,
       "sync",
       reg::kRegBinary,
       {16},
       [] { return double(parameter_set::sync_mode); },
       7.0,
       true},
      {"sync 8 (centre) stays",
       kSlot0,
       "sync",
       reg::kRegBinary,
       {8},
       [] { return double(parameter_set::sync_mode); },
       8.0,
       false},
      {"basis twice the same antenna",
       kSlot0,
       "basis_3d[1]",
       reg::kRegBinary,
       {0},
       [] { return double(parameter_set::basis_3d[1]); },
       1.0,
       true},
      {"infinite distance", kSlot0, "rass_distance", reg::kRegBinary, D(-kInf),
       [] { return parameter_set::rass_distance; }, 6.0, true},
      {"zone index 0x7FFFFFFF", kSlot0, "protocols[1].tz", reg::kRegDword, U32(0x7FFFFFFF),
       [] { return double(protocols[1].tz); }, 0.0, true},
      {"service zone 0x7FFFFFFF", kService, "std_tz", reg::kRegDword, U32(0x7FFFFFFF),
       [] { return double(service_settings::std_tz); }, 0.0, true},
      {"fixed-offset zone stays", kSlot0, "protocols[2].tz", reg::kRegDword, U32(1000 - 120),
       [] { return double(protocols[2].tz); }, 880.0, false},
      {"heartbeat 0", kService, "HeartBeatInterval", reg::kRegDword, U32(0),
       [] { return double(service_settings::HeartBeatInterval); }, 10.0, true},
      {"NaN correction factor", kService, "a3_factor", reg::kRegBinary, D(kNan),
       [] { return service_settings::a3_factor; }, 1.0, true},
      {"port 0", kService, "protocols[1].port", reg::kRegDword, U32(0),
       [] { return double(protocols[1].port); }, 55001.0, true},
      {"port 70000", kService, "protocols[2].port", reg::kRegDword, U32(70000),
       [] { return double(protocols[2].port); }, 55002.0, true},
      {"port in range stays", kService, "protocols[1].port", reg::kRegDword, U32(56001),
       [] { return double(protocols[1].port); }, 56001.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The store is closed and its directory removed and made anew, so the load sees only the slot
    // key, SupportMessaging and the case's own value.
    reg::CloseStore();
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // The slot key is made even for the cases that write under kService.
    ASSERT_EQ(reg::CreateKey(kHklm, kSlot0), reg::kOk);
    // The messaging settings open HeartBeatInterval to the load.
    const uint32_t on = 1;
    ASSERT_EQ(reg::SetValue(kHklm, kService, "SupportMessaging", reg::kRegDword, &on, 4), reg::kOk);
    double expect = c.expect;
    // A NaN expectation is read from a load before the value is stored, so the zenith case
    // compares against whatever zenith[0][1] the defaults give, without fixing that number here.
    if (std::isnan(expect)) {
      SettingsInit();
      expect = c.loaded();
    }
    // The bytes go in with the case's type and length; the range, dc_method, sync and basis cases
    // store a single byte.
    ASSERT_EQ(reg::SetValue(kHklm, c.key, c.name, c.type, c.data.data(), c.data.size()), reg::kOk);
    // The second load reads the stored value; the variable must then hold the default, or the
    // stored value when it is in range, e.g. 12.5 for azimuth[0].
    SettingsInit();
    EXPECT_EQ(c.loaded(), expect);
    const std::string events = vandor_fixture::ReadFile(root_ + "/log/events.log");
    // An event counts as naming the value only when code 0xA0002720 carries the value's name as
    // its first string, so an event about another value does not count.
    const bool told = events.find("\"0xA0002720\",\"strings\":[\"" + c.name + "\"") != std::string::npos;
    EXPECT_EQ(told, c.told) << events;
    // Whatever was stored, the derived geometry is finite.
    for (int a = 0; a < 5; ++a) EXPECT_TRUE(std::isfinite(derived_tables::AzimuthInUse[a])) << a;
  }
}

// The test expects table rows 0 to 3 and fixed offsets from 280 (1000 - 720, UTC+12) to 1720
// (UTC-12) to pass; 4 to 279, anything above 1720 and negatives are refused.
TEST(StoredZone, IndicesAsTheCommandMakesThem) {
  struct Z {
    int64_t index;
    bool valid;
  } zones[] = {{0, true}, {3, true}, {4, false}, {99, false}, {279, false}, {280, true},
               {1000, true}, {1720, true}, {1721, false}, {0x7FFFFFFF, false}, {-1, false}};
  for (const Z& z : zones) EXPECT_EQ(StoredZoneIndexValid(z.index), z.valid) << z.index;
}

// The real program: a stored infinite azimuth once hung it at start.
class StoredAzimuthProgram : public vandor_fixture::SpawnedVandor {};

// Reaching the n0 prompt "> " shows that the program got through its start with an infinite
// azimuth[0] in the store.
TEST_F(StoredAzimuthProgram, StartsAndNamesTheValue) {
  ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-storedaz-", kSlot0Key));
  const double inf = kInf;
  ASSERT_EQ(reg::SetValue(kHklm, kSlot0, "azimuth[0]", reg::kRegBinary, &inf, 8), reg::kOk);
  ASSERT_NO_FATAL_FAILURE(Spawn());
  ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
  ReadN0Until("> ");
  const std::string events = vandor_fixture::ReadFile(root_ + "/log/events.log");
  // The event's strings are the value name, the stored text "inf" and "0", which is the default
  // the first table case expects for azimuth[0].
  EXPECT_NE(events.find("\"0xA0002720\",\"strings\":[\"azimuth[0]\",\"inf\",\"0\""), std::string::npos) << events;
}

}  // namespace

}  // namespace stored_values_test
