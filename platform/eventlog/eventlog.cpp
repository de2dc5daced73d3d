#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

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

std::mutex g_syslog_lock;  // openlog's ident is process-wide

void ToSyslog(const Entry& entry, const std::string& line) {
  int priority = entry.type == kError ? LOG_ERR : entry.type == kWarning ? LOG_WARNING : LOG_INFO;
  std::lock_guard<std::mutex> hold(g_syslog_lock);
  std::string ident = entry.source.empty() ? std::string("zarix") : entry.source;
  openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  // Without the trailing newline.
  syslog(priority, "%.*s", static_cast<int>(line.size() - 1), line.c_str());
  closelog();
}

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

int Write(const Entry& entry) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = FormatLine(entry, now.tv_sec, static_cast<int>(now.tv_nsec / 1000000));
  ToSyslog(entry, line);

  std::string path = StatePath("log/events.log", true).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return errno;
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
