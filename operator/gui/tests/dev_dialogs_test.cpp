// The general device parameter dialog and its frequency dialog on the offscreen platform, on a
// model read from the measuring service's golden listings: what they show per device, the
// values they write, the refusals, and the command lines the OK produces.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <cstdlib>
#include <functional>
#include <memory>

#include "operator/core/strings.h"
#include "operator/core/ui.h"
#include "operator/gui/dev_dialogs.h"
#include "operator/gui/dialog_registry.h"
#include "operator/model/tests/fake_host.h"
#include "operator/gui/app_ui.h"

namespace dev_dialogs_test {

namespace {

QApplication* App() {
  static int argc = 1;
  static char name[] = "dev_dialogs_test";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  return &app;
}

class AnswerUi : public pultara::Ui {
 public:
  int MessageBox(const std::string& text, unsigned) override {
    boxes.push_back(text);
    return answer;
  }
  std::unique_ptr<pultara::Progress> NewProgress() override { return nullptr; }
  bool ConnectionDialog(pultara::ConnectionFields&) override { return false; }
  void AllocConsole() override {}
  void FreeConsole() override {}
  int ConsoleRead(char*) override { return 0; }
  size_t ConsoleWrite(const char*, size_t) override { return 0; }
  void PostRefresh(int) override {}
  int answer = pultara::kIdYes;
  std::vector<std::string> boxes;
};

// The general dialog with its frequency dialog driven by the test.
class TestGeneral : public CParameterAllgemein {
 public:
  std::function<void(QDialog&)> drive;
  int opened = 0;

 protected:
  int RunSubDialog(QDialog& dialog) override {
    ++opened;
    if (drive) drive(dialog);
    return dialog.result();
  }
};

template <typename W>
W* Find(QWidget* parent, int id) {
  W* w = parent->findChild<W*>(pultara::gui::ControlName(id));
  EXPECT_NE(w, nullptr) << id;
  return w;
}
bool Shown(QWidget* parent, int id) { return !Find<QWidget>(parent, id)->isHidden(); }

class DevDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    pultara::SetStringLanguage(pultara::kLanguageEnglish);
    pultara::SetUi(&ui);
    LoadStation(model, "default");
    host.in_force = &model;
    pultara::gui::SetModelInForce(&model);
  }
  void TearDown() override {
    pultara::gui::SetModelInForce(nullptr);
    pultara::SetUi(nullptr);
    DialectWord = 0;
  }
  void Frequencies(double f0, double f1, double f2, double f3, double f4) {
    const double f[5] = {f0, f1, f2, f3, f4};
    for (int i = 0; i < 5; ++i) model.transmit_frequency[i] = f[i];
  }
  bool Shown(QWidget* d, int id) const { return dev_dialogs_test::Shown(d, id); }

  FakeHost host;
  AnswerUi ui;
  CModVer model;
};

TEST_F(DevDialogs, DefaultStationShowsItsValues) {
  ASSERT_EQ(model.device_generation, 8);
  CParameterAllgemein d;
  EXPECT_EQ(Find<QLineEdit>(&d, 1038)->text(), "600");
  EXPECT_EQ(Find<QLineEdit>(&d, 1044)->text(), "1502");
  EXPECT_EQ(Find<QLineEdit>(&d, 1039)->text(), "30");
  EXPECT_EQ(Find<QComboBox>(&d, 1037)->currentText(), "t7306");
  // A network device: no analog values, no heating group.
  for (int id : {1258, 1257, 1125}) EXPECT_FALSE(Shown(&d, id)) << id;
  // A second frequency of 0: no multi-frequency operation.
  EXPECT_FALSE(Shown(&d, 1152));
  EXPECT_FALSE(Shown(&d, 1153));
  EXPECT_TRUE(Shown(&d, 1044));
  EXPECT_FALSE(Shown(&d, 1048)) << "pulse length only without a frequency";
}

// A ground temperature that no status listing gave is no 0.0 °C.
// Enter confirms the dialog (OK is its default button); once the connection is lost, OK of
// an open dialog is no longer offered (it would only send into the lost connection).
TEST_F(DevDialogs, OkIsTheDefaultAndGoesWithTheConnection) {
  CParameterAllgemein d;
  d.show();
  auto* ok = Find<QPushButton>(&d, 1);
  EXPECT_TRUE(ok->isDefault());
  EXPECT_TRUE(ok->isEnabled());
  pultara::gui::QtUi qt;
  qt.ConnectionLost();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ok->isEnabled());
}

// Outside service mode a change asks for it first; when it cannot be entered ("All changes
// will be discarded") the dialog shows the station's values again, not the discarded edit.
TEST_F(DevDialogs, AChangeDiscardedForWantOfServiceModeShowsTheStationsValue) {
  model.service_mode = 0;
  host.refuse.insert(KeywordText(3, 2));
  CParameterAllgemein d;
  const QString before = Find<QLineEdit>(&d, 1038)->text();
  Find<QLineEdit>(&d, 1038)->setText("900");
  Find<QPushButton>(&d, 1)->click();
  EXPECT_EQ(host.Sent(), std::vector<std::string>{KeywordText(3, 2)});
  EXPECT_EQ(Find<QLineEdit>(&d, 1038)->text(), before);
}

// Values that a failed re-read left unread are unknown: shown as such, not as editable
// zeros, and OK sends nothing until they are read again.
TEST_F(DevDialogs, ValuesNotReadAreUnknownAndCannotBeSent) {
  model.Reset(QueryVariables);
  CParameterAllgemein d;
  for (int id : {1038, 1039, 1040, 1042, 1044}) {
    EXPECT_EQ(Find<QLineEdit>(&d, id)->text(), "???") << id;
    EXPECT_FALSE(Find<QLineEdit>(&d, id)->isEnabled()) << id;
  }
  EXPECT_FALSE(Find<QPushButton>(&d, 1)->isEnabled());
}

TEST_F(DevDialogs, GroundTemperatureNotReadIsUnknown) {
  {
    CParameterAllgemein d;
    EXPECT_NE(Find<QLabel>(&d, 1032)->text(), "???");
  }
  model.Reset(QueryStatus);
  CParameterAllgemein d;
  EXPECT_EQ(Find<QLabel>(&d, 1032)->text(), "???");
}

TEST_F(DevDialogs, OlderDeviceShowsTestValueAndHeaterText) {
  model.device_generation = 1;
  model.dc_scheme_form = 1;
  model.heater_known = 0;
  Frequencies(0, 0, 0, 0, 0);
  model.pulse_length = 0.05;
  CParameterAllgemein d;
  for (int id : {1072, 1045, 1107}) EXPECT_TRUE(Shown(&d, id)) << id;
  for (int id : {1126, 1047, 1127}) EXPECT_FALSE(Shown(&d, id)) << id;
  for (int id : {1046, 1028, 1029}) EXPECT_FALSE(Shown(&d, id)) << id;
  EXPECT_TRUE(Shown(&d, 1125));
  EXPECT_TRUE(Shown(&d, 1048));
  EXPECT_EQ(Find<QLineEdit>(&d, 1048)->text(), "50");
  EXPECT_FALSE(Shown(&d, 1044));
}

TEST_F(DevDialogs, MultiFrequencyStates) {
  Frequencies(2000, -1.0, -1.0, -1.0, -1.0);
  {
    CParameterAllgemein d;
    EXPECT_TRUE(Shown(&d, 1152));
    EXPECT_FALSE(Find<QCheckBox>(&d, 1152)->isChecked());
    EXPECT_TRUE(Shown(&d, 1044));
    EXPECT_FALSE(Shown(&d, 1153));
  }
  Frequencies(2000, 2500, 3000, 3500, 4000);
  model.service_mode = 1;
  TestGeneral d;
  EXPECT_TRUE(Find<QCheckBox>(&d, 1152)->isChecked());
  EXPECT_FALSE(Shown(&d, 1044));
  EXPECT_TRUE(Shown(&d, 1153));
  // Unchecking keeps the first frequency as entered and frees the others.
  Find<QCheckBox>(&d, 1152)->click();
  EXPECT_TRUE(Shown(&d, 1044));
  Find<QLineEdit>(&d, 1044)->setText("2100");
  Find<QPushButton>(&d, 1)->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.Copy().transmit_frequency[0], 2100);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(d.Copy().transmit_frequency[i], -1.0) << i;
  EXPECT_EQ(model.transmit_frequency[0], 2100) << "applied to the model in force";
  EXPECT_FALSE(host.Sent().empty());
}

TEST_F(DevDialogs, FrequencyDialogRowsAreReversed) {
  Frequencies(1500, 2500, 3500, -1.0, -1.0);
  CModVer source;
  source = model;
  CParameterFrequenzen f(source);
  EXPECT_EQ(Find<QSpinBox>(&f, 1161)->value(), 3);
  EXPECT_EQ(Find<QLineEdit>(&f, 1154)->text(), "3500");
  EXPECT_EQ(Find<QLineEdit>(&f, 1156)->text(), "1500");
  EXPECT_FALSE(Shown(&f, 1157));
  Find<QSpinBox>(&f, 1161)->setValue(2);
  EXPECT_FALSE(Shown(&f, 1156));
  Find<QLineEdit>(&f, 1154)->setText("1700");
  Find<QLineEdit>(&f, 1155)->setText("3000");
  Find<QPushButton>(&f, 1)->click();
  EXPECT_EQ(f.result(), QDialog::Accepted);
  const double want[5] = {3000, 1700, -1.0, -1.0, -1.0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.Copy().transmit_frequency[i], want[i]) << i;

  // Two frequencies closer than 100 Hz are refused and the dialog stays open.
  CParameterFrequenzen close(source);
  Find<QSpinBox>(&close, 1161)->setValue(2);
  Find<QLineEdit>(&close, 1154)->setText("1700");
  Find<QLineEdit>(&close, 1155)->setText("1750");
  Find<QPushButton>(&close, 1)->click();
  EXPECT_NE(close.result(), QDialog::Accepted);
  EXPECT_EQ(host.events.back(), "string:93:0");
}

TEST_F(DevDialogs, FrequencyDialogBackToOneTurnsMultiOff) {
  Frequencies(2000, -1.0, -1.0, -1.0, -1.0);
  TestGeneral d;
  d.drive = [](QDialog& f) {
    EXPECT_EQ(Find<QSpinBox>(&f, 1161)->value(), 1);
    Find<QLineEdit>(&f, 1154)->setText("2200");
    Find<QPushButton>(&f, 1)->click();
  };
  Find<QCheckBox>(&d, 1152)->click();
  EXPECT_EQ(d.opened, 1);
  EXPECT_FALSE(Find<QCheckBox>(&d, 1152)->isChecked());
  EXPECT_EQ(Find<QLineEdit>(&d, 1044)->text(), "2200");
  EXPECT_TRUE(Shown(&d, 1044));
  EXPECT_FALSE(Shown(&d, 1153));
}

TEST_F(DevDialogs, ServiceModeQuestion) {
  model.service_mode = 0;
  {
    ui.answer = pultara::kIdNo;
    CParameterAllgemein d;
    Find<QLineEdit>(&d, 1038)->setText("900");
    Find<QPushButton>(&d, 1)->click();
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_TRUE(host.events.empty()) << "declined: nothing sent, no message";
    EXPECT_EQ(ui.boxes, std::vector<std::string>{pultara::StringText(8)});
  }
  {
    ui.answer = pultara::kIdYes;
    host.refuse = {"service"};
    CParameterAllgemein d;
    Find<QLineEdit>(&d, 1038)->setText("900");
    Find<QPushButton>(&d, 1)->click();
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(host.Sent(), std::vector<std::string>{"service"});
    EXPECT_EQ(host.events.back(), "string:7:0");
    EXPECT_EQ(model.averaging_time, 600) << "nothing applied";
  }
  host.events.clear();
  host.refuse.clear();
  CParameterAllgemein d;
  Find<QLineEdit>(&d, 1038)->setText("900");
  Find<QPushButton>(&d, 1)->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  const auto sent = host.Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "service");
  EXPECT_EQ(model.averaging_time, 900);
  bool averaging_sent = false;
  for (const auto& s : sent) averaging_sent |= s.find("averagetime") != std::string::npos && s.find("900") != std::string::npos;
  EXPECT_TRUE(averaging_sent);
}

// The measuring side refused a change (told, however late, before the statement's prompt):
// the refusal was shown over the dialog and every listing read again; the dialog stays open
// and shows the station's value, not the one the operator typed.
TEST_F(DevDialogs, AChangeTheStationRefusedLeavesTheDialogOpenWithTheStationsValue) {
  struct RereadingHost : FakeHost {
    CModVer* station = nullptr;
    int ReportPendingError() override {
      events.push_back("pending");
      station->averaging_time = 600;  // what the listings read again say
      return 1;
    }
  } refusing;
  refusing.station = &model;
  refusing.in_force = &model;
  model.service_mode = 1;
  CParameterAllgemein d;
  d.show();
  Find<QLineEdit>(&d, 1038)->setText("900");
  Find<QPushButton>(&d, 1)->click();
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(Find<QLineEdit>(&d, 1038)->text(), "600");
  EXPECT_EQ(refusing.events.back(), "pending");
  ModelHostSet(&host);
}

TEST_F(DevDialogs, RefusalsKeepTheDialogOpen) {
  model.service_mode = 1;
  struct Case {
    int field;
    const char* text;
    const char* event;
  };
  const Case cases[] = {
      {1040, "400", "string:39:0"},         // maximum height above the noise height
      {1038, "30", "string:37:0"},          // averaging time below 60
      {1039, "abc", "warning:General Device Parameters"},
      {1038, "12.5", "warning:General Device Parameters"},
      {1044, "7000", "warning:General Device Parameters"},
  };
  for (const Case& c : cases) {
    host.events.clear();
    CParameterAllgemein d;
    Find<QLineEdit>(&d, c.field)->setText(c.text);
    Find<QPushButton>(&d, 1)->click();
    EXPECT_NE(d.result(), QDialog::Accepted) << c.text;
    ASSERT_FALSE(host.events.empty()) << c.text;
    EXPECT_EQ(host.events.back(), c.event) << c.text;
    EXPECT_TRUE(host.Sent().empty()) << c.text;
  }
}

TEST_F(DevDialogs, RegisteredWithTheMainMenu) {
  auto open = pultara::gui::FindDialog(pultara::gui::MenuButton::DeviceParameters);
  ASSERT_TRUE(open);
  std::unique_ptr<QDialog> d(open(nullptr));
  EXPECT_NE(dynamic_cast<CParameterAllgemein*>(d.get()), nullptr);
}

}  // namespace

}  // namespace dev_dialogs_test
