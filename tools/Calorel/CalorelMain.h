// The heater control's window: four mode boxes, the switch temperature, the timer
// duration, Undo and Close. Every change is written to the registry at once.
#pragma once
#include <QWidget>
#include <functional>

#include "tools/Calorel/heater_settings.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTimeEdit;
class QTime;

class THeaterControl : public QWidget {
 public:
  explicit THeaterControl(QWidget* parent = nullptr);

  // Window events (public so that a test can raise them like the window system does).
  void FormCreate();  // on every activation of the window
  void FormClose();
  // Shows a conversion or registry error; a message box unless replaced.
  std::function<void(const QString&)> ShowError;

  const calorel::HeaterSettings& Settings() const { return settings_; }

  static int TimeToSeconds(const QTime& time);
  static QTime SecondsToTime(int seconds);

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void HeaterCheckBoxClick(calorel::Box box);
  void UpdateControls();
  void SwitchTempSpinEditChange();
  void SwitchTempSpinEditExit();
  void SetTempBitBtnClick();
  void TimerDateTimePickerChange();
  void TimerDateTimePickerExit();
  void SetTimerBitBtnClick();
  void UndoBitBtnClick();
  void CloseProgram();
  void ReadRegistry();
  void WriteRegistry();
  // Runs one event's steps; a conversion or registry error ends them and is shown.
  void Guarded(const std::function<void()>& steps);

  bool updating_ = false;
  bool returning_from_error_ = false;  // the next activation only ends an error box
  calorel::HeaterSettings settings_;

  QCheckBox* HeaterOnCheckBox;
  QCheckBox* HeaterOffCheckBox;
  QCheckBox* HeaterAutoCheckBox;
  QCheckBox* HeaterTimerCheckBox;
  QSpinBox* SwitchTempSpinEdit;
  QPushButton* SetTempBitBtn;
  QTimeEdit* TimerDateTimePicker;
  QPushButton* SetTimerBitBtn;
  QPushButton* UndoBitBtn;
  QPushButton* ExitBitBtn;
  QLabel* StatusBar;
};
