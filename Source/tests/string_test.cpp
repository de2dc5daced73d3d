/*
 * Tests the word-based string helpers. These cover pattern matching with control bytes in the
 * pattern, deleting the matched words in place, number detection, walking words by index,
 * trimming, bounded copies and SafeCopy. Match and delete checks are table-driven. Each match row
 * runs through StringMatch and through StringMatchLine with deleting off. Each delete row is
 * checked by splitting the text that remains with the same word-walking helpers tested further
 * down. SafeCopy is checked against the list that ClearReportedErrors empties and ReportedErrors
 * returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Source/STRING.h"
#include "report_double.h"

namespace string_test {

namespace {

// Skips leading blanks and then steps with StringNextWord until the NUL, taking each word's length
// from StringWordLength. An empty or all-blank text gives an empty vector.
std::vector<std::string> Words(const char* str) {
  std::vector<std::string> words;
  for (const char* p = StringSkipBlanks(str); *p != '\0'; p = StringNextWord(p)) {
    words.emplace_back(p, static_cast<size_t>(StringWordLength(p)));
  }
  return words;
}

// Each copy is followed by one blank. So Repeat("x", 255) + "END" holds 256 words, 255 of them
// before END.
std::string Repeat(const std::string& word, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += word + " ";
  return text;
}

struct MatchCase {
  std::string text;
  std::string pattern;
  int expected;
};

class PatternMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PatternMatch, MatchesAsExpected) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(StringMatch(c.text.c_str(), c.pattern.c_str()), c.expected)
      << "text '" << c.text << "'";
  // Matching without deleting leaves the text alone.
  std::vector<char> copy(c.text.begin(), c.text.end());
  copy.push_back('\0');
  // The third argument 0 turns deleting off; DeleteModeEditsInPlace passes 1.
  EXPECT_EQ(StringMatchLine(copy.data(), c.pattern.c_str(), 0), c.expected);
  EXPECT_EQ(std::string(copy.data()), c.text);
}

// In these rows, "temperature \x01 C" accepts both "21.5" and nothing between the words, while a
// trailing "a \x01" needs at least one more word. Leading, repeated and trailing blanks are
// ignored, but extra text words fail. "\x04\x02" takes exactly two digits, so "12:3", "12:300" and
// "1a:30" fail. "\x03\x02" passes over exactly two words. StringMessagePattern lets noise come
// before STA and needs a 12-digit time, a zone word and text after "?". StringMessagePatternOld
// rejects any leading word.
INSTANTIATE_TEST_SUITE_P(
    Table, PatternMatch,
    ::testing::Values(
        MatchCase{"temperature 21.5 C", "temperature \x01 C", 1},
        MatchCase{"temperature C", "temperature \x01 C", 1},
        MatchCase{"temperature 21.5 F", "temperature \x01 C", 0},
        MatchCase{"Temperature 21.5 C", "temperature \x01 C", 0},
        MatchCase{"   temperature   21.5   C  ", "temperature \x01 C", 1},
        // message lines of the measuring service
        MatchCase{"STA 202401011230 UTC ? antenna 3 defective", StringMessagePattern, 1},
        MatchCase{"noise before STA 202401011230 MEZ ? x", StringMessagePattern, 1},
        MatchCase{"STA 202401011230 UTC ?", StringMessagePattern, 0},
        MatchCase{"STA 202401011230 UTC ? ", StringMessagePattern, 0},
        MatchCase{"STA 20240101123 UTC ? text", StringMessagePattern, 0},
        MatchCase{"STA 2024010112301 UTC ? text", StringMessagePattern, 0},
        MatchCase{"STA 2024010112a0 UTC ? text", StringMessagePattern, 0},
        MatchCase{"STA 202401011230 ? text", StringMessagePattern, 0},
        MatchCase{"01.01.24 12:30:00 ? Antenne 3 defekt", StringMessagePatternOld, 1},
        MatchCase{"01.01.24 12:30:00 ?", StringMessagePatternOld, 0},
        MatchCase{"01.01.2024 12:30:00 ? text", StringMessagePatternOld, 0},
        MatchCase{"x 01.01.24 12:30:00 ? text", StringMessagePatternOld, 0},
        // digit and character counts inside a word
        MatchCase{"12:30", "\x04\x02:\x04\x02", 1},
        MatchCase{"1a:30", "\x04\x02:\x04\x02", 0},
        MatchCase{"12:3", "\x04\x02:\x04\x02", 0},
        MatchCase{"12:300", "\x04\x02:\x04\x02", 0},
        MatchCase{"ab-cd", "\x02\x02-\x02\x02", 1},
        MatchCase{"ab cd", "\x02\x05", 0},
        MatchCase{"123456789 x", "\x04\x09 x", 1},    // a count byte equal to a tab
        MatchCase{"12345678 x", "\x04\x09 x", 0},
        // skipped words
        MatchCase{"a b c d", "a \x03\x02 d", 1},
        MatchCase{"a b d", "a \x03\x02 d", 0},
        MatchCase{"a b", "a \x03\x02", 0},
        MatchCase{"a b c", "a \x03\x02", 1},
        MatchCase{"a b c e", "a \x03\x02", 0},
        // trailing any-words: one word or more
        MatchCase{"a", "a \x01", 0},
        MatchCase{"a b", "a \x01", 1},
        MatchCase{"a b c", "a \x01", 1},
        MatchCase{"a b", "a", 0},
        MatchCase{"a", "a b", 0},
        MatchCase{"", "", 1},
        MatchCase{"", "a", 0},
        // a blank may stand for the text's end, never for a tab
        MatchCase{"a\tb", "a b", 0},
        MatchCase{"a\tb", "a\tb", 1},
        MatchCase{"a b ", "a b", 1},
        // the any-words window holds 255 words
        MatchCase{Repeat("x", 255) + "END", "\x01 END", 1},
        MatchCase{Repeat("x", 256) + "END", "\x01 END", 0}));

struct DeleteCase {
  std::string text;
  std::string pattern;
  int expected;
  std::vector<std::string> left;
};

class PatternDelete : public ::testing::TestWithParam<DeleteCase> {};

// A matched row leaves only the words the pattern's wildcard positions passed over. For example,
// "temperature 21.5 C" leaves {"21.5"}, and a failed match leaves every word in place.
TEST_P(PatternDelete, LeavesTheWordsPassedOver) {
  const DeleteCase& c = GetParam();
  std::vector<char> text(c.text.begin(), c.text.end());
  text.push_back('\0');
  EXPECT_EQ(StringMatchDelete(text.data(), c.pattern.c_str()), c.expected);
  EXPECT_EQ(Words(text.data()), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PatternDelete,
    ::testing::Values(
        DeleteCase{"temperature 21.5 C", "temperature \x01 C", 1, {"21.5"}},
        DeleteCase{"speed 3.4 m/s dir 270 deg", "speed \x01 m/s dir \x03\x01 deg", 1, {"3.4", "270"}},
        DeleteCase{"STA 202401011230 UTC ? antenna 3 defective", StringMessagePattern, 1,
                   {"STA", "UTC", "antenna", "3", "defective"}},
        DeleteCase{"rule  4  name  x  set  y", "rule \x03\x01 name \x01 set \x01", 1, {"4", "x", "y"}},
        // no match: nothing is deleted
        DeleteCase{"temperature 21.5 F", "temperature \x01 C", 0, {"temperature", "21.5", "F"}}));

// Every word here is taken by a literal or a two-digit count, so delete mode leaves an empty
// string.
TEST(StringMatchLine, DeleteModeEditsInPlace) {
  char text[] = "level 12 m";
  EXPECT_EQ(StringMatchLine(text, "level \x04\x02 m", 1), 1);
  EXPECT_STREQ(text, "");
}

// Only the first word of each side is compared: pattern words after a blank are not looked at. A
// tab after the text word gives 0 against a pattern word that ends in a blank. A "\x02" with no
// count byte after it takes no characters, so "ab" fails.
TEST(StringMatchWord, OneWordAgainstOnePatternWord) {
  EXPECT_EQ(StringMatchWord("12:30 rest", "\x04\x02:\x04\x02"), 1);
  EXPECT_EQ(StringMatchWord("12:30", "\x04\x02:\x04\x02 rest"), 1);
  EXPECT_EQ(StringMatchWord("12:30\trest", "\x04\x02:\x04\x02 rest"), 0);
  EXPECT_EQ(StringMatchWord("abc", "ab"), 0);
  EXPECT_EQ(StringMatchWord("ab", "abc"), 0);
  EXPECT_EQ(StringMatchWord("ab", "\x02"), 0);  // count byte missing: no characters
}

struct NumberCase {
  const char* text;
  int expected;
};

class IsNumber : public ::testing::TestWithParam<NumberCase> {};

// The rows accept digits with '.' or ',' ("3,5", "1,000.25") after leading blanks. They reject a
// sign, a letter, a second '.' and an empty or all-blank text.
TEST_P(IsNumber, FirstWord) {
  EXPECT_EQ(StringIsNumber(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, IsNumber,
                         ::testing::Values(NumberCase{"3,5", 1}, NumberCase{"1.2.3", 0},
                                           NumberCase{"-4", 0}, NumberCase{"", 0},
                                           NumberCase{" \t ", 0}, NumberCase{"1.5", 1},
                                           NumberCase{"  42 abc", 1}, NumberCase{"4a", 0},
                                           NumberCase{"1,000.25", 1}, NumberCase{"+1", 0}));

// Tabs count as blanks. Indices count from 1 here (2 is beta, 3 is gamma), and index 0 also gives
// the first word. Past the last word the pointer sits on the NUL and the length is 0.
TEST(StringWords, WalkCountAndMeasure) {
  const char* text = "  alpha\tbeta  gamma ";
  EXPECT_EQ(StringWordCount(text), 3);
  EXPECT_EQ(StringWordCount(" \t"), 0);
  EXPECT_STREQ(StringWordAt(text, 0), "alpha\tbeta  gamma ");
  EXPECT_STREQ(StringWordAt(text, 2), "beta  gamma ");
  EXPECT_STREQ(StringWordAt(text, 9), "");
  EXPECT_EQ(StringWordLengthAt(text, 3), 5);
  EXPECT_EQ(StringWordLengthAt(text, 4), 0);
  EXPECT_STREQ(StringNextWord(text), "beta  gamma ");
  EXPECT_EQ(StringIsNumberAt("a 7 b", 2), 1);
  EXPECT_EQ(StringIsNumberAt("a 7 b", 3), 0);
}

// StringDeleteWordAt(text, 2) removes "three" but keeps the blank before it, giving "   two ". An
// index past the last word changes nothing.
TEST(StringWords, DeleteWord) {
  char text[] = "  one  two three";
  StringDeleteWord(text);
  EXPECT_STREQ(text, "   two three");  // leading blanks stay, one blank after goes
  StringDeleteWordAt(text, 2);
  EXPECT_STREQ(text, "   two ");
  StringDeleteWordAt(text, 5);  // no such word
  EXPECT_STREQ(text, "   two ");
}

// StringTrim strips blanks and tabs at both ends and returns the new length. StringCopyLeft copies
// at most n characters and ends the copy with a NUL, so n = 0 gives "" and an n beyond the source
// copies all of it. StringContains is case-sensitive, and an empty needle gives 0.
TEST(StringWords, TrimCopyContains) {
  char text[] = " \t a b \t ";
  EXPECT_EQ(StringTrim(text), 3);
  EXPECT_STREQ(text, "a b");
  char blanks[] = "   ";
  EXPECT_EQ(StringTrim(blanks), 0);

  char dst[8] = "xxxxxxx";
  StringCopyLeft("abcdef", 0, dst);
  EXPECT_STREQ(dst, "");
  StringCopyLeft("abcdef", 3, dst);
  EXPECT_STREQ(dst, "abc");
  StringCopyLeft("ab", 5, dst);
  EXPECT_STREQ(dst, "ab");

  EXPECT_EQ(StringContains("Systemstatus Wartung", "Wartung"), 1);
  EXPECT_EQ(StringContains("Systemstatus", "wartung"), 0);
  EXPECT_EQ(StringContains("Systemstatus", ""), 0);
  EXPECT_EQ(StringIsDigit('0'), 1);
  EXPECT_EQ(StringIsDigit('9'), 1);
  EXPECT_EQ(StringIsDigit('a'), 0);
}

// SafeCopy returns 1 only when the text and its NUL fit in the given size. Otherwise it returns 0,
// writing the error text if that text and its NUL fit, and leaving the destination untouched if
// not. The error list is cleared first so the final check sees only what SafeCopy reports.
TEST(SafeCopy, CopiesOnlyWhatFits) {
  ClearReportedErrors();
  const std::string error = "L\xE4ngenfehler STRING.C SafeCopy";
  // The size thresholds below rest on this length of 30.
  ASSERT_EQ(error.size(), 30u);

  char dst[64];
  // "hello" plus its NUL needs 6 bytes, so 6 is the smallest size that succeeds and 5 fails.
  EXPECT_EQ(SafeCopy(dst, "hello", 6), 1);
  EXPECT_STREQ(dst, "hello");

  std::memset(dst, '#', sizeof dst);
  EXPECT_EQ(SafeCopy(dst, "hello", 5), 0);
  EXPECT_EQ(dst[0], '#');  // too small for the error text: unchanged

  // 30 bytes cannot hold the 30-character error text and its NUL.
  std::string long_text(40, 'a');
  std::memset(dst, '#', sizeof dst);
  EXPECT_EQ(SafeCopy(dst, long_text.c_str(), 30), 0);
  EXPECT_EQ(dst[0], '#');
  EXPECT_EQ(dst[30], '#');

  std::memset(dst, '#', sizeof dst);
  EXPECT_EQ(SafeCopy(dst, long_text.c_str(), 31), 0);
  EXPECT_EQ(std::string(dst), error);
  // The untouched byte at index 31 shows that only the 30 characters and the NUL were written.
  EXPECT_EQ(dst[31], '#');
  EXPECT_TRUE(ReportedErrors().empty());  // a text that does not fit is no library failure
}

}  // namespace

}  // namespace string_test
