// Pelbrix, the send client: hands the lines of a data file, one message line or one command
// line to the send service on n4, and appends every message line to the running and the
// daily message file. Single-threaded; one run per process.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

constexpr const char kPelbrixName[] = "Pelbrix";
constexpr size_t kPelbrixValueMax = 1023;  // characters of one option value
constexpr size_t kPelbrixLineMax = 1023;   // characters of one data-file line with its tag
constexpr int kPelbrixConnectAttempts = 20;
constexpr int kPelbrixConnectPauseMs = 500;

// SendType: the tag of data-file lines (1..4 prefix their lines), messages, commands.
constexpr int32_t SendTypeNone = -1;
constexpr int32_t SendTypeSdr = 1;
constexpr int32_t SendTypeMessage = 5;
constexpr int32_t SendTypeCommand = 10;

struct PelbrixOptions {
  bool quiet = false;
  bool version = false;
  bool has_file = false, has_message = false, has_command = false;
  std::string file, message, command;
  int32_t type = SendTypeNone;  // from /t=; only data-file lines depend on it
  long option = 0;              // /o=: kept, no effect
  std::string key = "Vandor";   // /r=
};

struct PelbrixSettings {
  std::string data_file;   // MessageDataFile, expanded
  std::string data_path;   // MessageDataPath, expanded
  std::string extension;   // MessageDataExtension, expanded
  uint32_t send2host = 1;
  uint32_t port = 55004;   // protocols[4].port
};

enum ParseResult { ParseOk = 0, ParseUsage = 1, ParseSyntaxError = 2 };

// One argument that begins with '/': flags (several may follow one '/'), or one letter, '='
// and a value (the rest of the argument). Pure: prints nothing.
ParseResult ParseOptionInto(const char* argument, PelbrixOptions* options);
// A value without a leading double quote and a closing one at its end, at most 1023 characters.
std::string OptionValue(const char* text);
// The SendType of a /t= tag (upper-cased, first three characters compared); -1 when unknown.
int32_t SendTypeFromTag(const char* tag);
// "SDR ", "KWB ", "DJX ", "GZV " for the types 1..4, else "".
const char* SendTypePrefix(int32_t type);
// MessageDataPath\YYYYMM\messages_MMDD<extension> of the UTC date of `when`.
std::string DailyMessageFile(const std::string& data_path, const std::string& extension, time_t when);

// The options of this run, and ParseOption acting on them: the usage text for /? and for a
// syntax error (the program ends), the version line for a first /v.
extern PelbrixOptions pelbrix_options;
void ParseOption(const char* argument);
[[noreturn]] void PrintUsage(int syntax_error);
void PrintVersion(void);

// Reads (and defaults) the settings below SYSTEM\CurrentControlSet\Services\<key>\Parameters.
PelbrixSettings PelbrixReadSettings(const std::string& key);

// "a.b.c.d[:port]" (port 23 when missing): a connected stream socket, or -1.
int SendConnect(const char* address);
// Sends text (when Send2Host is on, connecting at the first line), appends a message with
// CR LF to the given files, deletes the running message file for a command holding
// "delTemp". Returns the bytes sent plus the bytes written.
size_t SendLineOut(const char* text, size_t length, FILE* file1, FILE* file2, int32_t type);
// Sends each line of a data file with SendLineOut, tagged for the types 1..4. A line longer
// than the room left by the tag is a failure that ends the sending there: false then (the
// run ends). A file that cannot be read is a failure too, but the run goes on.
bool SendDataFile(const std::string& name, int32_t type);
// The connection of this run (-1 none) and the settings SendLineOut uses.
extern int pelbrix_socket;
extern PelbrixSettings pelbrix_settings;

// A failure of this run: said on stderr ("Pelbrix: " and the reason); the run's exit code
// becomes 1.
void PelbrixFailure(const std::string& reason);
bool PelbrixFailed();
// The whole program: 0 when every line was handed on and every message file written, 1
// otherwise (the reasons on stderr).
int PelbrixMain(int argc, char** argv);
