/*
 * Routes message boxes to the UI the program installs and falls back to standard error while none
 * is set. The UI pointer is atomic, so any thread may set or read it. ConsoleUi writes boxes to
 * stderr and takes answers to questions from one line of standard input. It writes console output
 * to stdout only between AllocConsole and FreeConsole, and its progress object shows nothing. One
 * mutex keeps its writes to stdout and stderr apart and guards the console flag.
 */
#include "operator/core/ui.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace pultara {
namespace {

// Only stored and loaded, never deleted here: whoever calls SetUi must keep the object alive until
// SetUi(nullptr).
std::atomic<Ui*> g_ui{nullptr};

class SilentProgress : public Progress {
 public:
  void Begin(int, const std::string&) override {}
  int Step(int) override { return 0; }
  void SetStatus(const std::string&) override {}
  void Hide() override {}
};

// The button group is the low four bits; the icon and default-button bits lie above them. For
// example, kBoxYesNo | kIconQuestion is 0x24, masked to 0x04, so it counts as a question.
bool IsQuestion(unsigned flags) {
  const unsigned buttons = flags & 0x0F;
  return buttons == kBoxYesNo || buttons == kBoxYesNoCancel;
}

// Reads one line of standard input directly (unbuffered, so the console loop that follows
// reads the bytes after it).
std::string ReadAnswerLine() {
  std::string line;
  char c;
  while (true) {
    // One byte per read, so no byte after the newline is taken from the console loop that reads
    // next.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      // Characters past the first 80 are still consumed up to the newline but dropped.
      if (line.size() < 80) line.push_back(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error ends the line with what was read, possibly nothing.
    break;
  }
  return line;
}

}  // namespace

void SetUi(Ui* ui) { g_ui.store(ui); }
Ui* GetUi() { return g_ui.load(); }

int ShowMessage(const std::string& text, unsigned flags) {
  Ui* ui = GetUi();
  if (ui != nullptr) return ui->MessageBox(text, flags);
  std::fprintf(stderr, "%s\n", text.c_str());
  // Without a UI nobody can answer, so a question counts as No and anything else as OK.
  return IsQuestion(flags) ? kIdNo : kIdOk;
}

int ShowMessage(const std::string& text, const std::string& caption, unsigned flags) {
  Ui* ui = GetUi();
  if (ui != nullptr) return ui->MessageBoxWithCaption(text, caption, flags);
  return ShowMessage(text, flags);
}

int ConsoleUi::MessageBox(const std::string& text, unsigned flags) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!IsQuestion(flags)) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    return kIdOk;
  }
  std::fprintf(stderr, "%s [y/n]\n", text.c_str());
  std::fflush(stderr);
  const std::string answer = ReadAnswerLine();
  // 'j' and 'J' accept the German "ja" as well as "y".
  if (!answer.empty() && (answer[0] == 'y' || answer[0] == 'Y' || answer[0] == 'j' || answer[0] == 'J')) {
    return kIdYes;
  }
  // A bare Enter or ended input on Yes/No/Cancel gives Cancel; on Yes/No, or with any text not
  // starting with y/j, the result is No.
  return (flags & 0x0F) == kBoxYesNoCancel && answer.empty() ? kIdCancel : kIdNo;
}

std::unique_ptr<Progress> ConsoleUi::NewProgress() { return std::make_unique<SilentProgress>(); }

bool ConsoleUi::ConnectionDialog(ConnectionFields&) { return false; }

void ConsoleUi::AllocConsole() {
  std::lock_guard<std::mutex> hold(lock_);
  console_ = true;
}

void ConsoleUi::FreeConsole() {
  std::lock_guard<std::mutex> hold(lock_);
  console_ = false;
}

// Takes no lock and ignores console_, so a read blocked on input never holds up ConsoleWrite or
// MessageBox.
int ConsoleUi::ConsoleRead(char* character) {
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, character, 1);
    if (n == 1) return 1;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

size_t ConsoleUi::ConsoleWrite(const char* text, size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  // Before AllocConsole or after FreeConsole nothing reaches stdout and the count is 0.
  if (!console_) return 0;
  const size_t n = std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
  return n;
}

void ConsoleUi::PostRefresh(int) {}

}  // namespace pultara
