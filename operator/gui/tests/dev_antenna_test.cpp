// The antenna and speaker dialogs on the offscreen platform: zenith texts, how a tab's entries
// become the antenna records for the different antenna counts, validation on tab change, and
// the hand-back to the general dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <cstdlib>
#include <functional>

#include "operator/core/strings.h"
#include "operator/gui/dev_antenna.h"
#include "operator/gui/dev_dialogs.h"
#include "operator/gui/dialog_registry.h"
#include "operator/model/tests/fake_host.h"
#include "operator/gui/app_ui.h"

namespace dev_antenna_test {

namespace {

// The application is built on the first call and kept for the rest of the process; the offscreen
// platform has to be set before that construction, so setting it again on later calls changes
// nothing.
QApplication* App() {
  static int argc = 1;
  static char name[] = "dev_antenna_test";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  return &app;
}

// Lets a test stand in for the modal run of the antenna and speaker sub-dialogs: the general
// dialog hands each sub-dialog to RunSubDialog and takes its result as the answer.
class TestGeneral : public CParameterAllgemein {
 public:
  // Fills in and clicks the sub-dialog; when empty, the result the sub-dialog already holds is
  // returned unchanged.
  std::function<void(QDialog&)> drive;

 protected:
  int RunSubDialog(QDialog& dialog) override {
    if (drive) drive(dialog);
    return dialog.result();
  }
};

// A missing control is recorded as a test failure naming its id, and the null pointer is still
// returned to the caller.
template <typename W>
W* Find(QWidget* parent, int id) {
  W* w = parent->findChild<W*>(pultara::gui::ControlName(id));
  EXPECT_NE(w, nullptr) << id;
  return w;
}
// Uses isHidden, not isVisible, so it also answers for dialogs that were never shown: only an
// explicit hide counts.
bool Shown(QWidget* parent, int id) { return !Find<QWidget>(parent, id)->isHidden(); }

class DevAntenna : public ::testing::Test {
 protected:
  // Service mode is on, so the dialogs' changes go ahead without the service-mode question.
  void SetUp() override {
    App();
    pultara::SetStringLanguage(pultara::kLanguageEnglish);
    LoadStation(model, "default");
    model.service_mode = 1;
    host.in_force = &model;
    pultara::gui::SetModelInForce(&model);
  }
  // DialectWord is a global; putting it back to 0 keeps a test's dialect from reaching the next
  // one.
  void TearDown() override {
    pultara::gui::SetModelInForce(nullptr);
    DialectWord = 0;
  }
  FakeHost host;
  CModVer model;
};

TEST_F(DevAntenna, ZenithTexts) {
  model.transmit_frequency[0] = 2000;
  model.temperature = 0;
  model.antenna_kind = 1;
  EXPECT_EQ(AntennaZenithText(model, 0, false), "19");
  EXPECT_EQ(AntennaZenithText(model, 2, false), "0");
  // Several frequencies give the span of their zeniths.
  model.transmit_frequency[1] = 3000;
  EXPECT_EQ(AntennaZenithText(model, 0, true), "12-19");
  // A wavelength beyond the antenna's reach points flat instead of failing.
  model.transmit_frequency[0] = 100;
  EXPECT_EQ(AntennaZenithText(model, 0, false), "90");
  // Unknown antenna kind: the stored zeniths, up to the first 0.
  model.antenna_kind = 0;
  const int16_t z[5] = {18, 22, 20, 0, 30};
  std::copy(z, z + 5, model.antennas[1].zenith);
  EXPECT_EQ(AntennaZenithText(model, 1, false), "18");
  EXPECT_EQ(AntennaZenithText(model, 1, true), "18-22");
}

// The azimuth typed on tab 1 turns the whole group. With 100 entered, antenna 0 gets 100 - 90 =
// 10, antenna 3 gets 100 + 90 = 190 and antenna 4 gets 100 + 180 = 280. Antenna 2 is the vertical
// beam and keeps 0.
TEST_F(DevAntenna, FiveAntennasTurnTogether) {
  model.antenna_count = 5;
  model.antenna_kind = 0;
  for (auto& a : model.antennas) a.azimuth_offset = 0;
  CParameterJeAntenne d(model, false);
  auto* tabs = Find<QTabBar>(&d, 1070);
  ASSERT_EQ(tabs->count(), 5);
  EXPECT_EQ(tabs->tabText(0).toStdString(), pultara::StringFormat(55, {"1"}));
  tabs->setCurrentIndex(1);
  Find<QLineEdit>(&d, 1049)->setText("100");
  Find<QPushButton>(&d, 1)->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  const int want[5] = {10, 100, 0, 190, 280};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.Copy().antennas[i].azimuth, want[i]) << i;
  // Tab 2 (the vertical beam) shows neither azimuth nor offset.
  tabs->setCurrentIndex(2);
  EXPECT_FALSE(Shown(&d, 1049));
  EXPECT_FALSE(Shown(&d, 1229));
  EXPECT_FALSE(Find<QLineEdit>(&d, 1050)->isEnabled());
}

// An offset of 45 is none of the combo's choices, so it shows as "#####". Leaving the tab fails
// validation (string 99), and no antenna's stored offset is overwritten.
TEST_F(DevAntenna, UnknownOffsetIsLeftAloneAndRefusedOnTabChange) {
  model.antenna_count = 5;
  for (auto& a : model.antennas) a.azimuth_offset = 45;
  CParameterJeAntenne d(model, false);
  EXPECT_EQ(Find<QComboBox>(&d, 1229)->currentText(), "#####");
  auto* tabs = Find<QTabBar>(&d, 1070);
  tabs->setCurrentIndex(1);
  EXPECT_EQ(tabs->currentIndex(), 0) << "validation failed: back to the old tab";
  EXPECT_EQ(host.events.back(), "string:99:0");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.Copy().antennas[i].azimuth_offset, 45) << i;
}

// With four antennas the last tab is the RASS one. Field 1098 belongs to the beam tabs and the
// RASS distance field 1134 only to that tab; the RASS antenna keeps azimuth 0.
TEST_F(DevAntenna, FourAntennasRassTab) {
  model.antenna_count = 4;
  model.rass_distance = 12;
  for (auto& a : model.antennas) a.azimuth_offset = 0;
  CParameterJeAntenne d(model, false);
  auto* tabs = Find<QTabBar>(&d, 1070);
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(3).toStdString(), pultara::StringFormat(55, {"R"}));
  EXPECT_TRUE(Shown(&d, 1098));
  EXPECT_FALSE(Shown(&d, 1134));
  tabs->setCurrentIndex(3);
  ASSERT_EQ(tabs->currentIndex(), 3);
  EXPECT_FALSE(Shown(&d, 1098));
  EXPECT_TRUE(Shown(&d, 1134));
  EXPECT_EQ(Find<QLineEdit>(&d, 1134)->text(), "12");
  Find<QLineEdit>(&d, 1134)->setText("15.5");
  Find<QLineEdit>(&d, 1053)->setText("40");
  Find<QPushButton>(&d, 1)->click();
  EXPECT_EQ(d.Copy().rass_distance, 15.5);
  EXPECT_EQ(d.Copy().antennas[3].volume, 40);
  EXPECT_EQ(d.Copy().antennas[3].azimuth, 0);
}

// A zenith of 0 means a vertical beam, which disables the azimuth field. An azimuth of -90 is
// stored as 270 (-90 + 360), and radio button 1042 selects the "upper" range.
TEST_F(DevAntenna, ThreeAntennasStoreZenithAndRange) {
  model.antenna_count = 3;
  model.antenna_kind = 0;
  model.transmit_frequency[1] = 0;
  for (auto& a : model.antennas) a.azimuth_offset = 0, a.zenith[1] = 0;
  CParameterJeAntenne d(model, false);
  Find<QLineEdit>(&d, 1050)->setText("0");
  EXPECT_FALSE(Find<QLineEdit>(&d, 1049)->isEnabled()) << "no azimuth for a vertical beam";
  Find<QLineEdit>(&d, 1050)->setText("20");
  EXPECT_TRUE(Find<QLineEdit>(&d, 1049)->isEnabled());
  Find<QLineEdit>(&d, 1049)->setText("-90");
  Find<QRadioButton>(&d, 1042)->click();
  Find<QPushButton>(&d, 1)->click();
  ASSERT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.Copy().antennas[0].zenith[0], 20);
  EXPECT_EQ(d.Copy().antennas[0].azimuth, 270);
  EXPECT_EQ(d.Copy().antennas[0].range, "upper");
  // A bad volume is refused when leaving the tab.
  CParameterJeAntenne bad(model, false);
  // A volume of 0 is refused twice: on a tab change, which snaps back to tab 0, and again at OK,
  // which leaves the dialog unaccepted.
  Find<QLineEdit>(&bad, 1053)->setText("0");
  Find<QTabBar>(&bad, 1070)->setCurrentIndex(1);
  EXPECT_EQ(Find<QTabBar>(&bad, 1070)->currentIndex(), 0);
  EXPECT_EQ(host.events.back(), "string:35:0");
  // And at OK.
  host.events.clear();
  Find<QPushButton>(&bad, 1)->click();
  EXPECT_NE(bad.result(), QDialog::Accepted);
  EXPECT_EQ(host.events.back(), "string:35:0");
}

// Buttons 1043 and 1092 open the antenna and speaker sub-dialogs. An OK there writes only into the
// general dialog's copy; the model changes only at the general dialog's own OK.
TEST_F(DevAntenna, GeneralDialogTakesBackAntennasAndSpeakers) {
  for (auto& a : model.antennas) a.azimuth_offset = 0;
  model.sender_receiver_known = 1;
  TestGeneral g;
  EXPECT_TRUE(Shown(&g, 1092));
  g.drive = [](QDialog& d) {
    Find<QLineEdit>(&d, 1053)->setText("55");
    Find<QPushButton>(&d, 1)->click();
  };
  Find<QPushButton>(&g, 1043)->click();
  EXPECT_EQ(g.Copy().antennas[0].volume, 55);
  EXPECT_NE(model.antennas[0].volume, 55) << "nothing reaches the model before OK";

  g.drive = [](QDialog& d) {
    auto* tabs = Find<QTabBar>(&d, 1070);
    EXPECT_EQ(tabs->count(), 5) << "no speakers on the RASS antenna";
    tabs->setCurrentIndex(1);
    auto* check = Find<QCheckBox>(&d, 1058);
    check->click();
    Find<QPushButton>(&d, 1)->click();
  };
  // The click toggles the sender flag, so the expected value is the opposite of the one read here.
  const uint32_t before = model.antennas[1].sender[2];
  Find<QPushButton>(&g, 1092)->click();
  EXPECT_EQ(g.Copy().antennas[1].sender[2], before ? 0u : 1u);

  // Cancel in a sub-dialog keeps the general copy.
  g.drive = [](QDialog& d) {
    Find<QLineEdit>(&d, 1053)->setText("77");
    Find<QPushButton>(&d, 2)->click();
  };
  Find<QPushButton>(&g, 1043)->click();
  EXPECT_EQ(g.Copy().antennas[0].volume, 55);

  // The general OK applies the copy, with the volume of 55 from the first sub-dialog, to the model
  // and sends the command lines to the host.
  Find<QPushButton>(&g, 1)->click();
  EXPECT_EQ(g.result(), QDialog::Accepted);
  EXPECT_EQ(model.antennas[0].volume, 55);
  EXPECT_FALSE(host.Sent().empty());
}

}  // namespace

}  // namespace dev_antenna_test
