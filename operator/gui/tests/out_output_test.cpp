// The output dialog and its antenna and instantaneous sub-dialogs on the offscreen platform:
// a copy of a model read from the golden listings, edited through the widgets and applied
// through the recording model host.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <functional>
#include <gtest/gtest.h>

#include "operator/gui/out_instant.h"
#include "operator/gui/out_output.h"
#include "operator/gui/out_output_antennas.h"
#include "operator/gui/tests/ctl_fakes.h"

namespace pultara::gui::out_output_test {
namespace {

using Strings = std::vector<std::string>;

// The output dialog with its sub-dialogs handed to the test instead of an event loop.
class DrivenOutput : public CAusgabenAllgemein {
 public:
  // Receives each sub-dialog instead of an event loop; left empty, RunSubDialog reports Rejected,
  // as if the user had cancelled.
  std::function<int(QDialog&)> run;

 protected:
  int RunSubDialog(QDialog& dialog) override { return run ? run(dialog) : QDialog::Rejected; }
};

// The same hook for the instantaneous dialog, keeping its constructors.
class DrivenInstant : public CMomentan {
 public:
  using CMomentan::CMomentan;
  std::function<int(QDialog&)> run;

 protected:
  int RunSubDialog(QDialog& dialog) override { return run ? run(dialog) : QDialog::Rejected; }
};

struct OutputDialog : DialogTestBase {
  void Load(const char* kind) {
    LoadStation(model, kind);
    // The host applies to this model, so a test can read back from it what OK changed.
    host.in_force = &model;
  }
  // Control finds a child by its numeric id; the tab bar has id 1071.
  static QCheckBox* Check(QWidget* d, int id) { return Control<QCheckBox>(d, id); }
  static void Click(QWidget* d, int id) { Control<QAbstractButton>(d, id)->click(); }
  static void Tab(QWidget* d, int index) { Control<QTabBar>(d, 1071)->setCurrentIndex(index); }
  static Qt::CheckState State(QWidget* d, int id) { return Check(d, id)->checkState(); }
};

TEST_F(OutputDialog, ShowsThePortsSelectionsFromTheListings) {
  Load("changed");  // n1 with zone MEZ, heights, spectra on antennas 3 and R, U and W; n2 shearing
  ASSERT_TRUE(FindDialog(MenuButton::OutputParameters));
  // FindDialog gives a factory for the menu button, called here without a parent; the dialog is
  // owned by opened.
  std::unique_ptr<QDialog> opened(FindDialog(MenuButton::OutputParameters)(nullptr));
  QDialog* d = opened.get();
  auto* tabs = Control<QTabBar>(d, 1071);
  // n0 never gets a tab, nor a port without a protocol.
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), "n1");
  EXPECT_EQ(tabs->tabText(1), "n2");
  // The tab data holds the port index, so the second tab is port 2.
  EXPECT_EQ(tabs->tabData(1).toInt(), 2);
  EXPECT_EQ(State(d, 1004), Qt::Checked);
  EXPECT_EQ(State(d, 1005), Qt::Unchecked);
  EXPECT_EQ(State(d, 1223), Qt::Unchecked);
  EXPECT_EQ(State(d, 1010), Qt::Checked);
  EXPECT_EQ(State(d, 1011), Qt::Unchecked);
  EXPECT_EQ(State(d, 1012), Qt::Checked);
  // Spectra is selected on only some antennas in this listing, hence partly checked.
  EXPECT_EQ(State(d, 1013), Qt::PartiallyChecked);
  EXPECT_EQ(State(d, 1014), Qt::Unchecked);
  // The model keeps German zone names (MEZ, as the apply test below shows); in English the list
  // shows CET.
  EXPECT_EQ(Control<QComboBox>(d, 1141)->currentText(), "CET");
  // The label comes from the session's replies, not from the listings.
  EXPECT_EQ(Control<QLineEdit>(d, 1144)->text(), "???");
  EXPECT_FALSE(Control<QLineEdit>(d, 1144)->isEnabled());
  // No gain output known; signal-to-noise and availability offered.
  EXPECT_TRUE(Check(d, 1027)->isHidden());
  EXPECT_TRUE(Control<QWidget>(d, 1028)->isHidden());
  EXPECT_FALSE(Check(d, 1029)->isHidden());
  EXPECT_FALSE(Check(d, 1039)->isHidden());
  Tab(d, 1);
  // The second tab shows port 2's own selections.
  EXPECT_EQ(State(d, 1223), Qt::Checked);
  EXPECT_EQ(State(d, 1004), Qt::Unchecked);
  EXPECT_EQ(State(d, 1013), Qt::Unchecked);
  EXPECT_EQ(Control<QComboBox>(d, 1141)->currentText(), "UTC");
  // Only showing and switching tabs: nothing may be sent.
  EXPECT_TRUE(host.Sent().empty());
}

TEST_F(OutputDialog, TheZoneListAndItsGermanNames) {
  Load("default");
  SetStringLanguage(kLanguageGerman);
  model.ports[1].time_zone = "MESZ";
  CAusgabenAllgemein d;
  auto* zone = Control<QComboBox>(&d, 1141);
  // The zone list has 33 entries; in German it holds MEZ but not CET, and it is sorted, so GMT
  // comes before UTC.
  EXPECT_EQ(zone->count(), 33);
  EXPECT_EQ(zone->currentText(), "MESZ");
  EXPECT_NE(zone->findText("MEZ"), -1);
  EXPECT_EQ(zone->findText("CET"), -1);
  EXPECT_NE(zone->findText("UTC+0930"), -1);
  EXPECT_NE(zone->findText("UTC-1200"), -1);
  EXPECT_LT(zone->findText("GMT"), zone->findText("UTC"));  // sorted
}

TEST_F(OutputDialog, EditsGoOutAsChangeCommandsAtOk) {
  Load("default");  // in service mode, nothing selected
  model.label = "SDR";
  CAusgabenAllgemein d;
  EXPECT_TRUE(Control<QLineEdit>(&d, 1144)->isEnabled());
  Click(&d, 1005);  // velocity
  Click(&d, 1223);  // wind shearing: both words
  Click(&d, 1014);  // power: none -> all antennas
  Control<QComboBox>(&d, 1141)->setCurrentText("CET");
  // Leaving the tab and coming back stores the combo's CET in the copy as MEZ, while the combo
  // still shows CET.
  Tab(&d, 1);
  Tab(&d, 0);
  EXPECT_EQ(d.Copy().ports[1].time_zone, "MEZ");
  EXPECT_EQ(Control<QComboBox>(&d, 1141)->currentText(), "CET");
  Tab(&d, 1);
  Click(&d, 1011);  // n2: V
  Control<QLineEdit>(&d, 1144)->setText("XYZ");
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // Port 1's selections come first, then port 2's, then the label, and the time zone last.
  EXPECT_EQ(host.Sent(), (Strings{"n1 : velocity", "n1 : shearing", "n1 : timeshearing", "n1 : a1 : power",
                                  "n1 : a2 : power", "n1 : a3 : power", "n1 : a4 : power", "n1 : a5 : power",
                                  "n1 : ar : power", "n2 : v : vectorial", "label = 'XYZ'",
                                  "n1 : timezone = MEZ"}));
  EXPECT_EQ(model.ports[1].time_zone, "MEZ");
  // Power (quantity 0) on port 1 for all six antennas, a1 to a5 and ar: 0b111111 = 63.
  EXPECT_EQ(model.GetAntennaSelection(0, 1), 63u);
}

TEST_F(OutputDialog, SwitchingOffAsksForServiceModeFirst) {
  Load("changed");  // stopped, not in service mode
  CAusgabenAllgemein d;
  Click(&d, 1004);  // height off
  // The scripted answer to the message box: No keeps the dialog open and sends nothing.
  ui.answers = {kIdNo};
  Click(&d, 1);
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_EQ(ui.boxes, Strings{StringText(8)});
  EXPECT_TRUE(host.Sent().empty());
  ui.answers = {kIdYes};
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // With Yes the session is checked twice and set to service mode before the change goes out.
  EXPECT_EQ(session.events, (Strings{"check", "check", "send:service"}));
  EXPECT_EQ(host.Sent(), Strings{"n1 : end : height"});
}

TEST_F(OutputDialog, CancelChangesNothing) {
  Load("changed");
  const std::string zone = model.ports[1].time_zone;
  CAusgabenAllgemein d;
  Click(&d, 1004);
  Click(&d, 1013);
  Control<QComboBox>(&d, 1141)->setCurrentText("UTC+0300");
  Click(&d, 2);
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_TRUE(host.Sent().empty());
  EXPECT_TRUE(session.events.empty());
  EXPECT_EQ(model.ports[1].time_zone, zone);
  // The cancelled edits left the model alone: the averaged selection and the mask 0x24 (bits 2 and
  // 5) are still the listing's.
  EXPECT_EQ(model.averaged_selection[1][1], 1u);
  EXPECT_EQ(model.GetAntennaSelection(8, 1), 0x24u);
}

TEST_F(OutputDialog, ValidationKeepsTheDialogAndTheTab) {
  Load("default");
  {
    CAusgabenAllgemein d;
    // With the copy's height set emptied, leaving the tab fails validation: the host shows string
    // 50 and the tab stays at 0.
    d.Copy().ports[1].height_set.clear();
    Tab(&d, 1);
    EXPECT_EQ(host.events, Strings{"string:50:0"});
    EXPECT_EQ(d.CurrentTab(), 0);
    EXPECT_EQ(Control<QTabBar>(&d, 1071)->currentIndex(), 0);
    // OK repeats the same message and does not accept.
    Click(&d, 1);
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(host.events, (Strings{"string:50:0", "string:50:0"}));
  }
  host.events.clear();
  model.label = "SDR";
  CAusgabenAllgemein d;
  // The label "1AB" is refused with string 65.
  Control<QLineEdit>(&d, 1144)->setText("1AB");
  Click(&d, 1);
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_EQ(host.events, Strings{"string:65:0"});
}

TEST_F(OutputDialog, OfflineAndLostConnection) {
  Load("default");
  session.offline = true;
  {
    CAusgabenAllgemein d;
    // Offline the OK button is disabled.
    EXPECT_FALSE(Control<QPushButton>(&d, 1)->isEnabled());
  }
  session.offline = false;
  session.connected = false;
  CAusgabenAllgemein d;
  // With the connection lost, OK neither accepts nor sends.
  Click(&d, 1005);
  Click(&d, 1);
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_TRUE(host.Sent().empty());
}

TEST_F(OutputDialog, WithoutADataPortOnlyTheMessageShows) {
  Load("default");
  model.ports[1].protocol = "errprtcl";
  model.ports[2].protocol = "kwbprtcl";
  CAusgabenAllgemein d;
  // Neither protocol makes a data port, so exec shows only message 64 and returns Rejected without
  // running an event loop.
  EXPECT_FALSE(d.HasPorts());
  EXPECT_EQ(d.exec(), QDialog::Rejected);
  EXPECT_EQ(ui.boxes, Strings{StringText(64)});
}

TEST_F(OutputDialog, ThreeStateChecksOfFiveAntennas) {
  Load("default");
  model.antenna_count = 5;
  // 0x5 sets bits 0 and 2, antennas 1 and 3.
  model.SetAntennaSelection(0, 1, 0x5);  // power on antennas 1 and 3
  CAusgabenAllgemein d;
  EXPECT_FALSE(Check(&d, 1026)->isEnabled());  // no RASS antenna
  EXPECT_EQ(State(&d, 1014), Qt::PartiallyChecked);
  // Clicks cycle partly checked to checked (all five antennas, 0b11111 = 31) and then to unchecked
  // (0).
  Click(&d, 1014);
  EXPECT_EQ(State(&d, 1014), Qt::Checked);
  EXPECT_EQ(d.Copy().GetAntennaSelection(0, 1), 31u);
  Click(&d, 1014);
  EXPECT_EQ(State(&d, 1014), Qt::Unchecked);
  EXPECT_EQ(d.Copy().GetAntennaSelection(0, 1), 0u);
}

TEST_F(OutputDialog, AntennaButtonEditsThePortsMask) {
  Load("default");
  DrivenOutput d;
  QString caption;
  d.run = [&](QDialog& sub) {
    caption = sub.windowTitle();
    // Antenna 3 is bit 2 and the RASS antenna bit 5, so the mask becomes 0x24, and the
    // reflectivity check is partly checked.
    Click(&sub, 1077);  // antenna 3
    Click(&sub, 1026);  // the RASS antenna
    sub.accept();
    return sub.result();
  };
  Click(&d, 1021);  // reflectivity
  EXPECT_EQ(caption, "reflectivity");
  EXPECT_EQ(d.Copy().GetAntennaSelection(1, 1), 0x24u);
  EXPECT_EQ(State(&d, 1015), Qt::PartiallyChecked);
  // Cancelled: the mask stays.
  d.run = [&](QDialog& sub) {
    // A rejected sub-dialog leaves the mask as it was.
    Click(&sub, 1075);
    sub.reject();
    return sub.result();
  };
  Click(&d, 1021);
  EXPECT_EQ(d.Copy().GetAntennaSelection(1, 1), 0x24u);
  // A close request reaches the open sub-dialog first.
  d.run = [&](QDialog& sub) {
    // Rejecting the output dialog while a sub-dialog is open must close it as Rejected with
    // nothing sent.
    d.reject();
    return sub.result();
  };
  Click(&d, 1021);
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_TRUE(host.Sent().empty());
}

TEST_F(OutputDialog, AntennaDialogByNumberOfAntennas) {
  struct Case {
    int count;
    int used;
    const char* message;  // string shown, or null
    std::vector<int> hidden;
  };
  // Too few antennas (2) still uses 3 and shows message 54; too many (7) uses 6 and shows message
  // 53; each hidden list holds the checks beyond the count used.
  const Case cases[] = {
      {2, 3, StringText(54), {1024, 1025, 1026}},
      {3, 3, nullptr, {1024, 1025, 1026}},
      {4, 4, nullptr, {1025, 1026}},
      {5, 5, nullptr, {1026}},
      {6, 6, nullptr, {}},
      {7, 6, StringText(53), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ui.boxes.clear();
    CAusgabenJeAntenne6 d("power", c.count, 0x9);
    EXPECT_EQ(d.AntennaCount(), c.used);
    EXPECT_EQ(ui.boxes, c.message ? Strings{c.message} : Strings{});
    EXPECT_EQ(d.windowTitle(), "power");
    for (int id : {1075, 1076, 1077, 1024, 1025, 1026}) {
      const bool hidden = std::find(c.hidden.begin(), c.hidden.end(), id) != c.hidden.end();
      EXPECT_EQ(Check(&d, id)->isHidden(), hidden) << id;
    }
    // The mask 0x9 sets bit 0, so the first check is on and the second off.
    EXPECT_TRUE(Check(&d, 1075)->isChecked());
    EXPECT_FALSE(Check(&d, 1076)->isChecked());
  }
  // Four antennas: the fourth bit is the RASS antenna.
  CAusgabenJeAntenne6 d("power", 4, 0);
  EXPECT_EQ(Check(&d, 1024)->text(), "&R");
  Click(&d, 1024);
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // With four antennas the fourth bit, 0x8, belongs to the RASS antenna, labelled "&R".
  EXPECT_EQ(d.Mask(), 0x8u);
}

TEST_F(OutputDialog, InstantaneousDataGoesOutAtOk) {
  Load("changed");  // generation 8 with instantaneous time series; n1 in service mode below
  model.service_mode = 1;
  ASSERT_EQ(model.instantaneous_options, 3);
  DrivenOutput d;
  // On this generation the instantaneous button 1122 replaces the flag 1100.
  EXPECT_TRUE(Check(&d, 1100)->isHidden());
  ASSERT_FALSE(Control<QWidget>(&d, 1122)->isHidden());
  bool series_enabled = true, sn_enabled = false;
  d.run = [&](QDialog& sub) {
    series_enabled = Check(&sub, 1118)->isEnabled();
    sn_enabled = Check(&sub, 1039)->isEnabled();
    Click(&sub, 1004);  // height on
    Click(&sub, 1013);  // spectra: none -> all
    sub.accept();
    return sub.result();
  };
  Click(&d, 1122);
  // Time series is enabled only on port index 2, so it is off on n1 and on for n2.
  EXPECT_FALSE(series_enabled);  // time series only on port index 2
  EXPECT_TRUE(sn_enabled);
  Tab(&d, 1);  // n2, port index 2
  d.run = [&](QDialog& sub) {
    series_enabled = Check(&sub, 1118)->isEnabled();
    EXPECT_EQ(Check(&sub, 1118)->checkState(), Qt::PartiallyChecked);
    sub.reject();
    return sub.result();
  };
  Click(&d, 1122);
  EXPECT_TRUE(series_enabled);
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // Only n1's accepted sub-dialog counts: height plus spectra on all six antennas gives seven
  // commands; n2's was rejected.
  EXPECT_EQ(host.Sent(), (Strings{"n1 : instantaneous height", "n1 : a1 : instantaneous spectra",
                                  "n1 : a2 : instantaneous spectra", "n1 : a3 : instantaneous spectra",
                                  "n1 : a4 : instantaneous spectra", "n1 : a5 : instantaneous spectra",
                                  "n1 : ar : instantaneous spectra"}));
}

TEST_F(OutputDialog, InstantaneousFlagOfTheOlderGenerations) {
  Load("default");
  model.device_generation = 2;
  model.instantaneous_options = 1;
  model.ports[2].protocol = "oldprtcl";
  CAusgabenAllgemein d;
  // With two options on an older generation the flag 1100 is shown and the button hidden.
  EXPECT_FALSE(Check(&d, 1100)->isHidden());
  EXPECT_TRUE(Control<QWidget>(&d, 1122)->isHidden());
  EXPECT_TRUE(Check(&d, 1100)->isEnabled());
  Click(&d, 1100);
  Tab(&d, 1);
  // n2's old protocol disables the flag, so only n1's command goes out.
  EXPECT_FALSE(Check(&d, 1100)->isEnabled());  // only on the standard protocol
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(host.Sent(), Strings{"n1 : instantaneous = on"});
}

TEST_F(OutputDialog, InstantaneousOptionsEnableTheirChecks) {
  const uint32_t masks[CMomentan::kQuantities] = {0, 0x3, 0, 0, 0, 0, 0, 0};
  struct Case {
    int options;
    bool series, spectra, sn;
  };
  // Which checks each options value enables, taken as table rows, not as bits.
  const Case cases[] = {{1, false, false, false}, {2, false, true, false}, {3, true, true, false},
                        {6, false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    CMomentan d(false, masks, 15, c.options, 4);
    EXPECT_EQ(Check(&d, 1118)->isEnabled(), c.series);
    EXPECT_EQ(Control<QWidget>(&d, 1119)->isEnabled(), c.series);
    EXPECT_EQ(Check(&d, 1013)->isEnabled(), c.spectra);
    EXPECT_EQ(Check(&d, 1039)->isEnabled(), c.sn);
  }
  // The antenna button on the instantaneous masks, with the group 10 caption.
  DrivenInstant d(true, masks, 15, 3, 4);
  // Word 1 holds 0x3 of four antennas, hence partly checked.
  EXPECT_EQ(Check(&d, 1015)->checkState(), Qt::PartiallyChecked);  // reflectivity, word 1
  QString caption;
  d.run = [&](QDialog& sub) {
    caption = sub.windowTitle();
    Click(&sub, 1077);
    Click(&sub, 1024);
    sub.accept();
    return sub.result();
  };
  Click(&d, 1021);
  EXPECT_EQ(caption, "instantaneous reflectivity");
  // Adding antenna 3 (0x4) and the fourth bit (0x8) to 0x3 gives 15, all four antennas.
  EXPECT_EQ(Check(&d, 1015)->checkState(), Qt::Checked);
  Click(&d, 1004);
  Click(&d, 1220);  // inversion height: none -> all
  Click(&d, 1);
  // The dialog was built with true first and the click on 1004 turned height off; inversion height
  // went from none to all four antennas, 15.
  EXPECT_FALSE(d.Height());
  EXPECT_EQ(d.Mask(1), 15u);
  EXPECT_EQ(d.Mask(2), 15u);
}

}  // namespace
}  // namespace pultara::gui::out_output_test
