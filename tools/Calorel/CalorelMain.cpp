/*
 * Sets how an antenna heater runs (on, off, automatic below a threshold temperature, by timer, or
 * automatic and timer together) from a fixed-size Qt window. Every activation of the window,
 * except the one that follows an error box, reads the window geometry and the heater settings from
 * the registry, records them as start values and sets the controls from the mode. Each mode click,
 * Set button, Undo and close writes them back. The state they share lives in settings_, and
 * exceptions from these steps are shown in a message box by Guarded.
 */
#include "tools/Calorel/CalorelMain.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTime>
#include <QTimeEdit>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/registry/registry.h"

namespace reg = zx::registry;
using calorel::Box;

namespace {

// Every geometry below is laid out against this client size: an 8 px strip on top, the group box
// in the middle and a 20 px status bar at the bottom.
constexpr int kClientWidth = 400;
constexpr int kClientHeight = 286;

// A raised horizontal line at height y in the group box, 8 px in and 32 px shorter than the client
// width.
QFrame* Bevel(QWidget* parent, int y) {
  auto* f = new QFrame(parent);
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Raised);
  f->setGeometry(8, y, kClientWidth - 32, 4);
  return f;
}

QCheckBox* ModeBox(QWidget* parent, const char* name, const char* text, const char* hint, int y) {
  auto* b = new QCheckBox(QString::fromUtf8(text), parent);
  b->setObjectName(name);
  b->setToolTip(QString::fromUtf8(hint));
  b->setGeometry(16, y, 80, 20);
  return b;
}

QPushButton* Button(QWidget* parent, const char* name, const char* text, const char* hint, int x, int y) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(name);
  b->setToolTip(QString::fromUtf8(hint));
  b->setGeometry(x, y, 90, 26);
  return b;
}

// Reads four bytes at `at`, least significant first, as a signed value: bytes 10 00 00 00 give 16,
// and FF FF FF FF give -1. The caller must make sure at + 4 fits in d; ReadRegistry checks for 16
// bytes first.
int32_t Int32At(const std::vector<uint8_t>& d, size_t at) {
  return static_cast<int32_t>(static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
                              static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24);
}

// The inverse of Int32At: writes v least significant byte first, so Int32At on the result gives v
// back.
void PutInt32(uint8_t* out, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
}

}  // namespace

THeaterControl::THeaterControl(QWidget* parent) : QWidget(parent) {
  setObjectName("HeaterControl");
  setWindowTitle("RASS Antenna Heater Control");
  setFont(QFont("MS Sans Serif", 8));
  setFixedSize(kClientWidth, kClientHeight);
  // Guarded reports every caught exception through this member.
  ShowError = [this](const QString& text) {
    // Closing the box activates the window again; that activation must not read again, or
    // the same error would come back at once, box after box.
    returning_from_error_ = true;
    QMessageBox::critical(this, windowTitle(), text);
  };

  auto* panel = new QWidget(this);
  panel->setGeometry(0, 0, kClientWidth, 8);
  auto* group = new QGroupBox(" Heater Status ", this);
  group->setGeometry(0, 8, kClientWidth, kClientHeight - 8 - 20);

  HeaterOnCheckBox = ModeBox(group, "HeaterOnCheckBox", "&On", "Turn on RASS Antenna Heating permanently", 24);
  HeaterOffCheckBox = ModeBox(group, "HeaterOffCheckBox", "O&ff", "Turn off RASS Antenna Heating permanently", 56);
  Bevel(group, 84);
  HeaterAutoCheckBox = ModeBox(group, "HeaterAutoCheckBox", "&Auto",
                               "Turn on RASS Antenna Heating if ambient Temperature < given threshold", 98);
  auto* at = new QLabel("on/off @", group);
  at->setGeometry(100, 98, 60, 20);
  SwitchTempSpinEdit = new QSpinBox(group);
  SwitchTempSpinEdit->setObjectName("SwitchTempSpinEdit");
  SwitchTempSpinEdit->setToolTip("Ambient Temperature threshold for automatic heating");
  // Typed values outside -20..40 are taken and clamped when the edit is left.
  SwitchTempSpinEdit->setRange(-99999, 99999);
  SwitchTempSpinEdit->setGeometry(160, 96, 60, 24);
  auto* degrees = new QLabel(QString::fromUtf8("\u00b0C"), group);
  degrees->setGeometry(226, 98, 24, 20);
  SetTempBitBtn = Button(group, "SetTempBitBtn", "&Set Temp", "Copy entered T value into the registry", 280, 95);
  Bevel(group, 130);
  HeaterTimerCheckBox = ModeBox(group, "HeaterTimerCheckBox", "&Timer",
                                "Turn on RASS Antenna Heating for a given time period", 144);
  auto* heat = new QLabel("heat for", group);
  heat->setGeometry(100, 144, 60, 20);
  TimerDateTimePicker = new QTimeEdit(group);
  TimerDateTimePicker->setObjectName("TimerDateTimePicker");
  TimerDateTimePicker->setToolTip("Enter period for time controlled heating");
  TimerDateTimePicker->setDisplayFormat("HH:mm:ss");
  TimerDateTimePicker->setGeometry(160, 142, 100, 24);
  SetTimerBitBtn = Button(group, "SetTimerBitBtn", "S&et Timer", "Copy entered time period into the registry", 280, 141);
  Bevel(group, 176);
  UndoBitBtn = Button(group, "UndoBitBtn", "&Undo", "Restore all values from the program start", 60, 200);
  ExitBitBtn = Button(group, "ExitBitBtn", "&Close", "Close the program", 250, 200);

  StatusBar = new QLabel(this);
  StatusBar->setObjectName("StatusBar");
  StatusBar->setFrameShape(QFrame::Panel);
  StatusBar->setFrameShadow(QFrame::Sunken);
  StatusBar->setGeometry(0, kClientHeight - 20, kClientWidth, 20);

  // clicked is emitted only by user activation and not by setChecked, so UpdateControls setting
  // the boxes does not re-enter HeaterCheckBoxClick this way.
  connect(HeaterOnCheckBox, &QCheckBox::clicked, this, [this] { HeaterCheckBoxClick(Box::kOn); });
  connect(HeaterOffCheckBox, &QCheckBox::clicked, this, [this] { HeaterCheckBoxClick(Box::kOff); });
  connect(HeaterAutoCheckBox, &QCheckBox::clicked, this, [this] { HeaterCheckBoxClick(Box::kAuto); });
  connect(HeaterTimerCheckBox, &QCheckBox::clicked, this, [this] { HeaterCheckBoxClick(Box::kTimer); });
  // valueChanged and timeChanged also fire on programmatic setValue and setTime, so UpdateControls
  // re-evaluates both Set buttons as a side effect.
  connect(SwitchTempSpinEdit, &QSpinBox::valueChanged, this, [this] { SwitchTempSpinEditChange(); });
  connect(TimerDateTimePicker, &QTimeEdit::timeChanged, this, [this] { TimerDateTimePickerChange(); });
  connect(SetTempBitBtn, &QPushButton::clicked, this, [this] { SetTempBitBtnClick(); });
  connect(SetTimerBitBtn, &QPushButton::clicked, this, [this] { SetTimerBitBtnClick(); });
  connect(UndoBitBtn, &QPushButton::clicked, this, [this] { UndoBitBtnClick(); });
  connect(ExitBitBtn, &QPushButton::clicked, this, [this] { CloseProgram(); });
  // The filters give these two edits their focus-out handling and the key check in eventFilter.
  SwitchTempSpinEdit->installEventFilter(this);
  TimerDateTimePicker->installEventFilter(this);
}

// Only std::exception is caught; anything else thrown by steps propagates out of the handler.
void THeaterControl::Guarded(const std::function<void()>& steps) {
  try {
    steps();
  } catch (const std::exception& e) {
    ShowError(QString::fromStdString(e.what()));
  }
}

// Because FormCreate runs on each activation, the controls and the start values that Undo restores
// are those read at the latest activation, not kept from an earlier one.
bool THeaterControl::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) {
    if (returning_from_error_) {
      returning_from_error_ = false;
    } else {
      FormCreate();
    }
  }
  return QWidget::event(e);
}

// Closing through the Close button and through the window frame both end here, so either way the
// settings are written before the window goes.
void THeaterControl::closeEvent(QCloseEvent* e) {
  FormClose();
  e->accept();
}

bool THeaterControl::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::FocusOut) {
    if (watched == SwitchTempSpinEdit) SwitchTempSpinEditExit();
    if (watched == TimerDateTimePicker) TimerDateTimePickerExit();
  } else if (e->type() == QEvent::KeyPress && watched == SwitchTempSpinEdit) {
    // Only digits, '-' and control keys reach the temperature.
    const QString text = static_cast<QKeyEvent*>(e)->text();
    for (QChar c : text) {
      // Returning true swallows the key. Keys whose text is empty, such as arrows, pass because
      // the loop never runs. Characters below 32, such as backspace, pass, and non-ASCII digits
      // are dropped. Typing "a" is swallowed, while "5" passes.
      if (!(c.isDigit() && c.unicode() < 128) && c != QLatin1Char('-') && c.unicode() >= 32) return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

// Defaults are set and the edits disabled before the read, so a throw in ReadRegistry leaves them
// that way. ModeFromText follows the read, SaveStartValues records what was read, and
// UpdateControls comes last.
void THeaterControl::FormCreate() {
  Guarded([this] {
    SwitchTempSpinEdit->setValue(2);
    SwitchTempSpinEdit->setEnabled(false);
    SetTempBitBtn->setEnabled(false);
    settings_.Reset();
    TimerDateTimePicker->setEnabled(false);
    SetTimerBitBtn->setEnabled(false);
    ReadRegistry();
    settings_.ModeFromText();
    settings_.SaveStartValues();
    UpdateControls();
  });
}

// ModeToText runs before WriteRegistry so the text written matches the current mode.
void THeaterControl::FormClose() {
  Guarded([this] {
    settings_.ModeToText();
    WriteRegistry();
  });
}

void THeaterControl::CloseProgram() { close(); }

void THeaterControl::HeaterCheckBoxClick(Box box) {
  // UpdateControls sets updating_ while it changes the boxes; any call in that window is ignored.
  if (updating_) return;
  Guarded([this, box] {
    // The new mode depends on both the box clicked and the previous mode, so for example Auto and
    // Timer can combine.
    settings_.mode = calorel::ModeAfterClick(box, settings_.mode);
    if (settings_.mode == calorel::kOn || settings_.mode == calorel::kOff) {
      // Edits not yet written are dropped.
      settings_.switch_temp = calorel::WholeNumber(settings_.start_temp_text);
      settings_.pending_duration = settings_.start_duration;
    }
    UpdateControls();
    StatusBar->clear();
    // A mode change is written at once; it needs no Set button.
    settings_.ModeToText();
    WriteRegistry();
  });
}

// updating_ brackets every control change here. Auto is shown checked for kAuto and kAutoTimer,
// and Timer for kTimer and kAutoTimer. The edits are enabled only in those modes.
void THeaterControl::UpdateControls() {
  updating_ = true;
  const int m = settings_.mode;
  HeaterOnCheckBox->setChecked(m == calorel::kOn);
  HeaterOffCheckBox->setChecked(m == calorel::kOff);
  HeaterAutoCheckBox->setChecked(m == calorel::kAuto || m == calorel::kAutoTimer);
  HeaterTimerCheckBox->setChecked(m == calorel::kTimer || m == calorel::kAutoTimer);
  StatusBar->setText(m == calorel::kNoMode ? "No valid entry found" : "Registry successfully read");
  // The spin box now equals switch_temp, so the valueChanged it triggers disables the Set button.
  SwitchTempSpinEdit->setValue(settings_.switch_temp);
  SwitchTempSpinEdit->setEnabled(m == calorel::kAuto || m == calorel::kAutoTimer);
  // The picker shows duration, while its Set button compares against pending_duration.
  TimerDateTimePicker->setTime(SecondsToTime(settings_.duration));
  TimerDateTimePicker->setEnabled(m == calorel::kTimer || m == calorel::kAutoTimer);
  updating_ = false;
}

void THeaterControl::SwitchTempSpinEditChange() {
  // Set is enabled only while the shown value differs from the stored threshold.
  SetTempBitBtn->setEnabled(SwitchTempSpinEdit->value() != settings_.switch_temp);
}

void THeaterControl::SwitchTempSpinEditExit() {
  // Out-of-range input is clamped: a typed 99999 becomes kMaxSwitchTemp.
  const int v = std::clamp(SwitchTempSpinEdit->value(), calorel::kMinSwitchTemp, calorel::kMaxSwitchTemp);
  SwitchTempSpinEdit->setValue(v);
  settings_.switch_temp = v;
}

void THeaterControl::SetTempBitBtnClick() {
  // Leaving the edit first makes the clamped value the one written.
  SwitchTempSpinEditExit();
  Guarded([this] { WriteRegistry(); });
  SwitchTempSpinEdit->setEnabled(true);
  SwitchTempSpinEdit->setFocus();
  SetTempBitBtn->setEnabled(false);
}

int THeaterControl::TimeToSeconds(const QTime& time) {
  // The time of day as a fraction of the day, in whole seconds.
  return static_cast<int>(std::lround(time.msecsSinceStartOfDay() / 86400000.0 * 86400.0));
}

// addSecs wraps at midnight, so 86400 s shows as 00:00:00.
QTime THeaterControl::SecondsToTime(int seconds) { return QTime(0, 0).addSecs(seconds); }

void THeaterControl::TimerDateTimePickerChange() {
  SetTimerBitBtn->setEnabled(TimeToSeconds(TimerDateTimePicker->time()) != settings_.pending_duration);
}

void THeaterControl::TimerDateTimePickerExit() {
  // Only pending_duration takes the clamped value; duration is left unchanged here.
  const int s = std::clamp(TimeToSeconds(TimerDateTimePicker->time()), 0, calorel::kMaxDuration);
  TimerDateTimePicker->setTime(SecondsToTime(s));
  settings_.pending_duration = s;
}

void THeaterControl::SetTimerBitBtnClick() {
  TimerDateTimePickerExit();
  // As with the temperature, the clamp happens before the write.
  Guarded([this] { WriteRegistry(); });
  TimerDateTimePicker->setEnabled(true);
  TimerDateTimePicker->setFocus();
  SetTimerBitBtn->setEnabled(false);
}

void THeaterControl::UndoBitBtnClick() {
  Guarded([this] {
    // Reading back after the write makes the controls show what the registry holds, not only the
    // restored values in memory.
    settings_.RestoreStartValues();
    WriteRegistry();
    ReadRegistry();
    settings_.ModeFromText();
    UpdateControls();
  });
}

void THeaterControl::ReadRegistry() {
  reg::Value v;
  // The position is applied only when exactly 16 bytes are stored: x, y, width and height. Sizes
  // are clamped to 0..QWIDGETSIZE_MAX so a negative stored value cannot reach setFixedSize.
  if (reg::QueryValue(reg::Hive::CurrentUser, calorel::kUserKey, "MwPosition", v) == reg::kOk && v.data.size() == 16) {
    move(Int32At(v.data, 0), Int32At(v.data, 4));
    setFixedSize(std::clamp(Int32At(v.data, 8), 0, QWIDGETSIZE_MAX), std::clamp(Int32At(v.data, 12), 0, QWIDGETSIZE_MAX));
  }
  if (reg::QueryValue(reg::Hive::CurrentUser, calorel::kUserKey, "MwWinState", v) == reg::kOk && v.data.size() == 4) {
    // Only the first of the four bytes is read; any other value leaves the state unchanged.
    switch (v.data[0]) {
      case 0: setWindowState(Qt::WindowNoState); break;
      case 1: setWindowState(Qt::WindowMinimized); break;
      case 2: setWindowState(Qt::WindowMaximized); break;
      default: break;  // not a window state
    }
  }
  settings_.ReadService();
}

void THeaterControl::WriteRegistry() {
  if (reg::CreateKey(reg::Hive::CurrentUser, calorel::kUserKey) == reg::kOk) {
    const Qt::WindowStates s = windowState();
    // Minimized takes precedence when both flags are set.
    const uint8_t state = (s & Qt::WindowMinimized) ? 1 : (s & Qt::WindowMaximized) ? 2 : 0;
    // Geometry is saved only in the normal state, so a minimized or maximized frame does not
    // overwrite the stored normal position.
    if (state == 0) {
      uint8_t pos[16];
      PutInt32(pos, x());
      PutInt32(pos + 4, y());
      PutInt32(pos + 8, width());
      PutInt32(pos + 12, height());
      reg::SetValue(reg::Hive::CurrentUser, calorel::kUserKey, "MwPosition", reg::kRegBinary, pos, sizeof pos);
    }
    const uint8_t win_state[4] = {state, 0, 0, 0};
    reg::SetValue(reg::Hive::CurrentUser, calorel::kUserKey, "MwWinState", reg::kRegBinary, win_state, sizeof win_state);
  }
  // The service settings are written even when the user key cannot be created.
  settings_.WriteService();
}
