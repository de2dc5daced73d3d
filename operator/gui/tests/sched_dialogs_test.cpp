// The exception-rule dialogs driven through their widgets on the offscreen platform: what
// they show of the rule list, the command lines they send (checked against the scheduler's
// create format), and their refusals.
#include <gtest/gtest.h>

#include <set>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <cstdlib>
#include <functional>
#include <memory>

#include "operator/core/strings.h"
#include "operator/core/ui.h"
#include "operator/gui/dialog_registry.h"
#include "operator/gui/sched_dialogs.h"
#include "operator/model/tests/fake_host.h"
#include "operator/gui/app_ui.h"
#include "tests/support/text_patterns.h"

namespace sched_dialogs_test {

namespace {

// One QApplication is built per process, on the first call. argc and argv are static because Qt
// keeps referring to them for the application's whole lifetime. The platform variable is set
// before the constructor so that the offscreen plugin is chosen and no display is needed.
QApplication* App() {
  static int argc = 1;
  static char name[] = "sched_dialogs_test";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  return &app;
}

// Answers questions as told and records every box.
class AnswerUi : public pultara::Ui {
 public:
  // An empty caption is pushed with each plain box, so boxes and captions keep the same length and
  // captions[i] belongs to boxes[i]. The button flags are ignored and the preset answer is
  // returned.
  int MessageBox(const std::string& text, unsigned) override {
    boxes.push_back(text);
    captions.push_back("");
    return answer;
  }
  int MessageBoxWithCaption(const std::string& text, const std::string& caption, unsigned) override {
    boxes.push_back(text);
    captions.push_back(caption);
    return answer;
  }
  // Progress, connection and console requests return empty or declining results, so no dialog code
  // waits on them.
  std::unique_ptr<pultara::Progress> NewProgress() override { return nullptr; }
  bool ConnectionDialog(pultara::ConnectionFields&) override { return false; }
  void AllocConsole() override {}
  void FreeConsole() override {}
  int ConsoleRead(char*) override { return 0; }
  size_t ConsoleWrite(const char*, size_t) override { return 0; }
  void PostRefresh(int) override {}
  // The default answer is Yes, so a confirmation goes ahead unless a test sets kIdNo.
  int answer = pultara::kIdYes;
  std::vector<std::string> boxes;
  std::vector<std::string> captions;
};

// The list dialog with the edit dialog driven by the test instead of run modally.
class TestList : public CAusnahmeVerwaltung {
 public:
  // drive takes the place of the modal run: it gets the edit dialog, can inspect and change its
  // widgets, and decides its result by clicking OK (1) or Cancel (2).
  std::function<void(CAusnahmeBearbeitung&)> drive;
  // opened counts each call of RunEdit, so a test can show that no editor was opened at all.
  int opened = 0;

 protected:
  int RunEdit(CAusnahmeBearbeitung& dialog) override {
    ++opened;
    if (drive) drive(dialog);
    // The list dialog sees whatever result drive left. With no drive, that is the dialog's
    // starting result, which for a QDialog is 0, the value of QDialog::Rejected.
    return dialog.result();
  }
};

// Controls are found by the object name ControlName(id). A missing control fails the current test
// and names the id, but null is still returned, so a caller that dereferences the result needs the
// control to exist.
template <typename W>
W* Find(QWidget* parent, int id) {
  W* w = parent->findChild<W*>(pultara::gui::ControlName(id));
  EXPECT_NE(w, nullptr) << id;
  return w;
}

// The scheduler's create text: rule;set;yyyy-mm-dd;days;hh:mm:ss;seconds with the rule's name
// and set not empty, days as two-letter words, in quotes right after the word.
bool SchedulerAccepts(const std::string& line) {
  // Worked example: "create'summer;cold;0000-00-00;Mo,Tu,Sa,Su;06:30:00;360000'" matches. Month 00
  // fits 0\d, day 00 fits [0-2]\d, and the days are a comma list of the seven words. Date and days
  // may each be empty, as in ";;". The set may hold blanks but the name may not. The duration is 1
  // to 10 digits.
  static const std::string form(
      "create'([^; ']+);([^;']+);(\\d{4}-(0\\d|1[0-2])-([0-2]\\d|3[01]))?;((Mo|Tu|We|Th|Fr|Sa|Su)(,(Mo|Tu|We|Th|Fr|Sa|Su))*)?;"
      "([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d;\\d{1,10}'");
  return test_patterns::Matches(line, form);
}

// Two listing lines in the service's fixed columns: a weekday rule lasting 3600 s at position 0,
// and a May rule with no weekdays at position 1. Tests select them by these positions.
const char* const kRules[] = {
    "[  0]: winter                         cold                            [  4] 0000-00-00  Mo,Sa,Su              06:30:00        3600",
    "[  1]: may                            day                             [  1] 0000-05-00                        12:00:00         600",
};

class SchedDialogs : public ::testing::Test {
 protected:
  // The catalog gets three sets, in slots 1, 3 and 4. MarkRead makes the catalog count as read,
  // and one test undoes this with Reset. The model is put in force last, so every dialog built in
  // a test sees the filled catalog and the normalmode listing, whose default set is "night".
  void SetUp() override {
    App();
    DialectWord = 2;
    pultara::SetStringLanguage(pultara::kLanguageEnglish);
    pultara::SetUi(&ui);
    model.schedule = &list;
    model.device_generation = 8;
    model.averaging_time = 600;
    for (const char* c : {"     1       0  260614093000  day                                      ",
                          "     3       0  260614093000  night                                    ",
                          "     4       0  260614093000  cold                                     "}) {
      FeedLine(model, c, QueryCatalog);
    }
    ASSERT_EQ(model.CatalogCount(), 3);
    model.MarkRead(QueryCatalog);  // as the session does at the listing's end
    Listing("normalmode");
    pultara::gui::SetModelInForce(&model);
  }
  // Global hooks are cleared here because ui and model are fixture members that die after
  // TearDown. Without this, a later test would find pointers to destroyed objects.
  void TearDown() override {
    pultara::gui::SetModelInForce(nullptr);
    pultara::SetUi(nullptr);
    DialectWord = 0;
  }
  // The list is cleared first, so each call replaces the rules instead of adding to them. Only the
  // mode word in the header line changes.
  void Listing(const std::string& mode) {
    list.Clear();
    FeedLine(model, "- " + mode + " - default parameter set: night [3]", QueryExceptions);
    for (const char* r : kRules) FeedLine(model, r, QueryExceptions);
  }
  // Rows are matched by the rule position kept under Qt::UserRole, not by row number, so sorting
  // does not matter. If no row matches, the current selection stays as it was.
  static void Select(QWidget* dialog, int position) {
    auto* tree = Find<QTreeWidget>(dialog, 1240);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      if (tree->topLevelItem(i)->data(0, Qt::UserRole).toInt() == position) tree->setCurrentItem(tree->topLevelItem(i));
    }
  }
  // Only host events starting with "warning:" are kept, with the 8-character prefix removed, so
  // "warning:OK Dialog" becomes "OK Dialog".
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& e : host.events) {
      if (e.rfind("warning:", 0) == 0) out.push_back(e.substr(8));
    }
    return out;
  }

  FakeHost host;
  AnswerUi ui;
  CAusnahmeListe list;
  CModVer model;
};

// The row text is tab-separated and shows the duration as hh:mm, so 3600 s reads "01:00". The
// default-set box takes "night" from the header, and the switch check is off in normalmode.
TEST_F(SchedDialogs, ListShowsTheRulesAndDefaultSet) {
  TestList d;
  auto* tree = Find<QTreeWidget>(&d, 1240);
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->data(0, Qt::UserRole + 1).toString().toStdString(),
            "    0\twinter\tcold\t  4\t0000-00-00\tMo,Sa,Su\t06:30:00\t01:00");
  EXPECT_EQ(Find<QComboBox>(&d, 1290)->currentText().toStdString(), "night");
  EXPECT_FALSE(Find<QCheckBox>(&d, 1249)->isChecked());
  for (int id : {1284, 1285, 1289, 1287}) EXPECT_TRUE(Find<QPushButton>(&d, id)->isEnabled()) << id;
  EXPECT_TRUE(Warnings().empty());
  // Cancel sends nothing.
  Find<QPushButton>(&d, 2)->click();
  EXPECT_TRUE(host.Sent().empty());
}

// After a read of the set list that failed the default set is unknown: no set is offered
// (an empty list would read as a station without sets) and OK sends no default set.
TEST_F(SchedDialogs, AnUnreadSetListOffersNoDefaultSet) {
  // Resetting the catalog after SetUp's MarkRead leaves it unread. The box stays empty, shows the
  // placeholder and is disabled, and OK must send no defparam line, even with switching clicked
  // on.
  model.Reset(QueryCatalog);
  TestList d;
  auto* defaults = Find<QComboBox>(&d, 1290);
  EXPECT_EQ(defaults->count(), 0);
  EXPECT_EQ(defaults->placeholderText(), "???");
  EXPECT_FALSE(defaults->isEnabled());
  Find<QCheckBox>(&d, 1249)->click();
  Find<QPushButton>(&d, 1)->click();
  for (const std::string& line : host.Sent()) EXPECT_EQ(line.find("defparam"), std::string::npos) << line;
}

// The events are cleared on each pass, so the single "OK Dialog" warning belongs to that mode's
// dialog. The check mirrors only "schedulemode", and editing stays locked in both modes.
TEST_F(SchedDialogs, ServiceAndScheduleModesLockEditing) {
  for (const char* mode : {"service", "schedulemode"}) {
    host.events.clear();
    Listing(mode);
    TestList d;
    EXPECT_EQ(Find<QCheckBox>(&d, 1249)->isChecked(), std::string(mode) == "schedulemode") << mode;
    for (int id : {1284, 1285, 1289, 1287}) EXPECT_FALSE(Find<QPushButton>(&d, id)->isEnabled()) << id;
    EXPECT_FALSE(Find<QComboBox>(&d, 1290)->isEnabled());
    EXPECT_EQ(Warnings(), std::vector<std::string>{"OK Dialog"}) << mode;
  }
}

// Index 0 of the default box is "day". The expected order is: the keyword line first, then
// defparam, then schedulemode. After that the host records "read:6", a read of the list again.
TEST_F(SchedDialogs, OkSendsSwitchAndDefaultSet) {
  TestList d;
  Find<QCheckBox>(&d, 1249)->click();
  Find<QComboBox>(&d, 1290)->setCurrentIndex(0);
  Find<QPushButton>(&d, 1)->click();
  // The measuring service takes a default set only in service mode, asked for first, and
  // only while switching is off: the default goes out before switching on.
  EXPECT_EQ(ui.boxes.front(), pultara::StringText(8));
  EXPECT_EQ(host.Sent(), (std::vector<std::string>{KeywordText(3, 2), "defparam =  'day'", "schedulemode"}));
  EXPECT_EQ(host.events.back(), "read:6");
  EXPECT_EQ(d.result(), QDialog::Accepted);

  // Switching off in schedule mode, default unchanged.
  host.events.clear();
  Listing("schedulemode");
  TestList on;
  Find<QCheckBox>(&on, 1249)->click();
  Find<QPushButton>(&on, 1)->click();
  EXPECT_EQ(host.Sent(), std::vector<std::string>{"normalmode"});
}

// Outside service mode the question comes first: No sends nothing and the dialog stays.
TEST_F(SchedDialogs, OutsideServiceModeNoSendsNothing) {
  // With No, the question box is the only box shown. No command goes out and the dialog stays
  // unaccepted.
  ui.answer = pultara::kIdNo;
  TestList d;
  Find<QCheckBox>(&d, 1249)->click();
  Find<QComboBox>(&d, 1290)->setCurrentIndex(0);
  Find<QPushButton>(&d, 1)->click();
  EXPECT_EQ(ui.boxes, std::vector<std::string>{pultara::StringText(8)});
  EXPECT_TRUE(host.Sent().empty());
  EXPECT_NE(d.result(), QDialog::Accepted);
}

// A refusal of the measuring side is shown by the dialog whose change caused it, which
// stays open; nothing of it is left for the next change.
TEST_F(SchedDialogs, ARefusedChangeIsShownWhereItWasMade) {
  // With service_mode 1 no question is asked. The refusal is given for the defparam line only, so
  // the test can show that schedulemode is never sent after it.
  const std::string refused = "no such parameter set (caused by \"defparam =  'day'\" or \"\")";
  host.error_reply["defparam =  'day'"] = refused;
  model.service_mode = 1;
  TestList d;
  Find<QCheckBox>(&d, 1249)->click();
  Find<QComboBox>(&d, 1290)->setCurrentIndex(0);
  Find<QPushButton>(&d, 1)->click();
  // Sent once, and nothing after it: no switching on without the default set.
  EXPECT_EQ(host.Sent(), std::vector<std::string>{"defparam =  'day'"});
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Error on APPLY dialog"});
  EXPECT_EQ(host.warning_text, refused);
  EXPECT_NE(d.result(), QDialog::Accepted);
  // The dialog shows what the measuring service holds.
  EXPECT_EQ(Find<QComboBox>(&d, 1290)->currentText().toStdString(), "night");
  // An empty TakeRefusal shows that the dialog consumed the refusal, so the next change does not
  // see it.
  EXPECT_EQ(host.TakeRefusal(), "");
}

// The list keeps its width however often it refills, and a default set chosen but not yet
// applied survives a refill (or the operator is told that it is gone).
TEST_F(SchedDialogs, RefillsKeepTheWidthAndThePendingChoice) {
  // Each round selects rule 0 and opens the editor, which drive cancels, yet the list is rebuilt.
  // After three rebuilds the width and the pending "day" choice must still match what they were
  // before.
  TestList d;
  d.show();
  auto* tree = Find<QTreeWidget>(&d, 1240);
  const int width = tree->minimumWidth();
  Find<QComboBox>(&d, 1290)->setCurrentIndex(0);  // "day", not applied
  d.drive = [](CAusnahmeBearbeitung& e) { Find<QPushButton>(&e, 2)->click(); };
  for (int i = 0; i < 3; ++i) {
    Select(&d, 0);
    Find<QPushButton>(&d, 1284)->click();
    EXPECT_EQ(d.opened, i + 1);
    EXPECT_EQ(tree->minimumWidth(), width) << "refill " << i;
    EXPECT_EQ(Find<QComboBox>(&d, 1290)->currentText().toStdString(), "day");
  }
  EXPECT_TRUE(Warnings().empty());
  // The chosen set disappears from the catalog: the choice falls back, with a word.
  model.CatalogClear();
  for (const char* c : {"     3       0  260614093000  night                                    ",
                        "     4       0  260614093000  cold                                     "}) {
    FeedLine(model, c, QueryCatalog);
  }
  Select(&d, 0);
  Find<QPushButton>(&d, 1284)->click();
  EXPECT_EQ(Find<QComboBox>(&d, 1290)->currentText().toStdString(), "night");
  EXPECT_EQ(Warnings(), std::vector<std::string>{"OK Dialog"});
  EXPECT_NE(host.warning_text.find("\"day\" no longer exists"), std::string::npos) << host.warning_text;
  Find<QPushButton>(&d, 1)->click();
  EXPECT_TRUE(host.Sent().empty());
}

// Position 1 is "may". The erase question uses the captioned box, exactly once, and a No answer
// sends nothing.
TEST_F(SchedDialogs, EraseAsksInTheYesNoDialog) {
  TestList d;
  Select(&d, 1);
  ui.answer = pultara::kIdNo;
  Find<QPushButton>(&d, 1289)->click();
  ASSERT_EQ(ui.captions.size(), 1u);
  EXPECT_EQ(ui.captions[0], "Yes, No Dialog");
  EXPECT_EQ(ui.boxes[0], "Are you really sure to delete \"may\"?");
  EXPECT_TRUE(host.Sent().empty());
}

// The rule editor opens on the rule's name (the index is read-only), and each field and
// button has its key: a mnemonic, no two alike in one dialog (the week's days are reached by
// Tab from "every day of the week").
TEST_F(SchedDialogs, EditorOpensOnTheNameAndEveryControlHasAKey) {
  TestList d;
  Select(&d, 0);
  // keys collects faults. Each button and each label with a buddy must have a character after its
  // first '&', so "&Name" gives 'n'. A trailing or missing '&' is reported. Letters are compared
  // lower-cased, so "&A" and "&a" count as a duplicate.
  auto keys = [](QWidget* dialog) {
    std::vector<std::string> missing;
    std::set<QChar> seen;
    auto key = [&](const QString& text, const std::string& what) {
      const qsizetype at = text.indexOf('&');
      if (at < 0 || at + 1 >= text.size()) {
        missing.push_back(what);
        return;
      }
      if (!seen.insert(text[at + 1].toLower()).second) missing.push_back(what + " (twice)");
    };
    for (auto* b : dialog->findChildren<QAbstractButton*>()) {
      // The seven days are reached by Tab from "every day of the week", which has the key.
      const QWidget* group = b->parentWidget();
      // Buttons inside group id1267 are skipped, except id1279, so the seven day boxes need no key
      // of their own.
      if (group != nullptr && group->objectName() == "id1267" && b->objectName() != "id1279") continue;
      key(b->text(), b->text().toStdString());
    }
    for (auto* l : dialog->findChildren<QLabel*>()) {
      if (l->buddy() != nullptr) key(l->text(), l->text().toStdString());
    }
    return missing;
  };
  bool checked = false;
  d.drive = [&](CAusnahmeBearbeitung& e) {
    e.show();
    // The editor is shown and activated so that focusWidget reports the control that gets the
    // first focus.
    QApplication::setActiveWindow(&e);
    EXPECT_EQ(QApplication::focusWidget(), Find<QLineEdit>(&e, 1265));
    EXPECT_EQ(keys(&e), std::vector<std::string>{});
    EXPECT_NE(Find<QLineEdit>(&e, 1259)->focusPolicy(), Qt::StrongFocus);
    checked = true;
    Find<QPushButton>(&e, 2)->click();
  };
  Find<QPushButton>(&d, 1284)->click();
  EXPECT_TRUE(checked);
  EXPECT_EQ(keys(&d), std::vector<std::string>{});
}

// The 3600 s of rule 0 shows as "01:00". The new duration "100:00" goes out as 100 × 3600 = 360000
// s. Tuesday is inserted in week order, giving Mo,Tu,Sa,Su. The old rule is erased before the new
// one is created, using the erase form with no blank.
TEST_F(SchedDialogs, EditErasesTheOldRuleAndCreatesTheNew) {
  TestList d;
  Select(&d, 0);
  d.drive = [](CAusnahmeBearbeitung& e) {
    EXPECT_EQ(Find<QLineEdit>(&e, 1259)->text(), "0");
    EXPECT_EQ(Find<QLineEdit>(&e, 1265)->text(), "winter");
    EXPECT_EQ(Find<QComboBox>(&e, 1244)->currentText(), "cold");
    EXPECT_TRUE(Find<QRadioButton>(&e, 1276)->isChecked());
    EXPECT_TRUE(Find<QCheckBox>(&e, 1250)->isChecked());
    EXPECT_FALSE(Find<QCheckBox>(&e, 1219)->isChecked());
    EXPECT_TRUE(Find<QCheckBox>(&e, 1271)->isChecked());
    EXPECT_TRUE(Find<QCheckBox>(&e, 1272)->isChecked());
    EXPECT_EQ(Find<QComboBox>(&e, 1243)->currentText(), "06:30");
    EXPECT_EQ(Find<QComboBox>(&e, 1275)->currentText(), "01:00");
    Find<QLineEdit>(&e, 1265)->setText("summer");
    Find<QCheckBox>(&e, 1219)->click();  // Tuesday on
    Find<QComboBox>(&e, 1275)->setCurrentText("100:00");
    Find<QPushButton>(&e, 1)->click();
    EXPECT_EQ(e.result(), QDialog::Accepted);
  };
  Find<QPushButton>(&d, 1284)->click();
  EXPECT_EQ(d.opened, 1);
  const auto sent = host.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "erase'winter'");
  EXPECT_EQ(sent[1], "create'summer;cold;0000-00-00;Mo,Tu,Sa,Su;06:30:00;360000'");
  EXPECT_TRUE(SchedulerAccepts(sent[1])) << sent[1];
  EXPECT_EQ(host.events.back(), "read:6");
}

// Button 1285 opens rule 1 as a duplicate, with wildcard year and day, index "-1" and no name.
// Only a create is sent. Its date keeps 0000-05-00, its weekday field is empty (";;"), and its 600
// s duration is unchanged.
TEST_F(SchedDialogs, AnyYearMayAnyDayRoundTrips) {
  TestList d;
  Select(&d, 1);
  d.drive = [](CAusnahmeBearbeitung& e) {
    EXPECT_TRUE(Find<QRadioButton>(&e, 1277)->isChecked());
    EXPECT_EQ(Find<QComboBox>(&e, 1238)->currentText(), "****");
    EXPECT_EQ(Find<QComboBox>(&e, 1237)->currentText(), "May");
    EXPECT_EQ(Find<QComboBox>(&e, 1240)->currentText(), "**");
    EXPECT_EQ(Find<QLineEdit>(&e, 1265)->text(), "") << "a duplicate starts without a name";
    EXPECT_EQ(Find<QLineEdit>(&e, 1259)->text(), "-1");
    Find<QLineEdit>(&e, 1265)->setText("may2");
    Find<QPushButton>(&e, 1)->click();
  };
  Find<QPushButton>(&d, 1285)->click();
  const auto sent = host.Sent();
  ASSERT_EQ(sent.size(), 1u) << "a duplicate erases nothing";
  EXPECT_EQ(sent[0], "create'may2;day;0000-05-00;;12:00:00;600'");
  EXPECT_TRUE(SchedulerAccepts(sent[0])) << sent[0];
}

TEST_F(SchedDialogs, NewRuleRefusals) {
  struct Case {
    const char* what;
    std::function<void(CAusnahmeBearbeitung&)> setup;
    const char* caption;
  };
  // base makes a valid rule: set index 0 ("day"), Monday on, start 07:00 and duration 02:30, which
  // is 2 × 3600 + 30 × 60 = 9000 s. Each case below breaks one thing.
  auto base = [](CAusnahmeBearbeitung& e) {
    Find<QLineEdit>(&e, 1265)->setText("fresh");
    Find<QComboBox>(&e, 1244)->setCurrentIndex(0);
    Find<QCheckBox>(&e, 1250)->click();
    Find<QComboBox>(&e, 1243)->setCurrentText("07:00");
    Find<QComboBox>(&e, 1275)->setCurrentText("02:30");
  };
  const Case cases[] = {
      {"blank", [](CAusnahmeBearbeitung& e) { Find<QLineEdit>(&e, 1265)->setText("a b"); }, "Exception name BLANK dialog"},
      {"exists", [](CAusnahmeBearbeitung& e) { Find<QLineEdit>(&e, 1265)->setText("winter"); }, "Exception name exists dialog"},
      {"no name", [](CAusnahmeBearbeitung& e) { Find<QLineEdit>(&e, 1265)->setText(""); }, "No exception name dialog"},
      {"no set", [](CAusnahmeBearbeitung& e) { Find<QComboBox>(&e, 1244)->setCurrentIndex(-1); }, "No SODAR parameter set dialog"},
      {"neither",
       [](CAusnahmeBearbeitung& e) {
         Find<QCheckBox>(&e, 1250)->click();
         Find<QRadioButton>(&e, 1277)->click();
         Find<QComboBox>(&e, 1238)->setCurrentText("****");
         Find<QComboBox>(&e, 1237)->setCurrentText("*****");
         Find<QComboBox>(&e, 1240)->setCurrentText("**");
       },
       "No day definition dialog"},
      {"both",
       [](CAusnahmeBearbeitung& e) {
         Find<QRadioButton>(&e, 1277)->click();  // a specific date (today)
         Find<QRadioButton>(&e, 1276)->click();
         Find<QCheckBox>(&e, 1268)->click();
       },
       "Double day definition dialog"},
      {"no start", [](CAusnahmeBearbeitung& e) { Find<QComboBox>(&e, 1243)->setCurrentText(""); }, "No start time definition dialog"},
      {"bad start", [](CAusnahmeBearbeitung& e) { Find<QComboBox>(&e, 1243)->setCurrentText("7:00"); }, "format error dialog"},
      {"no duration", [](CAusnahmeBearbeitung& e) { Find<QComboBox>(&e, 1275)->setCurrentText(""); }, "No duration definition dialog"},
      {"bad duration", [](CAusnahmeBearbeitung& e) { Find<QComboBox>(&e, 1275)->setCurrentText("2:30"); }, "format error dialog"},
      {"duration letters", [](CAusnahmeBearbeitung& e) { Find<QComboBox>(&e, 1275)->setCurrentText("0x:30"); }, "format error dialog"},
  };
  // The events are cleared for each case, so exactly one warning caption is expected. That caption
  // names the refusal, nothing is sent, and the editor stays unaccepted.
  for (const Case& c : cases) {
    host.events.clear();
    CAusnahmeBearbeitung e(nullptr, NewRule, nullptr);
    base(e);
    c.setup(e);
    Find<QPushButton>(&e, 1)->click();
    EXPECT_EQ(Warnings(), std::vector<std::string>{c.caption}) << c.what;
    EXPECT_TRUE(host.Sent().empty()) << c.what;
    EXPECT_NE(e.result(), QDialog::Accepted) << c.what;
  }
  // The base entries pass.
  host.events.clear();
  CAusnahmeBearbeitung e(nullptr, NewRule, nullptr);
  base(e);
  Find<QPushButton>(&e, 1)->click();
  EXPECT_EQ(host.Sent(), std::vector<std::string>{"create'fresh;day;0000-00-00;Mo;07:00:00;9000'"});
  EXPECT_TRUE(SchedulerAccepts(host.Sent()[0]));
  EXPECT_EQ(e.result(), QDialog::Accepted);
}

// After a recall the catalog lists slot 0 first, under the name of the set it came from: a
// rule for that set still gets the set's own slot, and the set is offered once.
TEST_F(SchedDialogs, RuleForTheSetInForceUsesItsOwnSlot) {
  // After the recall, slot 0 is listed under "cold" beside slot 4's own "cold". Both boxes must
  // offer "cold" only once, giving 2 entries with "day". The create line names the set only, so it
  // matches an ordinary cold rule.
  model.CatalogClear();
  for (const char* c : {"     0       4  260614093000  cold                                     ",
                        "     1       0  260614093000  day                                      ",
                        "     4       0  260614093000  cold                                     "}) {
    FeedLine(model, c, QueryCatalog);
  }
  TestList d;
  auto* defaults = Find<QComboBox>(&d, 1290);
  EXPECT_EQ(defaults->count(), 2);
  CAusnahmeBearbeitung e(nullptr, NewRule, nullptr);
  auto* sets = Find<QComboBox>(&e, 1244);
  ASSERT_EQ(sets->count(), 2);
  Find<QLineEdit>(&e, 1265)->setText("frost");
  sets->setCurrentIndex(sets->findText("cold"));
  Find<QCheckBox>(&e, 1250)->click();
  Find<QComboBox>(&e, 1243)->setCurrentText("07:00");
  Find<QComboBox>(&e, 1275)->setCurrentText("02:30");
  Find<QPushButton>(&e, 1)->click();
  EXPECT_TRUE(Warnings().empty()) << Warnings().front();
  EXPECT_EQ(host.Sent(), std::vector<std::string>{"create'frost;cold;0000-00-00;Mo;07:00:00;9000'"});
  EXPECT_EQ(e.result(), QDialog::Accepted);
}

TEST_F(SchedDialogs, FailedCommandsKeepTheEditDialogOpen) {
  // FindByName gives the rule as it sits in the list, and the editor opens it unchanged. With
  // erase refused, the create never goes out. In the second half only the create is refused, so
  // the erase (not refused) passes before it.
  CModosAusnahme* winter = list.FindByName("winter");
  ASSERT_NE(winter, nullptr);
  {
    host.refuse = {"erase'winter'"};
    CAusnahmeBearbeitung e(winter, EditRule, nullptr);
    Find<QPushButton>(&e, 1)->click();
    EXPECT_EQ(Warnings(), std::vector<std::string>{"Error on ERASE dialog"});
    EXPECT_EQ(host.warning_text, "Couldn't 'erase' exception rule \"winter\" !!!");
    EXPECT_EQ(host.Sent(), std::vector<std::string>{"erase'winter'"}) << "nothing is created";
    EXPECT_NE(e.result(), QDialog::Accepted);
  }
  host.events.clear();
  host.refuse = {"create'winter;cold;0000-00-00;Mo,Sa,Su;06:30:00;3600'"};
  CAusnahmeBearbeitung e(winter, EditRule, nullptr);
  Find<QPushButton>(&e, 1)->click();
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Error on CREATE dialog"});
  EXPECT_EQ(host.warning_text, "Couldn't 'create' \"winter\" as new exception rule!!!");
  EXPECT_NE(e.result(), QDialog::Accepted);
}

// After the two clicks, the every-day check and all seven day boxes are expected on. Then Saturday
// off turns the every-day check off, the every-day check turns Saturday back on, and turning the
// seventh day on again restores the every-day check.
TEST_F(SchedDialogs, EveryDayCheck) {
  CAusnahmeBearbeitung e(nullptr, NewRule, nullptr);
  auto* every = Find<QCheckBox>(&e, 1279);
  every->click();
  every->click();
  EXPECT_TRUE(every->isChecked());
  for (int id : {1250, 1219, 1268, 1269, 1270, 1271, 1272}) EXPECT_TRUE(Find<QCheckBox>(&e, id)->isChecked()) << id;
  Find<QCheckBox>(&e, 1268)->click();
  EXPECT_FALSE(every->isChecked());
  every->click();
  EXPECT_TRUE(Find<QCheckBox>(&e, 1268)->isChecked());
  Find<QCheckBox>(&e, 1268)->click();
  Find<QCheckBox>(&e, 1268)->click();
  EXPECT_TRUE(every->isChecked()) << "the seventh day turns the every-day check on";
}

// The list's erase uses the form with a blank ("erase 'winter'"). A No answer leaves no host event
// at all. A refused erase still ends in "read:6", so the list is read again after a failure.
TEST_F(SchedDialogs, Erase) {
  {
    TestList d;
    Select(&d, 0);
    ui.answer = pultara::kIdNo;
    Find<QPushButton>(&d, 1289)->click();
    EXPECT_TRUE(host.events.empty());
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0], "Are you really sure to delete \"winter\"?");
  }
  {
    TestList d;
    Select(&d, 0);
    ui.answer = pultara::kIdYes;
    host.refuse = {"erase 'winter'"};
    Find<QPushButton>(&d, 1289)->click();
    EXPECT_EQ(host.Sent(), std::vector<std::string>{"erase 'winter'"});
    EXPECT_EQ(Warnings(), std::vector<std::string>{"Error on ERASE dialog"});
    EXPECT_EQ(host.events.back(), "read:6") << "read again whatever the outcome";
  }
}

// Without a selection, none of the three buttons opens an editor or a box, and none reaches the
// host. On generation 7, buttons 1284 and 1287 open nothing even with rule 0 selected. Back on 8,
// button 1287 opens the editor.
TEST_F(SchedDialogs, NothingOpensWithoutSelectionOrOnOtherDevices) {
  TestList d;
  for (int id : {1284, 1285, 1289}) Find<QPushButton>(&d, id)->click();
  EXPECT_EQ(d.opened, 0);
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(ui.boxes.empty());
  model.device_generation = 7;
  Select(&d, 0);
  Find<QPushButton>(&d, 1284)->click();
  Find<QPushButton>(&d, 1287)->click();
  EXPECT_EQ(d.opened, 0);
  model.device_generation = 8;
  Find<QPushButton>(&d, 1287)->click();
  EXPECT_EQ(d.opened, 1);
}

// The menu's factory must build the list dialog itself. dynamic_cast checks the concrete type, and
// the unique_ptr deletes it.
TEST_F(SchedDialogs, RegisteredWithTheMainMenu) {
  auto open = pultara::gui::FindDialog(pultara::gui::MenuButton::Scheduler);
  ASSERT_TRUE(open);
  std::unique_ptr<QDialog> d(open(nullptr));
  EXPECT_NE(dynamic_cast<CAusnahmeVerwaltung*>(d.get()), nullptr);
}

}  // namespace

}  // namespace sched_dialogs_test
