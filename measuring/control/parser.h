// The command language's parser: a hand-written recursive-descent parser over the lexer's
// tokens. Each statement is parsed twice: the interactive pass reads and checks what the
// user types, the execution pass parses the stored text again and calls the handlers.
#pragma once
#include <cstdint>
#include <vector>

#include "measuring/control/editor.h"
#include "measuring/control/keywords.h"
#include "measuring/control/lexer.h"

// What a statement selects, handed to the handlers; cleared at every statement start.
struct Selection {
  uint32_t interfaces = 0;   // bit n = interface n
  uint32_t antennas = 0;     // a1..a5 bits 0..4, ar bit 5
  uint32_t components = 0;   // u 1, v 2, w 4
  bool deselect = false;     // set by `end`
  uint8_t levels[7] = {};    // level mask of a `set` list (cleared before each list)
  std::vector<double> frequencies;  // a `transmitfrequ` list (cleared before each list)
};

// The handlers a statement may call. Each returns 0 when it accepted, non-zero when it
// refused (it has reported why); a refusal makes the parser discard the statement.
class CommandHandlers {
 public:
  virtual ~CommandHandlers() = default;
  // Bit of interface n0..n6 (token KW_N0..KW_N6) for the mask, also for an inactive one
  // (the handlers refuse such a mask; an empty mask would stand for n0).
  virtual uint32_t InterfaceBit(int token) = 0;
  // stop, start, continue, service, reset, acknowledge, schedulemode, normalmode.
  virtual int Control(int keyword) = 0;
  // save, save2, recall, delete with a set name.
  virtual int ParameterSet(int keyword, const char* name) = 0;
  // create, rename, erase with an exception name.
  virtual int Exception(int keyword, const char* name) = 0;
  // One output-selection item (a quantity or listing token; 0 with sel.deselect = all).
  virtual int Select(int item, const Selection& sel) = 0;
  // `basis`: the wind basis of the selected antennas/components.
  virtual int Basis(const Selection& sel) = 0;
  // P = N for the numeric settings.
  virtual int Value(int keyword, double value, const Selection& sel) = 0;
  // range = position [auto] / range = auto (position 0).
  virtual int Range(int position, bool automatic, const Selection& sel) = 0;
  // volume = N [auto] / volume = auto (has_value false).
  virtual int Volume(bool has_value, double value, bool automatic, const Selection& sel) = 0;
  virtual int DcScheme(int scheme) = 0;
  // One transmit frequency added (checked at once), then the list applied.
  virtual int FrequencyAdd(double value, Selection& sel) = 0;
  virtual int FrequenciesApply(const Selection& sel) = 0;
  // synchronize [= on|center|off] (mode 0 = no value).
  virtual int Synchronize(int mode) = 0;
  // defparam, label, prompt = NAME.
  virtual int Text(int keyword, const char* text) = 0;
  // One level or range of levels added to sel.levels (checked at once), then applied.
  virtual int LevelAdd(double from, double to, Selection& sel) = 0;
  virtual int LevelsApply(const Selection& sel) = 0;
  // timezone = Z [N].
  virtual int TimeZone(int zone, bool has_offset, double offset, const Selection& sel) = 0;
  // portnr = N [auto].
  virtual int PortNumber(double port, bool automatic, const Selection& sel) = 0;
};

// Parser results.
constexpr int kParseAccepted = 0;
constexpr int kParseError = 1;
constexpr int kParseStackOverflow = 2;  // kept for callers; this parser needs no stack
constexpr int kParseRestart = TOK_RESTART;

// Parses one statement from editor.statement_start. Interactive pass (editor.interactive):
// reads and checks; execution pass: calls the handlers. On an error "syntax error" is
// reported (not for a restart) and the text is cut back to the offending token.
int CmdParse(Editor& editor, CommandHandlers& handlers);
