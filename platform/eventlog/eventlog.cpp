#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/root/root.h"

namespace zx::eventlog {

namespace {

// Limits that keep one entry a reasonable single write.
constexpr size_t kMaxStringBytes = 32766;
constexpr size_t kMaxDataBytes = 61440;
constexpr size_t kMaxStrings = 256;

// Code points of 0x80..0x9F; the five unassigned bytes map to the C1 control of the same value.
constexpr uint16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint32_t CodePoint(unsigned char c) {
  if (c >= 0x80 && c <= 0x9F) return kHigh[c - 0x80];
  return c;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A JSON string literal of Windows-1252 text.
void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  size_t n = text.size() < kMaxStringBytes ? text.size() : kMaxStringBytes;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = CodePoint(static_cast<unsigned char>(text[i]));
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(cp));
      out += esc;
    } else {
      AppendUtf8(out, cp);
    }
  }
  out += '"';
}

std::atomic<MessageTextLookup> g_lookup{nullptr};
std::mutex g_syslog_lock;  // openlog's ident is process-wide
constexpr int kGenerations = 3;
constexpr size_t kDefaultRotateBytes = 8u << 20;

int Priority(uint16_t type) { return type == kError ? LOG_ERR : type == kWarning ? LOG_WARNING : LOG_INFO; }

// One journal field; the text is made one line (the journal's simple form has no newlines).
void AppendField(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += '=';
  for (char c : value) out += (c == '\n' || c == '\r') ? ' ' : c;
  out += '\n';
}

// The journal's own socket takes fields: the event id and category are fields of their own,
// the priority follows the entry's type. Where there is no journal, syslog gets the line.
void ToJournal(const Entry& entry, const std::string& readable) {
  const std::string ident = entry.source.empty() ? std::string("zarix") : Cp1252ToUtf8(entry.source);
  const std::string text = Cp1252ToUtf8(readable);
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(entry.event_id));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/run/systemd/journal/socket");
    std::string msg;
    AppendField(msg, "MESSAGE", text);
    AppendField(msg, "PRIORITY", std::to_string(Priority(entry.type)));
    AppendField(msg, "SYSLOG_IDENTIFIER", ident);
    AppendField(msg, "SYSLOG_FACILITY", std::to_string(LOG_DAEMON >> 3));
    AppendField(msg, "SYSLOG_PID", std::to_string(::getpid()));
    AppendField(msg, "ZARIX_EVENT_ID", id);
    AppendField(msg, "ZARIX_EVENT_TYPE", TypeName(entry.type));
    AppendField(msg, "ZARIX_CATEGORY", std::to_string(entry.category));
    ssize_t n = ::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (n == static_cast<ssize_t>(msg.size())) return;
  }
  std::lock_guard<std::mutex> hold(g_syslog_lock);
  openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  syslog(Priority(entry.type), "%s (event %s)", text.c_str(), id);
  closelog();
}

// The file of fd has grown past the limit: it becomes .1, the older ones move up by one
// and the oldest is dropped. The lock on the file keeps two writers from both rotating;
// a writer that finds the name already given to a new file leaves it. True when the file
// of fd is no longer under the name (the caller opens the name anew).
bool RotateIfDue(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < RotateBytes()) return false;
  if (::flock(fd, LOCK_EX) != 0) return false;
  struct stat now {};
  if (::stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
    for (int g = kGenerations - 1; g >= 1; --g) {
      std::rename((path + "." + std::to_string(g)).c_str(), (path + "." + std::to_string(g + 1)).c_str());
    }
    std::rename(path.c_str(), (path + ".1").c_str());
  }
  ::flock(fd, LOCK_UN);
  return true;
}

// The log opened for appending: a regular file only, never waiting in the open (a FIFO
// planted under the name would hold every writer, a service's start among them, until
// someone read it). -1 with errno (ENXIO for anything but a regular file).
int OpenLog(const std::string& path) { return zx::paths::OpenRegularForAppend(path, 0640); }

}  // namespace

std::string Cp1252ToUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) AppendUtf8(out, CodePoint(c));
  return out;
}

const char* TypeName(uint16_t type) {
  if (type == kError) return "error";
  if (type == kWarning) return "warning";
  return "information";
}

std::string FormatLine(const Entry& entry, int64_t unix_seconds, int milliseconds) {
  std::string out;
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milliseconds % 1000);
  out += "{\"time\":\"";
  out += stamp;
  out += "\",\"source\":";
  AppendJsonString(out, entry.source);
  out += ",\"type\":\"";
  out += TypeName(entry.type);
  char num[64];
  std::snprintf(num, sizeof num, "\",\"category\":%u,\"event_id\":\"0x%08X\",\"strings\":[",
                static_cast<unsigned>(entry.category), static_cast<unsigned>(entry.event_id));
  out += num;
  size_t count = entry.strings.size() < kMaxStrings ? entry.strings.size() : kMaxStrings;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    AppendJsonString(out, entry.strings[i]);
  }
  out += "],\"data\":\"";
  static const char kHex[] = "0123456789ABCDEF";
  size_t size = entry.data == nullptr ? 0 : (entry.data_size < kMaxDataBytes ? entry.data_size : kMaxDataBytes);
  const unsigned char* bytes = static_cast<const unsigned char*>(entry.data);
  for (size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  out += "\"}\n";
  return out;
}

std::string LogPath() { return StatePath("log/events.log").string(); }

size_t RotateBytes() {
  const char* env = std::getenv("ZARIX_EVENTLOG_MAX_BYTES");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    unsigned long long v = std::strtoull(env, &end, 10);
    if (end != env && *end == '\0' && v >= 4096 && v <= (1ull << 40)) return static_cast<size_t>(v);
  }
  return kDefaultRotateBytes;
}

void SetMessageTextLookup(MessageTextLookup lookup) { g_lookup.store(lookup); }

std::string ReadableText(const Entry& entry, const std::string& message_text) {
  std::string out = message_text;
  // A text whose words are inserted (0x01 marks each place) takes the strings in order;
  // the strings that are left follow it.
  size_t next = 0;
  auto given = [&](size_t i) { return i < entry.strings.size() && !entry.strings[i].empty() && entry.strings[i] != "?"; };
  for (size_t pos = out.find('\x01'); pos != std::string::npos; pos = out.find('\x01', pos)) {
    while (next < entry.strings.size() && !given(next)) ++next;
    std::string word = next < entry.strings.size() ? entry.strings[next++] : std::string("?");
    out.replace(pos, 1, word);
    pos += word.size();
  }
  for (; next < entry.strings.size(); ++next) {
    if (!given(next)) continue;
    if (out == entry.strings[next]) continue;
    out += out.empty() ? "" : ": ";
    out += entry.strings[next];
  }
  // Without a text of its own the event is named by its id.
  char id[24];
  std::snprintf(id, sizeof id, "event 0x%08X", static_cast<unsigned>(entry.event_id));
  if (message_text.empty()) out = out.empty() ? std::string(id) : std::string(id) + ": " + out;
  // The raw data of the service frame: code, line, module name.
  if (entry.data != nullptr && entry.data_size > 8) {
    const unsigned char* bytes = static_cast<const unsigned char*>(entry.data);
    uint32_t line = 0;
    std::memcpy(&line, bytes + 4, 4);
    std::string module(reinterpret_cast<const char*>(bytes + 8), strnlen(reinterpret_cast<const char*>(bytes + 8), entry.data_size - 8));
    bool printable = !module.empty();
    for (char c : module) printable = printable && c > 0x20 && c < 0x7F;
    if (line != 0 && printable) out += " [" + module + " line " + std::to_string(line) + "]";
  }
  return out;
}

int Write(const Entry& entry) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  MessageTextLookup lookup = g_lookup.load();
  const std::string message_text = lookup != nullptr ? lookup(entry.event_id) : std::string();
  std::string line = FormatLine(entry, now.tv_sec, static_cast<int>(now.tv_nsec / 1000000));
  const std::string readable = ReadableText(entry, message_text);
  // The readable form beside the fields, for people and for svcctl's report of a failed start.
  std::string text_field = ",\"text\":";
  AppendJsonString(text_field, readable);
  line.insert(line.size() - 2, text_field);
  ToJournal(entry, readable);

  std::string path = StatePath("log/events.log", true).string();
  int fd = -1;
  // A full file is moved away before the entry is written, never after: the newest entry is
  // always in events.log (where svcctl looks for the cause of a failed start).
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd = OpenLog(path);
    if (fd < 0) return errno;
    if (attempt == 1 || !RotateIfDue(fd, path)) break;
    ::close(fd);
  }
  // One write: O_APPEND places the whole line at the end atomically for a regular file.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : (static_cast<size_t>(n) != line.size() ? EIO : 0);
  ::close(fd);
  return err;
}

}  // namespace zx::eventlog
