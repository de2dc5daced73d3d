// The connection dialog, the modeless progress dialog and the about box.
#pragma once
#include <string>

#include <QDialog>

#include "operator/core/ui.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace pultara::gui {

// The machine's name for captions: COMPUTERNAME, else the host name.
std::string MachineName();

// Connection settings: host (1073), long time-outs (1094), port (1241); user name and
// password fields are there but always hidden.
class CAnmeldung : public QDialog {
 public:
  explicit CAnmeldung(QWidget* parent = nullptr);

  // Fills the controls from the fields, and the fields from the controls.
  void SetFields(const ConnectionFields& fields);
  void TakeFields(ConnectionFields* fields) const;

  void accept() override;  // OK: only with a port that is a number

 private:
  QLineEdit* host_;
  QLineEdit* port_;
  QCheckBox* longTimeouts_;
};

// The progress dialog: created hidden, shown by Begin; Cancel or Esc only marks it
// cancelled (the dialog stays until its operation hides it).
class CFortschrittsanzeige : public QDialog, public Progress {
 public:
  explicit CFortschrittsanzeige(QWidget* parent = nullptr);

  void Begin(int range, const std::string& title) override;
  int Step(int count) override;
  void SetStatus(const std::string& text) override;
  void Hide() override;

  int Cancelled() const { return cancelled_; }
  void reject() override;  // Cancel (2), Esc, the window's close box

 private:
  void Update();

  QProgressBar* bar_;
  QLabel* title_;
  QLabel* status_;
  int cancelled_ = 0;
};

class CUeberDialog : public QDialog {
 public:
  explicit CUeberDialog(QWidget* parent = nullptr);
};

}  // namespace pultara::gui
