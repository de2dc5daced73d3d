// Pelbrix, the send client: one run hands its lines to the send service and ends.
#include <cstdio>

#include "Source/HOOKS.h"
#include "relay/Pelbrix/pelbrix.h"
#include "platform/buildinfo/arguments.h"
#include "platform/root/root.h"

int main(int argc, char** argv) {
  static const zx::ProgramUsage usage{"Pelbrix", "[/? | /v | /q | /c=COMMAND | /f=FILE | /m=MESSAGE | /o=OPTION | /r=KEY | /t=...] | --help | --version",
                                      "The send client: hands lines, files and messages to the send service (/? for its options)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kOwn); done >= 0) return done;
  // No option of its command line begins with "--": such a word is a mistyped --help or
  // --version, refused as in every program rather than taken as an ignored word.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i][0] == '-' && argv[i][1] == '-') {
      std::fprintf(stderr, "%s: unknown argument '%s'\nusage: %s %s\n", usage.name, argv[i], usage.name, usage.usage);
      return 2;
    }
  }
  // Its message files and their folders are not open to others, whatever the mask.
  zx::LimitCreationModes();
  // The send client ignores every report of the library.
  service_hooks.reportError = [](const char*, int, uint32_t) { return 0; };
  return PelbrixMain(argc, argv);
}
