// A UI for tests: message boxes and console output are recorded; questions get `answer`.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "operator/core/ui.h"

class RecordingUi : public pultara::Ui {
 public:
  // Records the text under the lock and returns `answer`, whatever flags are passed.
  int MessageBox(const std::string& text, unsigned) override {
    std::lock_guard<std::mutex> hold(lock_);
    boxes_.push_back(text);
    return answer;
  }
  std::unique_ptr<pultara::Progress> NewProgress() override { return std::make_unique<Quiet>(); }
  bool ConnectionDialog(pultara::ConnectionFields&) override { return false; }
  void AllocConsole() override { console = true; }
  void FreeConsole() override { console = false; }
  int ConsoleRead(char*) override { return 0; }
  // Text is kept only between AllocConsole and FreeConsole; otherwise nothing is recorded and 0 is
  // returned as the count written.
  size_t ConsoleWrite(const char* text, size_t length) override {
    if (!console) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    written_.append(text, length);
    return length;
  }
  void PostRefresh(int kind) override {
    std::lock_guard<std::mutex> hold(lock_);
    refreshes_.push_back(kind);
  }

  // Empties only the message boxes; console text and refreshes stay recorded.
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    boxes_.clear();
  }
  // Returns a copy taken under the lock, so a test can read while other threads still add boxes.
  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> hold(lock_);
    return boxes_;
  }
  std::string Written() {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
  }
  std::vector<int> Refreshes() {
    std::lock_guard<std::mutex> hold(lock_);
    return refreshes_;
  }

  // Atomic because ConsoleWrite reads it before taking the lock.
  std::atomic<bool> console{false};
  // Every MessageBox call returns this value, kIdNo unless a test sets it.
  int answer = pultara::kIdNo;

 private:
  class Quiet : public pultara::Progress {
   public:
    void Begin(int, const std::string&) override {}
    // Returns 0 on every step.
    int Step(int) override { return 0; }
    void SetStatus(const std::string&) override {}
    void Hide() override {}
  };
  std::mutex lock_;
  std::vector<std::string> boxes_;
  std::string written_;
  std::vector<int> refreshes_;
};
