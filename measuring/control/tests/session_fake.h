// A scripted client for the command session: keystrokes in, every byte out, messages shown
// inline as {level:text}; and handlers that record what the parser calls.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "measuring/control/editor.h"
#include "measuring/control/interp.h"
#include "measuring/control/keywords.h"
#include "measuring/control/parser.h"

class FakeIo : public EditorIo {
 public:
  // Keeps the whole script and a read position, so the same keystrokes are served in order and
  // consumed() can report how far the session got.
  explicit FakeIo(std::string input) : input_(std::move(input)) {}
  int ReadByte() override {
    // If the session waits for a keystroke while the output lock is held, this check fails the
    // test instead of letting it pass.
    EXPECT_EQ(lock_depth, 0) << "a keystroke is awaited while the output lock is held";
    // Returning -1 once the script is used up stands for the client going away; SessionRun relies
    // on this to let RunSession finish.
    if (pos_ >= input_.size()) return -1;
    // The cast goes through unsigned char so bytes above 0x7f come back as 128..255 and can never
    // be mistaken for the -1 end mark.
    return static_cast<unsigned char>(input_[pos_++]);
  }
  void Write(const char* data, size_t size) override { out.append(data, size); }
  void Lock() override { ++lock_depth; }
  void Unlock() override { --lock_depth; }
  // If a prompt is pending, the message starts on a fresh line and clears the flag. For example,
  // with pending 1, level 2 and text "x", out gains "\r\n{2:x}".
  void Message(int level, const char* text) override {
    if (pending) out += "\r\n";
    pending = 0;
    out += "{" + std::to_string(level) + ":" + text + "}";
  }
  const char* PromptText() override { return "> "; }
  // This hands out a reference to pending, so the session sets and reads the very byte that
  // Message checks and clears.
  uint8_t& PromptPending() override { return pending; }
  size_t consumed() const { return pos_; }

  std::string out;
  uint8_t pending = 0;
  // Lock raises it and Unlock lowers it; ReadByte and SessionRun::Go both expect it to be back at
  // 0.
  int lock_depth = 0;

 private:
  std::string input_;
  size_t pos_ = 0;
};

// If KeywordWord has no word for the token, the token number is used instead, so an unknown token
// still shows up in the recorded call.
inline std::string Word(int token) {
  const char* w = KeywordWord(token);
  return w ? w : std::to_string(token);
}

inline std::string Num(double v) {
  char b[32];
  // %g keeps recorded numbers short and exact for the test values: 2000 prints as "2000", 21.5 as
  // "21.5", 1e10 as "1e+10".
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

class RecordingHandlers : public CommandHandlers {
 public:
  std::vector<std::string> calls;
  std::vector<size_t> consumed_at;    // keystrokes read when each call happened
  std::set<std::string> refuse;       // call names that refuse
  FakeIo* io = nullptr;
  std::function<void(const std::string&)> on_call;

  // The bit is the token's distance from KW_N0, so KW_N0 gives 1 and the next token 2; this only
  // works if the interface tokens are consecutive.
  uint32_t InterfaceBit(int token) override { return 1u << (token - KW_N0); }
  int Control(int k) override { return Rec("Control", Word(k)); }
  int ParameterSet(int k, const char* n) override { return Rec("ParameterSet", Word(k) + "," + n); }
  int Exception(int k, const char* n) override { return Rec("Exception", Word(k) + "," + n); }
  int Select(int item, const Selection& s) override {
    // A zero item is recorded as "0", and a deselecting selection adds ",end" after the selection
    // text.
    return Rec("Select", (item ? Word(item) : "0") + Sel(s) + (s.deselect ? ",end" : ""));
  }
  int Basis(const Selection& s) override { return Rec("Basis", Sel(s).substr(1)); }
  int Value(int k, double v, const Selection& s) override { return Rec("Value", Word(k) + "," + Num(v) + Sel(s)); }
  int Range(int p, bool a, const Selection& s) override {
    return Rec("Range", (p ? Word(p) : "-") + (a ? ",auto" : "") + Sel(s));
  }
  int Volume(bool h, double v, bool a, const Selection& s) override {
    return Rec("Volume", (h ? Num(v) : "-") + (a ? ",auto" : "") + Sel(s));
  }
  int DcScheme(int k) override { return Rec("DcScheme", Word(k)); }
  // Unlike the other handlers, this one changes the selection by appending v, so a later
  // FrequenciesApply sees every frequency added before it.
  int FrequencyAdd(double v, Selection& s) override {
    s.frequencies.push_back(v);
    return Rec("FrequencyAdd", Num(v));
  }
  int FrequenciesApply(const Selection& s) override {
    std::string l;
    for (double f : s.frequencies) l += (l.empty() ? "" : " ") + Num(f);
    return Rec("FrequenciesApply", l + Sel(s));
  }
  int Synchronize(int m) override { return Rec("Synchronize", m ? Word(m) : "-"); }
  int Text(int k, const char* t) override { return Rec("Text", Word(k) + "," + t); }
  // Sets the bits a..b inclusive, eight levels per byte, and keeps l within 0..55 so at most
  // levels[6] is touched. For example, a=3 and b=9 set 0xF8 in byte 0 and 0x03 in byte 1.
  int LevelAdd(double a, double b, Selection& s) override {
    for (int l = static_cast<int>(a); l <= static_cast<int>(b) && l >= 0 && l < 56; ++l)
      s.levels[l / 8] |= static_cast<uint8_t>(1u << (l % 8));
    return Rec("LevelAdd", Num(a) + ":" + Num(b));
  }
  int LevelsApply(const Selection& s) override {
    char m[32];
    // Only the first three mask bytes are recorded, as six hex digits.
    std::snprintf(m, sizeof m, "%02x%02x%02x", s.levels[0], s.levels[1], s.levels[2]);
    return Rec("LevelsApply", std::string(m) + Sel(s));
  }
  int TimeZone(int z, bool h, double o, const Selection& s) override {
    return Rec("TimeZone", Word(z) + (h ? "," + Num(o) : "") + Sel(s));
  }
  int PortNumber(double p, bool a, const Selection& s) override {
    return Rec("PortNumber", Num(p) + (a ? ",auto" : "") + Sel(s));
  }

 private:
  // Each non-zero part is added with a leading comma, and empty parts are left out; Basis drops
  // that first comma with substr(1).
  static std::string Sel(const Selection& s) {
    std::string r;
    if (s.interfaces) r += ",if=" + std::to_string(s.interfaces);
    if (s.antennas) r += ",ant=" + std::to_string(s.antennas);
    if (s.components) r += ",comp=" + std::to_string(s.components);
    return r;
  }
  // Records the call text and the keystroke count at that moment, then runs on_call. It returns 1
  // for names listed in refuse and 0 otherwise, so a test can make any handler fail.
  int Rec(const std::string& name, const std::string& args) {
    std::string call = name + "(" + args + ")";
    calls.push_back(call);
    consumed_at.push_back(io ? io->consumed() : 0);
    if (on_call) on_call(call);
    return refuse.count(name) ? 1 : 0;
  }
};

// Runs one session over `input` (the client goes away after its last byte).
struct SessionRun {
  // Points the handlers at io so that each recorded call carries how many keystrokes had been read
  // when it happened.
  explicit SessionRun(const std::string& input) : io(input) { handlers.io = &io; }
  void Go() {
    RunSession(io, handlers);
    EXPECT_EQ(io.lock_depth, 0);
  }
  // Output after the banner line.
  std::string Out() const {
    const std::string banner = std::string("{0:") + kSessionBanner + "}";
    // The output must start with the banner at level 0; Out strips it so tests compare only what
    // came after.
    EXPECT_EQ(io.out.compare(0, banner.size(), banner), 0) << io.out;
    return io.out.substr(banner.size());
  }
  FakeIo io;
  RecordingHandlers handlers;
};
