// Faultra: sends one error or warning line of the measuring system through the send client.
#include "Source/HOOKS.h"
#include "tools/Faultra/faultra.h"
#include "platform/buildinfo/arguments.h"

int main(int argc, char** argv) {
  static const zx::ProgramUsage usage{"Faultra", "[/? | /v | /q | /e=CODE | /w=CODE | /s=... | /r=... | CODE] | --help | --version",
                                      "The error-message tool: sends an error or warning line through the send client (/? for its options)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kOwn); done >= 0) return done;
  // The library's failure reports: this tool has nobody to tell.
  service_hooks.reportError = [](const char*, int, uint32_t) { return 0; };
  return faultra::Main(argc, argv);
}
