// The heating modes as state tables over explicit times, the settings in the real store,
// and whole heating steps against the simulated LabJack and clock.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measuring/station/settings.h"
#include "measuring/station/store_writer.h"
#include "measuring/measure/heating.h"
#include "measuring/measure/sensors.h"
#include "platform/clock/clock.h"
#include "platform/labjack/labjack.h"
#include "platform/registry/registry.h"
#include "sim/register.h"
#include "tests/support/test_support.h"

namespace heating_test {

// The simulator registers itself from above, as a program's main does.
[[maybe_unused]] static const bool kSimRegistered = (zx::sim::RegisterBackends(), true);

namespace reg = zx::registry;

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kMidnight = 20000 * kDay;  // a day start

// One row of a state table: the step's time and ambient temperature, and what it decides.
struct Row {
  int64_t t;
  double ambient;
  bool on;
  bool write_off;
};

void RunTable(const char* name, HeatingSettings s, const std::vector<Row>& rows, HeatingState& st) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    HeatingOutcome out = HeatingAdvance(s, st, r.ambient, nullptr, r.t);
    EXPECT_EQ(out.on, r.on) << name << " row " << i;
    EXPECT_EQ(out.writeOff, r.write_off) << name << " row " << i;
    if (out.writeOff) s.mode = kHeatingOff;  // the registry now says "Off"
  }
}

TEST(HeatingAdvance, AutoHysteresis) {
  HeatingSettings s;
  s.mode = kHeatingAuto;
  s.switchTemp = 2.0;
  HeatingState st;
  RunTable("auto", s,
           {{0, 2.0, false, false},    // in the band: the last state (off) stays
            {600, 1.5, true, false},   // S - 0.5
            {1200, 2.0, true, false},  // in the band: stays on
            {1800, 2.49, true, false},
            {2400, 2.5, false, false},  // S + 0.5
            {3000, 2.0, false, false},
            {3600, -10.0, true, false}},
           st);
}

TEST(HeatingAdvance, OnAndOff) {
  HeatingSettings s;
  HeatingState st;
  s.mode = kHeatingOn;
  RunTable("on", s, {{0, 30.0, true, false}, {600, -30.0, true, false}}, st);
  s.mode = kHeatingOff;
  RunTable("off", s, {{1200, -30.0, false, false}}, st);
}

TEST(HeatingAdvance, TimerEndsItself) {
  HeatingSettings s;
  s.mode = kHeatingTimer;
  s.duration = 600;
  HeatingState st;
  RunTable("timer", s,
           {{kMidnight + 100, 20.0, true, false},   // starts
            {kMidnight + 699, 20.0, true, false},   // 599 s
            {kMidnight + 700, 20.0, false, true},   // 600 s: over, "Off" written
            {kMidnight + 1300, 20.0, false, false}},  // now in mode Off
           st);
  EXPECT_EQ(st.timerStart, -1);
  EXPECT_EQ(st.lastMode, kHeatingOff);

  HeatingSettings zero = s;
  zero.duration = 0;
  HeatingState st0;
  RunTable("timer 0", zero, {{kMidnight, 20.0, false, false}, {kMidnight + 600, 20.0, false, false}}, st0);
  EXPECT_EQ(st0.timerStart, -1);
}

TEST(HeatingAdvance, AutoTimerBudgetPerDay) {
  HeatingSettings s;
  s.mode = kHeatingAutoTimer;
  s.duration = 1200;
  s.switchTemp = 2.0;
  HeatingState st;
  RunTable("autotimer", s,
           {{kMidnight + 600, -5.0, true, false},    // day starts: timer on
            {kMidnight + 1200, -5.0, true, false},   // 600 s used
            {kMidnight + 1800, -5.0, false, false},  // 1200 s: budget spent
            {kMidnight + 2400, -5.0, false, false},
            {kMidnight + kDay - 1, -5.0, false, false},
            {kMidnight + kDay + 600, -5.0, true, false},  // next day: a fresh budget
            {kMidnight + kDay + 1200, -5.0, true, false}},
           st);
  EXPECT_EQ(st.usedToday, 0);
  EXPECT_EQ(st.timerStart, kMidnight + kDay + 600);
}

TEST(HeatingAdvance, AutoTimerBandAndWarmth) {
  HeatingSettings s;
  s.mode = kHeatingAutoTimer;
  s.duration = 1800;
  s.switchTemp = 2.0;
  HeatingState st;
  RunTable("band", s,
           {{kMidnight + 600, 0.0, true, false},   // cold: starts
            {kMidnight + 900, 2.0, false, false},  // in the band: off, timer runs on
            {kMidnight + 1200, 1.0, true, false},  // cold again: 600 s of 1800 used
            {kMidnight + 1500, 3.0, false, true}},  // warm while running: used, "Off" written
           st);
  EXPECT_EQ(st.usedToday, 900);
  EXPECT_EQ(st.timerStart, -1);

  HeatingState idle;
  RunTable("warm idle", s, {{kMidnight + 600, 3.0, false, false}}, idle);  // nothing running

  HeatingSettings none = s;
  none.duration = 0;
  HeatingState st0;
  st0.usedToday = 77;
  st0.lastCall = kMidnight + 10;
  RunTable("no duration", none, {{kMidnight + 600, -5.0, false, false}, {kMidnight + 1200, 5.0, false, true}},
           st0);
  EXPECT_EQ(st0.usedToday, 0);
}

TEST(HeatingAdvance, OffVoltageLimit) {
  HeatingSettings s;
  s.mode = kHeatingOn;
  s.offVoltage = 11.5;
  struct Case {
    bool have;
    double v;
    bool on;
  } cases[] = {{true, 11.0, false}, {true, 11.5, false}, {true, 12.0, true}, {false, 0.0, true}};
  for (const Case& c : cases) {
    HeatingState st;
    HeatingOutcome out = HeatingAdvance(s, st, 0.0, c.have ? &c.v : nullptr, 0);
    EXPECT_EQ(out.on, c.on) << c.v;
  }
  s.offVoltage = -1.0;  // the default never switches off
  HeatingState st;
  const double zero = 0.0;
  EXPECT_TRUE(HeatingAdvance(s, st, 0.0, &zero, 0).on);
}

TEST(HeatingAdvance, ChangeFlags) {
  HeatingSettings s;
  s.mode = kHeatingTimer;
  HeatingState st;
  HeatingOutcome a = HeatingAdvance(s, st, 0.0, nullptr, 1000);
  EXPECT_TRUE(a.modeChanged);
  EXPECT_EQ(a.oldMode, kHeatingOff);
  EXPECT_EQ(a.mode, kHeatingTimer);
  EXPECT_TRUE(a.stateChanged);
  HeatingOutcome b = HeatingAdvance(s, st, 0.0, nullptr, 1300);
  EXPECT_FALSE(b.modeChanged);
  EXPECT_FALSE(b.stateChanged);
  HeatingOutcome c = HeatingAdvance(s, st, 0.0, nullptr, 1600);
  EXPECT_TRUE(c.modeChanged);  // the timer ended: Timer -> Off
  EXPECT_EQ(c.oldMode, kHeatingTimer);
  EXPECT_EQ(c.mode, kHeatingOff);
  EXPECT_TRUE(c.stateChanged);
}

TEST(HeatingTexts, ModesChannelsNumbers) {
  struct ModeCase {
    const char* text;
    int32_t mode;
  } modes[] = {{"On", 1}, {"Auto", 2}, {"Timer", 3}, {"AutoTimer", 4}, {"Off", 0},
               {"on", 0}, {"", 0},     {"Heat", 0},  {nullptr, 0}};
  for (const ModeCase& c : modes) EXPECT_EQ(HeatingModeFromText(c.text), c.mode) << (c.text ? c.text : "null");
  for (int32_t m = 0; m <= 4; ++m) EXPECT_EQ(HeatingModeFromText(HeatingModeText(m)), m);
  EXPECT_STREQ(HeatingModeEventName(4), "HeatingAutoTimer");
  EXPECT_STREQ(HeatingModeEventName(0), "HeatingOff");

  EXPECT_EQ(HeatingChannelFromText("D8"), 8);
  EXPECT_EQ(HeatingChannelFromText("IO0"), 0);
  EXPECT_EQ(HeatingChannelFromText("D5"), 0);  // any other text counts as IO0

  struct NumCase {
    const char* text;
    double v;
  } nums[] = {{"2.5", 2.5}, {"-1.0", -1.0}, {" 7", 7.0}, {"3.5C", 3.5}, {"abc", 99.0}, {"", 99.0}};
  for (const NumCase& c : nums) EXPECT_DOUBLE_EQ(HeatingParseDouble(c.text, 99.0), c.v) << c.text;
}

// ---- Against the real store, the simulated LabJack and clock ----------------------------

constexpr reg::Hive kHklm = reg::Hive::LocalMachine;
constexpr int64_t kStartMs = 1'800'000'000'000;  // simulated wall clock start

class HeatingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/heating_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    std::ofstream(root_ + "/scene") << "ground_temperature -5.0\n";
    setenv("ZARIX_SCENE", (root_ + "/scene").c_str(), 1);
    setenv("ZARIX_LABJACK", "sim", 1);
    zx::ClockConfigure(zx::ClockMode::kSimulated, 0, kStartMs);
    ASSERT_EQ(reg::CreateKey(kHklm, kSlot0Key), reg::kOk);
    service_settings::TempSensorLabJack = 1;
    HeatingSettingsForget();
    m_ = &MeasurementRecordFresh();
    StoreWriterStart();
  }
  void TearDown() override {
    StoreWriterStop();
    reg::CloseStore();
    unsetenv("ZARIX_LABJACK");
    std::filesystem::remove_all(root_);
  }
  std::string Text(const char* name) {
    reg::Value v;
    if (reg::QueryValue(kHklm, kServiceKey, name, v) != reg::kOk || v.type != reg::kRegSz) return "<missing>";
    return std::string(reinterpret_cast<const char*>(v.data.data()));
  }
  bool Missing(const char* name) {
    reg::Value v;
    return reg::QueryValue(kHklm, kServiceKey, name, v) != reg::kOk;
  }
  void SetText(const char* name, const char* text) {
    ASSERT_EQ(reg::SetValue(kHklm, kServiceKey, name, reg::kRegSz, text, std::strlen(text) + 1), reg::kOk);
  }
  void SetDword(const char* name, uint32_t v) {
    ASSERT_EQ(reg::SetValue(kHklm, kServiceKey, name, reg::kRegDword, &v, sizeof v), reg::kOk);
  }
  uint32_t Dword(const char* name) {
    reg::Value v;
    uint32_t out = 0xFFFFFFFF;
    if (reg::QueryValue(kHklm, kServiceKey, name, v) == reg::kOk && v.type == reg::kRegDword && v.data.size() == 4)
      std::memcpy(&out, v.data.data(), 4);
    return out;
  }
  // The heater line D8 as the LabJack holds it.
  bool LineD8() {
    long id = -1, tris = 0, state_d = 0, state_io = 0, out_d = 0;
    EXPECT_EQ(DigitalIO(&id, 0, &tris, 0, &state_d, &state_io, 0, &out_d), 0);
    return ((state_d >> 8) & 1) != 0;
  }
  std::string Events() {
    std::ifstream f(root_ + "/log/events.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string root_;
  Measurement* m_ = nullptr;  // the record the steps take
};

TEST_F(HeatingStore, DefaultsWrittenPerMode) {
  HeatingLoadSettings(0);
  EXPECT_EQ(Text("HeatingControl"), "Off");
  EXPECT_EQ(Text("HeatingCtrlChannel"), "D8");
  EXPECT_EQ(Text("HeatingOffVoltage"), "-1.0");
  EXPECT_TRUE(Missing("HeatingDuration"));    // only read in the timer modes
  EXPECT_TRUE(Missing("HeatingSwitchTemp"));  // only read in the automatic modes
  EXPECT_EQ(HeatingSettingsInForce().channel, 8);

  SetText("HeatingControl", "AutoTimer");
  SetText("HeatingCtrlChannel", "D5");
  HeatingLoadSettings(1);
  EXPECT_EQ(HeatingSettingsInForce().mode, kHeatingAutoTimer);
  EXPECT_EQ(HeatingSettingsInForce().channel, 0);
  EXPECT_EQ(Dword("HeatingDuration"), 600u);
  EXPECT_EQ(Text("HeatingSwitchTemp"), "2.0");
  EXPECT_EQ(Text("HeatingCtrlChannel"), "D5");  // kept as written

  struct Case {
    uint32_t stored;
    int32_t used;
  } cases[] = {{30000, 21600}, {0xFFFFFFFF, 0}, {1200, 1200}};
  for (const Case& c : cases) {
    SetDword("HeatingDuration", c.stored);
    HeatingLoadSettings(1);
    EXPECT_EQ(HeatingSettingsInForce().duration, c.used) << c.stored;
  }
  SetText("HeatingSwitchTemp", "9.0");
  HeatingLoadSettings(1);
  EXPECT_DOUBLE_EQ(HeatingSettingsInForce().switchTemp, 9.0);
  SetText("HeatingSwitchTemp", "warm");
  HeatingLoadSettings(1);
  EXPECT_DOUBLE_EQ(HeatingSettingsInForce().switchTemp, 2.0);  // unparsable: the default, not the last
}

TEST_F(HeatingStore, TimerStepsWriteOffBack) {
  SetText("HeatingControl", "Timer");
  SetDword("HeatingDuration", 600);
  HeatingLoadSettings(0);  // as the loader does at start
  HeatingStep(*m_, 20.0);
  EXPECT_EQ(m_->Heating.active, 1);
  EXPECT_TRUE(HeatingOnLineD8(*m_));
  EXPECT_TRUE(LineD8());
  EXPECT_EQ(m_->Heating.timerStart, kStartMs / 1000);

  zx::ClockSleepMs(600'000);  // one interval of simulated time
  HeatingStep(*m_, 20.0);
  EXPECT_EQ(m_->Heating.active, 0);
  EXPECT_FALSE(LineD8());
  ASSERT_TRUE(StoreWriterIdle(20000));  // the store's thread writes it
  EXPECT_EQ(Text("HeatingControl"), "Off");
  EXPECT_EQ(HeatingSettingsInForce().mode, kHeatingOff);
  EXPECT_EQ(m_->Heating.lastCall, kStartMs / 1000 + 600);

  const std::string events = Events();
  EXPECT_NE(events.find("0x600023A8"), std::string::npos);
  EXPECT_NE(events.find("HeatingTimer"), std::string::npos);
  EXPECT_NE(events.find("0x600023A9"), std::string::npos);
}

TEST_F(HeatingStore, AutoOnIoLine) {
  SetText("HeatingControl", "Auto");
  SetText("HeatingCtrlChannel", "IO0");
  HeatingLoadSettings(0);
  HeatingStep(*m_, 0.0);
  EXPECT_EQ(m_->Heating.active, 1);
  EXPECT_FALSE(HeatingOnLineD8(*m_));
  EXPECT_FALSE(LineD8());
  zx::ClockSleepMs(600'000);
  HeatingStep(*m_, 5.0);
  EXPECT_EQ(m_->Heating.active, 0);
  ASSERT_TRUE(StoreWriterIdle(20000));
  EXPECT_EQ(Text("HeatingControl"), "Auto");  // only the timer modes end themselves
}

TEST_F(HeatingStore, WithoutLabJackSensingNothingIsSwitched) {
  service_settings::TempSensorLabJack = 0;
  SetText("HeatingControl", "On");
  m_->Heating.active = 1;
  HeatingStep(*m_, 0.0);
  EXPECT_EQ(m_->Heating.active, 0);
  EXPECT_EQ(m_->Heating.lastCall, kStartMs / 1000);
  EXPECT_TRUE(Missing("HeatingCtrlChannel"));  // the settings were not even read
  service_settings::TempSensorLabJack = 1;
}

// A step never waits on the store: with the store held by another process it still
// switches at once on the values read last; the store's thread reads the values another
// program changed meanwhile once the store is free, and the step after that uses them.
TEST_F(HeatingStore, StepDoesNotWaitForALockedStore) {
  SetText("HeatingControl", "On");
  HeatingLoadSettings(0);
  SetText("HeatingControl", "Off");  // another program turns it off
  ASSERT_TRUE(StoreWriterIdle(20000));
  reg::CloseStore();  // another process takes the whole store, reads too
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root_ + "/registry.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE keys SET mtime = mtime;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::atomic<bool> stepped{false};
  std::thread step([&] {
    HeatingStep(*m_, 0.0);
    stepped = true;
  });
  // The store's busy wait is 10 s: a step that read the store would still be waiting.
  const bool quick = test_support::WaitUntil([&] { return stepped.load(); }, std::chrono::seconds(5));
  EXPECT_TRUE(quick) << "the step waited for the store";
  EXPECT_EQ(m_->Heating.active, quick ? 1 : m_->Heating.active);  // the values read last: "On"
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  step.join();
  ASSERT_TRUE(StoreWriterIdle(20000));
  zx::ClockSleepMs(600'000);
  HeatingStep(*m_, 0.0);
  EXPECT_EQ(m_->Heating.active, 0);  // "Off" as read meanwhile
}

}  // namespace

}  // namespace heating_test
