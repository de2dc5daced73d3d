#include "relay/Pelbrix/pelbrix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Source/COM.h"
#include "Source/REGISTRY.h"
#include "Source/UTILITY.h"
#include "platform/clock/clock.h"
#include "platform/net/net.h"
#include "platform/paths/paths.h"
#include "Source/CONSOLE.h"
#include "platform/buildinfo/buildinfo.h"

PelbrixOptions pelbrix_options;
PelbrixSettings pelbrix_settings;
int pelbrix_socket = -1;

namespace {

constexpr size_t kPathSize = 260;
constexpr size_t kExtensionSize = 8;  // at most 7 characters

// Set once the connection was tried: an unreachable service costs its attempts only once.
bool g_connect_tried = false;
// Set by the first failure of this run; a line that could not be sent is said once.
bool g_failed = false;
bool g_send_failure_told = false;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A string setting; a missing one (or one too long for its buffer) is written with its
// default. REG_EXPAND_SZ values and the default are expanded, other types taken as they are.
std::string TextSetting(const char* name, const char* fallback, size_t size) {
  std::string raw(size, '\0');
  int type = RegistryReadString(name, raw.data(), static_cast<uint32_t>(size));
  if (type == 0) {
    RegistryWriteString(name, fallback, REGISTRY_EXPAND_SZ);
    raw = fallback;
    type = REGISTRY_EXPAND_SZ;
  } else {
    raw.resize(std::strlen(raw.c_str()));
  }
  if (type != REGISTRY_EXPAND_SZ) return raw;
  std::string expanded = zx::paths::ExpandEnvironment(raw);
  return expanded.size() < size ? expanded : std::string(fallback);
}

// Only a regular file is taken: opened without waiting (a FIFO without a reader would hold
// the program for ever) and checked before use. The descriptor blocks again afterwards.
// errno is 0 after a refusal of something that is not a regular file. A file written to is
// never reached through a symbolic link (the folder may be shared); one only read may be.
int OpenRegular(const std::string& path, int flags, bool follow_link = false) {
  int fd = follow_link ? ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC)
                       : zx::paths::OpenNoFollow(path, flags | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISREG(st.st_mode) ? errno : 0;
    ::close(fd);
    errno = error;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A message file opened for appending, its folders made first; never through a symlink and
// only a regular file. Null when it cannot be opened.
FILE* OpenMessageFile(const std::string& name) {
  if (name.empty()) return nullptr;
  UtilMakePath(name.c_str());
  int fd = OpenRegular(zx::paths::ResolvePath(name), O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return nullptr;
  // Opened for appending by OpenForAppend; the stream only writes.
  FILE* file = fdopen(fd, "ab");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

void PelbrixFailure(const std::string& reason) {
  g_failed = true;
  std::fprintf(stderr, "%s: %s\n", kPelbrixName, reason.c_str());
  std::fflush(stderr);
}

bool PelbrixFailed() { return g_failed; }

namespace {

// One line of the data file without its line end (one LF, then one more LF or CR, as far as
// they end it), or false at the file's end. Only what can still fit is kept: `too_long` tells
// a line with more than `room` characters; its rest is not read.
bool ReadDataLine(FILE* in, size_t room, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  int c = EOF;
  while ((c = std::getc(in)) != EOF && c != '\n') {
    // Two more characters may still be a line end that goes.
    if (line.size() >= room + 2) {
      too_long = true;
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  if (c == EOF && line.empty()) return false;
  if (c == '\n') line.push_back('\n');
  for (int pass = 0; pass < 2 && !line.empty() && (line.back() == '\n' || line.back() == '\r'); ++pass) {
    line.pop_back();
  }
  // A NUL ends the text as it ends any text the send path takes.
  line.resize(std::strlen(line.c_str()));
  too_long = line.size() > room;
  return true;
}

}  // namespace

bool SendDataFile(const std::string& name, int32_t type) {
  errno = 0;
  const int fd = OpenRegular(zx::paths::ResolvePath(name), O_RDONLY, true);
  FILE* in = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (in == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    PelbrixFailure("data file '" + name + "' cannot be read: " +
                   (error != 0 ? std::strerror(error) : "not a regular file"));
    return true;
  }
  const std::string prefix = SendTypePrefix(type);
  // A line and its tag fill at most 1023 characters: the send service's buffer is sized so.
  const size_t room = kPelbrixLineMax - prefix.size();
  std::string line;
  bool too_long = false;
  bool whole = true;
  for (size_t number = 1; ReadDataLine(in, room, line, too_long); ++number) {
    if (too_long) {
      // Sent in pieces, each would reach the host as a line of its own that looks whole.
      PelbrixFailure("line " + std::to_string(number) + " of data file '" + name + "' is longer than " +
                     std::to_string(room) + " characters" + (prefix.empty() ? "" : " after its tag") +
                     ": it and the lines after it were not sent");
      whole = false;
      break;
    }
    const std::string tagged = prefix + line;
    SendLineOut(tagged.c_str(), tagged.size(), nullptr, nullptr, type);
  }
  // A read error ends the loop as the file's end does: the file was not sent whole.
  if (whole && std::ferror(in)) {
    PelbrixFailure("data file '" + name + "' cannot be read to its end: " + std::strerror(errno != 0 ? errno : EIO));
  }
  std::fclose(in);
  return whole;
}

std::string OptionValue(const char* text) {
  std::string value = text != nullptr ? text : "";
  if (!value.empty() && value.front() == '"') {
    value.erase(0, 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
  }
  if (value.size() > kPelbrixValueMax) value.resize(kPelbrixValueMax);
  return value;
}

int32_t SendTypeFromTag(const char* tag) {
  static const char* const kTags[] = {"SDR", "KWB", "DJX", "GZV", "MSG", "LOG", "ERR", "WRN", "SOL"};
  if (tag == nullptr) return SendTypeNone;
  char upper[4] = {};
  for (int i = 0; i < 3; ++i) {
    if (tag[i] == '\0') return SendTypeNone;
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag[i])));
  }
  for (int i = 0; i < 9; ++i) {
    if (std::strcmp(upper, kTags[i]) == 0) return i + 1;
  }
  return SendTypeNone;
}

const char* SendTypePrefix(int32_t type) {
  static const char* const kPrefixes[] = {"SDR ", "KWB ", "DJX ", "GZV "};
  return type >= 1 && type <= 4 ? kPrefixes[type - 1] : "";
}

std::string DailyMessageFile(const std::string& data_path, const std::string& extension, time_t when) {
  struct tm utc {};
  gmtime_r(&when, &utc);
  char month[32], day[32];
  std::snprintf(month, sizeof month, "%04d%02d", utc.tm_year + 1900, utc.tm_mon + 1);
  std::snprintf(day, sizeof day, "%02d%02d", utc.tm_mon + 1, utc.tm_mday);
  return data_path + "\\" + month + "\\messages_" + day + extension;
}

ParseResult ParseOptionInto(const char* argument, PelbrixOptions* options) {
  if (argument == nullptr || argument[0] != '/') return ParseOk;
  for (const char* p = argument + 1; *p != '\0'; ++p) {
    const char letter = *p;
    if (p[1] == '=') {
      const std::string value = OptionValue(p + 2);
      switch (letter) {
        case 'f': options->has_file = true; options->file = value; break;
        case 'm': options->has_message = true; options->message = value; break;
        case 'c': options->has_command = true; options->command = value; break;
        case 't': options->type = SendTypeFromTag(value.c_str()); break;
        case 'o': options->option = std::strtol(value.c_str(), nullptr, 10); break;
        case 'r':
          // A service name, nothing more: no way into other parts of the registry.
          if (value.empty() || value.find_first_of("\\/") != std::string::npos) return ParseSyntaxError;
          options->key = value;
          break;
        default: return ParseSyntaxError;
      }
      return ParseOk;  // the value is the rest of the argument
    }
    switch (letter) {
      case '?': return ParseUsage;
      case 'q': options->quiet = true; break;
      case 'v': options->version = true; break;
      default: return ParseSyntaxError;
    }
  }
  return ParseOk;
}

void PrintVersion(void) {
  std::printf("\n  %s  version: %s from %s\n\n", kPelbrixName, zx::BuildVersion(), zx::BuildDate());
  std::fflush(stdout);
}

void ParseOption(const char* argument) {
  const bool had_version = pelbrix_options.version;
  switch (ParseOptionInto(argument, &pelbrix_options)) {
    case ParseUsage: PrintUsage(0);
    case ParseSyntaxError: PrintUsage(1);
    case ParseOk: break;
  }
  if (pelbrix_options.version && !had_version) PrintVersion();
}

void PrintUsage(int syntax_error) {
  static const struct {
    const char* text;
    bool named;
  } kOptions[] = {
      {"/?           : Show usage of '%s' (this view).\n", true},
      {"/q           : Print no header line\n", false},
      {"/v           : Show version of '%s'.\n", true},
      {"/f=filePath  : path to the file to be transferred \n", false},
      {"/m=message   : message line ( possibly framed by double high lines)\n", false},
      {"/o=option    : transmitting option(s) (numerical value between 0 and 3)\n", false},
      {"/r=regKey    : link to the registry key of the calling programm\n", false},
  };
  std::fputs("\n", stdout);
  std::fflush(stdout);
  if (syntax_error) {
    std::fprintf(stderr, "%sSyntax error !!!\n\n", kPelbrixName);
    std::fflush(stderr);
  }
  std::printf("%s:  Transmit Zarix data files or message lines to an external Host-PC\n", kPelbrixName);
  PrintBlanks(stdout, 16);
  std::fputs("and stores the messages on the local PC \n\n", stdout);
  std::fputs("Syntax:  ", stdout);
  std::printf("'%s [opt] \n\n", kPelbrixName);
  PrintBlanks(stdout, 17);
  std::fputs("opt: ", stdout);
  std::printf("control options for '%s'\n\n", kPelbrixName);
  for (const auto& option : kOptions) {
    PrintBlanks(stdout, 22);
    PrintSlash(stdout);
    if (option.named) {
      std::printf(option.text, kPelbrixName);
    } else {
      std::fputs(option.text, stdout);
    }
  }
  PrintBlanks(stdout, 16);
  std::fputs("below HKLM\\CurrentControlSet\\Services\n", stdout);
  PrintBlanks(stdout, 16);
  std::fputs("where some important information can be found !\n\n", stdout);
  std::fputs("\n\n", stdout);
  std::fflush(stdout);
  // The exit code tells a syntax error from a requested usage text whatever errno held.
  errno = syntax_error ? EINVAL : 0;
  ExitWithErrno();
}

PelbrixSettings PelbrixReadSettings(const std::string& key) {
  PelbrixSettings s;
  const std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + key + "\\Parameters";
  RegistrySetBaseKey(path.c_str());
  s.data_file = TextSetting("MessageDataFile", "D:\\ActData\\messages.txt", kPathSize);
  s.data_path = TextSetting("MessageDataPath", "D:\\Data", kPathSize);
  s.extension = TextSetting("MessageDataExtension", ".txt", kExtensionSize);
  if (RegistryReadDword("Send2Host", &s.send2host) != 4) {
    s.send2host = 1;
    RegistryWriteDword("Send2Host", 1);
  }
  uint32_t port = 0;
  if (RegistryReadDword("protocols[4].port", &port) != 4 || static_cast<int32_t>(port) < 0 || port > 65535) {
    port = 55004;
    RegistryWriteDword("protocols[4].port", port);
  }
  s.port = port;
  return s;
}

int SendConnect(const char* address) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if (address == nullptr || !LinkTcpAddress(address, &ip, &port)) return -1;
  in_addr a{};
  a.s_addr = htonl(ip);
  char dotted[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, dotted, sizeof dotted) == nullptr) return -1;
  return zx::net::Connect(dotted, port);
}

size_t SendLineOut(const char* text, size_t length, FILE* file1, FILE* file2, int32_t type) {
  size_t handled = 0;
  if (pelbrix_settings.send2host != 0) {
    char address[kLinkAddressSize];
    std::snprintf(address, sizeof address, "127.0.0.1:%u", pelbrix_settings.port);
    if (pelbrix_socket < 0 && !g_connect_tried) {
      g_connect_tried = true;
      for (int attempt = 0; attempt < kPelbrixConnectAttempts && pelbrix_socket < 0; ++attempt) {
        if (attempt > 0) SleepMs(kPelbrixConnectPauseMs);
        pelbrix_socket = SendConnect(address);
      }
    }
    // Each line goes with its own CR LF. The pause after a send alone does not keep lines
    // apart: a send service that reads late (a busy station) takes several sends in one
    // receive and could not tell where one line ended.
    std::string line(text, std::strlen(text));
    const size_t size = line.size();
    line += "\r\n";
    ssize_t sent = -1;
    if (pelbrix_socket >= 0) {
      // All of it: a send cut short (a signal) would leave part of a line for the next to join.
      sent = zx::net::SendAll(pelbrix_socket, line.data(), line.size());
      SleepMs(sent == static_cast<ssize_t>(line.size()) ? 100 : 200);
      if (sent > 0) handled += std::min(static_cast<size_t>(sent), size);
    }
    if (sent != static_cast<ssize_t>(line.size()) && !g_send_failure_told) {
      g_send_failure_told = true;
      PelbrixFailure(pelbrix_socket < 0 ? std::string("the send service does not answer at ") + address +
                                              ": nothing was sent"
                                        : std::string("the send service at ") + address +
                                              " did not take every line");
    }
  }
  if (type == SendTypeMessage) {
    for (FILE* file : {file1, file2}) {
      if (file == nullptr) continue;
      handled += std::fwrite(text, 1, length, file);
      handled += std::fwrite("\r\n", 1, 2, file);
      if (std::fflush(file) != 0 || std::ferror(file)) {
        PelbrixFailure(std::string("a message file cannot be written: ") + std::strerror(errno));
      }
    }
  }
  if (type == SendTypeCommand && std::strstr(text, "delTemp") != nullptr) {
    const std::string running = zx::paths::ResolvePath(pelbrix_settings.data_file);
    if (::unlink(running.c_str()) != 0 && errno != ENOENT) {
      PelbrixFailure("the message file '" + pelbrix_settings.data_file + "' cannot be deleted: " +
                     std::strerror(errno));
    }
  }
  return handled;
}

int PelbrixMain(int argc, char** argv) {
  // The caller's clock: the measuring service hands a simulated one down to its helpers, and
  // a message belongs in the daily file of the day it is stamped with.
  const time_t started = zx::ClockTime();
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '/') {
      ParseOption(argv[i]);
    } else if (argv[i][0] == '?') {
      PrintUsage(0);
    }
  }
  pelbrix_settings = PelbrixReadSettings(pelbrix_options.key);

  FILE* running = nullptr;
  FILE* daily = nullptr;
  if (pelbrix_options.has_message && !pelbrix_options.has_command) {
    errno = 0;
    running = OpenMessageFile(pelbrix_settings.data_file);
    if (running == nullptr) {
      PelbrixFailure("the message file '" + pelbrix_settings.data_file + "' cannot be opened: " +
                     (errno != 0 ? std::strerror(errno) : "not a regular file"));
    }
    const std::string daily_name =
        DailyMessageFile(pelbrix_settings.data_path, pelbrix_settings.extension, started);
    errno = 0;
    daily = OpenMessageFile(daily_name);
    if (daily == nullptr) {
      PelbrixFailure("the daily message file '" + daily_name + "' cannot be opened: " +
                     (errno != 0 ? std::strerror(errno) : "not a regular file"));
    }
  }
  // A data-file line that does not fit ends the run: what was sent is closed properly.
  bool go_on = true;
  if (pelbrix_options.has_file && pelbrix_settings.send2host != 0) {
    go_on = SendDataFile(pelbrix_options.file, pelbrix_options.type);
  }
  if (go_on && pelbrix_options.has_message) {
    const std::string& m = pelbrix_options.message;
    SendLineOut(m.c_str(), m.size(), running, daily, SendTypeMessage);
  } else if (go_on && pelbrix_options.has_command) {
    const std::string& c = pelbrix_options.command;
    SendLineOut(c.c_str(), c.size(), nullptr, nullptr, SendTypeCommand);
  }
  if (running != nullptr) std::fclose(running);
  if (daily != nullptr) std::fclose(daily);
  if (pelbrix_socket >= 0) {
    SleepMs(1000);
    zx::net::Close(pelbrix_socket);
    pelbrix_socket = -1;
  }
  // Whoever started this run learns whether everything arrived: 0 only then.
  return g_failed ? 1 : 0;
}
