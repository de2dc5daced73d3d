// What the session and the link need of the user interface: message boxes, the progress
// dialog, the connection dialog, the console and the refresh notice. The Qt program supplies
// windows; the console program (and tests) use ConsoleUi.
//
// Threads: every function may be called from the UI thread, the poll thread and the link's
// reader thread; implementations guard their own state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pultara {

// Message-box buttons, icons and results (the values of the Windows message box).
constexpr unsigned kBoxOk = 0x00;
constexpr unsigned kBoxAbortRetryIgnore = 0x02;
constexpr unsigned kBoxYesNoCancel = 0x03;
constexpr unsigned kBoxYesNo = 0x04;
constexpr unsigned kIconError = 0x10;
constexpr unsigned kIconQuestion = 0x20;
constexpr unsigned kIconExclamation = 0x30;
constexpr unsigned kDefaultButton2 = 0x100;

constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdAbort = 3;
constexpr int kIdRetry = 4;
constexpr int kIdIgnore = 5;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// The modeless progress dialog.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Begin(int range, const std::string& title) = 0;
  // Advances count steps; the cancelled state.
  virtual int Step(int count) = 0;
  virtual void SetStatus(const std::string& text) = 0;
  virtual void Hide() = 0;
};

// The fields of the connection dialog.
struct ConnectionFields {
  std::string host;
  std::string user;
  std::string computer;
  uint32_t port = 0;
  uint32_t longTimeouts = 0;
};

class Ui {
 public:
  virtual ~Ui() = default;
  // Shows text; the button the operator chose.
  virtual int MessageBox(const std::string& text, unsigned flags) = 0;
  // A message box with a caption of its own instead of the program's name.
  virtual int MessageBoxWithCaption(const std::string& text, const std::string& caption, unsigned flags) {
    (void)caption;
    return MessageBox(text, flags);
  }
  virtual std::unique_ptr<Progress> NewProgress() = 0;
  // Shows the connection dialog modally; false on Cancel.
  virtual bool ConnectionDialog(ConnectionFields& fields) = 0;
  // Console mode: the console exists between AllocConsole and FreeConsole.
  virtual void AllocConsole() = 0;
  virtual void FreeConsole() = 0;
  // One character typed at the console: 1, or 0 when the input has ended.
  virtual int ConsoleRead(char* character) = 0;
  // Writes to the console; the bytes written, 0 while no console exists.
  virtual size_t ConsoleWrite(const char* text, size_t length) = 0;
  // Newly stored data of the block kind (the refresh message of the main window).
  virtual void PostRefresh(int kind) = 0;
  // Asks the UI thread to run work soon (from any thread); a UI without an event loop
  // drops it: the UI thread's own waits run the session's queued work.
  virtual void PostWork(std::function<void()> work) { (void)work; }
  // The session lost its connection (any thread): what would send to the measuring side is
  // no longer offered.
  virtual void ConnectionLost() {}
};

// The program's UI; null until the program sets it (then message boxes go to stderr).
void SetUi(Ui* ui);
Ui* GetUi();
// MessageBox on the program's UI (stderr without one: result kIdOk, or kIdNo for questions).
int ShowMessage(const std::string& text, unsigned flags);
int ShowMessage(const std::string& text, const std::string& caption, unsigned flags);

// A UI without windows: message boxes are written to standard error and questions are
// answered by a line of standard input ("y", "j": Yes); the console is standard input and
// output; no connection dialog; progress without display.
class ConsoleUi : public Ui {
 public:
  int MessageBox(const std::string& text, unsigned flags) override;
  std::unique_ptr<Progress> NewProgress() override;
  bool ConnectionDialog(ConnectionFields& fields) override;
  void AllocConsole() override;
  void FreeConsole() override;
  int ConsoleRead(char* character) override;
  size_t ConsoleWrite(const char* text, size_t length) override;
  void PostRefresh(int kind) override;

 private:
  std::mutex lock_;       // one writer at a time on stdout and stderr
  bool console_ = false;  // guarded by lock_
};

}  // namespace pultara
