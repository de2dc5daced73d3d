// STRING: words of a text and word patterns.
#include "STRING.h"

#include <cstring>

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\0'; }

// Pattern bytes that are followed by a count byte.
bool HasCount(char c) { return c == StringAnyChars || c == StringSkipWords || c == StringDigits; }

// End of the pattern word at p. Count bytes are stepped over as counts, so a count that
// happens to be 9 or 32 does not split the word.
const char* PatternWordEnd(const char* p) {
  while (!IsSeparator(*p)) {
    if (HasCount(*p) && p[1] != '\0') {
      p += 2;
    } else {
      ++p;
    }
  }
  return p;
}

const char* NextPatternWord(const char* p) { return StringSkipBlanks(PatternWordEnd(p)); }

bool IsAnyWords(const char* p) { return p[0] == StringAnyWords && IsSeparator(p[1]); }

bool IsSkipWords(const char* p) { return p[0] == StringSkipWords; }

// Deletes the word at t (t at a word's start) and gives the start of the word now there.
char* DeleteAndSkip(char* t) {
  StringDeleteWord(t);
  return StringSkipBlanks(t);
}

// Walks the text and the pattern line; writes to str only when del is set.
int MatchLine(char* str, const char* pattern, int del) {
  char* t = StringSkipBlanks(str);
  const char* p = StringSkipBlanks(pattern);
  bool after_any_words = false;
  for (;;) {
    if (*t == '\0') return *p == '\0' ? 1 : 0;
    if (*p == '\0') return after_any_words ? 1 : 0;
    after_any_words = false;

    if (IsAnyWords(p)) {
      p = NextPatternWord(p);
      if (*p == '\0' || IsAnyWords(p) || IsSkipWords(p)) {
        after_any_words = (*p == '\0');
        continue;
      }
      // The next pattern word against the current text word and up to 255 following ones.
      for (int passed = 0; !StringMatchWord(t, p); ++passed) {
        if (passed == 255) return 0;
        t = StringNextWord(t);
        if (*t == '\0') return 0;
      }
      t = del ? DeleteAndSkip(t) : StringNextWord(t);
      p = NextPatternWord(p);
      continue;
    }

    if (IsSkipWords(p)) {
      int n = static_cast<unsigned char>(p[1]);
      for (int i = 0; i < n; ++i) {
        if (*t == '\0') return 0;
        t = StringNextWord(t);
      }
      p = NextPatternWord(p);
      continue;
    }

    if (!StringMatchWord(t, p)) return 0;
    t = del ? DeleteAndSkip(t) : StringNextWord(t);
    p = NextPatternWord(p);
  }
}

// The 30 characters "L\xE4ngenfehler STRING.C SafeCopy" in the system's code page.
constexpr char kSafeCopyError[] = "L\xE4ngenfehler STRING.C SafeCopy";

}  // namespace

const char* StringSkipBlanks(const char* str) {
  while (*str == ' ' || *str == '\t') ++str;
  return str;
}

const char* StringNextWord(const char* str) {
  const char* p = StringSkipBlanks(str);
  while (!IsSeparator(*p)) ++p;
  return StringSkipBlanks(p);
}

const char* StringWordAt(const char* str, int n) {
  const char* p = StringSkipBlanks(str);
  for (int i = 1; i < n && *p != '\0'; ++i) p = StringNextWord(p);
  return p;
}

int StringWordLength(const char* str) {
  const char* p = StringSkipBlanks(str);
  int length = 0;
  while (!IsSeparator(p[length])) ++length;
  return length;
}

int StringWordLengthAt(const char* str, int n) { return StringWordLength(StringWordAt(str, n)); }

int StringWordCount(const char* str) {
  int count = 0;
  for (const char* p = StringSkipBlanks(str); *p != '\0'; p = StringNextWord(p)) ++count;
  return count;
}

int StringIsDigit(int character) { return character >= '0' && character <= '9' ? 1 : 0; }

int StringIsNumber(const char* str) {
  const char* p = StringSkipBlanks(str);
  int length = StringWordLength(p);
  if (length == 0) return 0;
  int dots = 0;
  for (int i = 0; i < length; ++i) {
    char c = p[i];
    if (StringIsDigit(static_cast<unsigned char>(c)) || c == ',') continue;
    if (c == '.' && ++dots == 1) continue;
    return 0;
  }
  return 1;
}

int StringIsNumberAt(const char* str, int n) { return StringIsNumber(StringWordAt(str, n)); }

int StringContains(const char* str, const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  return std::strstr(str, text) != nullptr ? 1 : 0;
}

void StringCopyLeft(const char* src, int n, char* dst) {
  size_t length = n > 0 ? strnlen(src, static_cast<size_t>(n)) : 0;
  std::memcpy(dst, src, length);
  dst[length] = '\0';
}

int StringTrim(char* str) {
  char* start = StringSkipBlanks(str);
  size_t length = std::strlen(start);
  while (length > 0 && (start[length - 1] == ' ' || start[length - 1] == '\t')) --length;
  std::memmove(str, start, length);
  str[length] = '\0';
  return static_cast<int>(length);
}

void StringDeleteWord(char* str) {
  char* word = StringSkipBlanks(str);
  char* rest = word + StringWordLength(word);
  if (*rest == ' ' || *rest == '\t') ++rest;
  std::memmove(word, rest, std::strlen(rest) + 1);
}

void StringDeleteWordAt(char* str, int n) { StringDeleteWord(StringWordAt(str, n)); }

int StringMatchWord(const char* str, const char* pattern) {
  const char* t = StringSkipBlanks(str);
  const char* p = StringSkipBlanks(pattern);
  for (;;) {
    char pc = *p;
    if (IsSeparator(pc)) {
      char tc = *t;
      if (!IsSeparator(tc)) return 0;
      // Both words end here; a blank may stand for the text's end, never for a tab.
      if (tc == pc || (pc == ' ' && tc == '\0') || (pc == '\0' && tc == ' ')) return 1;
      return 0;
    }
    if (pc == StringAnyChars || pc == StringDigits) {
      if (p[1] == '\0') {  // a count byte missing at the pattern's end counts as 0
        ++p;
        continue;
      }
      int n = static_cast<unsigned char>(p[1]);
      for (int i = 0; i < n; ++i, ++t) {
        if (IsSeparator(*t)) return 0;
        if (pc == StringDigits && !StringIsDigit(static_cast<unsigned char>(*t))) return 0;
      }
      p += 2;
      continue;
    }
    if (*t != pc) return 0;
    ++t;
    ++p;
  }
}

int StringMatchLine(char* str, const char* pattern, int del) { return MatchLine(str, pattern, del); }

int StringMatch(const char* str, const char* pattern) {
  // Without deleting the text is only read.
  return MatchLine(const_cast<char*>(str), pattern, 0);
}

int StringMatchDelete(char* str, const char* pattern) {
  if (!MatchLine(str, pattern, 0)) return 0;
  MatchLine(str, pattern, 1);
  return 1;
}

int SafeCopy(char* dst, const char* src, size_t size) {
  size_t length = std::strlen(src);
  if (length < size) {
    std::memcpy(dst, src, length + 1);
    return 1;
  }
  if (size >= sizeof(kSafeCopyError)) std::memcpy(dst, kSafeCopyError, sizeof(kSafeCopyError));
  return 0;
}
