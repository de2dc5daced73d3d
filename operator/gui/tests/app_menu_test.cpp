// The program's frame on the offscreen platform against a stand-in communication service
// that answers with the measuring service's golden listings: connection dialog, login and
// full read into the model, the main menu's buttons, the recall of a set named on the
// command line, the refresh notice, the closing step, and the progress dialog.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "operator/core/session.h"
#include "operator/core/strings.h"
#include "operator/gui/app_application.h"
#include "operator/gui/app_dialogs.h"
#include "operator/gui/app_main_menu.h"
#include "operator/gui/app_model_adapter.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/dialog_registry.h"
#include "operator/gui/sched_rules.h"
#include "operator/model/dialect.h"
#include "operator/model/modver.h"
#include "operator/model/tests/fake_host.h"
#include "operator/tests/fake_komm.h"
#include "platform/registry/registry.h"

// The font library keeps a cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace pultara::gui::app_menu_test {
namespace {

namespace reg = zx::registry;

QApplication& App() {
  static int argc = 1;
  static char name[] = "app_menu_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs act on each modal window that appears, until it says it is done (checked every 20 ms).
void WhenModal(std::function<bool(QWidget*)> act) {
  auto* timer = new QTimer(&App());
  QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && act(modal)) timer->deleteLater();
  });
  timer->start(20);
}

template <typename T>
T* Child(QWidget* parent, int id) {
  return parent->findChild<T*>(ControlName(id));
}

// The listings of a station with the default settings, by the English command word.
std::string ListingFile(const std::string& word) {
  if (word == EnglishText(32, 2)) return "listing_ports_default.txt";
  if (word == EnglishText(33, 2)) return "listing_variables_default.txt";
  if (word == EnglishText(34, 2)) return "listing_status_default.txt";
  if (word == EnglishText(35, 2)) return "catalog_sets.txt";
  if (word == EnglishText(60, 2)) return "listing_exceptions_default.txt";
  return "";
}

class AppMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    char tmpl[] = "/tmp/pultara_appXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    reg::SetStorePath(root_ + "/registry.db");
    SetStringLanguage(kLanguageEnglish);
    // The session's real-time limits a tenth as long: no case waits out seconds.
    SetTimeLimitDivisor(10);
    SetUi(&ui_);
    InstallModelAdapter();
    ui_.SetAnswerer([this](const std::string& text, const std::string&, unsigned) {
      boxes_.push_back(text);
      if (answers_.empty()) return kIdOk;
      const int a = answers_.front();
      answers_.pop_front();
      return a;
    });
    server_.OnDevice([this](const fake_komm::Request& r) {
      const size_t end = r.text.find('\n');
      const std::string cmd = r.text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      server_.Queue(AddrDevice, CmdLine, "KVT.3100 > " + cmd + "\r\n");
      const std::string file = ListingFile(cmd);
      if (!file.empty()) {
        std::string text;
        for (const std::string& line : GoldenLines(file)) text += line + (line.empty() || line.back() != '\r' ? "\r\n" : "\n");
        server_.Queue(AddrDevice, CmdLine, text + "KVT.3100 >\r\n");
      } else if (cmd == GermanText(32, 2)) {  // the German dialect is refused
        server_.Queue(AddrDevice, CmdLine, "? syntax error\r\nKVT.3100 >\r\n");
      } else {
        server_.Queue(AddrDevice, CmdLine, "KVT.3100 >\r\n");  // the end of any other statement
      }
    });
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kSettingsKey), 0);
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kSettingsKey, "Sodar_PortNr", server_.Port()), 0);
  }

  void TearDown() override {
    menu_.reset();
    ui_.SetAnswerer(nullptr);
    SetSessionModelFactory(nullptr);
    SetUi(nullptr);
    SetTimeLimitDivisor(1);
    server_.Stop();
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }

  // The command lines the measuring side received, without the NAK and the line ends.
  std::vector<std::string> DeviceCommands() {
    std::vector<std::string> out;
    for (const fake_komm::Request& r : server_.Requests()) {
      if (r.record.receiver != AddrDevice) continue;
      std::string text = r.text.substr(r.text[0] == kNak ? 1 : 0);
      out.push_back(text.substr(0, text.find('\n')));
    }
    return out;
  }

  // A main menu logged in to this computer ("."), the listings read.
  CHauptmenue& OpenMenu(const std::string& commandLine = ".") {
    menu_ = std::make_unique<CHauptmenue>(commandLine);
    EXPECT_TRUE(menu_->Open());
    return *menu_;
  }

  std::string root_;
  QtUi ui_;
  fake_komm::Server server_;
  std::deque<int> answers_;
  std::vector<std::string> boxes_;
  std::unique_ptr<CHauptmenue> menu_;
};

TEST_F(AppMenu, ConnectionDialogLoginReadsTheListingsIntoTheModel) {
  unsetenv("COMPUTERNAME");
  bool filled = false;
  WhenModal([&](QWidget* w) {
    auto* dialog = dynamic_cast<CAnmeldung*>(w);
    if (dialog == nullptr) return false;
    // The caption names this machine.
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Connection Settings - " + MachineName());
    EXPECT_FALSE(dialog->windowTitle().endsWith("- "));
    EXPECT_FALSE(Child<QLineEdit>(dialog, 1075)->isVisibleTo(dialog));
    Child<QLineEdit>(dialog, 1073)->setText(".");
    // A port that is no number keeps the dialog open.
    Child<QLineEdit>(dialog, 1241)->setText("");
    Child<QPushButton>(dialog, 1)->click();
    EXPECT_TRUE(dialog->isVisible());
    Child<QLineEdit>(dialog, 1241)->setText(QString::number(server_.Port()));
    Child<QPushButton>(dialog, 1)->click();
    filled = true;
    return true;
  });
  menu_ = std::make_unique<CHauptmenue>("");
  ASSERT_TRUE(menu_->Open());
  EXPECT_TRUE(filled);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();

  CAblauf* session = TheAblauf.load();
  ASSERT_NE(session, nullptr);
  CModVer* model = ModelInForce();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model, SessionModVer(session));
  EXPECT_EQ(session->deviceDialect.load(), 2);
  EXPECT_EQ(::DialectWord, 2);
  // Values of the golden listings.
  EXPECT_EQ(model->port_count, 4);
  EXPECT_EQ(model->ports[1].name, "n1");
  EXPECT_EQ(model->averaging_time, 600);
  EXPECT_DOUBLE_EQ(model->transmit_frequency[0], 1502);
  EXPECT_DOUBLE_EQ(model->min_height, 30);
  EXPECT_DOUBLE_EQ(model->temperature, 21.5);
  EXPECT_EQ(model->service_mode, 1u);
  EXPECT_GE(model->CatalogCount(), 2);
  EXPECT_EQ(model->label, "SDR");
  // The exceptions listing went into the model's rule list.
  auto* rules = dynamic_cast<CAusnahmeListe*>(model->schedule);
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->mode, ScheduleModeNormal);
  // The settings the operator gave are kept for the next start.
  uint32_t port = 0;
  EXPECT_EQ(reg::ReadDword(reg::Hive::LocalMachine, kSettingsKey, "Sodar_PortNr", port), 0);
  EXPECT_EQ(port, server_.Port());
}

TEST_F(AppMenu, ButtonsFollowTheRegisteredDialogs) {
  const DialogOpener savedServices = FindDialog(MenuButton::Services);
  const DialogOpener savedPorts = FindDialog(MenuButton::PortParameters);
  RegisterDialog(MenuButton::PortParameters, DialogOpener());
  qlonglong seenInstant = -1;
  bool wasOpenB = false;
  RegisterDialog(MenuButton::Services, [&](QWidget* parent) {
    auto* d = new QDialog(parent);
    QTimer::singleShot(0, d, [&, d] {
      seenInstant = d->property("lastInstantTime").toLongLong();
      wasOpenB = menu_->OpenDialogB() == d;
      d->accept();
    });
    return d;
  });

  CHauptmenue& menu = OpenMenu();
  EXPECT_FALSE(Child<QPushButton>(&menu, 1005)->isEnabled());
  EXPECT_TRUE(Child<QPushButton>(&menu, 1011)->isEnabled());
  // The scheduler belongs to generation 8 only.
  EXPECT_EQ(Child<QPushButton>(&menu, 1244)->isVisibleTo(&menu), ModelInForce()->device_generation == 8);
  menu.OnRefresh('R', 0);
  Child<QPushButton>(&menu, 1011)->click();
  EXPECT_TRUE(wasOpenB);
  EXPECT_EQ(seenInstant, menu.LastInstantTime());
  EXPECT_GT(seenInstant, 0);
  EXPECT_EQ(menu.OpenDialogB(), nullptr);
  EXPECT_FALSE(menu.OpenDialog(MenuButton::PortParameters));

  RegisterDialog(MenuButton::Services, savedServices);
  RegisterDialog(MenuButton::PortParameters, savedPorts);
}

// Alt and a letter open the one button that has it: no two buttons share a mnemonic.
TEST_F(AppMenu, EachMnemonicBelongsToOneButton) {
  CHauptmenue& menu = OpenMenu();
  std::map<char16_t, QString> seen;
  for (const QPushButton* button : menu.findChildren<QPushButton*>()) {
    const QString text = button->text();
    const qsizetype at = text.indexOf('&');
    if (at < 0 || at + 1 >= text.size()) continue;
    const char16_t letter = text[at + 1].toLower().unicode();
    EXPECT_EQ(seen.count(letter), 0u) << text.toStdString() << " and " << seen[letter].toStdString();
    seen[letter] = text;
  }
  EXPECT_GE(seen.size(), 8u);
}

// The menu has one size: a maximise that a window manager does anyway is undone.
TEST_F(AppMenu, TheMenuIsNeverMaximised) {
  CHauptmenue& menu = OpenMenu();
  EXPECT_FALSE(menu.windowFlags() & Qt::WindowMaximizeButtonHint);
  menu.setWindowState(Qt::WindowMaximized);
  QCoreApplication::processEvents();
  EXPECT_FALSE(menu.windowState() & Qt::WindowMaximized);
}

TEST_F(AppMenu, CommandLineRecallsTheNamedSetAndEnds) {
  // Two whole logins one after another: the session's own limits, so that a loaded machine
  // cannot cut the second short (a shortened limit once lost its "service" here).
  SetTimeLimitDivisor(1);
  for (const char* line : {". second /t My Set", "/u op1 . second /t My Set"}) {
    SCOPED_TRACE(line);
    const int logouts = server_.CountType(CmdLogout);
    menu_ = std::make_unique<CHauptmenue>(line);
    EXPECT_FALSE(menu_->Open());
    EXPECT_EQ(TheAblauf.load(), nullptr);
    const std::vector<std::string> sent = DeviceCommands();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], "service");
    EXPECT_EQ(sent.back(), "recall 'My Set'");
    EXPECT_EQ(server_.CountType(CmdLogout), logouts + 1);
  }
}

TEST_F(AppMenu, RefreshWarningsAskOnceUntilRetryOrAbort) {
  CHauptmenue& menu = OpenMenu();
  // An instantaneous block only notes its time.
  menu.OnRefresh('R', 0);
  EXPECT_GT(menu.LastInstantTime(), 0);
  EXPECT_EQ(menu.LastAveragedTime(), 0);
  EXPECT_TRUE(boxes_.empty());
  // A second word above 16 bits is not a refresh notice.
  menu.OnRefresh('A', 0x10000);
  EXPECT_EQ(menu.LastAveragedTime(), 0);

  // Abort: asked, and the warnings stay on.
  answers_ = {kIdAbort};
  menu.OnRefresh('A', 0);
  EXPECT_GT(menu.LastAveragedTime(), 0);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], StringText(58));
  EXPECT_EQ(menu.RefreshWarnings(), 1u);

  // Retry: the variables and the status are read again.
  answers_ = {kIdRetry};
  const size_t before = DeviceCommands().size();
  menu.OnRefresh('A', 0);
  ASSERT_EQ(boxes_.size(), 2u);
  std::vector<std::string> after = DeviceCommands();
  after.erase(after.begin(), after.begin() + static_cast<long>(before));
  EXPECT_EQ(after, (std::vector<std::string>{"variables", "status"}));
  EXPECT_EQ(menu.RefreshWarnings(), 1u);

  // Ignore: nothing is asked any more.
  answers_ = {kIdIgnore};
  menu.OnRefresh('A', 0);
  menu.OnRefresh('A', 0);
  EXPECT_EQ(boxes_.size(), 3u);
  EXPECT_EQ(menu.RefreshWarnings(), 0u);

  // The session's notice reaches the menu through the UI's queue.
  ui_.SetRefreshTarget([&menu](int kind) { menu.OnRefresh(kind, 0); });
  ui_.PostRefresh('R');
  const int64_t last = menu.LastInstantTime();
  std::thread([this] { ui_.PostRefresh('A'); }).join();
  QCoreApplication::processEvents();
  EXPECT_GE(menu.LastInstantTime(), last);
  EXPECT_GT(menu.LastAveragedTime(), 0);
  ui_.SetRefreshTarget(nullptr);
}

TEST_F(AppMenu, ExitWhileStoppedAsksToContinue) {
  CHauptmenue& menu = OpenMenu();
  CModVer* model = ModelInForce();
  ASSERT_NE(model, nullptr);
  model->stopped = 1;
  model->service_mode = 0;
  // Cancel keeps the program running.
  answers_ = {kIdCancel};
  EXPECT_FALSE(menu.CloseStep());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], StringText(56));
  EXPECT_NE(TheAblauf.load(), nullptr);
  // Yes sends the continue word, then the session ends.
  answers_ = {kIdYes};
  EXPECT_TRUE(menu.CloseStep());
  EXPECT_EQ(DeviceCommands().back(), "continue");
  EXPECT_EQ(TheAblauf.load(), nullptr);
  EXPECT_EQ(ModelInForce(), nullptr);
  EXPECT_TRUE(fake_komm::WaitFor([&] { return server_.CountType(CmdLogout) == 1; }));
}

TEST_F(AppMenu, ExitInServiceModeAsksWhetherToQuit) {
  CHauptmenue& menu = OpenMenu();
  CModVer* model = ModelInForce();
  ASSERT_NE(model, nullptr);
  model->stopped = 0;
  model->service_mode = 1;
  answers_ = {kIdNo};
  EXPECT_FALSE(menu.CloseStep());
  EXPECT_EQ(boxes_.back(), StringText(59));
  answers_ = {kIdYes};
  const size_t sent = DeviceCommands().size();
  EXPECT_TRUE(menu.CloseStep());
  EXPECT_EQ(DeviceCommands().size(), sent);
  EXPECT_EQ(TheAblauf.load(), nullptr);
}

TEST_F(AppMenu, CancelledConnectionDialogEndsTheProgram) {
  WhenModal([](QWidget* w) {
    auto* dialog = dynamic_cast<CAnmeldung*>(w);
    if (dialog == nullptr) return false;
    Child<QPushButton>(dialog, 2)->click();
    return true;
  });
  menu_ = std::make_unique<CHauptmenue>("");
  EXPECT_FALSE(menu_->Open());
  EXPECT_EQ(TheAblauf.load(), nullptr);
  EXPECT_EQ(server_.Connections(), 0);
}

TEST(AppProgress, CancelMarksButKeepsTheDialog) {
  App();
  CFortschrittsanzeige progress;
  EXPECT_FALSE(progress.isVisible());
  progress.Begin(3, "Reading");
  EXPECT_TRUE(progress.isVisible());
  EXPECT_EQ(Child<QLabel>(&progress, 1052)->text(), "Reading");
  progress.SetStatus("Sending...");
  EXPECT_EQ(Child<QLabel>(&progress, 1084)->text(), "Sending...");
  EXPECT_EQ(progress.Step(1), 0);
  EXPECT_EQ(Child<QProgressBar>(&progress, 1051)->value(), 1);
  Child<QPushButton>(&progress, 2)->click();
  EXPECT_EQ(progress.Step(1), 1);
  EXPECT_TRUE(progress.isVisible());
  progress.Hide();
  EXPECT_FALSE(progress.isVisible());
  // Esc cancels as well.
  CFortschrittsanzeige other;
  other.Begin(3, "x");
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&other, &esc);
  EXPECT_EQ(other.Step(1), 1);
  EXPECT_TRUE(other.isVisible());
}

// Opened while a modal dialog waits on it, the progress dialog belongs to that dialog's
// window (the window manager keeps it in front), is the window that takes input (its Cancel
// works, the waiting dialog gets no second click), and is drawn while its operation waits.
TEST(AppProgress, InFrontOfTheModalDialogThatWaitsOnIt) {
  App();
  QDialog waiting;
  waiting.setModal(true);
  waiting.show();
  ASSERT_EQ(QApplication::activeModalWidget(), &waiting);
  CFortschrittsanzeige progress;
  progress.Begin(3, "Reading");
  ASSERT_NE(progress.windowHandle(), nullptr);
  EXPECT_EQ(progress.windowHandle()->transientParent(), waiting.windowHandle());
  EXPECT_EQ(QApplication::activeModalWidget(), &progress);
  Child<QPushButton>(&progress, 2)->click();
  EXPECT_EQ(progress.Step(0), 1);
  progress.Hide();
  EXPECT_EQ(QApplication::activeModalWidget(), &waiting);
}

TEST(AppProgress, OtherThreadsGetNoWindows) {
  App();
  QtUi ui;
  int shown = 0;
  ui.SetAnswerer([&](const std::string&, const std::string&, unsigned) { return ++shown, kIdOk; });
  int result = 0;
  bool windowless = false;
  std::thread([&] {
    result = ui.MessageBox("lost", kBoxOk);
    windowless = dynamic_cast<CFortschrittsanzeige*>(ui.NewProgress().get()) == nullptr;
  }).join();
  EXPECT_EQ(result, kIdOk);
  EXPECT_TRUE(windowless);
  EXPECT_EQ(shown, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(shown, 1);  // shown later on the UI thread
}

// No caption is cut: dialogs and message boxes are at least as wide as their titles, also
// those whose layout fixes their size.
TEST(AppFrame, WindowsAreAsWideAsTheirTitles) {
  App();
  FitWindowTitles();
  const QString title = "Bearbeitung einer SODAR-Parameter Ausnahme-Definitionen mit einem langen Titel";
  QDialog fixed;
  fixed.setWindowTitle(title);
  auto* layout = new QVBoxLayout(&fixed);
  layout->addWidget(new QLabel("x", &fixed));
  layout->setSizeConstraint(QLayout::SetFixedSize);
  fixed.show();
  EXPECT_GE(fixed.width(), TitleWidth(title));

  QMessageBox box;
  box.setWindowTitle(title);
  box.setText("OK?");
  box.show();
  EXPECT_GE(box.width(), TitleWidth(title));
  box.hide();
  fixed.hide();
}

TEST(AppFrame, RecallNameAfterTheLoginWords) {
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {"host second /t My Set", "My Set"},
      {"/u op1 host second /t My Set", "My Set"},
      {"/d /u op1 host second /t Set ", "Set "},
      {"host second Name", "Name"},
      {"host second /tName", "/tName"},
      {"host second /t", ""},
      {"host", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RecallName(c.line), c.name) << c.line;
}

// The standard buttons speak the program's language, as the texts that name them do.
TEST(AppFrame, StandardButtonsFollowTheLanguage) {
  App();
  struct Case {
    int language;
    QMessageBox::StandardButton button;
    const char* text;
  } cases[] = {{kLanguageGerman, QMessageBox::Retry, "Wiederholen"}, {kLanguageGerman, QMessageBox::Ignore, "Ignorieren"},
               {kLanguageGerman, QMessageBox::Yes, "Ja"},            {kLanguageGerman, QMessageBox::No, "Nein"},
               {kLanguageGerman, QMessageBox::Cancel, "Abbrechen"},  {kLanguageEnglish, QMessageBox::Retry, "Retry"},
               {kLanguageEnglish, QMessageBox::Yes, "Yes"}};
  for (const Case& c : cases) {
    SetStringLanguage(c.language);
    ASSERT_TRUE(LoadQtTranslations()) << "Qt's translations (qt6-translations-l10n) are missing";
    QMessageBox box;
    box.setStandardButtons(c.button);
    EXPECT_EQ(box.button(c.button)->text().remove('&').toStdString(), c.text);
  }
  SetStringLanguage(kLanguageEnglish);
  LoadQtTranslations();
}

TEST(AppFrame, HelpFileFollowsTheLanguage) {
  EXPECT_EQ(HelpFilePath("/usr/bin/Pultara", 0x0407), "/usr/bin/Pultara_D.CHM");
  EXPECT_EQ(HelpFilePath("/usr/bin/Pultara", 0x0807), "/usr/bin/Pultara_D.CHM");
  EXPECT_EQ(HelpFilePath("C:\\Zarix\\Pultara.exe", 0x0409), "C:\\Zarix\\Pultara_E.CHM");
  EXPECT_EQ(HelpFilePath("/opt/x.y/Pultara", 0x040C), "/opt/x.y/Pultara_E.CHM");
}

TEST(AppFrame, LanguageValueWrittenOnlyWithoutAPendingOne) {
  char tmpl[] = "/tmp/pultara_langXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  reg::SetStorePath(root + "/registry.db");
  SetStringLanguage(kLanguageGerman);
  const char* key = "Control Panel\\Desktop";
  { CPultaraApp app; }  // no key: nothing is created
  EXPECT_NE(reg::KeyExists(reg::Hive::CurrentUser, key), 0);
  ASSERT_EQ(reg::CreateKey(reg::Hive::CurrentUser, key), 0);
  { CPultaraApp app; }
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(reg::Hive::CurrentUser, key, "MultiUILanguageId", v), 0);
  EXPECT_EQ(v.type, reg::kRegSz);
  EXPECT_EQ(std::string(v.data.begin(), v.data.end()), "00000407");
  ASSERT_EQ(reg::DeleteValue(reg::Hive::CurrentUser, key, "MultiUILanguageId"), 0);
  ASSERT_EQ(reg::WriteString(reg::Hive::CurrentUser, key, "MUILanguagePending", "1"), 0);
  { CPultaraApp app; }
  EXPECT_NE(reg::QueryValue(reg::Hive::CurrentUser, key, "MultiUILanguageId", v), 0);
  SetStringLanguage(kLanguageEnglish);
  reg::CloseStore();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pultara::gui::app_menu_test
