// The send client's command-line options: each NUL-separated part of the input is one
// argument. Flags, /x=value options with quoted and overlong values, the /t= tags and the
// /r= key, which must never name anything but a service.
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/Pelbrix/pelbrix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PelbrixOptions options;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    const std::string argument = all.substr(start, end - start);
    start = end + 1;
    const ParseResult result = ParseOptionInto(argument.c_str(), &options);
    if (result != ParseOk && result != ParseUsage && result != ParseSyntaxError) __builtin_trap();
    if (options.file.size() > kPelbrixValueMax || options.message.size() > kPelbrixValueMax ||
        options.command.size() > kPelbrixValueMax) {
      __builtin_trap();
    }
    if (options.key.empty() || options.key.find_first_of("\\/") != std::string::npos) __builtin_trap();
    if (options.type != SendTypeNone && (options.type < 1 || options.type > 9)) __builtin_trap();
    const std::string prefix = SendTypePrefix(options.type);
    if (!prefix.empty() && prefix.size() != 4) __builtin_trap();
    if (result != ParseOk) break;  // the program ends with its usage text here
  }
  return 0;
}
