// Stand-ins for the dialog tests: the offscreen application, a recording session and a UI
// whose message boxes are recorded and answered from a list.
#pragma once
#include <QApplication>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "operator/core/strings.h"
#include "operator/core/ui.h"
#include "operator/gui/ctl_session.h"
#include "operator/gui/dialog_registry.h"
#include "operator/model/dialect.h"
#include "operator/model/modver.h"
#include "operator/model/tests/fake_host.h"

// The font library keeps a cache for the life of the process.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

inline QApplication& TestApp() {
  static int argc = 1;
  static char name[] = "pultara_gui_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

class RecordingSession : public pultara::gui::CtlSession {
 public:
  RecordingSession() { pultara::gui::SetCtlSession(this); }
  ~RecordingSession() override { pultara::gui::SetCtlSession(nullptr); }

  int SendCommand(const std::string& line) override {
    events.push_back("send:" + line);
    return refuse.count(line) ? 0 : 1;
  }
  // A line in `answers` is echoed (SendCommand takes it) and then refused by the station
  // with its text: only a sender that waits for the answer learns of it.
  int Statement(const std::string& line, std::string* why) override {
    if (why != nullptr) why->clear();
    if (SendCommand(line) == 0) return 0;
    const auto refusal = answers.find(line);
    if (refusal == answers.end()) return 1;
    if (why != nullptr) *why = refusal->second;
    return 0;
  }
  int ReadAll(int query) override {
    events.push_back("read:" + std::to_string(query));
    return 0;
  }
  int EnterServiceMode() override {
    events.push_back("service");
    return service_ok ? 1 : 0;
  }
  int CheckConnection() override {
    events.push_back("check");
    return connected ? 1 : 0;
  }
  bool Offline() override { return offline; }
  int LinkKind() override { return link_kind; }
  void ReadServiceStates() override { events.push_back("states"); }
  int DeviceAnswer() override { return device_answer; }
  int device_answer = 0;
  std::string StateText(int which) override { return states[which % 3]; }
  std::deque<std::string> DeviceMessages() override { return messages; }
  std::string DiskReserveText() override { return disk; }

  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind("send:", 0) == 0) out.push_back(e.substr(5));
    }
    return out;
  }

  std::vector<std::string> events;
  std::set<std::string> refuse;
  std::map<std::string, std::string> answers;
  bool service_ok = true;
  bool connected = true;
  bool offline = false;
  int link_kind = 1;
  std::string states[3];
  std::deque<std::string> messages;
  std::string disk;
};

class AnsweringUi : public pultara::Ui {
 public:
  AnsweringUi() { pultara::SetUi(this); }
  ~AnsweringUi() override { pultara::SetUi(nullptr); }
  int MessageBoxWithCaption(const std::string& text, const std::string& caption, unsigned flags) override {
    captions.push_back(caption);
    return MessageBox(text, flags);
  }
  int MessageBox(const std::string& text, unsigned flags) override {
    boxes.push_back(text);
    if ((flags & 0x0F) == pultara::kBoxOk) return pultara::kIdOk;
    if (answers.empty()) return pultara::kIdNo;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::unique_ptr<pultara::Progress> NewProgress() override { return nullptr; }
  bool ConnectionDialog(pultara::ConnectionFields&) override { return false; }
  void AllocConsole() override {}
  void FreeConsole() override {}
  int ConsoleRead(char*) override { return 0; }
  size_t ConsoleWrite(const char*, size_t) override { return 0; }
  void PostRefresh(int) override {}

  std::vector<std::string> boxes;
  std::vector<std::string> captions;  // of the boxes that have their own
  std::deque<int> answers;
};

// The English program on an English-speaking measuring side, with a model in force.
struct DialogTestBase : public ::testing::Test {
  void SetUp() override {
    TestApp();
    pultara::SetStringLanguage(pultara::kLanguageEnglish);
    DialectWord = 2;
    pultara::gui::SetModelInForce(&model);
  }
  void TearDown() override { pultara::gui::SetModelInForce(nullptr); }

  FakeHost host;
  CModVer model;
  RecordingSession session;
  AnsweringUi ui;
};
