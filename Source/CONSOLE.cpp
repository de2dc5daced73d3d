/*
 * Small console output helpers that flush after every write, and an exit that passes errno on as
 * the exit code.
 */
#include "Source/CONSOLE.h"

#include <cerrno>
#include <cstdlib>

void PrintSlash(FILE* stream) {
  std::fputc('/', stream);
  std::fflush(stream);
}

int PrintBlanks(FILE* stream, int n) {
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) std::fputc(' ', stream);
  std::fflush(stream);
  return n;
}

void ExitWithErrno(void) {
  const int code = errno;
  std::exit(code);
}
