// CHauptmenue, the main menu: creates the session controller and logs in when it opens,
// opens every other dialog from its buttons, reacts to the refresh notice of newly stored
// data, and ends the program by its closing step.
#pragma once
#include <cstdint>
#include <string>

#include <QDialog>
#include <QPointer>

#include "operator/gui/dialog_registry.h"

class QLabel;
class QPushButton;
class CModVer;

namespace pultara {
class CAblauf;
}

namespace pultara::gui {

// The name of the parameter set to recall that the command line gives after the login's
// words ("/d", "/u" name, host, second word, "/t"); "" when none.
std::string RecallName(const char* commandLine);

class CHauptmenue : public QDialog {
  Q_OBJECT

 public:
  explicit CHauptmenue(const std::string& commandLine, QWidget* parent = nullptr);
  ~CHauptmenue() override;

  // The opening: session controller, login, and the recall of a set named on the command
  // line. True when the main menu is to stay open for the operator; false when the program
  // is to end (the closing step has run then).
  bool Open();

  // The refresh notice (block kind, and a second word that only other senders set).
  Q_INVOKABLE void OnRefresh(int kind, long extra);

  // The closing step; true when the main menu ended.
  bool CloseStep();

  // Opens the dialog of a button and waits for it; false when none is registered.
  bool OpenDialog(MenuButton button);

  int64_t LastAveragedTime() const { return lastAveragedTime_; }
  int64_t LastInstantTime() const { return lastInstantTime_; }
  uint32_t RefreshWarnings() const { return refreshWarnings_; }
  QDialog* OpenDialogA() const { return dialogA_; }
  QDialog* OpenDialogB() const { return dialogB_; }

  void reject() override;  // Exit (2), Esc, the close box: the closing step

 protected:
  void showEvent(QShowEvent* event) override;
  // A window manager that maximises it anyway (a double click on the title) is undone: the
  // menu has one size.
  void changeEvent(QEvent* event) override;

 private:
  void EndSession();
  void UpdateButtons();
  CModVer* Model() const;

  std::string commandLine_;
  QPointer<QDialog> dialogA_;  // Control, Output, Ports, Parameter Sets, Scheduler
  QPointer<QDialog> dialogB_;  // Device Parameters, Services
  uint32_t refreshWarnings_ = 1;
  int64_t lastAveragedTime_ = 0;
  int64_t lastInstantTime_ = 0;
  CAblauf* session_ = nullptr;  // owned; also TheAblauf while it lives
  QPushButton* scheduler_ = nullptr;
  QLabel* schedulerLabel_ = nullptr;
};

}  // namespace pultara::gui
