// Faultra: turns one ErrorReportCode into one ErrorLine and hands it to the send client.
// The pure parts (arguments, texts, lines) are kept apart from the process so tests call
// them directly.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace faultra {

constexpr const char* kProgramName = "Faultra";
constexpr const char* kDefaultSendClient = "C:\\Zarix\\VANDOR\\Pelbrix.exe";
constexpr const char* kDefaultImagePath = "C:\\Zarix\\VANDOR\\Vandor.exe";
constexpr size_t kLineRoom = 511;         // characters of an ErrorLine
constexpr size_t kCommandRoom = 500;      // characters of the send client's command line
constexpr size_t kMaxOptionValue = 1023;  // characters of an option's value

// Run settings, one set per process.
struct Settings {
  uint32_t code = 0;
  bool error = false;               // /e= seen: an error line, else a warning line
  std::string key = "Vandor";       // /r=: registry key name for the send client
  std::string send_client;          // /s=, else the default path
  bool quiet = false;               // /q: accepted, no effect
  bool version = false;             // /v
};

enum class ParseResult { kRun, kUsage, kSyntaxError };

// Reads the arguments in order (argv[0] is the program). The version line is printed to
// out at each /v. kUsage / kSyntaxError: the usage text is due.
ParseResult ParseArguments(int argc, const char* const* argv, Settings& settings, std::FILE* out);

// A value of /e= or /w=: hexadecimal after "0x", else decimal; 0 when it is no number.
uint32_t ParseCodeValue(const char* value);

// The message text of a code (antenna prefixes included) for an error or a warning line.
std::string MessageText(uint32_t code, bool error);
// "ERR "/"WRN ", the UTC time yymmddhhmmss of t, " %08X" code, a blank and the text.
std::string ErrorLine(uint32_t code, bool error, int64_t t);
// "client" /m="line" /r=key; empty when it would exceed kCommandRoom.
std::string SendCommand(const std::string& send_client, const std::string& line, const std::string& key);
// The send client beside the measuring service's image: the text before the image name
// followed by "Pelbrix.exe"; kDefaultSendClient when the image name is not Vandor's.
std::string SendClientBeside(const std::string& image_path);
// The default send client from the measuring service's ImagePath in the store.
std::string DefaultSendClient();

// Prints the usage text (with the syntax-error line on standard error when syntax_error)
// to out; the caller then ends through ExitWithErrno.
void PrintUsage(std::FILE* out, std::FILE* err, bool syntax_error);

// The whole program; returns the exit code (the usage text ends through ExitWithErrno of
// Source/CONSOLE.h).
int Main(int argc, const char* const* argv);

}  // namespace faultra
