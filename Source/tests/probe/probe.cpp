// A small service for the frame's tests. It says on standard output what the frame asked
// of it. Its start hook's result is the DWORD value InitResult of its Parameters key, or the
// start parameter RESULT=n; each parameter FAIL=code reports that code with a line number.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Source/COMMON.h"
#include "Source/HOOKS.h"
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

uint16_t ProbeInit(const char* parameters) {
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

int ProbeExit() {
  Say("exit");
  return 0;
}

int ProbePause() {
  Say("pause");
  return 0;
}

int ProbeContinue() {
  Say("continue");
  return 0;
}

}  // namespace

int main() {
  service_hooks.serviceInit = ProbeInit;
  service_hooks.serviceExit = ProbeExit;
  service_hooks.serviceOnPause = ProbePause;
  service_hooks.serviceOnContinue = ProbeContinue;
  service_hooks.reportError = ServiceReportError;
  return ServiceRun("ServiceProbe", "", ProcessData) != 0 ? 0 : 1;
}
