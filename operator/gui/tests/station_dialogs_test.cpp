// The dialogs against a real station: the measuring service Vandor on the instrument
// simulator and the communication service Linvara, hosted by svcctl on a fresh state root,
// logged in through the main menu as the program does. Another process holds the station's
// settings store where a case needs it, as a backup or a second tool would. What the
// operator is shown comes from the message boxes (answered and recorded).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "operator/core/session.h"
#include "operator/core/strings.h"
#include "operator/gui/app_main_menu.h"
#include "operator/gui/app_model_adapter.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/ctl_parameter_sets.h"
#include "operator/gui/ctl_services.h"
#include "operator/gui/dialog_registry.h"
#include "operator/model/modver.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace pultara::gui::station_dialogs_test {
namespace {

namespace reg = zx::registry;
using namespace std::chrono_literals;
using test_support::kBin;

constexpr const char* kVandorParameters = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
constexpr const char* kLinvaraParameters = "SYSTEM\\CurrentControlSet\\Services\\Linvara\\Parameters";

QApplication& App() {
  static int argc = 1;
  static char name[] = "station_dialogs_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Another process's write transaction on the station's store until it is released.
class StoreHolder {
 public:
  explicit StoreHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 30000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE; UPDATE keys SET mtime = mtime;", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~StoreHolder() { Release(); }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StationDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    for (const char* program : {"Vandor", "Linvara", "svcctl"}) {
      if (!std::filesystem::exists(kBin + "/" + program)) GTEST_SKIP() << program << " is not built";
    }
    root_ = test_support::MakeRoot("pultara_station_gui_");
    ASSERT_FALSE(root_.empty());
    setenv("LANG", "C", 1);
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
    setenv("ZARIX_SIM_SPEED", "10", 1);
    // A held store refuses the station's writes after four seconds instead of its default
    // wait: still longer than a local session waits for an echo (2 s).
    setenv("ZARIX_STORE_BUSY_MS", "4000", 1);
    reg::CloseStore();
    reg::SetStorePath(root_ + "/registry.db");  // the station's store, which svcctl uses too
    ASSERT_EQ(test_support::Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
    ASSERT_EQ(test_support::Svcctl({"install", "Linvara", kBin + "/Linvara"}), 0);
    ports_ = test_support::FreePorts(7);
    for (int n = 0; n < 7; ++n) {
      ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandorParameters,
                                "protocols[" + std::to_string(n) + "].port", ports_[n]),
                reg::kOk);
    }
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
              reg::kOk);
    reg::CloseStore();
    started_ = true;
    ASSERT_EQ(test_support::Svcctl({"start", "Vandor"}), 0);
    ASSERT_EQ(test_support::Svcctl({"start", "Linvara"}), 0);
    ASSERT_TRUE(test_support::WaitUntil([&] { return Events().find("\"0x20004E30\"") != std::string::npos; }, 30s,
                                        50ms))
        << Events();
    // The program's own settings live apart from the station's store, which a case holds.
    reg::SetStorePath(root_ + "/pultara.db");
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kSettingsKey), 0);
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kSettingsKey, "Sodar_PortNr", ports_[3]), 0);
    SetStringLanguage(kLanguageEnglish);
    SetUi(&ui_);
    InstallModelAdapter();
    ui_.SetAnswerer([this](const std::string& text, const std::string&, unsigned flags) {
      boxes_.push_back(text);
      if ((flags & 0x0F) == kBoxOk) return kIdOk;
      if (answers_.empty()) return kIdYes;
      const int a = answers_.front();
      answers_.pop_front();
      return a;
    });
    // This computer ("."): the short limits of a local session.
    menu_ = std::make_unique<CHauptmenue>("/u op1 .");
    ASSERT_TRUE(menu_->Open()) << AllBoxes();
    ASSERT_NE(TheAblauf.load(), nullptr);
    boxes_.clear();
  }

  void TearDown() override {
    menu_.reset();
    ui_.SetAnswerer(nullptr);
    SetSessionModelFactory(nullptr);
    SetUi(nullptr);
    if (started_) {
      for (const char* name : {"Linvara", "Vandor"}) test_support::StopHostedService(root_, name);
    }
    reg::CloseStore();
    unsetenv("ZARIX_STORE_BUSY_MS");
    if (!root_.empty()) {
      EXPECT_TRUE(test_support::RemoveRoot(root_)) << root_;
    }
  }

  std::string Events() { return test_support::ReadFile(root_ + "/log/events.log"); }
  // Whether the station's catalog holds the set. A dialog's re-read waits for the listing
  // only the local session's short while, which a loaded machine may not run the station
  // in: the catalog is then read once more, as the operator would.
  bool CatalogHolds(const std::string& name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (ModelInForce()->CatalogIndexByName(name) != CatalogNoSlot) return true;
      Session().ReadAll(kCategoryCatalog);
    }
    return ModelInForce()->CatalogIndexByName(name) != CatalogNoSlot;
  }
  // Until the station has ended what it was sent (its prompt came). A read returns once the
  // listing is in, and the prompt after it may still be on the way: a station frozen before
  // it leaves that statement running, and every later echo is then awaited as long as a
  // running statement may take, not the short while a silent station gets.
  bool StationIdle() {
    return test_support::WaitUntil(
        [&] {
          QCoreApplication::processEvents();
          Session().RunDeviceLines();
          return Session().promptReceived.load() != 0;
        },
        30s, 20ms);
  }
  std::string Store() { return root_ + "/registry.db"; }
  CAblauf& Session() { return *TheAblauf.load(); }
  int Boxes(const std::string& part) {
    int n = 0;
    for (const std::string& b : boxes_) n += b.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string AllBoxes() {
    std::string all;
    for (const std::string& b : boxes_) all += "[" + b + "]\n";
    return all;
  }

  std::string root_;
  std::vector<uint16_t> ports_;
  bool started_ = false;
  QtUi ui_;
  std::deque<int> answers_;
  std::vector<std::string> boxes_;
  std::unique_ptr<CHauptmenue> menu_;
};

template <typename T>
T* Child(QWidget* parent, int id) {
  return parent->findChild<T*>(ControlName(id));
}

// Parameter Sets -> Save with the store held: the station's refusal is shown by this dialog,
// once, and is not left for the next change to show; with the store free the set is saved.
TEST_F(StationDialogs, ASetThatCannotBeStoredIsToldByTheDialogThatSavedIt) {
  CParameterVerwaltung sets(nullptr);
  {
    StoreHolder holder(Store());
    Child<QLineEdit>(&sets, 1050)->setText("Day2");
    Child<QPushButton>(&sets, 1002)->click();
  }
  EXPECT_EQ(Boxes("Day2 not saved: the store cannot be written"), 1) << AllBoxes();
  EXPECT_EQ(Session().ErrorText(), "") << "nothing is left for a later change";
  EXPECT_EQ(ModelInForce()->CatalogIndexByName("Day2"), CatalogNoSlot);

  boxes_.clear();
  Child<QPushButton>(&sets, 1002)->click();
  EXPECT_EQ(Boxes("not saved"), 0) << AllBoxes();
  EXPECT_TRUE(CatalogHolds("Day2")) << AllBoxes();
}

// Parameter Sets -> Load with the store held: the station's answer is awaited (the recall
// does not end in "no echo"), and the values read afterwards are the station's, not zeros.
TEST_F(StationDialogs, ALoadUnderAHeldStoreLeavesTheStationsValues) {
  CParameterVerwaltung sets(nullptr);
  Child<QLineEdit>(&sets, 1050)->setText("Day1");
  Child<QPushButton>(&sets, 1002)->click();
  ASSERT_TRUE(CatalogHolds("Day1")) << AllBoxes();
  const uint16_t averaging = ModelInForce()->averaging_time;
  ASSERT_GT(averaging, 0);
  boxes_.clear();
  {
    StoreHolder holder(Store());
    Child<QLineEdit>(&sets, 1050)->setText("Day1");
    Child<QPushButton>(&sets, 1003)->click();
  }
  EXPECT_EQ(Boxes(StringText(21)), 0) << AllBoxes();
  EXPECT_TRUE(ModelInForce()->IsRead(QueryVariables)) << AllBoxes();
  EXPECT_EQ(ModelInForce()->averaging_time, averaging);
}

// The station freezes right after a Load's recall, so the re-read gets no answer: what is
// known of the station stays (its kind, and with it the scheduler and the dialogs' layout),
// the sets are unknown rather than none, and Load says so instead of naming an empty set.
// Once the station answers again the next read brings everything back in the same login.
TEST_F(StationDialogs, AFailedReReadKeepsTheStationsKindAndTheNextReadBringsItBack) {
  CModVer& model = *ModelInForce();
  const uint16_t generation = model.device_generation;
  ASSERT_NE(generation, 0);
  CParameterVerwaltung sets(nullptr);
  Child<QLineEdit>(&sets, 1050)->setText("Day1");
  Child<QPushButton>(&sets, 1002)->click();
  ASSERT_TRUE(CatalogHolds("Day1")) << AllBoxes();
  ASSERT_TRUE(StationIdle());
  const pid_t vandor = static_cast<pid_t>(atoi(test_support::ReadFile(root_ + "/run/Vandor.pid").c_str()));
  ASSERT_GT(vandor, 0);
  ASSERT_EQ(kill(vandor, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{vandor};

  EXPECT_NE(Session().ReadAll(-1), 0);
  EXPECT_EQ(model.device_generation, generation);
  EXPECT_FALSE(model.IsRead(QueryCatalog));
  sets.FillLists();
  auto* list = Child<QListWidget>(&sets, 1047);
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->text().toStdString(), "???");
  boxes_.clear();
  Child<QLineEdit>(&sets, 1050)->setText("Day1");
  Child<QPushButton>(&sets, 1003)->click();
  EXPECT_EQ(Boxes("could not be read"), 1) << AllBoxes();
  EXPECT_EQ(Boxes("is not the name of a stored parameter set"), 0) << AllBoxes();

  ASSERT_EQ(kill(vandor, SIGCONT), 0);
  // What the station answers late to the reads it missed may spoil one more read.
  bool restored = false;
  for (int attempt = 0; attempt < 3 && !restored; ++attempt) {
    restored = Session().ReadAll(-1) == 0 && model.IsRead(QueryPorts) && model.IsRead(QueryVariables) &&
               model.IsRead(QueryCatalog);
  }
  EXPECT_TRUE(restored) << AllBoxes();
  EXPECT_EQ(model.device_generation, generation);
  EXPECT_GT(model.averaging_time, 0);
  EXPECT_GT(model.port_count, 0);
  sets.FillLists();
  EXPECT_EQ(list->count(), model.CatalogCount());
  EXPECT_NE(list->item(0)->text().toStdString(), "???");
}

// Services with the measuring service stopped: its line says what is known now (no link to
// it), not "answering" from the last command before the stop.
TEST_F(StationDialogs, ServicesTellAStoppedMeasuringServiceAsNotReachable) {
  CInformationen services(nullptr);
  auto* device = services.findChild<QLabel*>("deviceState");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->text().toStdString(), "answering");
  ASSERT_EQ(test_support::Svcctl({"stop", "Vandor"}), 0);
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        QCoreApplication::processEvents();
        services.Tick();
        return device->text().toStdString() != "answering";
      },
      20s, 100ms));
  EXPECT_EQ(device->text().toStdString(), "not reachable (stopped?)");
}

}  // namespace
}  // namespace pultara::gui::station_dialogs_test
