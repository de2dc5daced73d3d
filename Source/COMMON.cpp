#include "COMMON.h"

#include <cstdio>

// Programs supply their own ReportError (services write an error event). A program or test
// that links library modules without one still gets the failure on standard error.
__attribute__((weak)) int ReportError(const char* file, int line, uint32_t code) {
  std::fprintf(stderr, "error: %s line %d code 0x%08X\n", file ? file : "?", line, code);
  return 0;
}
