/*
 * Turns the editor's characters into one token at a time for the parser. Scan skips blanks,
 * records where the token starts, then reads a comment, number, word or quoted text, or hands back
 * a single character. A lexical error cuts the line back to the token's start and returns
 * TOK_RESTART so the statement is parsed again; CmdLex runs each scan under the editor's output
 * lock.
 */
#include "measuring/control/lexer.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Maps the editor's marks for the syntactic '#', apostrophe and double quote back to their printed
// characters; any other byte comes back with bit 7 cleared.
char Unmark(unsigned char c) {
  switch (c) {
    case kMarkNumberSign: return '#';
    case kMarkApostrophe: return '\'';
    case kMarkDoubleQuote: return '"';
    default: return static_cast<char>(c & 0x7F);  // an escaped character is text like any other
  }
}

// Cuts the line back to the token's start after a lexer message and shows what remains.
int CutAndRestart(Editor& ed, const char* message) {
  ed.ParserMessage(message);
  ed.CutBack(ed.token_start);
  ed.Redisplay();
  return TOK_RESTART;
}

int Scan(Editor& ed, TokenValue& value) {
  int c;
  do {
    c = ed.GetChar();
  } while (c == ' ' || c == '\t');
  if (c == kEditorRestart) return TOK_RESTART;
  if (c == kEditorEnd) {
    ed.token_start = ed.read_pos;
    return TOK_END_OF_INPUT;
  }
  // The character just read is the token's first; at end of input the start is put behind it
  // instead.
  ed.token_start = ed.read_pos - 1;

  if (c == kMarkNumberSign) {
    // A comment runs to the end of the line and ends the statement's input.
    for (;;) {
      c = ed.GetChar();
      if (c == kEditorRestart) return TOK_RESTART;
      if (c == kEditorEnd) return TOK_END_OF_INPUT;
    }
  }

  bool number = IsDigit(c);
  // A point begins a number only when a digit follows, as in ".5"; otherwise it is the
  // single-character token '.' and the peeked character is pushed back.
  if (c == '.') {
    int next = ed.GetChar();
    if (next == kEditorRestart) return TOK_RESTART;
    if (next != kEditorEnd) ed.UngetChar();
    number = IsDigit(next);
    if (!number) return '.';
  }
  if (number) {
    // Collect digits [. digits] [e [sign] digits]; strtod decides how much is a number.
    for (;;) {
      c = ed.GetChar();
      if (c == kEditorRestart) return TOK_RESTART;
      if (c == kEditorEnd) break;
      // The character before c, so a sign is taken only right after an exponent letter, as in
      // "1e-3".
      int prev = ed.line[ed.read_pos - 2];
      bool part = IsDigit(c) || c == '.' || c == 'e' || c == 'E' ||
                  ((c == '+' || c == '-') && (prev == 'e' || prev == 'E'));
      if (!part) {
        ed.UngetChar();
        break;
      }
    }
    std::string text(reinterpret_cast<const char*>(ed.line) + ed.token_start,
                     static_cast<size_t>(ed.read_pos - ed.token_start));
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Collection can overshoot what strtod accepts, so read_pos moves back to where it stopped:
    // "1.2.3" yields 1.2 and ".3" is scanned again as the next token. An infinite result, as from
    // "1e999", is refused with a message.
    ed.read_pos = ed.token_start + static_cast<int>(end - text.c_str());
    if (!std::isfinite(v)) return CutAndRestart(ed, "number overflow");
    value.number = v;
    return TOK_NUMBER;
  }

  if (IsLetter(c)) {
    for (;;) {
      c = ed.GetChar();
      if (c == kEditorRestart) return TOK_RESTART;
      if (c == kEditorEnd) break;
      if (!IsLetter(c) && !IsDigit(c)) {
        ed.UngetChar();
        break;
      }
    }
    int len = ed.read_pos - ed.token_start;
    if (len > kLineBufferSize - 1) len = kLineBufferSize - 1;
    char word[kLineBufferSize];
    for (int i = 0; i < len; ++i) word[i] = static_cast<char>(ed.line[ed.token_start + i]);
    word[len] = '\0';
    if (const KeywordRow* row = KeywordLookup(word)) {
      value.row = row;
      return row->token;
    }
    std::snprintf(ed.text_value, sizeof ed.text_value, "%s", word);
    value.text = ed.text_value;
    return TOK_WORD;
  }

  if (c == kMarkApostrophe || c == kMarkDoubleQuote) {
    const int quote = c;
    for (;;) {
      c = ed.GetChar();
      if (c == kEditorRestart) return TOK_RESTART;
      if (c == quote) break;
      // Only the same kind of mark closes the text, so the other quote mark is kept as text;
      // reaching the line's end or a comment mark first is an error.
      if (c == kEditorEnd || c == kMarkNumberSign) {
        char message[32];
        std::snprintf(message, sizeof message, "quotes (%c) missing", Unmark(static_cast<unsigned char>(quote)));
        return CutAndRestart(ed, message);
      }
    }
    int n = 0;
    for (int i = ed.token_start + 1; i < ed.read_pos - 1 && n < kLineBufferSize - 1; ++i)
      ed.text_value[n++] = Unmark(ed.line[i]);
    ed.text_value[n] = '\0';
    value.text = ed.text_value;
    return TOK_WORD;
  }

  // Any other character is its own token, for the parser to accept or reject.
  return c;
}

}  // namespace

int CmdLex(Editor& editor, TokenValue& value) {
  value = TokenValue{};
  editor.io.Lock();
  int token = Scan(editor, value);
  editor.io.Unlock();
  return token;
}
