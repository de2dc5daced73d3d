// The heater control's window on the offscreen platform against a fresh registry store:
// boxes, edits and buttons as an operator uses them, and what lands in the registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tools/Calorel/CalorelMain.h"

namespace form_test {

// Font lookup keeps a cache for the life of the process; it is not ours to free.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

namespace reg = zx::registry;
using calorel::kServiceKey;
using calorel::kUserKey;

// One QApplication serves the whole test binary. It is created on first use on the offscreen
// platform, so no display is needed, and it is never deleted.
QApplication& App() {
  static int argc = 1;
  static char name[] = "calorel_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

class HeaterForm : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    // Each test gets its own temporary directory, exported as ZARIX_ROOT before the store path is
    // set, so every test starts from its own registry store.
    char tmpl[] = "/tmp/calorel_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("ZARIX_ROOT", root_.c_str(), 1);
    reg::SetStorePath({});
  }
  void TearDown() override {
    // The window is destroyed before the store it uses is closed. The directory is removed with an
    // error_code, so a failed removal does not throw.
    form_.reset();
    reg::CloseStore();
    ::unsetenv("ZARIX_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The service's key with the given values (an empty text leaves the value out).
  void ServiceKey(const std::string& control, const std::string& temp = "", int duration = -1) {
    // The key is created even when all values are left out, so a test can have an existing but
    // empty key. A duration of -1, the default, writes no HeatingDuration.
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kServiceKey), reg::kOk);
    if (!control.empty()) reg::WriteString(reg::Hive::LocalMachine, kServiceKey, "HeatingControl", control);
    if (!temp.empty()) reg::WriteString(reg::Hive::LocalMachine, kServiceKey, "HeatingSwitchTemp", temp);
    if (duration >= 0) reg::WriteDword(reg::Hive::LocalMachine, kServiceKey, "HeatingDuration", static_cast<uint32_t>(duration));
  }

  // A new window, activated.
  THeaterControl& Open() {
    form_ = std::make_unique<THeaterControl>();
    // ShowError is replaced before FormCreate, so errors raised during the first activation land
    // in errors_ and open no message box.
    form_->ShowError = [this](const QString& text) { errors_.push_back(text.toStdString()); };
    form_->FormCreate();
    return *form_;
  }

  template <typename T>
  T* Control(const char* name) {
    // The window's widgets must carry these object names; a missing one fails the test and returns
    // nullptr.
    T* c = form_->findChild<T*>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
  }

  void Leave(QWidget* w) {
    // A bare FocusOut runs the controls' leave handling, such as clamping, without moving real
    // focus.
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(w, &out);
  }

  std::string Text(const char* name) {
    std::string s;
    // EXPECT is used instead of ASSERT, so a missing value is reported and the test goes on with
    // an empty string.
    EXPECT_EQ(reg::ReadString(reg::Hive::LocalMachine, kServiceKey, name, s), reg::kOk) << name;
    return s;
  }
  uint32_t Duration() {
    uint32_t v = 0;
    EXPECT_EQ(reg::ReadDword(reg::Hive::LocalMachine, kServiceKey, "HeatingDuration", v), reg::kOk);
    return v;
  }
  std::string Status() { return Control<QLabel>("StatusBar")->text().toStdString(); }

  std::string root_;
  std::unique_ptr<THeaterControl> form_;
  std::vector<std::string> errors_;
};

TEST_F(HeaterForm, BoxClicksSwitchTheModeAndWriteItsText) {
  struct Case {
    const char* before;
    const char* box;
    const char* after;
    bool auto_checked, timer_checked;
  };
  const Case cases[] = {
      {"Auto", "HeaterAutoCheckBox", "Off", false, false},
      {"Auto", "HeaterTimerCheckBox", "AutoTimer", true, true},
      {"AutoTimer", "HeaterAutoCheckBox", "Timer", false, true},
      {"AutoTimer", "HeaterTimerCheckBox", "Auto", true, false},
      {"Timer", "HeaterTimerCheckBox", "Off", false, false},
      {"Timer", "HeaterAutoCheckBox", "AutoTimer", true, true},
      {"On", "HeaterOnCheckBox", "Off", false, false},
      {"Off", "HeaterOffCheckBox", "On", false, false},
      {"Off", "HeaterOnCheckBox", "On", false, false},
      {"auto", "HeaterOffCheckBox", "Off", false, false},  // not a mode text: mode 0
  };
  // ServiceKey rewrites all three values for every case, so each fresh window starts from the same
  // registry and no case depends on the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " + " + c.box);
    ServiceKey(c.before, "5", 100);
    Open();
    Control<QCheckBox>(c.box)->click();
    EXPECT_EQ(Text("HeatingControl"), c.after);
    EXPECT_EQ(Control<QCheckBox>("HeaterAutoCheckBox")->isChecked(), c.auto_checked);
    EXPECT_EQ(Control<QCheckBox>("HeaterTimerCheckBox")->isChecked(), c.timer_checked);
    EXPECT_EQ(Control<QCheckBox>("HeaterOnCheckBox")->isChecked(), std::string(c.after) == "On");
    // The spin box is enabled only while Auto is part of the mode, and the time picker only while
    // Timer is.
    EXPECT_EQ(Control<QSpinBox>("SwitchTempSpinEdit")->isEnabled(), c.auto_checked);
    EXPECT_EQ(Control<QTimeEdit>("TimerDateTimePicker")->isEnabled(), c.timer_checked);
    EXPECT_EQ(Status(), "");  // cleared after a click
    // A click writes only HeatingControl; the temperature and duration keep their read values 5
    // and 100.
    EXPECT_EQ(Text("HeatingSwitchTemp"), "5");
    EXPECT_EQ(Duration(), 100u);
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(HeaterForm, SwitchTemperatureIsClampedOnLeavingAndWrittenBySetTemp) {
  ServiceKey("Auto", "5", 600);
  Open();
  auto* spin = Control<QSpinBox>("SwitchTempSpinEdit");
  auto* set = Control<QPushButton>("SetTempBitBtn");
  EXPECT_EQ(spin->value(), 5);
  EXPECT_FALSE(set->isEnabled());
  // Set becomes enabled once the value differs from the one read; the clamp to kMaxSwitchTemp 40
  // is checked only after leaving the field.
  spin->setValue(55);
  EXPECT_TRUE(set->isEnabled());
  Leave(spin);
  EXPECT_EQ(spin->value(), 40);
  EXPECT_EQ(Text("HeatingSwitchTemp"), "5");  // not written yet
  // Set writes the clamped value and disables itself again, and HeatingControl stays "Auto".
  set->click();
  EXPECT_EQ(Text("HeatingSwitchTemp"), "40");
  EXPECT_EQ(Text("HeatingControl"), "Auto");
  EXPECT_FALSE(set->isEnabled());
  spin->setValue(-30);
  Leave(spin);
  EXPECT_EQ(spin->value(), -20);
  set->click();
  EXPECT_EQ(Text("HeatingSwitchTemp"), "-20");
}

TEST_F(HeaterForm, TimerIsClampedToSixHoursAndWrittenBySetTimer) {
  ServiceKey("Timer", "2", 600);
  Open();
  auto* picker = Control<QTimeEdit>("TimerDateTimePicker");
  auto* set = Control<QPushButton>("SetTimerBitBtn");
  EXPECT_EQ(picker->time(), QTime(0, 10, 0));
  // Seven hours is past kMaxDuration, so leaving clamps to 06:00:00. Set then writes 6 * 3600 =
  // 21600 s.
  picker->setTime(QTime(7, 0, 0));
  EXPECT_TRUE(set->isEnabled());
  Leave(picker);
  EXPECT_EQ(picker->time().toString("HH:mm:ss").toStdString(), "06:00:00");
  EXPECT_EQ(Duration(), 600u);
  set->click();
  EXPECT_EQ(Duration(), 21600u);
  EXPECT_FALSE(set->isEnabled());
}

TEST_F(HeaterForm, OnOrOffDropsEditsNotYetWritten) {
  for (const char* box : {"HeaterOnCheckBox", "HeaterOffCheckBox"}) {
    SCOPED_TRACE(box);
    ServiceKey("AutoTimer", "5", 300);
    Open();
    auto* spin = Control<QSpinBox>("SwitchTempSpinEdit");
    spin->setValue(12);
    Leave(spin);
    auto* picker = Control<QTimeEdit>("TimerDateTimePicker");
    picker->setTime(QTime(1, 0, 0));
    Leave(picker);
    // On or Off writes only the mode, without the left but unset temperature 12 and the one-hour
    // duration; the registry keeps 5 and 300.
    Control<QCheckBox>(box)->click();
    EXPECT_EQ(Text("HeatingSwitchTemp"), "5");
    EXPECT_EQ(Duration(), 300u);
  }
}

TEST_F(HeaterForm, EditsAreKeptWhenTheModeStaysAutomatic) {
  ServiceKey("Auto", "5", 300);
  Open();
  auto* spin = Control<QSpinBox>("SwitchTempSpinEdit");
  spin->setValue(12);
  Leave(spin);
  // Going from Auto to AutoTimer writes the pending temperature 12 along with the mode, unlike On
  // and Off.
  Control<QCheckBox>("HeaterTimerCheckBox")->click();
  EXPECT_EQ(Text("HeatingControl"), "AutoTimer");
  EXPECT_EQ(Text("HeatingSwitchTemp"), "12");
}

TEST_F(HeaterForm, MissingServiceKeyIsNeitherReadNorCreated) {
  // Without the service key, a click and a close write nothing under LocalMachine, yet FormClose
  // still creates the per-user placement key.
  Open();
  EXPECT_EQ(Status(), "No valid entry found");
  EXPECT_FALSE(Control<QCheckBox>("HeaterAutoCheckBox")->isChecked());
  Control<QCheckBox>("HeaterOnCheckBox")->click();
  form_->FormClose();
  EXPECT_EQ(reg::KeyExists(reg::Hive::LocalMachine, kServiceKey), reg::kFileNotFound);
  EXPECT_EQ(reg::KeyExists(reg::Hive::CurrentUser, kUserKey), reg::kOk);  // the placement is kept
  EXPECT_TRUE(errors_.empty());
}

TEST_F(HeaterForm, UnknownModeTextShowsNoEntryAndClosingStoresAnEmptyText) {
  // "auto" reads as kNoMode, so closing writes the empty text of mode 0, while the temperature and
  // duration are written back unchanged.
  ServiceKey("auto", "3", 60);
  Open();
  EXPECT_EQ(Status(), "No valid entry found");
  form_->FormClose();
  EXPECT_EQ(Text("HeatingControl"), "");
  EXPECT_EQ(Text("HeatingSwitchTemp"), "3");
  EXPECT_EQ(Duration(), 60u);
}

TEST_F(HeaterForm, TemperatureThatIsNoWholeNumberIsReportedAndEndsTheRead) {
  // strtol stops at '.', so "2.0" raises ConversionError in ReadService, and the error text quotes
  // the value.
  ServiceKey("Auto", "2.0", 900);
  Open();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("'2.0'"), std::string::npos) << errors_[0];
  // The rest of the activation was skipped: nothing checked, the duration not taken.
  EXPECT_FALSE(Control<QCheckBox>("HeaterAutoCheckBox")->isChecked());
  // The duration keeps its default 600, not 900, because the read ended at the temperature before
  // HeatingDuration was queried.
  EXPECT_EQ(form_->Settings().duration, 600);
}

TEST_F(HeaterForm, DurationOfAnotherTypeIsARegistryError) {
  ServiceKey("Timer", "2");
  // A string HeatingDuration fails the DWORD type check, which gives exactly one RegistryError
  // naming the value.
  reg::WriteString(reg::Hive::LocalMachine, kServiceKey, "HeatingDuration", "600");
  Open();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("HeatingDuration"), std::string::npos) << errors_[0];
}

TEST_F(HeaterForm, UndoRestoresTheValuesOfTheActivation) {
  ServiceKey("Auto", "5", 300);
  Open();
  auto* spin = Control<QSpinBox>("SwitchTempSpinEdit");
  spin->setValue(20);
  Control<QPushButton>("SetTempBitBtn")->click();
  Control<QCheckBox>("HeaterTimerCheckBox")->click();
  EXPECT_EQ(Text("HeatingControl"), "AutoTimer");
  EXPECT_EQ(Text("HeatingSwitchTemp"), "20");
  // Undo goes back past two separate writes to the values of the activation. It rewrites all three
  // and shows the read status again.
  Control<QPushButton>("UndoBitBtn")->click();
  EXPECT_EQ(Text("HeatingControl"), "Auto");
  EXPECT_EQ(Text("HeatingSwitchTemp"), "5");
  EXPECT_EQ(Duration(), 300u);
  EXPECT_TRUE(Control<QCheckBox>("HeaterAutoCheckBox")->isChecked());
  EXPECT_FALSE(Control<QCheckBox>("HeaterTimerCheckBox")->isChecked());
  EXPECT_EQ(Status(), "Registry successfully read");
}

TEST_F(HeaterForm, PlacementIsKeptPerUserAndOnlyWhileNormal) {
  ServiceKey("Off", "2", 600);
  // MwPosition is 16 bytes; only byte 0 (x) and byte 4 (y) are checked after the moves.
  const uint8_t pos[16] = {33, 0, 0, 0, 44, 0, 0, 0, 0x90, 1, 0, 0, 0x1E, 1, 0, 0};  // 33, 44, 400, 286
  ASSERT_EQ(reg::CreateKey(reg::Hive::CurrentUser, kUserKey), reg::kOk);
  reg::SetValue(reg::Hive::CurrentUser, kUserKey, "MwPosition", reg::kRegBinary, pos, sizeof pos);
  THeaterControl& form = Open();
  EXPECT_EQ(form.x(), 33);
  EXPECT_EQ(form.y(), 44);
  form.move(50, 60);
  form.FormClose();
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(reg::Hive::CurrentUser, kUserKey, "MwPosition", v), reg::kOk);
  ASSERT_EQ(v.data.size(), 16u);
  EXPECT_EQ(v.data[0], 50);
  EXPECT_EQ(v.data[4], 60);
  form.move(70, 80);
  // While maximized, MwPosition is not updated, so it keeps 50 from the earlier normal close.
  // MwWinState is written as the 4-byte value 2.
  form.setWindowState(Qt::WindowMaximized);
  form.FormClose();
  ASSERT_EQ(reg::QueryValue(reg::Hive::CurrentUser, kUserKey, "MwPosition", v), reg::kOk);
  EXPECT_EQ(v.data[0], 50);  // the last normal placement
  ASSERT_EQ(reg::QueryValue(reg::Hive::CurrentUser, kUserKey, "MwWinState", v), reg::kOk);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{2, 0, 0, 0}));
}

}  // namespace

}  // namespace form_test
