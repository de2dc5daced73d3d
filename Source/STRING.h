// STRING: a text as a sequence of words, and word patterns matched against texts.
//
// A word is a run of characters other than blank, tab and NUL; word numbers count from 1.
// Pattern words may hold, besides literal characters:
//   StringAnyChars n  (0x02 n)  exactly n arbitrary characters of the word
//   StringDigits n    (0x04 n)  exactly n decimal digits
// and whole pattern words with a meaning of their own:
//   StringAnyWords    (0x01)    any number of text words (0..255) before the next pattern
//                               word; as the last pattern word: one or more remaining words
//   StringSkipWords n (0x03 n)  exactly n text words skipped
// All functions are pure apart from the in-place edits that say so.
#pragma once
#include <cstddef>

constexpr char StringAnyWords = '\x01';
constexpr char StringAnyChars = '\x02';
constexpr char StringSkipWords = '\x03';
constexpr char StringDigits = '\x04';

// A message line of the measuring service: any words, a 12-digit time, one word, "?", text.
constexpr const char* StringMessagePattern = "\x01 \x04\x0c \x03\x01 ? \x01";
// The older form: 8-character date and time words, "?", text.
constexpr const char* StringMessagePatternOld = "\x02\x08 \x02\x08 ? \x01";

// Pointer past leading blanks and tabs.
const char* StringSkipBlanks(const char* str);
// Start of the next word: past the current word and the blanks and tabs after it.
const char* StringNextWord(const char* str);
// Word n (n of 1 or less: the first word); points at the text's end when there is none.
const char* StringWordAt(const char* str, int n);
// Length of the first word.
int StringWordLength(const char* str);
// Length of word n.
int StringWordLengthAt(const char* str, int n);
// Number of words.
int StringWordCount(const char* str);
// 1 for '0' to '9', else 0.
int StringIsDigit(int character);
// 1 when the first word consists of digits, ',' and at most one '.'; 0 otherwise or empty.
int StringIsNumber(const char* str);
int StringIsNumberAt(const char* str, int n);
// 1 when text occurs in str; 0 otherwise and for an empty text.
int StringContains(const char* str, const char* text);
// The first n characters of src (fewer when src is shorter) and a NUL into dst.
void StringCopyLeft(const char* src, int n, char* dst);
// Removes leading and trailing blanks and tabs in place; gives the new length.
int StringTrim(char* str);
// Deletes the first word and one blank or tab after it, in place (leading blanks stay).
void StringDeleteWord(char* str);
void StringDeleteWordAt(char* str, int n);
// 1 when the word at str matches one pattern word.
int StringMatchWord(const char* str, const char* pattern);
// 1 when str matches the pattern line. With delete set, every text word matched by a
// literal pattern word is deleted from str, leaving the words that 0x01 and 0x03 passed.
int StringMatchLine(char* str, const char* pattern, int del);
// StringMatchLine without deleting.
int StringMatch(const char* str, const char* pattern);
// Matches without deleting; when that matches, once more with deleting. 1 / 0.
int StringMatchDelete(char* str, const char* pattern);
// Copies src into dst when strlen(src) < size: 1. Else 0, and dst receives an error text
// when that fits, or stays unchanged.
int SafeCopy(char* dst, const char* src, size_t size);

// Non-const forms for callers that edit the text they walk.
inline char* StringSkipBlanks(char* str) {
  return const_cast<char*>(StringSkipBlanks(static_cast<const char*>(str)));
}
inline char* StringNextWord(char* str) {
  return const_cast<char*>(StringNextWord(static_cast<const char*>(str)));
}
inline char* StringWordAt(char* str, int n) {
  return const_cast<char*>(StringWordAt(static_cast<const char*>(str), n));
}
