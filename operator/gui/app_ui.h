// The windowed form of the session's UI: message boxes with the program's caption, the
// modeless progress dialog, the connection dialog and the refresh notice for the main menu.
// Also the wait cursor and the text helpers every window of the program shares.
//
// Threads: the session calls in from the UI thread, the poll thread and the link's reader
// thread. Windows are made only on the UI thread: a message box asked for on another thread
// is queued to the UI thread and answered at once with OK (every box those threads show is
// a plain notice), a progress dialog asked for there is a silent one, and the refresh
// notice is queued to the main menu.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QPointer>
#include <QObject>
#include <QString>

#include "operator/core/ui.h"

class QWidget;

namespace pultara::gui {

// The program's name: window captions and message-box captions.
constexpr const char* kProgramName = "Pultara";

// True when the interface language is German (the string table's choice).
bool German();
// The German or the English form (both UTF-8 source texts).
QString Tr(const char* german, const char* english);
// A text for display: UTF-8 when it is valid UTF-8, else Windows-1252 bytes (texts of the
// measuring side).
QString DisplayText(const std::string& text);
// The dynamic property of a dialog whose OK sends to the measuring side.
constexpr const char* kOkNeedsConnection = "okNeedsConnection";
// A button's property: it only sends, so a lost connection disables it.
constexpr const char* kNeedsConnection = "needsConnection";
// The objectName of a numbered control: "id" and its number (one rule for tests,
// accessibility tools and scripts).
QString ControlName(int id);

// The width a window needs for its whole title in the title bar: the text, the icon and
// the window manager's buttons.
int TitleWidth(const QString& title);
// From now on every dialog and message box of the application is made at least as wide as
// its title when it is first shown, so that no caption is cut. Once per application.
void FitWindowTitles();

namespace app {
// Shows the hourglass while it lives and, with a visible window, captures the mouse for it.
// (In a namespace of its own: the dialogs' header ctl_session.h has a WaitCursor without
// the window.)
class WaitCursor {
 public:
  explicit WaitCursor(QWidget* window = nullptr);
  ~WaitCursor();
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  QPointer<QWidget> grabbed_;
};
}  // namespace app

class QtUi : public Ui {
 public:
  // Answers message boxes instead of showing them (tests); called on the UI thread with the
  // text, the caption and the flags. Empty: real message boxes.
  using Answerer = std::function<int(const std::string& text, const std::string& caption, unsigned flags)>;

  QtUi();
  ~QtUi() override;

  void SetAnswerer(Answerer answerer);
  // Where the refresh notice goes (the main menu): called on the UI thread with the block
  // kind; empty: the notice is dropped.
  void SetRefreshTarget(std::function<void(int kind)> target);

  // A message box with a caption of its own ("" = the program's name).
  int Box(const std::string& text, const std::string& caption, unsigned flags);

  int MessageBox(const std::string& text, unsigned flags) override;
  int MessageBoxWithCaption(const std::string& text, const std::string& caption, unsigned flags) override {
    return Box(text, caption, flags);
  }
  std::unique_ptr<Progress> NewProgress() override;
  bool ConnectionDialog(ConnectionFields& fields) override;
  // No console in the windowed program: lines from the measuring side go to the session.
  void AllocConsole() override {}
  void FreeConsole() override {}
  int ConsoleRead(char*) override { return 0; }
  size_t ConsoleWrite(const char*, size_t) override { return 0; }
  void PostRefresh(int kind) override;
  void PostWork(std::function<void()> work) override;
  // Disables the OK button (id1) of every open dialog marked with the property
  // kOkNeedsConnection: its OK would only send into a lost connection.
  void ConnectionLost() override;

 private:
  int BoxHere(const std::string& text, const std::string& caption, unsigned flags);

  // Queued calls to the UI thread are made on this object, so that none runs after the end.
  std::unique_ptr<QObject> context_;
  std::mutex lock_;  // answerer_ and refresh_ (set by the UI thread, read by any)
  Answerer answerer_;
  std::function<void(int)> refresh_;
};

// The QtUi in force (null when the program's UI is another one).
QtUi* CurrentQtUi();

}  // namespace pultara::gui
