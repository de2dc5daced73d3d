// %VAR% expansion of settings and command lines (a C string, as a setting or an argument
// arrives), then the mapping of the result to a path and its program name. A text without
// '%' stays as it is, and what a variable holds is never expanded again.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/paths/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setenv("ZARIX_ROOT", "/tmp/paths_fuzz_root", 1);
    setenv("ZarixFuzzA", "C:\\Zarix", 1);
    setenv("ZARIXFUZZB", "%ZarixFuzzA%", 1);
    setenv("ZARIXFUZZC", "", 1);
    ready = true;
  }
  const std::string text = std::string(reinterpret_cast<const char*>(data), size).c_str();
  const std::string expanded = zx::paths::ExpandEnvironment(text);
  if (text.find('%') == std::string::npos && expanded != text) __builtin_trap();
  // A value that itself reads as a variable stays as it is.
  const std::string twice = zx::paths::ExpandEnvironment("%zarixfuzzb%" + text);
  if (twice.compare(0, 12, "%ZarixFuzzA%") != 0) __builtin_trap();
  if (twice.substr(12) != expanded) __builtin_trap();

  zx::paths::MapPath(expanded);
  zx::paths::ProgramBaseName(expanded);
  zx::paths::SameProgramName(expanded, "Vandor.exe");
  return 0;
}
