// A small service for the frame's tests. It says on standard output what the frame asked
// of it. ServiceInit's result is the DWORD value InitResult of its Parameters key, or the
// start parameter RESULT=n; each parameter FAIL=code reports that code with a line number.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"

namespace {

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
  std::fflush(stdout);
}

}  // namespace

int ReportError(const char* file, int line, uint32_t code) { return ServiceReportError(file, line, code); }

uint16_t ServiceInit(const char* parameters) {
  const char* key = RegistryGetBaseKey();
  Say("key %s", key != nullptr ? key : "(none)");
  Say("init %s", parameters != nullptr ? parameters : "(null)");
  uint32_t result = 0;
  RegistryReadDword("InitResult", &result);
  std::string text = parameters != nullptr ? parameters : "";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.rfind("RESULT=", 0) == 0) {
      result = static_cast<uint32_t>(std::strtoul(word.c_str() + 7, nullptr, 0));
    } else if (word.rfind("FAIL=", 0) == 0) {
      ReportError(__FILE__, __LINE__, static_cast<uint32_t>(std::strtoul(word.c_str() + 5, nullptr, 0)));
    }
  }
  return static_cast<uint16_t>(result);
}

int ServiceExit(void) {
  Say("exit");
  return 0;
}

int ServiceOnPause(void) {
  Say("pause");
  return 0;
}

int ServiceOnContinue(void) {
  Say("continue");
  return 0;
}

int main() { return ServiceRun("ServiceProbe", "", ProcessData) != 0 ? 0 : 1; }
