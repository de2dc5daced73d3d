// The services dialog on the offscreen platform with a recording session.
#include <QDateTime>
#include <QLabel>
#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include <cstdlib>

#include "operator/gui/ctl_services.h"
#include "operator/gui/tests/ctl_fakes.h"

namespace pultara::gui::ctl_services_test {
namespace {

struct ServicesDialog : DialogTestBase {
  static std::string Text(CInformationen& d, int id) { return Control<QLabel>(&d, id)->text().toStdString(); }
};

TEST_F(ServicesDialog, OpeningShowsStatesWithoutTheirLeadingDigitAndReadsTheServices) {
  session.states[0] = "1faultless operation";
  session.states[2] = "0data written";
  session.disk = "123 days";
  session.messages = {"ABC 260614 ? heater failed", "ABC 260614 ? no echo"};
  ASSERT_TRUE(FindDialog(MenuButton::Services));
  std::unique_ptr<QDialog> opened(FindDialog(MenuButton::Services)(nullptr));
  auto* d = dynamic_cast<CInformationen*>(opened.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(*d, 1091), "faultless operation");
  EXPECT_EQ(Text(*d, 1089), "data written");
  EXPECT_EQ(Text(*d, 1087), "123 days");
  EXPECT_EQ(Text(*d, 1139), "???");
  EXPECT_EQ(session.events, std::vector<std::string>{"states"});
  EXPECT_EQ(Control<QPlainTextEdit>(d, 1088)->toPlainText().toStdString(),
            "ABC 260614 ? heater failed\nABC 260614 ? no echo\n");
  session.messages.pop_front();
  d->Tick();
  EXPECT_EQ(Control<QPlainTextEdit>(d, 1088)->toPlainText().toStdString(), "ABC 260614 ? no echo\n");
}

// The states shown are those read when the dialog opened or refreshed, and the measuring
// service's own state follows what its last command met.
TEST_F(ServicesDialog, StatesAreFreshAndAStoppedMeasuringServiceShowsAsSuch) {
  session.states[0] = "1faultless operation";
  session.device_answer = 3;
  CInformationen d;
  EXPECT_EQ(Text(d, 1091), "faultless operation");
  EXPECT_EQ(d.findChild<QLabel*>("deviceState")->text().toStdString(), "not reachable (stopped?)");
  session.states[0] = "1errornous operation";
  session.device_answer = 1;
  d.OnRefresh(0, 0);
  EXPECT_EQ(Text(d, 1091), "errornous operation");
  EXPECT_EQ(d.findChild<QLabel*>("deviceState")->text().toStdString(), "answering");
  session.device_answer = 2;
  d.Tick();
  EXPECT_EQ(d.findChild<QLabel*>("deviceState")->text().toStdString(), "no answer to the last command");
}

// The German program shows the services' fixed state texts in German whatever the station's
// language (the wire's Windows-1252 umlaut included), and the values of the three groups stand
// in one column.
TEST_F(ServicesDialog, StatesInTheProgramsLanguageAndValuesInOneColumn) {
  pultara::SetStringLanguage(pultara::kLanguageGerman);
  struct Case {
    const char* sent;
    const char* shown;
  } cases[] = {{"1normal operation", "Fehlerfreier Betrieb"},
               {"0Eingeschr\xE4nkter Betrieb", "Eingeschr\xC3\xA4nkter Betrieb"},
               {"1errornous operation", "Eingeschr\xC3\xA4nkter Betrieb"},
               {"1errornous operation: no link to the measuring system",
                "Eingeschr\xC3\xA4nkter Betrieb: keine Verbindung zum Messsystem"},
               {"1something else", "something else"}};
  for (const Case& c : cases) {
    session.states[0] = c.sent;
    CInformationen d;
    EXPECT_EQ(Text(d, 1091), c.shown) << c.sent;
  }
  CInformationen d;
  d.show();
  const int x = Control<QLabel>(&d, 1091)->mapTo(&d, QPoint(0, 0)).x();
  EXPECT_EQ(Control<QLabel>(&d, 1089)->mapTo(&d, QPoint(0, 0)).x(), x);
  EXPECT_EQ(Control<QLabel>(&d, 1087)->mapTo(&d, QPoint(0, 0)).x(), x);
  EXPECT_EQ(d.findChild<QLabel*>("deviceState")->mapTo(&d, QPoint(0, 0)).x(), x);
  if (const char* shot = std::getenv("ZX_SHOT")) d.grab().save(shot);
  pultara::SetStringLanguage(pultara::kLanguageEnglish);
}

TEST_F(ServicesDialog, AgesOfTheLastBlocks) {
  CInformationen d;
  const qlonglong now = QDateTime::currentSecsSinceEpoch();
  // Handed over by the main menu as properties.
  d.setProperty("lastAveragedTime", now - 125);
  d.setProperty("lastInstantTime", now - 3700);  // an hour without data
  d.Tick();
  EXPECT_EQ(Text(d, 1139), "02:05");
  EXPECT_EQ(Text(d, 1140), "???");
  EXPECT_EQ(d.LastInstantTime(), 0);
  // A time in the future is as unknown as one too old.
  d.SetLastAveragedTime(now + 60);
  EXPECT_EQ(Text(d, 1139), "???");
  d.OnRefresh('R', 0);
  EXPECT_EQ(Text(d, 1140), "00:00");
  EXPECT_EQ(session.events.back(), "states");
}

}  // namespace
}  // namespace pultara::gui::ctl_services_test
