// The command language's lexer: turns the editor's characters into tokens.
#pragma once
#include "measuring/control/editor.h"
#include "measuring/control/keywords.h"

struct TokenValue {
  double number = 0;                // TOK_NUMBER
  const char* text = nullptr;       // TOK_WORD: the editor's text_value
  const KeywordRow* row = nullptr;  // keywords
};

// Scans one token under the editor's output lock (released while waiting for a keystroke).
// Returns a character, a keyword token, TOK_NUMBER, TOK_WORD, TOK_RESTART or 0 (end of the
// statement's input). The token's first character is at editor.token_start.
int CmdLex(Editor& editor, TokenValue& value);
