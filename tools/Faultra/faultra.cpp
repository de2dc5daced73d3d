/*
 * Turns one 32-bit report code into a single warning or error line and runs the send client with
 * it. Main takes a default send client from the measuring service's ImagePath in the registry,
 * then lets ParseArguments overwrite Settings from the command line. ErrorLine puts the UTC time
 * and the code ahead of MessageText, which adds antenna marks from bits 16 to 21 and looks up the
 * low 16 bits in kMessages. SendCommand quotes client and line into one command line capped at
 * kCommandRoom, and the client's exit code decides the run's.
 */
#include "tools/Faultra/faultra.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Source/REGISTRY.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "Source/CONSOLE.h"
#include "platform/buildinfo/buildinfo.h"

namespace faultra {

namespace {

constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vandor";
// Size of the raw ImagePath buffer and the limit on its expanded form.
constexpr size_t kImagePathRoom = 260;

struct MessageRow {
  uint32_t number;
  const char* text;
};

// Looked up by the low 16 bits; warnings take only 10013 and 10014 from it, every other warning
// reads kSuspect.
constexpr MessageRow kMessages[] = {
    {10000, "Bad signal to noise ratio. > Please check SODAR -antenna and electronic !"},
    {10001, "Bad signal power reflectivity. > Please check SODAR -antenna and electronic !"},
    {10002, "No sound device could be found during startup of the SODAR !"},
    {10003, "An error at the sound device happened. > Please check the application log for more details !"},
    {10004, "An error of the temperature sensor has been detected. > Please check the PT100 of the SODAR !"},
    {10005, "No memory could be allocated !"},
    {10006, "Tried to divide by zero !"},
    {10007, "The difference of the antenna reflectivities is too big !"},
    {10012, "An error of the SODAR beam direction switch has been detected! > Please check your SODAR system !"},
    {10013, "SODAR changed state to service mode !"},
    {10014, "SODAR changed state back to normal mode !"},
    {10015, "Invalid Crosstalk level of RASS !  >  Please check your SODAR system !"},
    {10016,
     "Error of one of the temperature sensors or temperature inside of PC is too high !  >  Please check your SODAR "
     "system !"},
    {10017, "The spectra values are too low !  >  Please check your SODAR system !"},
};

constexpr char kSuspect[] = "One or some of the SODAR beam direction error codes is/are suspect !";

// Linear scan; nullptr for an unlisted number, which MessageText turns into the unknown-code text.
const char* TableText(uint32_t number) {
  for (const MessageRow& row : kMessages) {
    if (row.number == number) return row.text;
  }
  return nullptr;
}

// A key name goes unquoted onto the send client's command line: anything that would split
// it or end a quote there is refused.
bool PlainKeyName(const std::string& name) { return name.find_first_of(" \t\"\\") == std::string::npos; }

// Runs at each /v during parsing, so two /v print two version lines.
void PrintVersion(std::FILE* out) {
  std::fprintf(out, "\n  %s  version: %s from %s\n\n", kProgramName, zx::BuildVersion(), zx::BuildDate());
  std::fflush(out);
}

}  // namespace

// Only a lowercase "0x" leads hexadecimal, so "0X10" reads as decimal 0. Trailing text is ignored,
// hex is cut to its low 32 bits and a negative decimal wraps: "-1" gives 0xFFFFFFFF.
uint32_t ParseCodeValue(const char* value) {
  unsigned long long number = 0;
  long long signed_number = 0;
  if (std::strncmp(value, "0x", 2) == 0) {
    if (std::sscanf(value + 2, "%llx", &number) != 1) return 0;
    return static_cast<uint32_t>(number);
  }
  if (std::sscanf(value, "%lld", &signed_number) != 1) return 0;
  return static_cast<uint32_t>(signed_number);
}

ParseResult ParseArguments(int argc, const char* const* argv, Settings& settings, std::FILE* out) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Usage is returned at once; later arguments go unread, though an earlier /v has already
    // printed.
    if (arg[0] == '?') return ParseResult::kUsage;
    if (arg[0] != '/') {
      long long number = 0;
      // A bare argument always replaces the code, even one from /e= or /w=; a non-number sets 0,
      // so an error then sends nothing.
      settings.code = std::sscanf(arg, "%lld", &number) == 1 ? static_cast<uint32_t>(number) : 0;
      continue;
    }
    // Letters after '/' are read one by one so flags combine (/qv); a letter followed by '=' takes
    // the rest of the argument, so /qr=a=b sets the key "a=b".
    for (const char* p = arg + 1; *p != '\0'; ++p) {
      const char letter = *p;
      if (p[1] == '=') {
        const char* value = p + 2;
        if (std::strlen(value) > kMaxOptionValue) return ParseResult::kSyntaxError;
        switch (letter) {
          case 'e':
            settings.error = true;
            // The first non-zero code of /e= or /w= stays, but /e= marks an error in any order;
            // /e=0 leaves room for a later code.
            if (settings.code == 0) settings.code = ParseCodeValue(value);
            break;
          case 'w':
            if (settings.code == 0) settings.code = ParseCodeValue(value);
            break;
          case 'r':
            if (!PlainKeyName(value)) return ParseResult::kSyntaxError;
            settings.key = value;
            break;
          case 's':
            // The client path is quoted on the command line, so a quote is refused while blanks
            // are allowed.
            if (std::strchr(value, '"') != nullptr) return ParseResult::kSyntaxError;
            settings.send_client = value;
            break;
          default:
            return ParseResult::kSyntaxError;
        }
        break;  // the value ends the argument
      }
      // Without '=', '?' gives usage even inside a group (/q?), and any other letter, e or w
      // included, is a syntax error.
      switch (letter) {
        case '?':
          return ParseResult::kUsage;
        case 'q':
          settings.quiet = true;
          break;
        case 'v':
          settings.version = true;
          PrintVersion(out);
          break;
        default:
          return ParseResult::kSyntaxError;
      }
    }
  }
  return ParseResult::kRun;
}

std::string MessageText(uint32_t code, bool error) {
  std::string text;
  // Bits 16 to 20 give A1 to A5 and bit 21 gives AR; higher bits add nothing. Example: 0x00032710
  // sets bits 16 and 17, giving "A1: A2: " before the text of 0x2710 (10000).
  for (int bit = 16; bit <= 21; ++bit) {
    if (code & (1u << bit)) {
      text += 'A';
      text += bit == 21 ? 'R' : static_cast<char>('1' + (bit - 16));
      text += ": ";
    }
  }
  const uint32_t number = code & 0xFFFFu;
  if (!error) {
    // TableText cannot return null here, as 10013 and 10014 are both listed.
    text += (number == 10013 || number == 10014) ? TableText(number) : kSuspect;
    return text;
  }
  if (const char* known = TableText(number)) {
    text += known;
  } else {
    char unknown[96];
    std::snprintf(unknown, sizeof unknown, "An unknown error code (0x%" PRIx32 "/%" PRIu32 ") has been detected !",
                  number, number);
    text += unknown;
  }
  return text;
}

std::string ErrorLine(uint32_t code, bool error, int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm utc {};
  gmtime_r(&tt, &utc);
  char head[64];
  // Two-digit year, and the full 32-bit code as eight upper-case hex digits. Example: t 1704890096
  // with a warning 0x6000271D gives "WRN 240110123456 6000271D " ahead of the text.
  std::snprintf(head, sizeof head, "%s%2.2d%2.2d%2.2d%2.2d%2.2d%2.2d %08" PRIX32 " ", error ? "ERR " : "WRN ",
                utc.tm_year % 100, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, code);
  std::string line = head + MessageText(code, error);
  // An overlong line is cut, not refused.
  if (line.size() > kLineRoom) line.resize(kLineRoom);
  return line;
}

std::string SendCommand(const std::string& send_client, const std::string& line, const std::string& key) {
  // The key goes unquoted, hence the plain-key check when parsing; an oversized command becomes
  // empty rather than cut, so no partial command runs.
  std::string command = "\"" + send_client + "\" /m=\"" + line + "\" /r=" + key;
  return command.size() <= kCommandRoom ? command : std::string();
}

std::string SendClientBeside(const std::string& image_path) {
  const size_t slash = image_path.find_last_of("\\/");
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  // The tests accept "vandor.EXE" and an image without extension; the client is always named
  // "Pelbrix.exe".
  if (!zx::paths::SameProgramName(image_path.substr(start), "Vandor.exe")) return kDefaultSendClient;
  return image_path.substr(0, start) + "Pelbrix.exe";
}

std::string DefaultSendClient() {
  std::string result = kDefaultSendClient;
  // A key that cannot be opened returns the default without clearing the base key.
  if (RegistrySetBaseKey(kServiceKey) != 0) return result;
  char raw[kImagePathRoom];
  const int type = RegistryReadString("ImagePath", raw, sizeof raw);
  // Any other value type, or a failed read, keeps kDefaultSendClient.
  if (type == REGISTRY_SZ || type == REGISTRY_EXPAND_SZ) {
    std::string image = zx::paths::ExpandEnvironment(raw);
    // The default image path then maps to kDefaultSendClient through SendClientBeside.
    if (image.size() >= kImagePathRoom) image = kDefaultImagePath;  // the expansion did not fit
    result = SendClientBeside(image);
  }
  RegistryClearBaseKey();
  return result;
}

void PrintUsage(std::FILE* out, std::FILE* err, bool syntax_error) {
  std::fputs("\n", out);
  // Flushed first so the blank line precedes the syntax-error line when both streams share a
  // terminal.
  std::fflush(out);
  if (syntax_error) {
    std::fprintf(err, "%sSyntax error !!!\n\n", "<Faultra>");
    std::fflush(err);
  }
  std::fprintf(out, "%s:  Send SODAR error messages to FTP-Server !\n\n", kProgramName);
  std::fputs("Syntax:  ", out);
  std::fprintf(out, "'%s [opt] \n\n", kProgramName);
  PrintBlanks(out, 16);
  std::fputs("opt: ", out);
  std::fprintf(out, "control options for '%s'\n\n", kProgramName);
  PrintBlanks(out, 21);
  PrintSlash(out);
  std::fprintf(out, "?           : Show usage of '%s' (this view).\n", kProgramName);
  PrintBlanks(out, 21);
  PrintSlash(out);
  std::fputs("q           : Print no header line\n", out);
  PrintBlanks(out, 21);
  PrintSlash(out);
  std::fprintf(out, "v           : Show version of '%s'.\n", kProgramName);
  std::fputs("\n\n", out);
  std::fflush(out);
}

int Main(int argc, const char* const* argv) {
  Settings settings;
  // Set before parsing so /s= replaces it.
  settings.send_client = DefaultSendClient();
  const ParseResult parsed = ParseArguments(argc, argv, settings, stdout);
  if (parsed != ParseResult::kRun) {
    const bool syntax_error = parsed == ParseResult::kSyntaxError;
    PrintUsage(stdout, stderr, syntax_error);
    // errno left over from earlier calls would make the exit code a matter of chance.
    errno = syntax_error ? EINVAL : 0;
    ExitWithErrno();
  }
  // An error with code 0 ends successfully without sending; a warning with code 0 still sends the
  // kSuspect line.
  if (settings.code == 0 && settings.error) return 0;
  const std::string line = ErrorLine(settings.code, settings.error, static_cast<int64_t>(zx::ClockTime()));
  const std::string command = SendCommand(settings.send_client, line, settings.key);
  // Whoever started this run learns whether the line went out: the send client says so by
  // its exit code (0 only when everything was handed on).
  if (command.empty()) {
    std::fprintf(stderr, "%s: the send client's command line would be too long: nothing was sent\n", kProgramName);
    return 1;
  }
  const int result = zx::process::RunWindowsCommandLine(command);
  if (result != 0) {
    std::fprintf(stderr, "%s: the send client '%s' failed (%d): the line was not delivered\n", kProgramName,
                 settings.send_client.c_str(), result);
    return 1;
  }
  return 0;
}

}  // namespace faultra
