// Faultra: sends one error or warning line of the measuring system through the send client.
#include <cstdio>

#include "Source/HOOKS.h"
#include "tools/Faultra/faultra.h"
#include "platform/buildinfo/arguments.h"

int main(int argc, char** argv) {
  static const zx::ProgramUsage usage{"Faultra", "[/? | /v | /q | /e=CODE | /w=CODE | /s=... | /r=... | CODE] | --help | --version",
                                      "The error-message tool: sends an error or warning line through the send client (/? for its options)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kOwn); done >= 0) return done;
  // No option of its command line begins with "--": such a word is a mistyped --help or
  // --version, refused as in every program rather than taken as an error code.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i][0] == '-' && argv[i][1] == '-') {
      std::fprintf(stderr, "%s: unknown argument '%s'\nusage: %s %s\n", usage.name, argv[i], usage.name, usage.usage);
      return 2;
    }
  }
  // The library's failure reports: this tool has nobody to tell.
  service_hooks.reportError = [](const char*, int, uint32_t) { return 0; };
  return faultra::Main(argc, argv);
}
