// The lexer over stored text (execution pass): tokens, values and where they start.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "measuring/control/lexer.h"
#include "measuring/control/tests/session_fake.h"

namespace lexer_test {

namespace {

// Lexes `text` as the execution pass does (markers stored as the editor stores them).
std::vector<std::string> Lex(const std::string& text, std::string* messages = nullptr) {
  // Keywords are matched through the sorted table, so Lex sorts it itself.
  KeywordTableSort();
  FakeIo io("");
  Editor ed(io);
  ed.ResetLine();
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // #, ' and " become the marker bytes the editor stores, so the lexer sees the text as it would
    // see stored text.
    if (c == '#') c = kMarkNumberSign;
    if (c == '\'') c = kMarkApostrophe;
    if (c == '"') c = kMarkDoubleQuote;
    ed.line[ed.write_pos++] = c;
  }
  // Turning interactive off selects the execution pass.
  ed.interactive = false;
  std::vector<std::string> out;
  // At most 100 tokens are read, so a lexer that never reaches the end of input cannot hang the
  // test.
  for (int guard = 0; guard < 100; ++guard) {
    TokenValue v;
    int t = CmdLex(ed, v);
    if (t == TOK_END_OF_INPUT) break;
    std::string s;
    if (t == TOK_NUMBER) s = "N" + Num(v.number);
    else if (t == TOK_WORD) s = std::string("W<") + v.text + ">";
    else if (t == TOK_RESTART) s = "RESTART";
    else if (t > 257) s = "K" + std::string(KeywordWord(t));
    else s = std::string(1, static_cast<char>(t));
    // token_start is the offset, from 0, where the token begins in the line.
    out.push_back(s + "@" + std::to_string(ed.token_start));
    // After RESTART the line is abandoned, so nothing more is read.
    if (t == TOK_RESTART) break;
  }
  if (messages) *messages = io.out;
  // Every output lock the lexer took must have been given back.
  EXPECT_EQ(io.lock_depth, 0);
  return out;
}

using V = std::vector<std::string>;

struct LexCase {
  const char* text;
  V tokens;
};

class Tokens : public ::testing::TestWithParam<LexCase> {};

TEST_P(Tokens, Scan) { EXPECT_EQ(Lex(GetParam().text), GetParam().tokens) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Table, Tokens,
    ::testing::Values(
        LexCase{"min=30", V{"Kminheight@0", "=@3", "N30@4"}},
        LexCase{"  12.5e1,.5", V{"N125@2", ",@8", "N0.5@9"}},
        LexCase{"1e-2 3E+1", V{"N0.01@0", "N30@5"}},
        LexCase{"1e", V{"N1@0", "W<e>@1"}},
        LexCase{". x", V{".@0", "W<x>@2"}},
        LexCase{"-5", V{"-@0", "N5@1"}},
        LexCase{"abc12 x9y", V{"W<abc12>@0", "W<x9y>@6"}},
        LexCase{"'a b' \"c'd\"", V{"W<a b>@0", "W<c'd>@6"}},
        LexCase{"''", V{"W<>@0"}},
        LexCase{"stop # start", V{"Kstop@0"}},
        LexCase{"n0:a1", V{"Kn0@0", ":@2", "Ka1@3"}},
        LexCase{"signal;", V{"Ksignal noise ratio@0", ";@6"}},
        LexCase{"\t@", V{"@@1"}}));

TEST(Lexer, NumberOverflowCutsBack) {
  std::string messages;
  // 1e999 does not fit, so the lexer reports it and redisplays the line up to the faulty token
  // (offset 4). It then returns RESTART.
  EXPECT_EQ(Lex("min=1e999", &messages), (V{"Kminheight@0", "=@3", "RESTART@4"}));
  EXPECT_EQ(messages, "\r{2:number overflow}\r\n> min=");
}

TEST(Lexer, UnclosedQuote) {
  std::string messages;
  EXPECT_EQ(Lex("save 'abc", &messages), (V{"Ksave@0", "RESTART@5"}));
  EXPECT_EQ(messages, "\r{2:quotes (') missing}\r\n> save ");
  // The # inside the double quotes becomes its marker before lexing, and the double quote is still
  // reported missing.
  EXPECT_EQ(Lex("save \"a#b\"", &messages), (V{"Ksave@0", "RESTART@5"}));
  EXPECT_EQ(messages, "\r{2:quotes (\") missing}\r\n> save ");
}

TEST(Lexer, LongWordKeptWhole) {
  const std::string w(499, 'q');
  // 499 characters come back as one word, uncut.
  EXPECT_EQ(Lex(w), (V{"W<" + w + ">@0"}));
}

}  // namespace

}  // namespace lexer_test
