/*
 * Handles the arguments all programs share. A first pass answers "--help" or "--version" on
 * standard output wherever it stands, before anything is refused. A second pass, skipped for kOwn,
 * refuses the first argument the program does not take.
 */
#include "platform/buildinfo/arguments.h"

#include <cstdio>
#include <cstring>

#include "platform/buildinfo/buildinfo.h"

namespace zx {

namespace {

void PrintUsage(std::FILE* out, const ProgramUsage& usage) {
  std::fprintf(out, "usage: %s %s\n", usage.name, usage.usage);
}

int Refuse(const ProgramUsage& usage, const char* argument) {
  std::fprintf(stderr, "%s: unknown argument '%s'\n", usage.name, argument);
  PrintUsage(stderr, usage);
  return 2;
}

}  // namespace

int StandardArguments(int argc, char** argv, const ProgramUsage& usage, OtherArguments others) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr) continue;
    if (std::strcmp(a, "--help") == 0) {
      PrintUsage(stdout, usage);
      if (usage.purpose != nullptr && usage.purpose[0] != '\0') std::printf("%s\n", usage.purpose);
      std::printf("  --help     print this text and exit\n  --version  print the version and exit\n");
      std::fflush(stdout);
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("%s %s\n", usage.name, BuildVersion());
      std::fflush(stdout);
      return 0;
    }
  }
  // kOwn leaves every other argument to the program, so nothing is refused here.
  if (others == OtherArguments::kOwn) return -1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i] != nullptr ? argv[i] : "";
    // Under kStartParameters only an empty argument or one starting with '-' is refused:
    // "--port=1" returns 2, while "COM1:9600" passes. A null entry is taken as empty and refused.
    if (others == OtherArguments::kNone || a[0] == '-' || a[0] == '\0') return Refuse(usage, a);
  }
  return -1;
}

}  // namespace zx
