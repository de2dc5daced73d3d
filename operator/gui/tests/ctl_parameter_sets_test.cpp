// The parameter-set dialog on the offscreen platform, with the golden catalog listing.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollBar>
#include "operator/gui/app_ui.h"
#include "operator/gui/ctl_parameter_sets.h"
#include "operator/gui/tests/ctl_fakes.h"

namespace pultara::gui::ctl_parameter_sets_test {
namespace {

using Strings = std::vector<std::string>;

struct SetsDialog : DialogTestBase {
  void SetUp() override {
    DialogTestBase::SetUp();
    LoadStation(model, "default");  // in service mode
    Feed(model, GoldenLines("catalog_sets.txt"), QueryCatalog);
  }
  void Program(const std::string& list) { FeedLine(model, "program: " + list, QueryCatalog); }
  void Click(CParameterVerwaltung& d, int id) { Control<QPushButton>(&d, id)->click(); }
  void Name(CParameterVerwaltung& d, const QString& name) { Control<QLineEdit>(&d, 1050)->setText(name); }
  QListWidget* List(CParameterVerwaltung& d, int id) { return Control<QListWidget>(&d, id); }
};

TEST_F(SetsDialog, ListsShowTheCatalogAndTheProgramList) {
  Program("2 1 0 3");
  ASSERT_TRUE(FindDialog(MenuButton::ParameterSets));
  std::unique_ptr<QDialog> opened(FindDialog(MenuButton::ParameterSets)(nullptr));
  auto* d = dynamic_cast<CParameterVerwaltung*>(opened.get());
  ASSERT_NE(d, nullptr);
  // Each set once: slot 0, the set in force, is "Morning" of slot 1 and selected as such.
  ASSERT_EQ(List(*d, 1047)->count(), 4);
  EXPECT_EQ(List(*d, 1047)->currentRow(), 0);
  EXPECT_EQ(List(*d, 1047)->item(0)->data(Qt::UserRole).toInt(), 1);
  EXPECT_EQ(List(*d, 1047)->item(1)->text().toStdString(), "14.06.26 09:30:00\tNoon\t01:30:00");
  EXPECT_EQ(List(*d, 1047)->item(1)->data(Qt::UserRole).toInt(), 2);
  // The program list ends at the 0.
  ASSERT_EQ(List(*d, 1048)->count(), 2);
  EXPECT_EQ(List(*d, 1048)->item(0)->text(), "Noon");
  EXPECT_EQ(List(*d, 1048)->item(1)->text(), "Morning");
  // Selecting a set puts its name into the edit.
  List(*d, 1047)->setCurrentRow(1);
  EXPECT_EQ(Control<QLineEdit>(d, 1050)->text(), "Noon");
  EXPECT_TRUE(Control<QWidget>(d, 1204)->isHidden());
}

TEST_F(SetsDialog, SaveChecksTheName) {
  const struct {
    QString name;
    Strings boxes;      // in order; the question texts included
    Strings sent;
    QString left;       // the name field afterwards
  } cases[] = {
      {QString(33, 'a'), {StringText(85)}, {}, QString(33, 'a')},
      {"", {StringText(85)}, {}, ""},
      {"it's", {StringText(85)}, {}, "it's"},
      {"two words", {"Parameter name must not contain any 'blank' characters!\n\n\t\tPlease correct!"}, {}, ""},
      // After a save the lists are filled again: the name of the set in force.
      {"Fresh", {StringFormat(84, {"Fresh"})}, {"save 'Fresh'"}, "Morning"},
      {QString(32, 'b'), {StringFormat(84, {std::string(32, 'b')})}, {"save '" + std::string(32, 'b') + "'"},
       "Morning"},
      {"Noon", {StringFormat(79, {"Noon"})}, {"save 'Noon'"}, "Morning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    session.events.clear();
    ui.boxes.clear();
    ui.answers = {kIdYes};
    CParameterVerwaltung d;
    Name(d, c.name);
    Click(d, 1002);
    EXPECT_EQ(ui.boxes, c.boxes);
    EXPECT_EQ(session.Sent(), c.sent);
    if (!c.sent.empty()) {
      EXPECT_EQ(session.events.back(), "read:2");
    }
    EXPECT_EQ(Control<QLineEdit>(&d, 1050)->text(), c.left);
  }
}

// The headings stand over their fields, and the list is wide enough for every line.
TEST_F(SetsDialog, HeadingsLineUpWithTheirColumns) {
  CParameterVerwaltung d;
  d.show();
  QCoreApplication::processEvents();
  QListWidget* sets = List(d, 1047);
  const QList<int> stops = sets->property("tabStops").value<QList<int>>();
  ASSERT_EQ(stops.size(), 3);
  QLabel* name = nullptr;
  for (QLabel* l : d.findChildren<QLabel*>()) {
    if (l->text() == "Name") name = l;
  }
  ASSERT_NE(name, nullptr);
  const int fieldX = sets->viewport()->mapTo(&d, QPoint(0, 0)).x() + 3 + stops[1];
  EXPECT_NEAR(name->mapTo(&d, QPoint(0, 0)).x(), fieldX, 2);
  // The longest name (32 characters and "...") ends before the start time's stop.
  EXPECT_GE(stops[2] - stops[1], sets->fontMetrics().horizontalAdvance(QString(32, 'L') + "..."));
  EXPECT_EQ(sets->horizontalScrollBar()->maximum(), 0);
}

TEST_F(SetsDialog, BlankInTheNameIsRefusedUnderItsOwnCaption) {
  CParameterVerwaltung d;
  Name(d, "two words");
  Click(d, 1002);
  EXPECT_EQ(ui.captions, std::vector<std::string>{"Parameter name BLANK dialog"});
  EXPECT_EQ(Control<QLineEdit>(&d, 1050)->text(), "");
}

TEST_F(SetsDialog, SetsOfTheProgramListCannotBeSavedOrDeleted) {
  Program("2");
  CParameterVerwaltung d;
  for (int button : {1002, 1005}) {
    ui.boxes.clear();
    Name(d, "Noon");
    Click(d, button);
    EXPECT_EQ(ui.boxes, Strings{StringText(77)});
  }
  EXPECT_TRUE(session.Sent().empty());
}

TEST_F(SetsDialog, LoadAndDeleteNeedAKnownName) {
  CParameterVerwaltung d;
  Name(d, "Nowhere");
  Click(d, 1003);
  Click(d, 1005);
  EXPECT_EQ(ui.boxes, (Strings{StringFormat(83, {"Nowhere"}), StringFormat(83, {"Nowhere"})}));
  EXPECT_TRUE(session.Sent().empty());

  ui.boxes.clear();
  Name(d, "Noon");
  Click(d, 1003);
  EXPECT_EQ(session.Sent(), Strings{"recall 'Noon'"});
  EXPECT_EQ(session.events.back(), "read:-1");
  ui.answers = {kIdNo};
  Click(d, 1005);
  EXPECT_EQ(ui.boxes, Strings{StringFormat(78, {"Noon"})});
  EXPECT_EQ(session.Sent().size(), 1u);
  ui.answers = {kIdYes};
  Click(d, 1005);
  EXPECT_EQ(session.Sent().back(), "delete 'Noon'");
}

// After a read of the set list that failed (the station stopped answering after a Load) the
// list is unknown, not empty: it says so, and Save, Load, Delete and Append read it once
// more and, while it stays unknown, refuse with that reason instead of naming a set.
TEST_F(SetsDialog, AnUnreadSetListIsUnknownAndSendsNothing) {
  model.Reset(QueryCatalog);
  CParameterVerwaltung d;
  ASSERT_EQ(List(d, 1047)->count(), 1);
  EXPECT_EQ(List(d, 1047)->item(0)->text(), "???");
  EXPECT_FALSE(List(d, 1047)->item(0)->flags() & Qt::ItemIsSelectable);
  const Strings unknown = {Tx("Die Liste der Parametersätze konnte nicht vom Messsystem gelesen werden; es wurde "
                              "nichts gesendet.\n\nBitte versuchen Sie es erneut.",
                              "The list of parameter sets could not be read from the measuring system; nothing "
                              "was sent.\n\nPlease try again.")
                               .toStdString()};
  for (int button : {1002, 1003, 1005, 1037}) {
    SCOPED_TRACE(button);
    session.events.clear();
    ui.boxes.clear();
    ui.answers = {kIdYes, kIdYes};
    Name(d, "Noon");
    Click(d, button);
    EXPECT_EQ(ui.boxes, unknown);
    EXPECT_EQ(session.events, (Strings{"check", "read:2"}));
  }
  // The next read that succeeds brings the list back, and the same click goes on.
  Feed(model, GoldenLines("catalog_sets.txt"), QueryCatalog);
  model.MarkRead(QueryCatalog);  // as the session does at the listing's end
  session.events.clear();
  ui.boxes.clear();
  Name(d, "Noon");
  Click(d, 1003);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(session.Sent(), Strings{"recall 'Noon'"});
  EXPECT_EQ(List(d, 1047)->count(), 4);
}

// A set whose name holds a blank (saved at a terminal) is erased and loaded as itself, not as
// the set named by its first word. The rows as the service printed them on a station.
TEST_F(SetsDialog, ANameWithABlankErasesAndLoadsItsOwnSet) {
  model.CatalogClear();
  FeedLine(model, "     1       0  261215193439  Wind                                     ", QueryCatalog);
  FeedLine(model, "     2       0  261215193440  Wind test                                ", QueryCatalog);
  CParameterVerwaltung d;
  ASSERT_EQ(List(d, 1047)->count(), 2);
  List(d, 1047)->setCurrentRow(1);
  ASSERT_EQ(Control<QLineEdit>(&d, 1050)->text(), "Wind test");
  ui.answers = {kIdYes};
  Click(d, 1005);
  EXPECT_EQ(session.Sent().back(), "delete 'Wind test'");
  // (the erase read the catalog again and refilled the list)
  List(d, 1047)->setCurrentRow(0);
  List(d, 1047)->setCurrentRow(1);
  Click(d, 1003);
  EXPECT_EQ(session.Sent().back(), "recall 'Wind test'");
}

TEST_F(SetsDialog, OutsideServiceModeTheQuestionComesFirst) {
  model.service_mode = 0;
  CParameterVerwaltung d;
  Name(d, "Noon");
  session.service_ok = false;
  ui.answers = {kIdYes};
  Click(d, 1003);
  EXPECT_EQ(ui.boxes, Strings{StringText(8)});
  EXPECT_EQ(session.events, (Strings{"check", "service"}));
  EXPECT_TRUE(session.Sent().empty());
  // No: goes on without service mode.
  ui.answers = {kIdNo};
  Click(d, 1003);
  EXPECT_EQ(session.Sent(), Strings{"recall 'Noon'"});
}

TEST_F(SetsDialog, AppendAndRemoveSendTheWholeProgramList) {
  Program("2 1");
  CParameterVerwaltung d;
  Name(d, "Default");
  Click(d, 1037);
  EXPECT_EQ(session.Sent(), Strings{"program = 2 1 255"});

  session.events.clear();
  List(d, 1048)->item(0)->setSelected(true);
  Click(d, 1036);
  EXPECT_EQ(session.Sent(), Strings{"program = 1"});

  session.events.clear();
  List(d, 1048)->selectAll();
  Click(d, 1036);
  EXPECT_EQ(session.Sent(), Strings{"program = none"});

  session.events.clear();
  List(d, 1048)->clearSelection();
  Click(d, 1036);  // nothing selected: nothing sent
  EXPECT_TRUE(session.Sent().empty());
}

TEST_F(SetsDialog, AProgramListHoldsAtMostTenSets) {
  Program("1 2 1 2 1 2 1 2 1 2");
  CParameterVerwaltung d;
  ASSERT_EQ(List(d, 1048)->count(), 10);
  Name(d, "Noon");
  Click(d, 1037);
  EXPECT_EQ(ui.boxes, Strings{StringFormat(82, {"10"})});
  EXPECT_TRUE(session.Sent().empty());
}

TEST_F(SetsDialog, OfflineAndLostConnection) {
  session.offline = true;
  {
    CParameterVerwaltung d;
    EXPECT_FALSE(Control<QWidget>(&d, 1002)->isEnabled());
  }
  session.offline = false;
  session.connected = false;
  CParameterVerwaltung d;
  Name(d, "Noon");
  Click(d, 1003);
  EXPECT_TRUE(session.Sent().empty());
}

TEST_F(SetsDialog, NewDevicesHideTheProgramList) {
  model.device_generation = 8;
  CParameterVerwaltung d;
  d.show();
  EXPECT_EQ(d.objectName(), "id157");
  EXPECT_FALSE(List(d, 1048)->isVisible());
  EXPECT_FALSE(Control<QWidget>(&d, 1037)->isVisible());
}


// Once the connection is lost, Save, Load and Delete (and the program list's buttons) of an
// open dialog are no longer offered: they would only send into the lost connection.
TEST_F(SetsDialog, SendingButtonsGoWithTheConnection) {
  CParameterVerwaltung d(nullptr, false);
  d.show();
  for (int id : {1002, 1003, 1005, 1037, 1036}) EXPECT_TRUE(Control<QPushButton>(&d, id)->isEnabled()) << id;
  pultara::gui::QtUi qt;
  qt.ConnectionLost();
  QCoreApplication::processEvents();
  for (int id : {1002, 1003, 1005, 1037, 1036}) EXPECT_FALSE(Control<QPushButton>(&d, id)->isEnabled()) << id;
  EXPECT_TRUE(Control<QPushButton>(&d, 2)->isEnabled()) << "Exit stays";
}

}  // namespace
}  // namespace pultara::gui::ctl_parameter_sets_test
