// The control commands dialog on the offscreen platform, with a model read from the
// measuring service's golden listings and a recording session.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "operator/gui/ctl_control.h"
#include "operator/gui/tests/ctl_fakes.h"

namespace pultara::gui::ctl_control_test {
namespace {

using Strings = std::vector<std::string>;

// Fixture on DialogTestBase, which supplies the model, the recording session and the ui whose
// boxes and answers every case here reads and sets; Load refills the model from a named golden
// station, so a case can start again from a known state.
struct ControlDialog : DialogTestBase {
  // "changed": stopped, synchronized, not in service mode, message settings known.
  void Load(const char* kind) { LoadStation(model, kind); }
  QPushButton* Button(CSteuerBefehle& d, int id) { return Control<QPushButton>(&d, id); }
  // The string of that id in the language in force, so the expected texts follow the dialog's own
  // wording.
  static std::string Text(int id) { return StringText(id); }
};

TEST_F(ControlDialog, RegisteredUnderTheControlButton) {
  Load("changed");
  ASSERT_TRUE(FindDialog(MenuButton::Control));
  // The opener is called with no parent, so the unique_ptr is the dialog's only owner and deletes
  // it when the case ends.
  std::unique_ptr<QDialog> d(FindDialog(MenuButton::Control)(nullptr));
  EXPECT_NE(dynamic_cast<CSteuerBefehle*>(d.get()), nullptr);
}

TEST_F(ControlDialog, StateTextAndEnablingFollowTheModel) {
  Load("changed");
  // Pinned first, since the enabling checked below follows from these two fields: stopped and
  // outside service mode.
  ASSERT_EQ(model.service_mode, 0u);
  ASSERT_EQ(model.stopped, 1u);
  {
    CSteuerBefehle d;
    // Outside service mode only the service button 1019 is offered, and every command button is
    // off, whatever the stopped flag.
    EXPECT_EQ(Control<QLabel>(&d, 1053)->text().toStdString(), Text(69) + Text(66));
    EXPECT_TRUE(Button(d, 1019)->isEnabled());
    for (int id : {1008, 1009, 1010, 1021, 1018}) EXPECT_FALSE(Button(d, id)->isEnabled()) << id;
  }
  // In service mode and stopped: stop and the service button go off, while continue, start and
  // reset come on.
  model.service_mode = 1;
  {
    CSteuerBefehle d;
    EXPECT_EQ(Control<QLabel>(&d, 1053)->text().toStdString(), "service mode, stopped.");
    EXPECT_FALSE(Button(d, 1019)->isEnabled());
    EXPECT_FALSE(Button(d, 1008)->isEnabled());
    EXPECT_TRUE(Button(d, 1010)->isEnabled());
    EXPECT_TRUE(Button(d, 1009)->isEnabled());
    // No program list: reset instead of the program start.
    EXPECT_TRUE(Button(d, 1018)->isEnabled());
    EXPECT_FALSE(Button(d, 1021)->isEnabled());
  }
  // Offline, a click reaches the handler but no word goes out to the station.
  session.offline = true;
  {
    CSteuerBefehle d;
    Button(d, 1010)->click();
    EXPECT_TRUE(session.Sent().empty());
  }
}

// One button press: the stopped flag before and after, whether the session refuses the first sent
// word, the answer to the question of string 70, the words sent, the reads that follow and the one
// message expected besides that question.
struct Case {
  const char* name;
  int button;
  uint32_t stopped;
  bool refused;
  int answer;            // for the question of string 70
  Strings sent;
  Strings reads;         // ReadAll queries after the send
  int message;           // string shown, 0 none
  uint32_t stopped_after;
};

// After a status read that failed (the model was reset, no listing filled it) the dialog
// claims no state: no "normal mode, running", no unticked synchronisation.
TEST_F(ControlDialog, AStatusThatCouldNotBeReadIsShownAsUnknown) {
  Load("changed");
  // Reset drops what the status listing filled, so the dialog has nothing to claim; the partially
  // checked box stands for that unknown state.
  model.Reset(QueryStatus);
  {
    CSteuerBefehle d;
    EXPECT_EQ(Control<QLabel>(&d, 1053)->text().toStdString(), "state unknown (status not read)");
    EXPECT_EQ(Control<QCheckBox>(&d, 1055)->checkState(), Qt::PartiallyChecked);
    EXPECT_FALSE(Control<QCheckBox>(&d, 1055)->isEnabled());
    for (int id : {1008, 1009, 1010, 1021, 1018}) EXPECT_FALSE(Button(d, id)->isEnabled()) << id;
    EXPECT_TRUE(Button(d, 1019)->isEnabled());
  }
  // Only marked as read, not refilled: the label now shows a state again, built from the fields
  // the reset left plus the synchronized flag set here.
  model.MarkRead(QueryStatus);
  model.synchronized = 1;
  CSteuerBefehle d;
  EXPECT_EQ(Control<QLabel>(&d, 1053)->text().toStdString(), Text(69) + Text(67));
  EXPECT_EQ(Control<QCheckBox>(&d, 1055)->checkState(), Qt::Checked);
}

TEST_F(ControlDialog, CommandButtonsSendTheirWordsAndFollowUp) {
  // For example, "stop refused" starts running (0), sends "stop", reads the status again
  // ("read:3"), shows string 71 and stays at 0; "reset declined" answers No to the question, so
  // nothing is sent.
  const Case cases[] = {
      {"stop", 1008, 0, false, 0, {"stop"}, {}, 0, 1},
      {"stop refused", 1008, 0, true, 0, {"stop"}, {"read:3"}, 71, 0},
      {"stop while stopped", 1008, 1, false, 0, {}, {}, 0, 1},
      {"start", 1009, 1, false, 0, {"start"}, {"read:3"}, 0, 0},
      {"start refused", 1009, 1, true, 0, {"start"}, {"read:3"}, 74, 1},
      {"continue", 1010, 1, false, 0, {"continue"}, {}, 0, 0},
      {"continue refused", 1010, 1, true, 0, {"continue"}, {"read:3"}, 76, 1},
      {"reset", 1018, 1, false, kIdYes, {"reset"}, {"read:-1"}, 0, 1},
      {"reset refused", 1018, 1, true, kIdYes, {"reset"}, {"read:3"}, 72, 1},
      {"reset declined", 1018, 1, false, kIdNo, {}, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass reloads the station and clears the session's records and the ui's boxes, so no
    // case sees what an earlier one left.
    Load("changed");
    model.service_mode = 1;
    model.stopped = c.stopped;
    session.events.clear();
    session.refuse.clear();
    ui.boxes.clear();
    // The refusal is keyed by the word the case expects to be sent.
    if (c.refused) session.refuse.insert(c.sent.at(0));
    if (c.answer) ui.answers = {c.answer};
    CSteuerBefehle d;
    // Enabled by hand so the handler itself is tested; "stop while stopped" shows that it sends
    // nothing on its own.
    Button(d, c.button)->setEnabled(true);  // drive the handler whatever the enabling
    Button(d, c.button)->click();
    EXPECT_EQ(session.Sent(), c.sent);
    Strings reads;
    for (const auto& e : session.events) {
      if (e.rfind("read:", 0) == 0) reads.push_back(e);
    }
    EXPECT_EQ(reads, c.reads);
    Strings shown;
    for (const auto& b : ui.boxes) {
      // The question of string 70 is left out, so only the outcome message is compared.
      if (b != Text(70)) shown.push_back(b);
    }
    EXPECT_EQ(shown, c.message ? Strings{Text(c.message)} : Strings{});
    EXPECT_EQ(model.stopped, c.stopped_after);
  }
}

// The echo is no success: a command the station echoed and then refused is told over the
// dialog with the station's own words, and the model keeps what the station did.
TEST_F(ControlDialog, ACommandTheStationRefusedAfterItsEchoIsToldAndNotTaken) {
  const std::string refusal = "please, enter service mode";
  const Case cases[] = {
      {"stop", 1008, 0, true, 0, {"stop"}, {"read:3"}, 71, 0},
      {"start", 1009, 1, true, 0, {"start"}, {"read:3"}, 74, 1},
      {"continue", 1010, 1, true, 0, {"continue"}, {"read:3"}, 76, 1},
      {"reset", 1018, 1, true, kIdYes, {"reset"}, {"read:3"}, 72, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load("changed");
    model.service_mode = 1;
    model.stopped = c.stopped;
    session.events.clear();
    // Here the session answers the echoed word with the refusal text instead of refusing it
    // outright.
    session.answers = {{c.sent.at(0), refusal}};
    ui.boxes.clear();
    if (c.answer) ui.answers = {c.answer};
    CSteuerBefehle d;
    Button(d, c.button)->setEnabled(true);
    Button(d, c.button)->click();
    EXPECT_EQ(session.Sent(), c.sent);
    EXPECT_EQ(session.events.back(), c.reads.at(0));
    Strings shown;
    for (const auto& b : ui.boxes) {
      if (b != Text(70)) shown.push_back(b);
    }
    // The dialog's message and the station's words are joined with a blank line.
    EXPECT_EQ(shown, Strings{Text(c.message) + "\n\n" + refusal});
    EXPECT_EQ(model.stopped, c.stopped_after);
  }
  Load("default");  // synchronized
  ui.boxes.clear();
  // Unticking synchronisation sends this combined statement; refused, the model and the box keep
  // the ticked state.
  session.answers = {{"synchronize = off ; start", refusal}};
  CSteuerBefehle d;
  Control<QCheckBox>(&d, 1055)->click();
  EXPECT_EQ(model.synchronized, 1u);
  EXPECT_TRUE(Control<QCheckBox>(&d, 1055)->isChecked());
  EXPECT_EQ(ui.boxes, Strings{Text(75) + "\n\n" + refusal});
}

TEST_F(ControlDialog, StartProgramNeedsAProgramListAndIsHiddenOnNewDevices) {
  Load("changed");
  model.service_mode = 1;
  {
    CSteuerBefehle d;
    Button(d, 1021)->setEnabled(true);
    // Without a program list the handler neither sends nor asks.
    Button(d, 1021)->click();  // no program list
    EXPECT_TRUE(session.Sent().empty());
    EXPECT_TRUE(ui.boxes.empty());
  }
  Feed(model, GoldenLines("catalog_sets.txt"), QueryCatalog);
  // With this line fed in, the catalog yields a program list, and reset's button 1018 goes off in
  // its favour.
  FeedLine(model, "program: 2 1", QueryCatalog);
  ASSERT_TRUE(model.HasProgramList());
  model.device_generation = 2;
  {
    CSteuerBefehle d;
    d.show();
    EXPECT_TRUE(Button(d, 1021)->isVisible());
    EXPECT_TRUE(Button(d, 1021)->isEnabled());
    EXPECT_FALSE(Button(d, 1018)->isEnabled());
    session.refuse.insert("reset");
    ui.answers = {kIdYes};
    // The program start sends "reset" first; refused, it shows string 73.
    Button(d, 1021)->click();
    EXPECT_EQ(session.Sent(), Strings{"reset"});
    EXPECT_EQ(ui.boxes.back(), Text(73));
  }
  // A generation 7 station hides the program start and its label 1149.
  model.device_generation = 7;
  CSteuerBefehle d;
  d.show();
  EXPECT_FALSE(Button(d, 1021)->isVisible());
  EXPECT_FALSE(Control<QLabel>(&d, 1149)->isVisible());
}

TEST_F(ControlDialog, SynchronizeAndServiceMode) {
  Load("default");  // service mode, synchronized
  CSteuerBefehle d;
  auto* sync = Control<QCheckBox>(&d, 1055);
  ASSERT_TRUE(sync->isChecked());
  sync->click();
  EXPECT_EQ(session.Sent(), Strings{"synchronize = off ; start"});
  EXPECT_EQ(model.synchronized, 0u);
  // A plain refusal carries no station words, so string 75 is shown alone and the box follows the
  // model back to unticked.
  session.refuse.insert("synchronize = on");
  sync->click();
  EXPECT_EQ(session.Sent().back(), "synchronize = on");
  EXPECT_EQ(model.synchronized, 0u);
  EXPECT_FALSE(sync->isChecked());
  EXPECT_EQ(ui.boxes, Strings{Text(75)});

  model.service_mode = 0;
  // Called after changing the model so the buttons follow the new service mode.
  d.UpdateControls();
  // When entering service mode fails, the model stays outside it.
  session.service_ok = false;
  Button(d, 1019)->click();
  EXPECT_EQ(model.service_mode, 0u);
  session.service_ok = true;
  Button(d, 1019)->click();
  EXPECT_EQ(model.service_mode, 1u);
  // The label now joins string 68 and string 67.
  EXPECT_EQ(Control<QLabel>(&d, 1053)->text().toStdString(), Text(68) + Text(67));
}

struct MessageSettings : ControlDialog {
  void SetUp() override {
    ControlDialog::SetUp();
    Load("changed");  // supportMess 1, send2Host 1, support2Hosts 0, heartbeat 30
    // Generation 7 is the one whose message group is shown in the cases below.
    model.device_generation = 7;
    model.service_mode = 1;
  }
};

TEST_F(MessageSettings, ShownOnlyForNewDevicesThatKnowThem) {
  ASSERT_EQ(model.support_messaging[0], 1);
  {
    CSteuerBefehle d;
    d.show();
    // The group's boxes and the heartbeat field mirror the model as loaded.
    EXPECT_TRUE(Control<QWidget>(&d, 1253)->isVisible());
    EXPECT_TRUE(Control<QCheckBox>(&d, 1249)->isChecked());
    EXPECT_TRUE(Control<QCheckBox>(&d, 1250)->isChecked());
    EXPECT_FALSE(Control<QCheckBox>(&d, 1219)->isChecked());
    EXPECT_EQ(Control<QLineEdit>(&d, 1256)->text(), "30");
  }
  // On generation 2 both the group and its apply button 1254 are hidden.
  model.device_generation = 2;
  CSteuerBefehle d;
  d.show();
  EXPECT_FALSE(Control<QWidget>(&d, 1253)->isVisible());
  EXPECT_FALSE(Button(d, 1254)->isVisible());
}

TEST_F(MessageSettings, ApplySendsEachSettingInItsOwnForm) {
  CSteuerBefehle d;
  Control<QCheckBox>(&d, 1250)->click();  // off: 1219 cleared and disabled
  EXPECT_FALSE(Control<QCheckBox>(&d, 1219)->isEnabled());
  Control<QLineEdit>(&d, 1256)->setText("5");
  Button(d, 1254)->click();
  // Each setting goes out as its own statement, in its own spacing, followed by a read ("read:0"),
  // and the model takes the new values.
  EXPECT_EQ(session.Sent(), (Strings{"supportMess=1", "send2Host=0", "support2Hosts = 0", "heartBeat = 5"}));
  EXPECT_EQ(session.events.back(), "read:0");
  EXPECT_EQ(model.send_to_host[1], 0);
  EXPECT_EQ(model.heartbeat, 5);
}

// A refused setting is shown with the station's words; nothing more goes out after it and
// the boxes show what the station kept.
TEST_F(MessageSettings, ARefusedSettingIsToldAndNothingFollowsIt) {
  session.answers = {{"send2Host=0", "send2Host: not allowed"}};
  CSteuerBefehle d;
  Control<QCheckBox>(&d, 1250)->click();  // off
  Control<QLineEdit>(&d, 1256)->setText("60");
  Button(d, 1254)->click();
  // The refused setting ends the sequence: support2Hosts and the heartbeat are never sent.
  EXPECT_EQ(session.Sent(), (Strings{"supportMess=1", "send2Host=0"}));
  EXPECT_EQ(ui.boxes, Strings{"send2Host: not allowed"});
  // Model and controls keep the station's values, not the typed ones.
  EXPECT_EQ(model.send_to_host[1], 1);
  EXPECT_EQ(model.heartbeat, 30);
  EXPECT_TRUE(Control<QCheckBox>(&d, 1250)->isChecked());
  EXPECT_EQ(Control<QLineEdit>(&d, 1256)->text(), "30");
}

TEST_F(MessageSettings, HeartBeatOutsideFiveToThreeHundredIsNotSent) {
  const struct {
    const char* typed;
    bool sent;
  } cases[] = {{"4", false}, {"5", true}, {"300", true}, {"301", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    model.heartbeat = 30;
    session.events.clear();
    CSteuerBefehle d;
    Control<QLineEdit>(&d, 1256)->setText(c.typed);
    Button(d, 1254)->click();
    const Strings sent = session.Sent();
    // The three checkbox settings always go out; the heartbeat goes out only in range.
    ASSERT_EQ(sent.size(), c.sent ? 4u : 3u);
    if (c.sent) {
      EXPECT_EQ(sent[3], std::string("heartBeat = ") + c.typed);
      EXPECT_EQ(model.heartbeat, std::atoi(c.typed));
      EXPECT_TRUE(ui.boxes.empty());
    } else {
      EXPECT_EQ(model.heartbeat, 30);
      // Not reset without a word.
      EXPECT_EQ(ui.boxes, Strings{"The heart beat interval must be in the range of 5 to 300 seconds; it stays at 30 s."});
    }
    ui.boxes.clear();
    // After apply the field always shows the model's heartbeat: the typed value when sent, 30
    // otherwise.
    EXPECT_EQ(Control<QLineEdit>(&d, 1256)->text().toStdString(), std::to_string(model.heartbeat));
  }
}

TEST_F(MessageSettings, OutsideServiceModeAChangeAsksAndNoDiscards) {
  model.service_mode = 0;
  CSteuerBefehle d;
  // Turning support off also unticks send-to-host and disables the heartbeat field.
  Control<QCheckBox>(&d, 1249)->click();  // off
  EXPECT_FALSE(Control<QCheckBox>(&d, 1250)->isChecked());
  EXPECT_FALSE(Control<QLineEdit>(&d, 1256)->isEnabled());
  // No to the question of string 8 sends nothing and puts the controls back to the model's
  // settings.
  ui.answers = {kIdNo};
  Button(d, 1254)->click();
  EXPECT_TRUE(session.Sent().empty());
  EXPECT_EQ(ui.boxes, Strings{Text(8)});
  // Discarded: back to the model's settings.
  EXPECT_TRUE(Control<QCheckBox>(&d, 1249)->isChecked());
  EXPECT_TRUE(Control<QCheckBox>(&d, 1250)->isChecked());
  EXPECT_EQ(model.support_messaging[1], 1);

  Control<QCheckBox>(&d, 1249)->click();
  ui.answers = {kIdYes};
  Button(d, 1254)->click();
  // Yes first enters service mode, then sends the changed setting.
  EXPECT_EQ(session.events.front(), "service");
  EXPECT_EQ(session.Sent().front(), "supportMess=0");
  EXPECT_EQ(model.support_messaging[1], 0);
}

TEST_F(MessageSettings, NothingChangedOutsideServiceModeSendsWithoutAsking) {
  model.service_mode = 0;
  CSteuerBefehle d;
  // With nothing changed, no question is asked and all four settings go out.
  Button(d, 1254)->click();
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(session.Sent().size(), 4u);
}

}  // namespace
}  // namespace pultara::gui::ctl_control_test
