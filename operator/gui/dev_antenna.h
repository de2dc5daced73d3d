// The per-antenna dialogs opened from the general device parameter dialog: orientation,
// volume and range of each antenna (CParameterJeAntenne) and its speakers
// (CParameterLautsprecher). Each edits the antenna records of its own model copy, one tab per
// antenna; the general dialog takes them back on OK.
#pragma once
#include <QDialog>

#include "operator/model/modver.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabBar;

class CParameterJeAntenne : public QDialog {
  Q_OBJECT
 public:
  // Its copy: the model in force with the antenna records (and RASS distance) of `antennas_of`.
  CParameterJeAntenne(const CModVer& antennas_of, bool multi_frequency, QWidget* parent = nullptr);

  void accept() override;
  const CModVer& Copy() const { return copy_; }

 private:
  void Load(int tab);
  void Arrange(int tab);
  void Store(int tab);
  void TabChanged(int tab);
  bool IsRass(int tab) const;
  int Count() const;

  CModVer copy_;
  bool multi_;
  int current_ = -1;
  QTabBar* tabs_;
  QLineEdit* zenith_;
  QLineEdit* azimuth_;
  QComboBox* offset_;
  QLineEdit* distance_;
  QLineEdit* volume_;
  QCheckBox* volume_auto_;
  QRadioButton* range_[3];
  QCheckBox* range_auto_;
  QPushButton* ok_;
};

class CParameterLautsprecher : public QDialog {
  Q_OBJECT
 public:
  explicit CParameterLautsprecher(const CModVer& antennas_of, QWidget* parent = nullptr);

  void accept() override;
  const CModVer& Copy() const { return copy_; }

 private:
  void Load(int tab);
  void Store(int tab);
  void TabChanged(int tab);

  CModVer copy_;
  int current_ = -1;
  QTabBar* tabs_;
  QCheckBox* sender_[7];
  QCheckBox* receiver_[7];
  QCheckBox* swap_;
};

// The zenith text the antenna dialog shows for antenna `tab` of `model` (see the dialog).
std::string AntennaZenithText(const CModVer& model, int tab, bool multi_frequency);
