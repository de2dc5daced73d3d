// The extraction tool's command line and usage text, in the send tools' console style
// (relay/Pelbrix/console.h).
#pragma once
#include <cstdio>
#include <optional>
#include <string>

#include "tools/Extrova/extract.h"

namespace extrova {

constexpr const char* kProgramName = "Extrova";
constexpr size_t kMaxOptionValue = 1023;

struct Options {
  // /z=; unset = the one beside the measuring service; empty = none (a path beyond the room)
  std::optional<std::string> definition_file;
  std::string serial_port;      // kept, not used
};

enum class OptionResult { kGoOn, kUsage, kSyntaxError };

// Writes the usage text (the syntax-error line to err when flagged).
void WriteUsage(FILE* out, FILE* err, bool syntax_error);
// Writes the usage text and ends the program with errno as exit code.
[[noreturn]] void PrintUsage(bool syntax_error);

// One command-line argument: options in order, /i= entries appended to the list.
OptionResult ParseOption(const char* argument, Options& options, ExtractState& state);

}  // namespace extrova
