// The error-message tool's arguments (each NUL-separated part of the input is one): codes in
// decimal and hexadecimal, /e= /w= /r= /s= and flags. For arguments that would run, the send
// client's command line built from them must split back into exactly the client, the
// message line and the key: no argument may smuggle another one in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tools/Faultra/faultra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::string all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts = {"Faultra"};
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    parts.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& p : parts) argv.push_back(p.c_str());
  faultra::Settings settings;
  settings.send_client = faultra::kDefaultSendClient;
  const faultra::ParseResult result =
      faultra::ParseArguments(static_cast<int>(argv.size()), argv.data(), settings, sink);
  if (result != faultra::ParseResult::kRun) return 0;

  const int64_t t = static_cast<int64_t>(settings.code) * 997;  // any time of the code's choosing
  const std::string line = faultra::ErrorLine(settings.code, settings.error, t);
  if (line.size() > faultra::kLineRoom) __builtin_trap();
  const std::string command = faultra::SendCommand(settings.send_client, line, settings.key);
  if (command.size() > faultra::kCommandRoom) __builtin_trap();
  if (command.empty() || settings.send_client.empty()) return 0;
  const std::vector<std::string> split = zx::process::SplitCommandLine(command);
  const std::vector<std::string> expected = {settings.send_client, "/m=" + line, "/r=" + settings.key};
  if (split != expected) __builtin_trap();
  return 0;
}
