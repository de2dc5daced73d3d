// What the control, parameter-set, services, output and port dialogs need of the session
// controller, behind one small interface: the program uses the one that forwards to
// pultara::TheAblauf; tests install a recording one. Also the helpers these dialogs share
// (texts in the interface language, the service-mode question, control lookup).
#pragma once
#include <QCursor>
#include <QGuiApplication>
#include <QString>
#include <QWidget>
#include <deque>
#include <string>
#include "operator/gui/app_ui.h"

class CModVer;

namespace pultara::gui {

class CtlSession {
 public:
  virtual ~CtlSession() = default;
  // One command-language line with two tries, no progress dialog and the NAK prefix;
  // 1 echoed, 0 failed.
  virtual int SendCommand(const std::string& line) = 0;
  // A statement whose outcome the dialog reports: sent with two tries, then its answer is
  // awaited to its end (the progress dialog shows the wait, with Cancel). 1 accepted; else
  // 0 and why holds what to tell the operator (the refusal, now no longer pending, or that
  // no answer came).
  virtual int Statement(const std::string& line, std::string* why) {
    if (why != nullptr) why->clear();
    return SendCommand(line);
  }
  virtual int ReadAll(int query) = 0;
  // Sends the service word; shows string 7 itself on failure; 1 on success.
  virtual int EnterServiceMode() = 0;
  // 1 when connected; shows string 1 itself when the connection is lost.
  virtual int CheckConnection() = 0;
  virtual bool Offline() = 0;
  // 1 network, 2 serial, 0 not known.
  virtual int LinkKind() = 0;
  virtual void ReadServiceStates() = 0;
  // The same without the progress dialog: a dialog's periodic look at what holds now.
  virtual void RefreshServiceStates() {}
  // 0 komm, 1 device, 2 data (as CAblauf::StateText).
  virtual std::string StateText(int which) = 0;
  virtual std::deque<std::string> DeviceMessages() = 0;
  virtual std::string DiskReserveText() = 0;
  // CAblauf::deviceAnswer: 0 not known, 1 answers, 2 no echo, 3 not reachable.
  virtual int DeviceAnswer() { return 0; }
};

// The session in use: the one set by SetCtlSession, else the one forwarding to TheAblauf
// (which, without a session controller, is offline and sends nothing).
CtlSession& Session();
void SetCtlSession(CtlSession* session);

// Text in the interface language (both given as UTF-8).
QString Tx(const char* german, const char* english);
// String id of the program's string table in the interface language.
QString Str(int id);
// A message box on the program's UI; the button chosen (pultara::kIdYes ...).
int Ask(const QString& text, unsigned flags);
// The same with a caption of its own.
int Ask(const QString& text, unsigned flags, const QString& caption);
// The command word of DialectTable group 2 in the measuring side's dialect.
std::string Word(int id);
// Text of a DialectTable row (Latin-1 in the table) as a QString.
QString KeywordQ(int id, int group);

// The recurring step before a change: when the model is not in service mode, string 8 is
// asked; Yes enters service mode (false when that fails; on success the model is marked),
// No goes on without it.
bool ServiceModeQuestion(CModVer& model);

// Service mode before an edited copy is applied: when the copy is not in service mode,
// string 8 is asked; No: false (nothing is applied); Yes sends the service word, a failure
// shows string 7 and gives false, success marks the copy.
bool ServiceModeForApply(CModVer& copy);

// The control with the numeric id `id` (its objectName) below `parent`.
template <typename T>
T* Control(const QWidget* parent, int id) {
  return parent->findChild<T*>(ControlName(id));
}

// The wait cursor for the life of the object.
class WaitCursor {
 public:
  WaitCursor() { QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
  ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace pultara::gui
