// A Windows command line as the services and tools are given one (settings, start
// parameters, other programs): split as the C runtime does and mapped to the program to run.
// An argument list quoted the documented way must split back into itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace {

// Quotes an argument so that the C runtime's rules give it back unchanged.
std::string Quote(const std::string& argument) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> argv = zx::process::SplitCommandLine(line);
  zx::process::WindowsCommandArgv(line);
  if (!argv.empty()) zx::process::WindowsProgramFile(argv[0]);

  // The parts after the first as arguments of a program without quotes or blanks.
  std::vector<std::string> arguments;
  std::string_view rest = line;
  while (!rest.empty()) {
    const size_t cut = rest.find('\n');
    arguments.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string quoted = "program";
  for (const std::string& a : arguments) quoted += " " + Quote(a);
  std::vector<std::string> expected = {"program"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  if (zx::process::SplitCommandLine(quoted) != expected) __builtin_trap();
  return 0;
}
