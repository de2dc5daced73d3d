// The services dialog: state of the communication service and the data repeater, disk
// reserve, time since the last stored blocks, and the device messages.
#pragma once
#include <QDialog>
#include <cstdint>

class QLabel;
class QPlainTextEdit;

namespace pultara::gui {

class CInformationen : public QDialog {
  Q_OBJECT
  // Handed over by the main menu when it opens the dialog (seconds since the epoch, 0 none).
  Q_PROPERTY(qlonglong lastAveragedTime READ LastAveragedTime WRITE SetLastAveragedTime)
  Q_PROPERTY(qlonglong lastInstantTime READ LastInstantTime WRITE SetLastInstantTime)
 public:
  explicit CInformationen(QWidget* parent = nullptr);
  ~CInformationen() override;

  qlonglong LastAveragedTime() const { return lastAveragedTime_; }
  qlonglong LastInstantTime() const { return lastInstantTime_; }
  void SetLastAveragedTime(qlonglong t);
  void SetLastInstantTime(qlonglong t);

  // The main menu's refresh notice: 'G' averaged, 'R' instantaneous block stored, 0 none.
  Q_INVOKABLE void OnRefresh(int kind, long extra);
  // The 500 ms step: ages of the last blocks and the device messages, and every few steps
  // the services' states.
  void Tick();

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  void ShowStates();
  void ShowAges();
  void ShowMessages();

  qlonglong lastAveragedTime_ = 0;
  qlonglong lastInstantTime_ = 0;
  int timer_ = 0;
  int ticks_ = 0;
  static constexpr int kStateTicks = 6;  // the states are looked at again every 3 s
  QLabel* averaged_;
  QLabel* instant_;
  QLabel* disk_;
  QLabel* kommState_;
  QLabel* dataState_;
  QLabel* deviceState_;
  QPlainTextEdit* errors_;
  QString errorsText_;  // what errors_ shows, to leave it alone while unchanged
};

}  // namespace pultara::gui
