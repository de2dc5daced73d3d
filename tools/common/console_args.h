// The arguments of the small console tools ("conhue FOREGROUND BACKGROUND", "conspan WIDTH
// HEIGHT"): two whole numbers. Header-only.
#pragma once
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace console_args {

// A whole number and nothing after it (leading blanks allowed), as one converted "%d%c"
// field; numbers outside int are refused instead of being undefined.
inline bool PlainNumber(const char* text, int& value) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  if (end == p || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// Exactly two arguments after the program name, both plain numbers.
inline bool TwoNumbers(int argc, char** argv, int& first, int& second) {
  return argc == 3 && PlainNumber(argv[1], first) && PlainNumber(argv[2], second);
}

}  // namespace console_args
