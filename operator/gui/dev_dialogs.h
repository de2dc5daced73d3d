// The device parameter dialogs: general parameters (CParameterAllgemein) and, opened from it,
// the list of transmit frequencies (CParameterFrequenzen). Each works on its own copy of the
// model; only the general dialog's OK changes the measuring system, through CModVer::Apply.
#pragma once
#include <QDialog>

#include "operator/model/modver.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

class CParameterFrequenzen : public QDialog {
  Q_OBJECT
 public:
  // Its copy: the model in force with the five frequencies of `frequencies_of`.
  explicit CParameterFrequenzen(const CModVer& frequencies_of, QWidget* parent = nullptr);

  void accept() override;
  const CModVer& Copy() const { return copy_; }

 private:
  void ShowRows(int count);

  CModVer copy_;
  QSpinBox* count_;
  QLineEdit* rows_[9];
  QLabel* labels_[9];
};

class CParameterAllgemein : public QDialog {
  Q_OBJECT
 public:
  explicit CParameterAllgemein(QWidget* parent = nullptr);

  void accept() override;
  // Also closes an open sub-dialog (the main menu closes dialogs when fresh data arrive).
  void reject() override;
  const CModVer& Copy() const { return copy_; }

 protected:
  // Runs a sub-dialog modally.
  virtual int RunSubDialog(QDialog& dialog);

 private:
  // The controls from copy_.
  void FillValues();
  void MultiFrequencyClicked();
  void OpenAntennas();
  void OpenSpeakers();
  void OpenFrequencies();
  void ShowSingleFrequency(bool single);
  // Reads the controls; false (with a message) at text that is no number.
  bool ReadControls(double* values);

  CModVer copy_;
  QDialog* open_sub_ = nullptr;

  QLineEdit* averaging_;
  QLabel* temperature_;
  QLineEdit* frequency_;
  QLineEdit* pulse_;
  QCheckBox* multi_;
  QPushButton* details_;
  QComboBox* dc_scheme_;
  QLineEdit* noise_;
  QLineEdit* max_height_;
  QLineEdit* step_;
  QLineEdit* min_height_;
  QLineEdit* fixed_echo_;
  QLineEdit* test_value_;
  QLineEdit* dac_offset_;
  QRadioButton* heating_[3];
  QPushButton* ok_;
  QPushButton* speakers_;
};
