// The schedule exception dialogs: the list of rules with the default set and the scheduling
// switch (CAusnahmeVerwaltung), and the editor of one rule (CAusnahmeBearbeitung). Both send
// their commands to the measuring service at once and read the exceptions listing again, so
// what they show is always the measuring service's own list.
#pragma once
#include <QDialog>
#include <string>

#include "operator/gui/sched_rules.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

// Modes of the edit dialog.
constexpr int EditRule = 0;
constexpr int DuplicateRule = 1;
constexpr int NewRule = 3;

class CAusnahmeBearbeitung : public QDialog {
  Q_OBJECT
 public:
  // rule: the rule to edit or duplicate (null for a new one); it must outlive the dialog.
  CAusnahmeBearbeitung(CModosAusnahme* rule, int mode, QWidget* parent = nullptr);

  // Apply: checks the entries, sends the commands and closes; a refusal keeps it open.
  void accept() override;

  // The record a successful apply wrote (the dialog's own one for a new rule).
  const CModosAusnahme& Record() const { return rule_ ? *rule_ : own_; }

 private:
  void WeekdaySetup(bool with_rule);
  void CalendarSetup(bool with_rule);
  void DayClicked(int day);
  void EveryDayClicked();
  bool AllDaysOn() const;
  // Shows a refusal; false.
  bool Refuse(const char* text, const char* caption);

  CModosAusnahme* rule_;
  int mode_;
  CModosAusnahme own_;
  std::string opened_name_;  // the edited rule's name when the dialog opened

  QLineEdit* index_;
  QLineEdit* name_;
  QComboBox* set_;
  QRadioButton* by_weekday_;
  QRadioButton* by_date_;
  QGroupBox* date_group_;
  QGroupBox* weekday_group_;
  QComboBox* year_;
  QComboBox* month_;
  QComboBox* day_;
  QCheckBox* every_day_;
  QCheckBox* days_[7];
  QComboBox* start_;
  QComboBox* duration_;
};

class CAusnahmeVerwaltung : public QDialog {
  Q_OBJECT
 public:
  explicit CAusnahmeVerwaltung(QWidget* parent = nullptr);

  // OK: sends what changed, reads the listing once more and closes.
  void accept() override;
  // Fills the controls from the model in force.
  void Fill();

 protected:
  // Runs the edit dialog modally.
  virtual int RunEdit(CAusnahmeBearbeitung& dialog);

 private:
  void OpenEdit(int mode);
  void Erase();
  // Reads the exceptions listing again and fills the controls, keeping the operator's
  // choices that were not applied yet.
  void Refill();
  CAusnahmeListe* Rules() const;
  CModosAusnahme* Selected() const;

  std::string default_name_;
  int switch_ = 0;
  std::string initial_default_name_;
  int initial_switch_ = 0;
  int32_t selected_ = -1;
  CAusnahmeBearbeitung* open_edit_ = nullptr;

  QComboBox* default_set_;
  QCheckBox* switch_box_;
  QTreeWidget* list_;
  QPushButton* edit_;
  QPushButton* duplicate_;
  QPushButton* erase_;
  QPushButton* new_;
};
