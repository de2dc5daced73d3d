#include "COMMON.h"

#include <cstdio>

#include "Source/HOOKS.h"

// A program or test that installs no error hook still gets the failure on standard error.
int ReportError(const char* file, int line, uint32_t code) {
  if (service_hooks.reportError != nullptr) return service_hooks.reportError(file, line, code);
  std::fprintf(stderr, "error: %s line %d code 0x%08X\n", file ? file : "?", line, code);
  return 0;
}
