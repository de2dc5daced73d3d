/*
 * Turns the client's keystrokes into a line buffer that the lexer reads one character at a time,
 * echoing each stored character in its display form. GetChar first hands back text already in the
 * buffer between read_pos and write_pos, and only then reads a new keystroke. Erasing keys shorten
 * the buffer at once. When the next storing key arrives after an erase, it is held in pending_char
 * and kEditorRestart tells the parser to read the statement again from statement_start. The caller
 * holds the output lock around GetChar; GetChar releases it only while waiting for a byte.
 */
#include "measuring/control/editor.h"

#include <cstring>

namespace {

constexpr int kCtrlD = 4, kBs = 8, kLf = 10, kVt = 11, kFf = 12, kCr = 13, kCtrlR = 18,
              kCtrlU = 21, kCtrlW = 23, kDel = 127, kBackslash = 92;

bool IsControl(unsigned char c) { return c < 32 || c == kDel; }

// Keystrokes that do not end a round of erasing (they neither store nor end anything).
bool IsEditingKey(int k) {
  // NUL counts here because it is ignored without storing, so it does not end a round of erasing.
  return k == kBs || k == kDel || k == kCtrlU || k == kCtrlW || k == kCtrlR || k == 0;
}

}  // namespace

// An escaped ';' is stored as 0xBB and shows as ';'. Byte 1 shows as "^A", since 1 XOR 64 = 65,
// and DEL shows as "^?".
int Editor::DisplayForm(unsigned char c, char out[2]) {
  switch (c) {
    case kMarkNumberSign: out[0] = '#'; return 1;
    case kMarkApostrophe: out[0] = '\''; return 1;
    case kMarkDoubleQuote: out[0] = '"'; return 1;
    default: break;
  }
  c &= 0x7F;  // an escaped character shows as itself
  if (IsControl(c)) {
    out[0] = '^';
    out[1] = static_cast<char>(c ^ 64);
    return 2;
  }
  out[0] = static_cast<char>(c);
  return 1;
}

void Editor::ResetLine() {
  std::memset(line, 0, sizeof line);
  statement_start = token_start = read_pos = write_pos = 0;
  end_of_input = line_ended = erased = escape = false;
}

void Editor::Echo(const char* text, size_t size) { io.Write(text, size); }

void Editor::EchoChar(unsigned char c) {
  char out[2];
  Echo(out, static_cast<size_t>(DisplayForm(c, out)));
}

void Editor::ShowRange(int from, int to) {
  // Each character shows as at most two bytes, so twice the buffer size always fits.
  char text[2 * kLineBufferSize];
  size_t n = 0;
  for (int i = from; i < to; ++i) n += static_cast<size_t>(DisplayForm(line[i], text + n));
  if (n > 0) Echo(text, n);
}

void Editor::PromptShow() {
  Echo("\r\n", 2);
  const char* prompt = io.PromptText();
  if (prompt != nullptr) Echo(prompt, std::strlen(prompt));
  io.PromptPending() = 1;
}

// With line "a;b" and statement_start 2, this shows "[ a; ] ... b".
void Editor::Redisplay() {
  PromptShow();
  if (statement_start > 0) {
    Echo("[ ", 2);
    ShowRange(0, statement_start);
    Echo(" ] ... ", 7);
  }
  ShowRange(statement_start, write_pos);
}

void Editor::ParserMessage(const char* text) {
  io.Lock();
  Echo("\r", 1);
  io.Message(2, text);
  io.Unlock();
}

// Erases as many screen columns as the character took: a control character shown as "^A" needs two
// "\b \b". Callers check write_pos > statement_start first.
void Editor::EraseLast() {
  unsigned char c = line[--write_pos];
  line[write_pos] = 0;
  char out[2];
  int shown = DisplayForm(c, out);
  for (int i = 0; i < shown; ++i) Echo("\b \b", 3);
  erased = true;
}

// Clamps pos into [statement_start, write_pos], then pulls read_pos and token_start back so
// neither points past the text.
void Editor::CutBack(int pos) {
  if (pos < statement_start) pos = statement_start;
  if (pos > write_pos) pos = write_pos;
  write_pos = pos;
  line[pos] = 0;
  if (read_pos > pos) read_pos = pos;
  if (token_start > pos) token_start = pos;
  end_of_input = false;
  line_ended = false;
}

void Editor::UngetChar() {
  // The look-ahead never steps back before the current statement.
  if (read_pos > statement_start) --read_pos;
}

int Editor::GetChar() {
  if (read_pos > write_pos) read_pos = write_pos;
  if (read_pos < write_pos) return line[read_pos++];
  // A non-interactive pass, or input that has already ended, only replays the buffer.
  if (!interactive || end_of_input || end_session) return kEditorEnd;

  bool erased_now = false;
  for (;;) {
    int c;
    if (pending_char >= 0) {
      c = pending_char;
      pending_char = -1;
    } else {
      // Releases the lock while blocked so other writers can send output; this needs the caller to
      // hold it.
      io.Unlock();
      c = io.ReadByte();
      io.Lock();
    }
    if (c < 0) {
      // A lost client after a backslash counts as ^D.
      if (escape) Echo("\r", 1);
      escape = false;
      end_session = true;
      return kEditorEnd;
    }
    const int k = c & 0x7F;
    // After an erase in this call, the first storing, ending or escaped key is kept for the next
    // call, which takes it before reading again. The parser then reparses the shortened statement.
    if (erased_now && (escape || !IsEditingKey(k))) {
      pending_char = c;
      return kEditorRestart;
    }
    const bool esc = escape;
    escape = false;

    // A message has cleared the prompt, so prompt and line are shown again before the key is
    // handled. This is skipped for NUL and ^R, which redisplays on its own, and for a line end or
    // ^D on an empty, unerased line.
    if (!io.PromptPending()) {
      bool quiet = !esc && (k == 0 || k == kCtrlR);
      if (!esc && write_pos == 0 && !erased &&
          (k == kLf || k == kVt || k == kFf || k == kCr || k == kCtrlD))
        quiet = true;
      if (!quiet) Redisplay();
    }

    unsigned char store;
    if (esc) {
      if (k == 0) continue;  // a NUL cannot live in the line
      // Bit 8 takes the special meaning away (an escaped ';' does not end the statement). The
      // three marked characters are the exception: with bit 8 they would be their own markers,
      // and unmarked they have no special meaning anyway.
      if (k == '"' || k == '#' || k == '\'')
        store = static_cast<unsigned char>(k);
      else
        store = static_cast<unsigned char>(k | 0x80);
    } else {
      switch (k) {
        case 0: case kVt: case kFf: case kCr:
          continue;
        case kLf:
          Echo("\r\n", 2);
          io.PromptPending() = 0;
          end_of_input = line_ended = true;
          return kEditorEnd;
        case kCtrlD:
          Echo("\r", 1);
          end_session = true;
          return kEditorEnd;
        case kBs: case kDel:
          if (write_pos > statement_start) {
            EraseLast();
            erased_now = true;
          }
          continue;
        case kCtrlU:
          while (write_pos > statement_start) {
            EraseLast();
            erased_now = true;
          }
          continue;
        case kCtrlW:
          while (write_pos > statement_start && line[write_pos - 1] == ' ') {
            EraseLast();
            erased_now = true;
          }
          while (write_pos > statement_start && line[write_pos - 1] != ' ') {
            EraseLast();
            erased_now = true;
          }
          continue;
        case kCtrlR:
          Redisplay();
          continue;
        case kBackslash:
          // Shows the backslash and moves back onto it, so the escaped character's echo overwrites
          // it.
          Echo("\\\b", 2);
          escape = true;
          continue;
        case '"': store = kMarkDoubleQuote; break;
        case '#': store = kMarkNumberSign; break;
        case '\'': store = kMarkApostrophe; break;
        default: store = static_cast<unsigned char>(k); break;
      }
    }
    // At most 499 characters, leaving room for the terminating 0 written after the store.
    if (write_pos >= kLineBufferSize - 1) {
      ParserMessage("line too long");
      end_of_input = line_ended = true;
      return kEditorEnd;
    }
    line[write_pos++] = store;
    line[write_pos] = 0;
    EchoChar(store);
    // No erase happened in this call, so read_pos sits on the character just stored and returns
    // it.
    return line[read_pos++];
  }
}
