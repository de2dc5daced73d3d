// The keyword table and its abbreviation rule.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <strings.h>

#include "measuring/control/keywords.h"

namespace keywords_test {

namespace {

// One row of the table below: the text handed to KeywordLookup and the token it must give, 0 when
// no keyword may match.
struct Lookup {
  const char* text;
  int token;  // 0 = not a keyword
};

class Abbreviations : public ::testing::TestWithParam<Lookup> {
 protected:
  // The table is sorted once, before any case of the suite runs, so every lookup works on the
  // sorted order.
  static void SetUpTestSuite() { KeywordTableSort(); }
};

TEST_P(Abbreviations, Lookup) {
  const Lookup& l = GetParam();
  const KeywordRow* row = KeywordLookup(l.text);
  // A null row means no match and is compared as 0.
  EXPECT_EQ(row ? row->token : 0, l.token) << l.text;
}

// The cases show the rule. A prefix matches only when it names one keyword ("sav" gives save, "s"
// and "serv" give nothing). Case is ignored ("SERVICE", "MIN"). Some keywords take no short form
// ("ack" fails, "acknowledge" passes). Text longer than a keyword ("minheightx") fails, and so
// does the empty string.
INSTANTIATE_TEST_SUITE_P(
    Table, Abbreviations,
    ::testing::Values(
        Lookup{"sync", KW_SYNCHRONIZE}, Lookup{"sav", KW_SAVE}, Lookup{"s", 0},
        Lookup{"serv", 0}, Lookup{"service", KW_SERVICE}, Lookup{"SERVICE", KW_SERVICE},
        Lookup{"acknowledge", KW_ACKNOWLEDGE}, Lookup{"ack", 0}, Lookup{"save2", KW_SAVE2},
        Lookup{"save", KW_SAVE}, Lookup{"signal", KW_SIGNALNOISERATIO}, Lookup{"sig", 0},
        Lookup{"signal noise ratio", KW_SIGNALNOISERATIO}, Lookup{"<number>", 0},
        Lookup{"<num", 0}, Lookup{"MIN", KW_MINHEIGHT}, Lookup{"mes", KW_MESZ},
        Lookup{"me", 0}, Lookup{"mez", KW_MEZ}, Lookup{"supportmess", KW_SUPPORTMESS},
        Lookup{"support", 0}, Lookup{"supportM", KW_SUPPORTMESS}, Lookup{"rese", KW_RESET},
        Lookup{"res", 0}, Lookup{"restart", KW_RESTART}, Lookup{"n", 0}, Lookup{"n0", KW_N0},
        Lookup{"t7", 0}, Lookup{"t7488", KW_T7488}, Lookup{"end", KW_END}, Lookup{"e", 0},
        Lookup{"hieght", 0}, Lookup{"minheightx", 0}, Lookup{"", 0}, Lookup{"inst", KW_INSTANTANEOUS},
        Lookup{"timeser", KW_TIMESERIES}, Lookup{"times", 0}, Lookup{"u", KW_U}));

TEST(KeywordTable, RowsAndTokens) {
  std::set<std::string> words;
  std::set<int> tokens;
  for (const KeywordRow& row : KeywordTable) {
    // insert reports false for a word already seen, so any duplicate word fails here.
    EXPECT_TRUE(words.insert(row.word).second) << row.word;
    tokens.insert(row.token);
  }
  // Every keyword token 258..375 except the internal quantity codes and the two unused
  // numbers, plus 378 and the number row.
  for (int t = 258; t <= 378; ++t) {
    // Tokens 307 to 315, 273, 274 and 377 must be absent. Every other number from 258 to 378 must
    // be carried by at least one row.
    bool expected = !(t >= 307 && t <= 315) && t != 273 && t != 274 && t != 377;
    EXPECT_EQ(tokens.count(t) == 1, expected) << t;
  }
}

TEST(KeywordTable, SortIsCaseInsensitive) {
  KeywordTableSort();
  // Comparing each adjacent pair from index 1 on checks that the sorted table never descends when
  // case is ignored.
  for (int i = 1; i < kKeywordCount; ++i)
    EXPECT_LE(strcasecmp(KeywordTable[i - 1].word, KeywordTable[i].word), 0);
}

}  // namespace

}  // namespace keywords_test
