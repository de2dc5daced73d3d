// Random keystrokes into the command session: editor, lexer, keyword lookup and parser
// (both passes) must neither crash nor lose their bounds, whatever the client sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "measuring/control/editor.h"
#include "measuring/control/interp.h"
#include "measuring/control/parser.h"

namespace {

// Replays the fuzz input as keystrokes, and the end of the input reads as a lost client. Output is
// only counted.
class Io : public EditorIo {
 public:
  Io(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int ReadByte() override { return pos_ < size_ ? data_[pos_++] : -1; }
  void Write(const char*, size_t size) override { written_ += size; }
  void Lock() override { ++depth_; }
  void Unlock() override {
    // Traps on an Unlock without a matching Lock, as when GetChar runs without the caller holding
    // the lock.
    if (--depth_ < 0) __builtin_trap();
  }
  // Clears the prompt-pending flag, as EditorIo's contract asks of Message.
  void Message(int, const char*) override { pending_ = 0; }
  const char* PromptText() override { return "> "; }
  uint8_t& PromptPending() override { return pending_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t written_ = 0;
  int depth_ = 0;
  uint8_t pending_ = 0;
};

// Accepts most calls and refuses every third, so both roads are taken.
class Handlers : public CommandHandlers {
 public:
  uint32_t InterfaceBit(int token) override { return 1u << (token - 316); }
  int Control(int) override { return Next(); }
  int ParameterSet(int, const char* n) override { return Check(n); }
  int Exception(int, const char* n) override { return Check(n); }
  int Select(int, const Selection&) override { return Next(); }
  int Basis(const Selection&) override { return Next(); }
  int Value(int, double, const Selection&) override { return Next(); }
  int Range(int, bool, const Selection&) override { return Next(); }
  int Volume(bool, double, bool, const Selection&) override { return Next(); }
  int DcScheme(int) override { return Next(); }
  // The cap keeps the selection's list bounded however many frequencies the input names.
  int FrequencyAdd(double v, Selection& s) override {
    if (s.frequencies.size() < 64) s.frequencies.push_back(v);
    return Next();
  }
  int FrequenciesApply(const Selection&) override { return Next(); }
  int Synchronize(int) override { return Next(); }
  int Text(int, const char* t) override { return Check(t); }
  int LevelAdd(double, double, Selection&) override { return Next(); }
  int LevelsApply(const Selection&) override { return Next(); }
  int TimeZone(int, bool, double, const Selection&) override { return Next(); }
  int PortNumber(double, bool, const Selection&) override { return Next(); }

 private:
  // Calls 3, 6, 9 and so on return 1, every other call returns 0.
  int Next() { return (++calls_ % 3) == 0; }
  int Check(const char* text) {
    // The editor holds at most 499 characters, so longer text means a bound was lost.
    if (std::string(text).size() >= 500) __builtin_trap();
    return Next();
  }
  unsigned calls_ = 0;
};

}  // namespace

// Each input gets a fresh Io and Handlers, and one whole session runs until the bytes run out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Io io(data, size);
  Handlers handlers;
  RunSession(io, handlers);
  return 0;
}
