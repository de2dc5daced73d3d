// The port dialog on the offscreen platform: a copy of a model read from the golden
// listings, edited through the widgets and applied through the recording model host.
#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <gtest/gtest.h>

#include "operator/gui/out_ports.h"
#include "operator/gui/tests/ctl_fakes.h"

namespace pultara::gui::out_ports_test {
namespace {

using Strings = std::vector<std::string>;

// Each test starts from the "default" station listing with device generation 2, and the host's
// model in force points at this fixture's model, so the dialog reads it and an applied change
// lands in it.
struct PortsDialog : DialogTestBase {
  void SetUp() override {
    DialogTestBase::SetUp();
    LoadStation(model, "default");  // n0..n3, in service mode
    model.device_generation = 2;
    host.in_force = &model;
    // A serial port beside the network ports.
    PortRecord& t = model.ports[model.port_count++];
    t.name = "t1";
    t.protocol = "stdprtcl";
    t.baud = "9600";
    t.bits = 7;
    t.parity = "even";
  }
  static QComboBox* Box(QWidget* d, int id) { return Control<QComboBox>(d, id); }
  // findText gives -1 for a text the box does not hold, and setCurrentIndex(-1) then clears the
  // selection instead of failing here.
  static void Choose(QComboBox* box, const char* text) { box->setCurrentIndex(box->findText(text)); }
  // The tab is switched on the tab bar 1071 itself, so the dialog sees the same change an
  // operator's click would make.
  static void Tab(QWidget* d, int index) { Control<QTabBar>(d, 1071)->setCurrentIndex(index); }
  static void Click(QWidget* d, int id) { Control<QAbstractButton>(d, id)->click(); }
};

TEST_F(PortsDialog, OneTabPerPortAndTheProtocolsOfEachKind) {
  ASSERT_TRUE(FindDialog(MenuButton::PortParameters));
  // FindDialog hands back a factory. Called with no parent it builds a dialog that the unique_ptr
  // owns and deletes at the end of the test.
  std::unique_ptr<QDialog> opened(FindDialog(MenuButton::PortParameters)(nullptr));
  QDialog* d = opened.get();
  auto* tabs = Control<QTabBar>(d, 1071);
  // Five tabs: n0..n3 from the listing plus t1 from SetUp.
  ASSERT_EQ(tabs->count(), 5);
  EXPECT_EQ(tabs->tabText(1), "n1");
  EXPECT_EQ(tabs->tabText(4), "t1");
  // n0 on a network link: only the standard protocol.
  EXPECT_EQ(Box(d, 1001)->count(), 1);
  EXPECT_EQ(Box(d, 1001)->currentText(), "stdprtcl");
  Tab(d, 1);
  EXPECT_EQ(Box(d, 1001)->count(), 13);
  EXPECT_EQ(Box(d, 1001)->itemText(0), "errprtcl");  // sorted
  EXPECT_TRUE(Control<QWidget>(d, 1002)->isHidden());
  Tab(d, 4);
  EXPECT_EQ(Box(d, 1002)->currentText(), "9600");
  EXPECT_TRUE(Control<QRadioButton>(d, 1004)->isChecked());
  EXPECT_TRUE(Control<QRadioButton>(d, 1006)->isChecked());
}

// The first dialog lives in its own scope, so it is destroyed after Cancel and before the host is
// checked. The second one edits two ports on different tabs, and OK sends one "name : field =
// value" line for each, in tab order.
TEST_F(PortsDialog, OkAppliesTheChangedPortAndCancelChangesNothing) {
  {
    CParameterSchnittstellen d;
    Tab(&d, 1);
    Choose(Box(&d, 1001), "none");
    d.reject();
    EXPECT_EQ(model.ports[1].protocol, "stdprtcl");
  }
  EXPECT_TRUE(host.Sent().empty());
  CParameterSchnittstellen d;
  Tab(&d, 1);
  Choose(Box(&d, 1001), "none");
  Tab(&d, 4);
  Click(&d, 1007);  // odd
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(host.Sent(), (Strings{"n1 : protocol = none", "t1 : parity = odd"}));
  EXPECT_EQ(model.ports[1].protocol, "none");
}

// With no word length known, leaving the serial tab shows StringText(10) and the tab bar goes back
// to index 4. The dialog's CurrentTab and the bar's index must agree.
TEST_F(PortsDialog, MissingAndInvalidSerialSettingsKeepTheTab) {
  model.ports[4].bits = 0;  // no word length known
  CParameterSchnittstellen d;
  Tab(&d, 4);
  Tab(&d, 1);
  EXPECT_EQ(ui.boxes, Strings{StringText(10)});
  EXPECT_EQ(d.CurrentTab(), 4);
  EXPECT_EQ(Control<QTabBar>(&d, 1071)->currentIndex(), 4);
  // 8 bits with even parity: the model's rule (string 47) keeps the tab.
  Click(&d, 1003);
  Tab(&d, 1);
  EXPECT_EQ(host.events, Strings{"string:47:0"});
  EXPECT_EQ(d.CurrentTab(), 4);
  Click(&d, 1005);
  Tab(&d, 1);
  // Only after 1005 is clicked do the serial settings let the tab change.
  EXPECT_EQ(d.CurrentTab(), 1);
}

// The check runs twice: with link_kind 0 the protocol box on n0 is disabled; with link_kind 2 it
// is enabled and offers 4 protocols.
TEST_F(PortsDialog, TheLinkPortIsLockedUnlessTheLinkRunsElsewhere) {
  session.link_kind = 0;
  {
    CParameterSchnittstellen d;
    EXPECT_FALSE(Box(&d, 1001)->isEnabled());  // n0
  }
  session.link_kind = 2;  // serial link: n0 is free
  CParameterSchnittstellen d;
  EXPECT_TRUE(Box(&d, 1001)->isEnabled());
  EXPECT_EQ(Box(&d, 1001)->count(), 4);
}

// Service mode is off. First, No leaves the dialog open and sends nothing to the session or the
// host. Then a session that refuses "service" ends in StringText(7) and applies nothing. Only the
// third OK, with Yes and no refusal, applies the change.
TEST_F(PortsDialog, ServiceModeBeforeApplying) {
  model.service_mode = 0;
  CParameterSchnittstellen d;
  Tab(&d, 1);
  Choose(Box(&d, 1001), "none");
  ui.answers = {kIdNo};
  Click(&d, 1);
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_TRUE(session.Sent().empty());
  EXPECT_TRUE(host.Sent().empty());
  session.refuse.insert("service");
  ui.answers = {kIdYes};
  Click(&d, 1);
  EXPECT_EQ(ui.boxes.back(), StringText(7));
  EXPECT_TRUE(host.Sent().empty());
  session.refuse.clear();
  ui.answers = {kIdYes};
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(host.Sent(), Strings{"n1 : protocol = none"});
}

}  // namespace
}  // namespace pultara::gui::out_ports_test
