/*
 * Supplies the dialogs' session interface: AblaufSession forwards each call to the controller held
 * in TheAblauf, and re-reads that pointer on every call. When no controller is present, each call
 * gives a fixed fallback result instead. Session() hands out a substitute installed with
 * SetCtlSession, and otherwise that forwarding object. The free functions wrap string-table
 * lookups, the choice of interface language and message boxes as QStrings. The two service-mode
 * helpers chain the operator's answer to string 8 with a request to the session.
 */
#include "operator/gui/ctl_session.h"

#include "operator/core/session.h"
#include "operator/core/strings.h"
#include "operator/core/ui.h"
#include "operator/model/dialect.h"
#include "operator/model/modver.h"

namespace pultara::gui {
namespace {

class AblaufSession : public CtlSession {
 public:
  int SendCommand(const std::string& line) override {
    CAblauf* s = TheAblauf.load();
    return s ? s->SendCommand(line.c_str(), 2, nullptr, true) : 0;
  }
  int Statement(const std::string& line, std::string* why) override {
    CAblauf* s = TheAblauf.load();
    if (!s) {
      if (why != nullptr) *why = StringText(1);
      return 0;
    }
    return s->StatementTold(line.c_str(), why);
  }
  int ReadAll(int query) override {
    CAblauf* s = TheAblauf.load();
    // With no controller the result is 1, unlike the 0 that the sending calls give.
    return s ? s->ReadAll(query) : 1;
  }
  int EnterServiceMode() override {
    CAblauf* s = TheAblauf.load();
    if (!s) {
      ShowMessage(StringText(7), kBoxOk);
      return 0;
    }
    return s->EnterServiceMode();
  }
  int CheckConnection() override {
    CAblauf* s = TheAblauf.load();
    if (!s) {
      ShowMessage(StringText(1), kBoxOk | kIconError);
      return 0;
    }
    return s->CheckConnection();
  }
  bool Offline() override {
    CAblauf* s = TheAblauf.load();
    // No controller counts as offline; otherwise the controller's offline flag decides.
    return !s || s->offline.load() != 0;
  }
  int LinkKind() override {
    CAblauf* s = TheAblauf.load();
    return s ? s->linkKind.load() : 0;
  }
  void ReadServiceStates() override {
    if (CAblauf* s = TheAblauf.load()) s->ReadServiceStates();
  }
  void RefreshServiceStates() override {
    CAblauf* s = TheAblauf.load();
    // Skipped while the connection is lost, so a periodic refresh sends nothing to an unreachable
    // device.
    if (s != nullptr && s->connectionLost.load() == 0) s->ReadServiceStates(true);
  }
  std::string StateText(int which) override {
    CAblauf* s = TheAblauf.load();
    return s ? s->StateText(which) : std::string();
  }
  std::deque<std::string> DeviceMessages() override {
    CAblauf* s = TheAblauf.load();
    return s ? s->DeviceMessages() : std::deque<std::string>();
  }
  std::string DiskReserveText() override {
    CAblauf* s = TheAblauf.load();
    return s ? s->DiskReserveText() : std::string();
  }
  int DeviceAnswer() override {
    CAblauf* s = TheAblauf.load();
    return s ? s->deviceAnswer.load() : CAblauf::kDeviceUnknown;
  }
};

CtlSession* g_session = nullptr;

}  // namespace

CtlSession& Session() {
  static AblaufSession ablauf;
  // The forwarding object is built on first use and lives for the rest of the program; a session
  // set with SetCtlSession takes precedence until it is set back to nullptr.
  return g_session ? *g_session : ablauf;
}

void SetCtlSession(CtlSession* session) { g_session = session; }

QString Tx(const char* german, const char* english) {
  return QString::fromUtf8(StringLanguage() == kLanguageGerman ? german : english);
}

QString Str(int id) { return QString::fromUtf8(StringText(id)); }

int Ask(const QString& text, unsigned flags) { return ShowMessage(text.toStdString(), flags); }

int Ask(const QString& text, unsigned flags, const QString& caption) {
  return ShowMessage(text.toStdString(), caption.toStdString(), flags);
}

std::string Word(int id) { return KeywordText(static_cast<uint32_t>(id), 2); }

QString KeywordQ(int id, int group) { return QString::fromLatin1(KeywordText(static_cast<uint32_t>(id), group)); }

bool ServiceModeQuestion(CModVer& model) {
  if (model.service_mode) return true;
  // A No answer returns true, so the caller goes on without service mode; only a failed entry
  // gives false.
  if (Ask(Str(8), kBoxYesNo | kIconQuestion) != kIdYes) return true;
  if (Session().EnterServiceMode() == 0) return false;
  model.service_mode = 1;
  return true;
}

bool ServiceModeForApply(CModVer& copy) {
  if (copy.service_mode) return true;
  if (Ask(Str(8), kBoxYesNo | kIconQuestion) != kIdYes) return false;
  std::string why;
  // Statement, unlike EnterServiceMode, fills why with the refusal or the missing answer, which is
  // appended to string 7 below.
  if (Session().Statement(Word(3), &why) == 0) {
    Ask(why.empty() ? Str(7) : Str(7) + "\n\n" + QString::fromStdString(why), kBoxOk);
    return false;
  }
  copy.service_mode = 1;
  return true;
}

}  // namespace pultara::gui
