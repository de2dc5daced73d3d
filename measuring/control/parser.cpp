/*
 * Parses one command statement by recursive descent over the tokens from CmdLex. Parser keeps one
 * token of lookahead through Peek and Next, and it fills a Selection as antenna and interface
 * prefixes are read, which the later handler calls then see. Handlers run only in the execution
 * pass, so the interactive pass only checks syntax. A syntax error, a handler refusal and a lexer
 * restart all unwind as a ParseStop. CmdParse catches it, reports the syntax error, cuts the
 * editor text back and returns the result code.
 */
#include "measuring/control/parser.h"

#include <cstring>
#include <string>

namespace {

// Carries the CmdParse result out of any depth of the descent. report is false for a restart, and
// also for a handler refusal, because the handler has already reported why.
struct ParseStop {
  int result;
  bool report;  // write "syntax error"
};

// Statement tests these words before the set and exception commands, and each of them forms a
// whole statement by itself.
bool IsControlWord(int t) {
  switch (t) {
    case KW_STOP: case KW_START: case KW_CONTINUE: case KW_SERVICE: case KW_RESET:
    case KW_ACKNOWLEDGE: case KW_SCHEDULEMODE: case KW_NORMALMODE:
      return true;
    default:
      return false;
  }
}

// These range tests depend on the keyword numbering keeping each group contiguous. AntennaList
// also depends on the antennas ending at KW_AR and the components starting at KW_U.
bool IsAntennaWord(int t) { return t >= KW_A1 && t <= KW_W; }
bool IsInterfaceWord(int t) { return t >= KW_N0 && t <= KW_N6; }

bool IsListingWord(int t) {
  return t == KW_CATALOG || t == KW_EXCEPTIONS || t == KW_PORTS || t == KW_STATUS ||
         t == KW_VARIABLES;
}

bool IsPlainQuantity(int t) {
  switch (t) {
    case KW_HEIGHT: case KW_HIGHESTFREQUENCY: case KW_SPECTRA: case KW_POWER:
    case KW_REFLECTIVITY: case KW_INVERSIONHEIGHT: case KW_VELOCITY: case KW_DIRECTION:
    case KW_SIGMA: case KW_PHISIGMA: case KW_TIMESHEARING: case KW_SHEARING:
    case KW_DIFFUSION: case KW_PLAUSIBILITY: case KW_TEMPERATURE: case KW_POTRASSTEMP:
    case KW_AVAILABILITY:
      return true;
    default:
      return false;
  }
}

// Used both to start a statement and to decide whether another item follows a selection item when
// no comma separates them.
bool IsSelectionStart(int t) {
  return IsListingWord(t) || IsPlainQuantity(t) || t == KW_RADIAL || t == KW_VECTORIAL ||
         t == KW_SIGNALNOISERATIO || t == KW_INSTANTANEOUS;
}

bool IsValueSetting(int t) {
  switch (t) {
    case KW_MINHEIGHT: case KW_MAXHEIGHT: case KW_STEP: case KW_NOISE: case KW_AVERAGETIME:
    case KW_DISTANCE: case KW_FIXEDECHO: case KW_AZIMUTH: case KW_AZOFFSET:
    case KW_ABSSIGNIFICANCE: case KW_RELSIGNIFICANCE: case KW_SNTHRESHOLD: case KW_TOLFAULTED:
    case KW_INTRATIO: case KW_INCLNOISE: case KW_HEARTBEAT: case KW_SEND2HOST:
    case KW_SUPPORTMESS: case KW_SUPPORT2HOSTS:
      return true;
    default:
      return false;
  }
}

bool IsSettingStart(int t) {
  return IsValueSetting(t) || t == KW_RANGE || t == KW_VOLUME || t == KW_DCSCHEME ||
         t == KW_TRANSMITFREQU || t == KW_SYNCHRONIZE || t == KW_DEFPARAM || t == KW_LABEL ||
         t == KW_PROMPT;
}

bool IsInterfaceSettingStart(int t) { return t == KW_SET || t == KW_TIMEZONE || t == KW_PORTNR; }

// A sign token may begin a number. The number lists of transmitfrequ and set, and the timezone
// offset, continue while this holds.
bool IsNumberStart(int t) { return t == TOK_NUMBER || t == '+' || t == '-'; }

class Parser {
 public:
  Parser(Editor& ed, CommandHandlers& h) : ed_(ed), h_(h) {}

  // Tries the forms in a fixed order: empty statement, control word, set command, exception
  // command, end, selection, setting, antenna prefix, interface prefix. Anything else is a syntax
  // error. Every branch consumes through the statement end, so ExpectEnd can record where the ';'
  // stood.
  void Statement() {
    int t = Peek();
    if (t == TOK_END_OF_INPUT || t == ';') {  // empty statement
      Next();
      return;
    }
    if (IsControlWord(t)) {
      Next();
      ExpectEnd();
      // Call runs the handler only in the execution pass. A non-zero result aborts the statement
      // without a second message.
      Call([&] { return h_.Control(t); });
      return;
    }
    switch (t) {
      case KW_SAVE: case KW_SAVE2: case KW_RECALL: case KW_DELETE: {
        Next();
        std::string name = ExpectName();
        ExpectEnd();
        Call([&] { return h_.ParameterSet(t, name.c_str()); });
        return;
      }
      case KW_CREATE: case KW_RENAME: case KW_ERASE: {
        Next();
        std::string name = ExpectName();
        ExpectEnd();
        Call([&] { return h_.Exception(t, name.c_str()); });
        return;
      }
      case KW_END:
        EndForm();
        return;
      default:
        break;
    }
    if (IsSelectionStart(t)) {
      SelectionList();
      ExpectEnd();
      return;
    }
    if (IsSettingStart(t)) {
      SettingsList();
      ExpectEnd();
      return;
    }
    if (IsAntennaWord(t)) {
      AntennaList();
      // An antenna or interface list must be followed by ':'. AfterColon then decides what the
      // prefix applies to.
      Expect(':');
      AfterColon(kAntennas);
      return;
    }
    if (IsInterfaceWord(t)) {
      InterfaceList();
      Expect(':');
      AfterColon(kInterfaces);
      return;
    }
    Fail();
  }

  // True while a token has been lexed but not consumed. CmdParse then cuts back to that token's
  // start instead of to read_pos.
  bool HaveToken() const { return have_; }
  // Where the statement's ';' stood, or -1.
  int SemicolonAt() const { return semicolon_at_; }

 private:
  enum Masks { kAntennas, kInterfaces, kBoth };

  bool Exec() const { return !ed_.interactive; }

  // Lexes only when no token is buffered, so repeated Peeks return the same token until Next. A
  // restart token is thrown on every Peek that sees it, with no report.
  int Peek() {
    if (!have_) {
      tok_ = CmdLex(ed_, val_);
      have_ = true;
    }
    if (tok_ == TOK_RESTART) throw ParseStop{kParseRestart, false};
    return tok_;
  }
  void Next() { have_ = false; }

  [[noreturn]] void Fail() { throw ParseStop{kParseError, true}; }

  template <typename F>
  void Call(F&& handler) {
    // The handler is not called at all in the interactive pass, so its result matters only when
    // executing.
    if (Exec() && handler() != 0) throw ParseStop{kParseError, false};
  }

  void Expect(int t) {
    if (Peek() != t) Fail();
    Next();
  }

  bool Optional(int t) {
    if (Peek() != t) return false;
    Next();
    return true;
  }

  // The ';' position is taken from ed_.token_start right after the ';' was peeked, before Next
  // lets the lexer move on.
  void ExpectEnd() {
    int t = Peek();
    if (t != TOK_END_OF_INPUT && t != ';') Fail();
    if (t == ';') semicolon_at_ = ed_.token_start;
    Next();
  }

  // The text is copied before Next, because the next CmdLex call writes into val_. A null text
  // gives an empty name.
  std::string ExpectName() {
    if (Peek() != TOK_WORD) Fail();
    std::string name = val_.text != nullptr ? val_.text : "";
    Next();
    return name;
  }

  // The sign is a separate token. For example, the tokens '-' and 5 give -5, and a sign not
  // followed by a number is a syntax error.
  double Number() {
    int t = Peek();
    double sign = 1;
    if (t == '+' || t == '-') {
      sign = t == '-' ? -1 : 1;
      Next();
      t = Peek();
    }
    if (t != TOK_NUMBER) Fail();
    double v = val_.number * sign;
    Next();
    return v;
  }

  // `end`, `end : selection list`.
  void EndForm() {
    // deselect is set before any Select call, so each item of `end : list` is deselected. A bare
    // `end` calls Select with item 0, which the handler interface reads as all.
    Expect(KW_END);
    sel_.deselect = true;
    if (Optional(':')) {
      SelectionList();
    } else {
      Call([&] { return h_.Select(0, sel_); });
    }
    ExpectEnd();
  }

  // With kAntennas, settings may follow. With kInterfaces, interface settings may follow, or an
  // antenna prefix, which recurses with kBoth, where only end, basis and selections remain. For
  // example, `n1: a1: power` sets the interface mask, then antenna bit 0, then calls
  // Select(KW_POWER).
  void AfterColon(Masks masks) {
    int t = Peek();
    if (t == KW_END) {
      EndForm();
    } else if (t == KW_BASIS) {
      Next();
      ExpectEnd();
      Call([&] { return h_.Basis(sel_); });
    } else if (IsSelectionStart(t)) {
      SelectionList();
      ExpectEnd();
    } else if (masks == kAntennas && IsSettingStart(t)) {
      SettingsList();
      ExpectEnd();
    } else if (masks == kInterfaces && IsInterfaceSettingStart(t)) {
      InterfaceSettingsList();
      ExpectEnd();
    } else if (masks == kInterfaces && IsAntennaWord(t)) {
      AntennaList();
      Expect(':');
      AfterColon(kBoth);
    } else {
      Fail();
    }
  }

  // Tokens up to KW_AR set antenna bits: a1 gives bit 0 and ar gives bit 5. The others set
  // component bits counted from KW_U. Commas are optional between words, but after a comma another
  // antenna word is required.
  void AntennaList() {
    for (;;) {
      int t = Peek();
      if (!IsAntennaWord(t)) Fail();
      Next();
      if (t <= KW_AR)
        sel_.antennas |= 1u << (t - KW_A1);
      else
        sel_.components |= 1u << (t - KW_U);
      if (Optional(',')) continue;
      if (!IsAntennaWord(Peek())) return;
    }
  }

  // The bit comes from the handler only in the execution pass, so the interactive pass leaves
  // sel_.interfaces at 0.
  void InterfaceList() {
    for (;;) {
      int t = Peek();
      if (!IsInterfaceWord(t)) Fail();
      Next();
      if (Exec()) sel_.interfaces |= h_.InterfaceBit(t);
      if (Optional(',')) continue;
      if (!IsInterfaceWord(Peek())) return;
    }
  }

  // Each item is selected as soon as it is read. A later item's refusal therefore leaves the
  // earlier items already applied in the execution pass.
  void SelectionList() {
    for (;;) {
      int item = SelectionItem();
      Call([&] { return h_.Select(item, sel_); });
      if (Optional(',')) continue;
      if (!IsSelectionStart(Peek())) return;
    }
  }

  // Returns the token itself, except after `instantaneous`, which maps the next word to its Q_INST
  // code. The trailing words are optional, but `noise` must be followed by `ratio`, as in
  // `signalnoiseratio noise ratio`.
  int SelectionItem() {
    int t = Peek();
    if (IsListingWord(t) || IsPlainQuantity(t)) {
      Next();
      return t;
    }
    switch (t) {
      case KW_RADIAL: case KW_VECTORIAL:
        Next();
        Optional(KW_COMPONENT);
        return t;
      case KW_SIGNALNOISERATIO:
        Next();
        if (Optional(KW_NOISE)) Expect(KW_RATIO);
        return t;
      case KW_INSTANTANEOUS: {
        Next();
        int u = Peek();
        int code;
        switch (u) {
          case KW_HEIGHT: code = Q_INST_HEIGHT; break;
          case KW_SPECTRA: code = Q_INST_SPECTRA; break;
          case KW_POWER: code = Q_INST_POWER; break;
          case KW_TIMESERIES: code = Q_INST_TIMESERIES; break;
          case KW_RADIAL: code = Q_INST_RADIAL; break;
          case KW_REFLECTIVITY: code = Q_INST_REFLECTIVITY; break;
          case KW_INVERSIONHEIGHT: code = Q_INST_INVERSIONHEIGHT; break;
          case KW_PLAUSIBILITY: code = Q_INST_PLAUSIBILITY; break;
          case KW_SIGNALNOISERATIO: code = Q_INST_SNR; break;
          // Fail never returns, so code is never used unset.
          default: Fail();
        }
        Next();
        if (u == KW_RADIAL) Optional(KW_COMPONENT);
        if (u == KW_SIGNALNOISERATIO && Optional(KW_NOISE)) Expect(KW_RATIO);
        return code;
      }
      default:
        Fail();
    }
  }

  // Unlike selection lists, a comma here must be followed by another setting. A trailing comma is
  // a syntax error.
  void SettingsList() {
    for (;;) {
      Setting();
      if (Optional(',')) {
        if (!IsSettingStart(Peek())) Fail();
        continue;
      }
      if (!IsSettingStart(Peek())) return;
    }
  }

  void Setting() {
    const int t = Peek();
    Next();
    if (IsValueSetting(t)) {
      Expect('=');
      double v = Number();
      Call([&] { return h_.Value(t, v, sel_); });
      return;
    }
    switch (t) {
      case KW_RANGE: {
        Expect('=');
        int u = Peek();
        // `range = auto` is passed as position 0 with automatic set.
        if (u == KW_AUTO) {
          Next();
          Call([&] { return h_.Range(0, true, sel_); });
        } else if (u == KW_CENTER || u == KW_LOWER || u == KW_UPPER) {
          Next();
          bool automatic = Optional(KW_AUTO);
          Call([&] { return h_.Range(u, automatic, sel_); });
        } else {
          Fail();
        }
        return;
      }
      case KW_VOLUME: {
        Expect('=');
        // `volume = auto` passes has_value false, while `volume = N auto` passes both the value
        // and the flag.
        if (Optional(KW_AUTO)) {
          Call([&] { return h_.Volume(false, 0, true, sel_); });
        } else {
          double v = Number();
          bool automatic = Optional(KW_AUTO);
          Call([&] { return h_.Volume(true, v, automatic, sel_); });
        }
        return;
      }
      case KW_DCSCHEME: {
        Expect('=');
        int u = Peek();
        // The schemes are accepted by keyword range, so the range bounds must stay the first and
        // last scheme keywords.
        if (u < KW_T7188 || u > KW_T7488) Fail();
        Next();
        Call([&] { return h_.DcScheme(u); });
        return;
      }
      case KW_TRANSMITFREQU:
        Expect('=');
        // The list is emptied per statement. Numbers follow each other without separators, for
        // example `transmitfrequ = 1 2 3` gives three FrequencyAdd calls, then one
        // FrequenciesApply.
        sel_.frequencies.clear();
        do {
          double v = Number();
          Call([&] { return h_.FrequencyAdd(v, sel_); });
        } while (IsNumberStart(Peek()));
        Call([&] { return h_.FrequenciesApply(sel_); });
        return;
      case KW_SYNCHRONIZE: {
        int mode = 0;
        // Without '=' the mode stays 0, meaning no value was given.
        if (Optional('=')) {
          int u = Peek();
          if (u != KW_ON && u != KW_CENTER && u != KW_OFF) Fail();
          Next();
          mode = u;
        }
        Call([&] { return h_.Synchronize(mode); });
        return;
      }
      case KW_DEFPARAM: case KW_LABEL: case KW_PROMPT: {
        Expect('=');
        std::string text = ExpectName();
        Call([&] { return h_.Text(t, text.c_str()); });
        return;
      }
      default:
        Fail();
    }
  }

  void InterfaceSettingsList() {
    for (;;) {
      InterfaceSetting();
      if (Optional(',')) {
        if (!IsInterfaceSettingStart(Peek())) Fail();
        continue;
      }
      if (!IsInterfaceSettingStart(Peek())) return;
    }
  }

  void InterfaceSetting() {
    const int t = Peek();
    Next();
    Expect('=');
    switch (t) {
      case KW_SET:
        // Each element is `from` or `from:to`. For example, `set = 1 3:5` calls LevelAdd(1,1) and
        // then LevelAdd(3,5) before LevelsApply.
        std::memset(sel_.levels, 0, sizeof sel_.levels);
        do {
          double from = Number();
          double to = from;
          if (Optional(':')) to = Number();
          Call([&] { return h_.LevelAdd(from, to, sel_); });
        } while (IsNumberStart(Peek()));
        Call([&] { return h_.LevelsApply(sel_); });
        return;
      case KW_TIMEZONE: {
        int zone = Peek();
        // Zones are accepted by keyword range KW_UTC..KW_MESZ, and the numeric offset after the
        // zone is optional.
        if (zone < KW_UTC || zone > KW_MESZ) Fail();
        Next();
        bool has_offset = IsNumberStart(Peek());
        double offset = has_offset ? Number() : 0;
        Call([&] { return h_.TimeZone(zone, has_offset, offset, sel_); });
        return;
      }
      case KW_PORTNR: {
        double port = Number();
        bool automatic = Optional(KW_AUTO);
        Call([&] { return h_.PortNumber(port, automatic, sel_); });
        return;
      }
      default:
        Fail();
    }
  }

  Editor& ed_;
  CommandHandlers& h_;
  // A new Parser is made for each CmdParse call, so the selection starts empty for every statement
  // and every pass.
  Selection sel_;
  TokenValue val_;
  int tok_ = 0;
  bool have_ = false;
  int semicolon_at_ = -1;
};

}  // namespace

int CmdParse(Editor& editor, CommandHandlers& handlers) {
  // Both positions are rewound to the statement start, so each pass reads the same stored text
  // from its beginning.
  editor.read_pos = editor.statement_start;
  editor.token_start = editor.statement_start;
  Parser parser(editor, handlers);
  try {
    parser.Statement();
    return kParseAccepted;
  } catch (const ParseStop& stop) {
    // A restart leaves the text as it is and writes no message.
    if (stop.result == kParseRestart) return kParseRestart;
    if (editor.end_session) return kParseError;  // the client is gone or typed ^D
    // The cut keeps the text before the offending token. If that token was already consumed, the
    // cut is at read_pos.
    int pos = parser.HaveToken() ? editor.token_start : editor.read_pos;
    // A refused statement keeps its text but not its ';': otherwise the complete statement
    // would be parsed and refused again without end.
    if (parser.SemicolonAt() >= 0 && pos > parser.SemicolonAt()) pos = parser.SemicolonAt();
    if (stop.report) editor.ParserMessage("syntax error");
    // The cut is made under the io lock.
    editor.io.Lock();
    editor.CutBack(pos);
    editor.io.Unlock();
    return kParseError;
  }
}
