// The arguments every program answers alike: "--help" prints its usage, "--version" the
// build's version, and an argument it does not take is refused with the usage on standard
// error and exit code 2.
#pragma once

namespace zx {

// What a program takes besides "--help" and "--version".
enum class OtherArguments {
  kNone,             // nothing: every other argument is refused
  kStartParameters,  // a service's start parameters: words, never an option ("-x", "--x")
  kOwn,              // the program parses its own (a tool with its own options)
};

struct ProgramUsage {
  const char* name;     // "Vandor"
  const char* usage;    // what follows the name on the usage line: "[--help | --version]"
  const char* purpose;  // one line that says what the program is, for --help
};

// Checks the arguments. -1: the program goes on; otherwise the exit code the program ends
// with (0 after --help or --version, 2 after a refused argument), its text already printed.
int StandardArguments(int argc, char** argv, const ProgramUsage& usage, OtherArguments others);

}  // namespace zx
