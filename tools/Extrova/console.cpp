/*
 * Parses the extraction tool's command line and prints its usage text. ParseOption takes one
 * argument at a time. A leading '?' asks for usage, and a word without '/' becomes the serial
 * port. An argument starting with '/' is a run of letter options, where a value option (e, i, r,
 * z) takes the rest of the argument after '='. /i= entries are appended to the extraction list as
 * excluded, and /z= sets the definition file. WriteUsage prints to the streams it is given, while
 * PrintUsage uses stdout and stderr and then ends the program.
 */
#include "tools/Extrova/console.h"

#include <cstring>

#include "Source/CONSOLE.h"
#include "tools/Extrova/settings.h"
#include "platform/buildinfo/buildinfo.h"

namespace extrova {
namespace {

// An option's value: without a leading double quote and the closing one at its end.
std::string OptionValue(const char* text) {
  // At most kMaxOptionValue + 2 characters are read, enough for a full value plus both quotes: a
  // quoted 1023-character value is 1025 long and loses only its quotes. Anything longer is cut to
  // kMaxOptionValue after unquoting.
  std::string value(text, strnlen(text, kMaxOptionValue + 2));
  if (!value.empty() && value.front() == '"') {
    value.erase(0, 1);
    // A trailing quote is dropped only when the value began with one; a lone trailing quote stays.
    if (!value.empty() && value.back() == '"') value.pop_back();
  }
  if (value.size() > kMaxOptionValue) value.resize(kMaxOptionValue);
  return value;
}

}  // namespace

void WriteUsage(FILE* out, FILE* err, bool syntax_error) {
  std::fputs("\n", out);
  if (syntax_error) {
    std::fflush(out);
    std::fprintf(err, "%sSyntax error !!!\n\n", "<Extrova>  ");
    std::fflush(err);
  }
  std::fprintf(out, "%s:  Extract some specifified data lines from the SODAR-Data\n", kProgramName);
  PrintBlanks(out, 19);
  std::fputs("and sends it out to a serial port \n\n", out);
  std::fputs("Syntax:  ", out);
  std::fprintf(out, "'%s [opt] COM# [opt]' (COM# : Name of used COM port)\n\n", kProgramName);
  PrintBlanks(out, 20);
  std::fputs("opt: ", out);
  std::fprintf(out, "control options for '%s'\n\n", kProgramName);
  static const char* const kLines[] = {
      "?           : Show usage of '%s' (this view).\n",
      "q           : Print no header line\n",
      "v           : Show version of '%s'.\n",
      "b=baud      : Baudrate to be used on COM port [DEFAULT = 19200] !\n",
      "d=dataBits  : Number of data bits ! [DEFAULT = 7]\n",
      "e=ext       : Extention of SODAR-data (source) [DEFAULT = '.sdr']!\n",
      "i=item      : Identification for data line to be extracted from SODAR-Data!\n",
      "n=ext       : Extention for reduced SODAR-data (destination)!\n",
      "p=parityType: Type of parity (0/1/2 - NO/ODD/EVEN) [DEFAULT = EVEN]\n",
      "s=stopBits  : Number of stop bits. [DEFAULT = 2]\n",
      "z=deffile   : Path to definition file. [DEFAULT: C:\\Zarix\\extract.def] !\n",
  };
  for (const char* line : kLines) {
    PrintBlanks(out, 25);
    PrintSlash(out);
    // Only lines naming the program go through printf. The rest are written as they stand, so a
    // '%' in them is never read as a format.
    if (std::strstr(line, "%s") != nullptr) {
      std::fprintf(out, line, kProgramName);
    } else {
      std::fputs(line, out);
    }
  }
  std::fputs("\n\n", out);
  std::fflush(out);
}

void PrintUsage(bool syntax_error) {
  WriteUsage(stdout, stderr, syntax_error);
  ExitWithErrno();
}

OptionResult ParseOption(const char* argument, Options& options, ExtractState& state) {
  if (argument[0] == '?') return OptionResult::kUsage;
  if (argument[0] != '/') {
    // Each argument without '/' replaces serial_port, so the last one wins.
    options.serial_port = std::string(argument, strnlen(argument, kMaxOptionValue));
    return OptionResult::kGoOn;
  }
  // Letters are handled in order, so "/qv" handles both. 'q' does nothing here, and 'v' prints the
  // version and carries on with the next letter.
  for (const char* p = argument + 1; *p != '\0'; ++p) {
    const char letter = *p;
    switch (letter) {
      case '?':
        return OptionResult::kUsage;
      case 'q':
        break;
      case 'v':
        std::printf("\n  %s  version: %s from %s\n\n", kProgramName, zx::BuildVersion(), zx::BuildDate());
        std::fflush(stdout);
        break;
      case 'e':
      case 'i':
      case 'r':
      case 'z': {
        // A value option must have '=' right after its letter; "/iSDR" is a syntax error.
        if (p[1] != '=') return OptionResult::kSyntaxError;
        const std::string value = OptionValue(p + 2);
        if (letter == 'i') {
          // An excluded entry stops ReadDefinitionText from adding that identifier, but only if
          // the /i= option was parsed before the definition file is read.
          ExtractListAppend(state, value, kCodeExcluded);
        } else if (letter == 'z') {
          // A path beyond the room counts as no file rather than as a cut, other path.
          options.definition_file = value.size() <= kMaxPath ? value : std::string();
        }
        return OptionResult::kGoOn;  // the value is the rest of the argument
      }
      default:
        return OptionResult::kSyntaxError;
    }
  }
  return OptionResult::kGoOn;
}

}  // namespace extrova
