// The command session's input line editor: reads the client's keystrokes one at a time,
// echoes them, keeps the line buffer and hands characters to the lexer. It knows the client
// only through EditorIo, so it runs over a socket in the service and over strings in tests.
#pragma once
#include <cstddef>
#include <cstdint>

// What the editor needs of its client.
class EditorIo {
 public:
  virtual ~EditorIo() = default;
  // One byte from the client (0..255) or -1 when the client is gone. The editor calls it with
  // the output lock released.
  virtual int ReadByte() = 0;
  // Sends bytes to the client (under the output lock).
  virtual void Write(const char* data, size_t size) = 0;
  // The output lock shared with the service's other writers; recursive for its owner.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // A message line of the given level (writes "\r\n" first when a prompt is pending and clears
  // the prompt-pending flag).
  virtual void Message(int level, const char* text) = 0;
  // The prompt text.
  virtual const char* PromptText() = 0;
  // The prompt-pending flag (shared with the message writer).
  virtual uint8_t& PromptPending() = 0;
};

// Marker codes that stand in the buffer for the characters with a meaning to the lexer.
constexpr unsigned char kMarkNumberSign = 0xA3;
constexpr unsigned char kMarkApostrophe = 0xA7;
constexpr unsigned char kMarkDoubleQuote = 0xA2;

// GetChar results beside characters (0..255).
constexpr int kEditorEnd = -1;       // the statement's input has ended
constexpr int kEditorRestart = 257;  // text was erased: parse the statement again

constexpr int kLineBufferSize = 500;  // at most 499 characters

struct Editor {
  explicit Editor(EditorIo& io_) : io(io_) {}

  EditorIo& io;
  unsigned char line[kLineBufferSize] = {};
  int statement_start = 0;  // first character of the current statement
  int token_start = 0;      // first character of the token being scanned
  int read_pos = 0;         // next character handed to the lexer
  int write_pos = 0;        // end of the typed text
  bool interactive = true;  // reading from the client (first pass)
  bool end_session = false;
  bool end_of_input = false;  // the statement's input has ended (line end, comment, overflow)
  bool line_ended = false;    // the line was ended (LF or "line too long")
  bool erased = false;        // something was erased in this statement
  bool escape = false;        // the previous character was a backslash
  int pending_char = -1;      // a keystroke held back across a restart
  char text_value[kLineBufferSize] = {};  // text of the last WORD token

  // Empties the line (session start, after a finished line).
  void ResetLine();
  // Next character for the lexer: buffered text first, then (interactive pass) a keystroke.
  // Returns 0..255, kEditorEnd or kEditorRestart.
  int GetChar();
  // Steps back over the last character returned by GetChar (the lexer's look-ahead).
  void UngetChar();
  // Cuts the typed text back to `pos` (keeps what lies before it) and reopens the input.
  void CutBack(int pos);
  // Prompt, executed part of the line in "[ ... ] ... ", pending characters. Call under lock.
  void Redisplay();
  // "\r\n" + prompt; sets the prompt-pending flag. Call under lock.
  void PromptShow();
  // A parser or lexer message: CR, then a level-2 message line.
  void ParserMessage(const char* text);
  // The display form of one buffered character (markers as their characters, control
  // characters as "^" and the character XOR 64); returns its length.
  static int DisplayForm(unsigned char c, char out[2]);

 private:
  void Echo(const char* text, size_t size);
  void EchoChar(unsigned char c);
  void EraseLast();
  void ShowRange(int from, int to);
  // Handles one keystroke; returns true when a character was stored or the input ended.
  int HandleKey(int c);
};
