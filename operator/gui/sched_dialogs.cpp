/*
 * Holds two dialogs for the schedule's exception rules. CAusnahmeVerwaltung lists the rules of the
 * model's schedule together with the default parameter set and the scheduled-switching flag. Edit,
 * Duplicate and New open CAusnahmeBearbeitung on the selected rule, and that dialog checks its
 * fields and sends erase and create commands through the model host. After every sub-dialog or
 * erase, the list rereads the listing and refills, keeping a default set or switch choice that is
 * not yet applied. The list's OK sends the mode and default commands in a fixed order and stays
 * open on any refusal.
 */
#include "operator/gui/sched_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "operator/core/strings.h"
#include "operator/core/ui.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/dialog_registry.h"
#include "operator/gui/widget_helpers.h"
#include "operator/gui/help.h"
#include "operator/model/dialect.h"

namespace {

using pultara::gui::German;
using pultara::gui::Tr;
using pultara::gui::Named;
using pultara::gui::ControlName;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Returns 0 when no host exists, and callers treat 0 as a failed send.
int Send(const std::string& line) {
  ModelHost* host = ModelHostGet();
  return host ? host->SendCommand(line, 2, false, true) : 0;
}
void ReadListing() {
  if (ModelHost* host = ModelHostGet()) host->ReadAll(QueryExceptions);
}
void Warn(const std::string& text, const char* caption) {
  if (ModelHost* host = ModelHostGet()) host->ShowWarning(text, caption);
}
// Without a host there is no refusal to take, so the result is empty.
std::string TakeRefusal() {
  ModelHost* host = ModelHostGet();
  return host ? host->TakeRefusal() : "";
}

CModVer* Model() { return pultara::gui::ModelInForce(); }

// The step of the start-time and duration lists: the averaging time, a minute without one.
int ListStep(const CModVer* model) { return model && model->averaging_time > 0 ? model->averaging_time : 60; }

// A calendar date with a four-digit year and months and days counted from 1.
struct Today {
  int year, month, day;
};
// tm_year counts from 1900 and tm_mon from 0, hence the two offsets. The date is taken in UTC.
Today TodayUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Needs both positions inside the string. For example, "09:30" at 3 is true, and at 4 it is false
// because position 5 is past the end.
bool TwoDigits(const std::string& s, size_t at) {
  return at + 1 < s.size() && s[at] >= '0' && s[at] <= '9' && s[at + 1] >= '0' && s[at + 1] <= '9';
}
// Any position past the end of the string counts as a non-digit.
bool Digits(const std::string& s, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The four day arrays share the index d, Monday first. kDayWords holds the tokens that are stored
// in a rule's weekdays text.
constexpr const char* kDayWords[7] = {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"};
constexpr int kDayIds[7] = {1250, 1219, 1268, 1269, 1270, 1271, 1272};
constexpr const char* kDayGerman[7] = {"Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "Sonntag"};
constexpr const char* kDayEnglish[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// The twelve month names are strings 107 to 118, so month m (from 0) is string 107 + m.
constexpr int kFirstMonthString = 107;

// A label whose mnemonic moves the focus to its field.
QLabel* Buddy(QLabel* label, QWidget* field) {
  label->setBuddy(field);
  return label;
}

// autoDefault is turned off on every button, so Enter does not fall to whichever button has focus.
QPushButton* Button(QWidget* parent, int id, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(ControlName(id));
  b->setAutoDefault(false);
  b->setDefault(id == 1);  // Enter confirms the dialog, as its OK button
  return b;
}

}  // namespace

// ------------------------------------------------------------------ edit dialog

CAusnahmeBearbeitung::CAusnahmeBearbeitung(CModosAusnahme* rule, int mode, QWidget* parent)
    : QDialog(parent), rule_(mode == NewRule ? nullptr : rule), mode_(mode) {
  // The name as opened is kept, so an edit erases the rule under its old name even after a rename.
  if (rule_) opened_name_ = rule_->name;
  setWindowTitle(Tr("Bearbeitung einer SODAR-Parameter Ausnahme-Definitionen",
                    "Editing of an SODAR parameter exception rule"));
  auto* grid = new QGridLayout(this);

  index_ = Named(new QLineEdit(this), 1259);
  index_->setReadOnly(true);
  index_->setFocusPolicy(Qt::NoFocus);  // read-only: the dialog opens on the rule's name
  name_ = Named(new QLineEdit(this), 1265);
  set_ = Named(new QComboBox(this), 1244);
  grid->addWidget(new QLabel(Tr("Index", "Index"), this), 0, 0);
  grid->addWidget(index_, 0, 1);
  grid->addWidget(Buddy(new QLabel(Tr("&Name der Ausnahmeregel", "&Name of the exception"), this), name_), 1, 0);
  grid->addWidget(name_, 1, 1);
  grid->addWidget(Buddy(new QLabel(Tr("SODAR-&Parametersatz für Ausnahme", "SODAR &parameter set for exception"), this), set_),
                  2, 0);
  grid->addWidget(set_, 2, 1);

  auto* day_def = Named(new QGroupBox(Tr("Tagesdefinition", "Definition of day"), this), 1278);
  auto* day_def_layout = new QVBoxLayout(day_def);
  by_weekday_ = Named(new QRadioButton(Tr("&Wochentags gestützte Definition", "definition based on &weekdays"), day_def), 1276);
  by_date_ = Named(new QRadioButton(Tr("&Kalendertags gestützte Definition", "definition based on calendar &day"), day_def), 1277);
  day_def_layout->addWidget(by_weekday_);
  day_def_layout->addWidget(by_date_);
  grid->addWidget(day_def, 3, 0, 1, 2);

  date_group_ = Named(new QGroupBox(Tr("Datums-Angabe", "Specifying a date"), this), 1266);
  auto* date_layout = new QGridLayout(date_group_);
  day_ = Named(new QComboBox(date_group_), 1240);
  month_ = Named(new QComboBox(date_group_), 1237);
  year_ = Named(new QComboBox(date_group_), 1238);
  date_layout->addWidget(new QLabel(Tr("Tag des Monats", "Day of month"), date_group_), 0, 0);
  date_layout->addWidget(new QLabel(Tr("Monat", "Month"), date_group_), 0, 1);
  date_layout->addWidget(new QLabel(Tr("Jahr", "Year"), date_group_), 0, 2);
  date_layout->addWidget(day_, 1, 0);
  date_layout->addWidget(month_, 1, 1);
  date_layout->addWidget(year_, 1, 2);
  grid->addWidget(date_group_, 4, 0, 1, 2);

  weekday_group_ = Named(new QGroupBox(Tr("Wochentags-Angabe", "Specifying of day(s) of the week"), this), 1267);
  auto* week_layout = new QGridLayout(weekday_group_);
  every_day_ = Named(new QCheckBox(Tr("An &jedem Wochentag", "Every day of the wee&k"), weekday_group_), 1279);
  week_layout->addWidget(every_day_, 0, 0, 1, 4);
  for (int d = 0; d < 7; ++d) {
    days_[d] = Named(new QCheckBox(QString::fromUtf8(German() ? kDayGerman[d] : kDayEnglish[d]), weekday_group_),
                     kDayIds[d]);
    week_layout->addWidget(days_[d], 1 + d / 4, d % 4);
    connect(days_[d], &QCheckBox::clicked, this, [this, d] { DayClicked(d); });
  }
  connect(every_day_, &QCheckBox::clicked, this, [this] { EveryDayClicked(); });
  grid->addWidget(weekday_group_, 5, 0, 1, 2);

  auto* time_group = Named(new QGroupBox(Tr("Uhrzeit und Dauer der Ausnahme", "Time and duration of exception"), this), 1273);
  auto* time_layout = new QGridLayout(time_group);
  start_ = Named(new QComboBox(time_group), 1243);
  start_->setEditable(true);
  duration_ = Named(new QComboBox(time_group), 1275);
  duration_->setEditable(true);
  time_layout->addWidget(
      Buddy(new QLabel(Tr("&Beginn-Zeit der Ausname (hh:mm)", "&Start time of exception (hh:mm)"), time_group), start_), 0, 0);
  time_layout->addWidget(start_, 0, 1);
  time_layout->addWidget(
      Buddy(new QLabel(Tr("Ausnahme-&Dauer (hh:mm)", "D&uration of exception (hh:mm)"), time_group), duration_), 1, 0);
  time_layout->addWidget(duration_, 1, 1);
  grid->addWidget(time_group, 6, 0, 1, 2);

  auto* buttons = new QHBoxLayout;
  QPushButton* apply = Button(this, 1, Tr("&Anwenden", "&Apply"));
  QPushButton* cancel = Button(this, 2, Tr("&Verwerfen", "&Cancel"));
  buttons->addStretch();
  buttons->addWidget(apply);
  buttons->addWidget(pultara::gui::NewHelpButton(this, pultara::gui::kHelpRuleEdit));
  buttons->addWidget(cancel);
  grid->addLayout(buttons, 7, 0, 1, 2);
  connect(apply, &QPushButton::clicked, this, &CAusnahmeBearbeitung::accept);
  connect(cancel, &QPushButton::clicked, this, &CAusnahmeBearbeitung::reject);

  // Start of the dialog.
  const CModVer* model = Model();
  // The rule whose values prefill the fields is null for a new rule. For a duplicate it is the
  // selected rule, but its index shows -1.
  const CModosAusnahme* shown = mode_ == NewRule ? nullptr : rule;
  if (mode_ == EditRule && rule_) {
    name_->setText(Q(rule_->name));
    index_->setText(QString::number(rule_->index));
  } else {
    index_->setText("-1");
  }
  int selected_set = -1;
  // Each set's slot is kept as item data. The first entry whose slot matches the rule's set_slot
  // is preselected.
  for (int i = 0; model && i < model->CatalogCount(); ++i) {
    const CatalogEntry* e = model->CatalogAt(i);
    set_->addItem(Q(e->name), static_cast<int>(e->slot));
    if (shown && e->slot == shown->set_slot && selected_set < 0) selected_set = i;
  }
  set_->setCurrentIndex(selected_set);
  if (model && !model->IsRead(QueryCatalog)) {
    // The last read of the set list failed: unknown, not empty; an OK then finds no set
    // and sends nothing.
    set_->clear();
    set_->setPlaceholderText("???");
    set_->setEnabled(false);
  }
  const int step = ListStep(model);
  char text[48];
  // Start times run every step seconds through one day. With step 600 this gives 00:00, 00:10 up
  // to 23:50, which is 144 items.
  for (int t = 0; t < 86400; t += step) {
    std::snprintf(text, sizeof text, "%02d:%02d", t / 3600, (t % 3600) / 60);
    start_->addItem(text);
  }
  start_->setCurrentIndex(-1);
  // Stored start times carry seconds (accept appends ":00"), so only the hh:mm part is matched.
  if (shown && shown->start_time.size() >= 5) {
    start_->setCurrentIndex(start_->findText(Q(shown->start_time.substr(0, 5))));
  }
  // Durations run from 0 up to and including one week (604800 s). With step 600 that is 1009
  // items.
  for (long d = 0; d <= 604800; d += step) duration_->addItem(Q(ScheduleDurationText(d)));
  duration_->setCurrentIndex(shown ? duration_->findText(Q(ScheduleDurationText(shown->duration))) : -1);

  // A rule without weekdays opens in the date view, and any other rule in the weekday view. A new
  // rule opens in the weekday view with all days unchecked.
  if (shown) {
    if (shown->weekdays.empty()) {
      CalendarSetup(true);
    } else {
      WeekdaySetup(true);
    }
  } else {
    for (QCheckBox* c : days_) c->setChecked(false);
    every_day_->setChecked(false);
    WeekdaySetup(false);
  }
  // Switching views refills from rule_ for an edit or duplicate. A new rule gets today's date in
  // the date view.
  connect(by_weekday_, &QRadioButton::clicked, this, [this] { WeekdaySetup(rule_ != nullptr); });
  connect(by_date_, &QRadioButton::clicked, this, [this] { CalendarSetup(rule_ != nullptr); });
}

// Checks are set by substring search in the stored text. For example, "Mo,We" checks Monday and
// Wednesday.
void CAusnahmeBearbeitung::WeekdaySetup(bool with_rule) {
  by_weekday_->setChecked(true);
  date_group_->setVisible(false);
  weekday_group_->setVisible(true);
  if (!with_rule || !rule_) return;
  for (int d = 0; d < 7; ++d) days_[d]->setChecked(rule_->weekdays.find(kDayWords[d]) != std::string::npos);
  every_day_->setChecked(AllDaysOn());
}

// Shows the date view and fills year, month and day from the rule's YYYY-MM-DD text, or from today
// for a new rule. A zero field stands for any value, and a text that fails to parse reads as all
// zeros. All weekday checks are cleared, because accept refuses a rule with both a date and
// weekdays.
void CAusnahmeBearbeitung::CalendarSetup(bool with_rule) {
  by_date_->setChecked(true);
  weekday_group_->setVisible(false);
  date_group_->setVisible(true);
  int year = 0, month = 0, day = 0;
  const CModosAusnahme* rule = with_rule ? rule_ : nullptr;
  if (rule && std::sscanf(rule->date.c_str(), "%04d-%02d-%02d", &year, &month, &day) != 3) year = month = day = 0;
  const Today today = TodayUtc();
  const bool fresh = mode_ == NewRule;
  char text[48];

  year_->clear();
  // Years run from 2022 to ten past the current year, then "****". A rule year outside that range
  // matches no item, and the box is left empty.
  for (int y = 2022; y <= today.year + 10; ++y) {
    std::snprintf(text, sizeof text, "%04d", y);
    year_->addItem(text);
  }
  year_->addItem("****");
  if (!fresh && rule && rule->date.compare(0, 4, "0000") == 0) {
    year_->setCurrentIndex(year_->count() - 1);
  } else {
    std::snprintf(text, sizeof text, "%04d", fresh ? today.year : year);
    year_->setCurrentIndex(year_->findText(text));
  }

  month_->clear();
  for (int m = 0; m < 12; ++m) month_->addItem(QString::fromUtf8(pultara::StringText(kFirstMonthString + m)));
  month_->addItem("*****");
  const int m = fresh ? today.month : month;
  // Month 0 selects item 12, "*****". A month outside 1 to 12 leaves the box empty.
  if (!fresh && rule && month == 0) {
    month_->setCurrentIndex(12);
  } else {
    month_->setCurrentIndex(m >= 1 && m <= 12 ? m - 1 : -1);
  }

  day_->clear();
  for (int d = 1; d <= 31; ++d) {
    std::snprintf(text, sizeof text, "%02d.", d);
    day_->addItem(text);
  }
  day_->addItem("**");
  const int d = fresh ? today.day : day;
  // Day 0 selects item 31, "**". Items are "01." to "31.", so day d is item d - 1.
  if (!fresh && rule && day == 0) {
    day_->setCurrentIndex(31);
  } else {
    day_->setCurrentIndex(d >= 1 && d <= 31 ? d - 1 : -1);
  }
  for (QCheckBox* c : days_) c->setChecked(false);
  every_day_->setChecked(false);
}

bool CAusnahmeBearbeitung::AllDaysOn() const {
  for (const QCheckBox* c : days_) {
    if (!c->isChecked()) return false;
  }
  return true;
}

// Qt has already flipped the check when these run.
void CAusnahmeBearbeitung::DayClicked(int day) {
  if (!days_[day]->isChecked()) {
    every_day_->setChecked(false);
  } else if (AllDaysOn()) {
    every_day_->setChecked(true);
  }
}

// Unchecking the every-day box while all seven days are on checks it again, so it can only be
// cleared by unchecking a day.
void CAusnahmeBearbeitung::EveryDayClicked() {
  if (every_day_->isChecked()) {  // it was off
    for (QCheckBox* c : days_) c->setChecked(true);
  } else {
    every_day_->setChecked(AllDaysOn());
  }
}

// Shows the warning and returns false, so a check can refuse in a single expression.
bool CAusnahmeBearbeitung::Refuse(const char* text, const char* caption) {
  Warn(text, caption);
  return false;
}

// Runs the checks in order and stops at the first refusal, which leaves the dialog open. r is
// written field by field as checks pass, so a later refusal leaves the earlier fields already
// changed. For a duplicate, r is the listed rule itself.
void CAusnahmeBearbeitung::accept() {
  const std::string name = S(name_->text());
  const std::string set_name = S(set_->currentText());
  const std::string year = S(year_->currentText());
  const std::string month = S(month_->currentText());
  const std::string day = S(day_->currentText());
  const std::string start = S(start_->currentText());
  const std::string duration = S(duration_->currentText());
  CAusnahmeListe* rules = Model() ? dynamic_cast<CAusnahmeListe*>(Model()->schedule) : nullptr;

  // A name containing a blank is refused and the field cleared.
  if (name.find(' ') != std::string::npos) {
    Refuse("Exception name must not contain any 'blank' characters!\n\n\t\tPlease correct!",
           "Exception name BLANK dialog");
    name_->clear();
    return;
  }
  // Only a new or duplicated rule is checked against the existing names. An edit may keep its own
  // name.
  if (mode_ != EditRule && rules && rules->FindByName(name)) {
    Refuse("New name for exception already exists! Please correct!", "Exception name exists dialog");
    name_->clear();
    return;
  }
  CModosAusnahme& r = rule_ ? *rule_ : own_;
  if (name.empty()) {
    Refuse("There is no name for the exception! Please give one!", "No exception name dialog");
    return;
  }
  r.name = name;
  if (set_name.empty()) {
    Refuse("There is no SODAR paramter set defined. Please select one!", "No SODAR parameter set dialog");
    return;
  }
  r.set_name = set_name;
  // The slot is looked up by the chosen set's name, first match. Without a match set_slot keeps
  // its previous value.
  if (const CModVer* model = Model()) {
    for (int i = 0; i < model->CatalogCount(); ++i) {
      if (model->CatalogAt(i)->name == set_name) {
        r.set_slot = model->CatalogAt(i)->slot;
        break;
      }
    }
  }
  // A slot below 1 counts as no set, for example when the set list could not be read and no slot
  // was found.
  if (r.set_slot < 1) {
    Refuse("There is no SODAR parameter index defined. Please select one!", "No SODAR parameter index dialog");
    return;
  }
  std::string weekdays;
  // Checked days are joined by commas in week order. For example, Monday and Friday give "Mo,Fr".
  for (int d = 0; d < 7; ++d) {
    if (!days_[d]->isChecked()) continue;
    if (!weekdays.empty()) weekdays += ",";
    weekdays += kDayWords[d];
  }
  r.weekdays = weekdays;

  char part[24];
  std::string date;
  bool dated = false;
  // A wildcard part is written as zeros, and any real part marks the rule as dated. For example,
  // year "****", month three and day "05." give "0000-03-05" with dated true.
  if (!year.empty() && year != "****") {
    date = year;
    dated = true;
  } else {
    date = "0000";
  }
  long month_number = 0;
  if (!month.empty() && month != "*****") {
    for (int m = 0; m < 12; ++m) {
      if (month == pultara::StringText(kFirstMonthString + m)) month_number = m + 1;
    }
    dated = true;
  }
  std::snprintf(part, sizeof part, "%02ld", month_number);
  date += std::string("-") + part + "-";
  if (!day.empty() && day != "**") {
    std::string d = day;
    if (!d.empty() && d.back() == '.') d.pop_back();
    date += d;
    dated = true;
  } else {
    date += "00";
  }
  r.date = date;
  if (weekdays.empty() && !dated) {
    Refuse("There is neither a weekday nor a date definition. Please select one of them!", "No day definition dialog");
    return;
  }
  if (!weekdays.empty() && dated) {
    Refuse("There is both a weekday and a date definition. Please make up your mind!", "Double day definition dialog");
    return;
  }
  if (start.empty()) {
    Refuse("There is no start time for the exception. Please put one!", "No start time definition dialog");
    return;
  }
  // Only the exact form hh:mm is taken, with no range check. For example, "07:30" is stored as
  // "07:30:00".
  if (start.size() != 5 || !TwoDigits(start, 0) || start[2] != ':' || !TwoDigits(start, 3)) {
    Refuse("Format error of start time. Please correct!", "format error dialog");
    return;
  }
  r.start_time = start + ":00";
  if (duration.empty()) {
    Refuse("There is no duration time defined. Please put one!", "No duration definition dialog");
    return;
  }
  long hours = 0, minutes = 0;
  // Durations are hh:mm or hhh:mm. For example, "168:00" gives 168·3600 = 604800 s and "01:30"
  // gives 5400 s.
  const bool short_form = duration.size() == 5 && Digits(duration, 0, 2) && duration[2] == ':' && Digits(duration, 3, 2);
  const bool long_form = duration.size() == 6 && Digits(duration, 0, 3) && duration[3] == ':' && Digits(duration, 4, 2);
  if ((!short_form && !long_form) ||
      std::sscanf(duration.c_str(), short_form ? "%02ld:%02ld" : "%3ld:%02ld", &hours, &minutes) != 2) {
    Refuse("Format error of duration. Please correct!", "format error dialog");
    return;
  }
  r.duration = static_cast<int32_t>((hours * 60 + minutes) * 60);

  char message[256];
  // An edited rule is erased under its opened name before the create is sent, so a rename replaces
  // the rule rather than adding a second one.
  if (mode_ == EditRule) {
    if (!Send(ScheduleEraseCommand(opened_name_, false))) {
      std::snprintf(message, sizeof message, "Couldn't 'erase' exception rule \"%s\" !!!", opened_name_.c_str());
      Warn(message, "Error on ERASE dialog");
      return;
    }
  }
  if (!Send(ScheduleCreateCommand(r))) {
    std::snprintf(message, sizeof message, "Couldn't 'create' \"%s\" as new exception rule!!!", r.name.c_str());
    Warn(message, "Error on CREATE dialog");
    return;
  }
  QDialog::accept();
}

// ------------------------------------------------------------------ list dialog

CAusnahmeVerwaltung::CAusnahmeVerwaltung(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Tr("SODAR-Parameter Ausnahmeregeln ( für automatische Parameterumschaltung)",
                    "SODAR parameter exception rules (for scheduled parameter switching)"));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  default_set_ = Named(new QComboBox(this), 1290);
  top->addWidget(Buddy(new QLabel(Tr("&Default SODAR-Parametersatz", "&Default SODAR parameter set"), this), default_set_));
  top->addWidget(default_set_);
  switch_box_ = Named(new QCheckBox(Tr("Automatische Parameterumschaltung a&ktiv", "Scheduled parameter switching ac&tive"), this), 1249);
  top->addWidget(switch_box_);
  layout->addLayout(top);

  list_ = Named(new QTreeWidget(this), 1240);
  list_->setRootIsDecorated(false);
  list_->setColumnCount(8);
  if (German()) {
    list_->setHeaderLabels({"#", "Name der Ausnahmeregel", QString::fromUtf8("Verwendeter SODAR Parametersatz"), "#",
                            "Datum", "Wochentag(e)", "Startzeit (hh:mm:ss)", "Ausname-Dauer (hh:mm)"});
  } else {
    list_->setHeaderLabels({"#", "Name of the exception rule", "Used SODAR parameter set", "#", "Date",
                            "Weekday(s)", "Start Time (hh:mm:ss)", "Duration (hh:mm)"});
  }
  layout->addWidget(list_);

  auto* buttons = new QHBoxLayout;
  edit_ = Button(this, 1284, Tr("&Bearbeiten", "&Edit"));
  duplicate_ = Button(this, 1285, Tr("D&uplizieren", "D&uplicate"));
  erase_ = Button(this, 1289, Tr("&Löschen", "E&rase"));
  new_ = Button(this, 1287, Tr("&Neue Regel", "&New exception"));
  QPushButton* ok = Button(this, 1, "&OK");
  QPushButton* cancel = Button(this, 2, Tr("Ab&brechen", "&Cancel"));
  for (QPushButton* b : {edit_, duplicate_, erase_, new_}) buttons->addWidget(b);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(pultara::gui::NewHelpButton(this, pultara::gui::kHelpRules));
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  // default_name_ follows the combo's text. Fill blocks this signal while it rebuilds the list.
  connect(default_set_, &QComboBox::currentIndexChanged, this, [this](int) { default_name_ = S(default_set_->currentText()); });
  // The click toggles switch_, and the box is then set from switch_, so the two always agree.
  connect(switch_box_, &QCheckBox::clicked, this, [this] {
    switch_ = switch_ ? 0 : 1;
    switch_box_->setChecked(switch_ != 0);
  });
  // The row's user data is its list position, which stays right after the English list is sorted.
  connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
    if (item) selected_ = item->data(0, Qt::UserRole).toInt();
  });
  connect(edit_, &QPushButton::clicked, this, [this] { OpenEdit(EditRule); });
  connect(duplicate_, &QPushButton::clicked, this, [this] { OpenEdit(DuplicateRule); });
  connect(new_, &QPushButton::clicked, this, [this] { OpenEdit(NewRule); });
  connect(erase_, &QPushButton::clicked, this, [this] { Erase(); });
  connect(ok, &QPushButton::clicked, this, &CAusnahmeVerwaltung::accept);
  connect(cancel, &QPushButton::clicked, this, &CAusnahmeVerwaltung::reject);
  Fill();
}

// Null without a model, or when the schedule is not a CAusnahmeListe.
CAusnahmeListe* CAusnahmeVerwaltung::Rules() const {
  const CModVer* model = Model();
  return model ? dynamic_cast<CAusnahmeListe*>(model->schedule) : nullptr;
}

// Finds the rule by the list position that Fill stored in it. selected_ is -1 after a refill until
// a row is chosen.
CModosAusnahme* CAusnahmeVerwaltung::Selected() const {
  CAusnahmeListe* rules = Rules();
  return rules ? rules->FindByListPosition(selected_) : nullptr;
}

// Rebuilds everything from the model and records initial_switch_ and initial_default_name_. Refill
// and accept compare against these to find pending changes.
void CAusnahmeVerwaltung::Fill() {
  const CModVer* model = Model();
  CAusnahmeListe* rules = Rules();
  const int32_t mode = rules ? rules->mode : ScheduleModeUnknown;
  // With switching on or in service mode, the edit buttons and the default combo are disabled.
  const bool locked = mode == ScheduleModeOn || mode == ScheduleModeService;
  switch_ = mode == ScheduleModeOn ? 1 : 0;
  initial_switch_ = switch_;
  switch_box_->setChecked(switch_ != 0);
  for (QWidget* w : std::initializer_list<QWidget*>{edit_, duplicate_, erase_, new_, default_set_}) w->setEnabled(!locked);

  {
    const QSignalBlocker block(default_set_);
    default_set_->clear();
    default_name_.clear();
    initial_default_name_.clear();
    int selected = -1;
    for (int i = 0; model && i < model->CatalogCount(); ++i) {
      const CatalogEntry* e = model->CatalogAt(i);
      default_set_->addItem(Q(e->name));
      // The first set whose slot matches the default slot is selected and becomes the initial
      // name.
      if (rules && e->slot == rules->default_set_slot && selected < 0) {
        selected = i;
        default_name_ = initial_default_name_ = e->name;
      }
    }
    default_set_->setCurrentIndex(selected);
    if (model && !model->IsRead(QueryCatalog)) {
      // Unknown after a failed read: no choice offered, so no default set is sent.
      default_set_->clear();
      default_set_->setPlaceholderText("???");
      default_set_->setEnabled(false);
    }
  }

  {
    // Blocked so that clearing and filling do not set selected_ through currentItemChanged.
    const QSignalBlocker block(list_);
    list_->setSortingEnabled(false);
    list_->clear();
    selected_ = -1;
    char number[48];
    for (int i = 0; rules && i < rules->Count(); ++i) {
      CModosAusnahme* r = rules->At(i);
      // The rule keeps its row number, which is how Selected finds it again.
      r->list_position = i;
      QStringList columns;
      // The index is padded to width 3 after two spaces, so the text sort orders by number. For
      // example, "    7" comes before "   12" because a space sorts before '1'.
      std::snprintf(number, sizeof number, "  %3ld", static_cast<long>(r->index));
      columns << number << Q(r->name) << Q(r->set_name);
      std::snprintf(number, sizeof number, "%3ld", static_cast<long>(r->set_slot));
      columns << number << Q(r->date) << Q(r->weekdays) << Q(r->start_time) << Q(ScheduleDurationText(r->duration));
      auto* item = new QTreeWidgetItem(list_, columns);
      item->setData(0, Qt::UserRole, i);
      // The second user role holds the whole row as tab-separated text.
      item->setData(0, Qt::UserRole + 1, columns.join('\t'));
    }
    // The English list is sorted by its text, which begins with the index.
    if (!German()) list_->sortItems(0, Qt::AscendingOrder);
    // Every column as wide as its heading and its longest entry, and the list as wide as
    // all columns: nothing cut off and no sideways scrolling.
    // The width comes from the contents alone: a stretched last column would make the
    // header longer than its columns and widen the list at every refill.
    list_->header()->setStretchLastSection(false);
    // Every column is sized before the header length is read for the minimum width.
    for (int c = 0; c < list_->columnCount(); ++c) list_->resizeColumnToContents(c);
    list_->setMinimumWidth(list_->header()->length() + 2 * list_->frameWidth() +
                           list_->verticalScrollBar()->sizeHint().width());
  }
  // The warning appears when switching is on or in service mode, the same cases that lock editing.
  if (switch_ || mode == ScheduleModeService) {
    Warn("Changes to the time-controlled default and exception rules are only possible when the scheduler is "
         "deactivated. Please deselect the scheduler first if you'd like to change something!",
         "OK Dialog");
  }
}

int CAusnahmeVerwaltung::RunEdit(CAusnahmeBearbeitung& dialog) { return dialog.exec(); }

// Edit and Duplicate need a selected rule, and nothing opens unless the model's device generation
// is 8. open_edit_ points at the dialog only while it runs, and the list is refilled after the
// dialog closes, even when it was cancelled.
void CAusnahmeVerwaltung::OpenEdit(int mode) {
  CModosAusnahme* rule = Selected();
  if (mode != NewRule && !rule) return;
  const CModVer* model = Model();
  if (!model || model->device_generation != 8) return;
  {
    CAusnahmeBearbeitung dialog(mode == NewRule ? nullptr : rule, mode, this);
    open_edit_ = &dialog;
    RunEdit(dialog);
    open_edit_ = nullptr;
  }
  Refill();
}

void CAusnahmeVerwaltung::Refill() {
  // The default set chosen but not yet applied outlives the refill; when the set is gone
  // the operator is told that the choice was dropped.
  const bool pending = default_name_ != initial_default_name_;
  const std::string chosen = default_name_;
  const bool switchPending = switch_ != initial_switch_;
  const int switchChosen = switch_;
  ReadListing();
  Fill();
  // Fill resets switch_ from the reread mode, so a pending toggle is put back. For example, a
  // switch set on while the station still says off is restored to 1 and stays pending against the
  // new initial value.
  if (switchPending && switch_ != switchChosen) {
    switch_ = switchChosen;
    switch_box_->setChecked(switch_ != 0);
  }
  if (!pending) return;
  // The set must match exactly. When it is found, it is restored without firing the combo's
  // signal.
  const int at = default_set_->findText(Q(chosen), Qt::MatchExactly);
  if (at >= 0) {
    const QSignalBlocker block(default_set_);
    default_set_->setCurrentIndex(at);
    default_name_ = chosen;
    return;
  }
  char message[256];
  std::snprintf(message, sizeof message,
                German() ? "Der gew\xc3\xa4hlte Default-Parametersatz \"%s\" existiert nicht mehr; die Auswahl wurde "
                           "auf den gespeicherten zur\xc3\xbc" "ckgesetzt."
                         : "The chosen default parameter set \"%s\" no longer exists; the choice was reset to the "
                           "stored one.",
                chosen.c_str());
  Warn(message, "OK Dialog");
}

// Asks yes or no with the rule's name. A failed erase is reported, and the list is refilled either
// way.
void CAusnahmeVerwaltung::Erase() {
  CModosAusnahme* rule = Selected();
  if (!rule) return;
  const std::string name = rule->name;
  const int answer = pultara::ShowMessage(pultara::StringFormat(78, {name}), "Yes, No Dialog",
                                          pultara::kBoxYesNo | pultara::kIconQuestion);
  if (answer != pultara::kIdYes) return;
  if (!Send(ScheduleEraseCommand(name, true))) {
    char message[255];  // the text is cut at 254 characters
    std::snprintf(message, sizeof message, "Couldn't 'erase' exception rule \"%s\" !!!", name.c_str());
    Warn(message, "Error on ERASE dialog");
  }
  Refill();
}

void CAusnahmeVerwaltung::accept() {
  const bool switchChanged = switch_ != initial_switch_;
  const bool defaultChanged = default_name_ != initial_default_name_;
  TakeRefusal();  // an older refusal belongs to another change
  // The measuring service takes a new default set only in service mode: it is asked for
  // first, as the other dialogs that change settings do.
  CModVer* model = Model();
  // A changed default needs service mode. The operator is asked first, and the model is then
  // marked as in service mode so that the question is not repeated.
  if (defaultChanged && model && !model->service_mode) {
    if (pultara::ShowMessage(pultara::StringText(8), pultara::kBoxYesNo | pultara::kIconQuestion) != pultara::kIdYes) {
      return;
    }
    if (!Send(KeywordText(3, 2))) {
      const std::string refusal = TakeRefusal();
      Warn(refusal.empty() ? pultara::StringText(7) : std::string(pultara::StringText(7)) + "\n\n" + refusal,
           "Error on APPLY dialog");
      return;
    }
    model->service_mode = 1;
  }
  // The measuring service takes a new default set only while scheduled switching is off:
  // switching off goes first, switching on last. Each waits for the station's answer, and
  // nothing more is sent after one that was not accepted.
  std::vector<std::string> lines;
  if (switchChanged && switch_ == 0) lines.push_back(ScheduleModeCommand(false));
  if (defaultChanged) lines.push_back(ScheduleDefaultCommand(default_name_));
  if (switchChanged && switch_ != 0) lines.push_back(ScheduleModeCommand(true));
  bool failed = false;
  std::string refusal;
  // Each line counts as failed when the send returns 0 or a refusal arrives, and the lines after
  // it are not sent.
  for (const std::string& line : lines) {
    const bool accepted = Send(line);
    refusal = TakeRefusal();
    if (!accepted || !refusal.empty()) {
      failed = true;
      break;
    }
  }
  // The listing is reread whether or not a line failed, so the model reflects what the station now
  // holds.
  ReadListing();
  // Shown here, the dialog stays open with what the measuring service holds now.
  if (refusal.empty()) refusal = TakeRefusal();
  // On failure, the refusal text or Str(21) is shown, and the list is refilled from the reread
  // listing.
  if (!refusal.empty() || failed) {
    Warn(refusal.empty() ? pultara::StringText(21) : refusal, "Error on APPLY dialog");
    Fill();
    return;
  }
  QDialog::accept();
}

namespace {
// Registers a factory so that the Scheduler menu button opens a new instance of the list dialog.
const pultara::gui::DialogRegistration kRegistration(pultara::gui::MenuButton::Scheduler, [](QWidget* parent) -> QDialog* {
  return new CAusnahmeVerwaltung(parent);
});
}  // namespace
