// What Quilvex does with the link's input: frames and lines, the drop list, block headers and
// their time, the current-block files, the daily archives and the data-rate statistic.
// Everything here runs on the link reader thread.
#include <sys/statvfs.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "Source/BUFFER.h"
#include "Source/COM.h"
#include "Source/STRING.h"
#include "Source/UTILITY.h"
#include "Source/ZONEWORD.h"
#include "platform/paths/paths.h"
#include "relay/Quilvex/quilvex.h"

const FrameReceipt kFrameReceipts[8] = {
    {{0x1C, 0x52, 0x19, 0x29}, 4}, {{0x1D, 0x52, 0x19, 0x2A}, 4}, {{0x1E, 0x52, 0x19, 0x2B}, 4},
    {{0x1F, 0x52, 0x19, 0x2C}, 4}, {{0x1C, 0x19, 0x55, 0x00}, 3}, {{0x1D, 0x19, 0x56, 0x00}, 3},
    {{0x1E, 0x19, 0x57, 0x00}, 3}, {{0x1F, 0x19, 0x58, 0x00}, 3},
};

namespace {

constexpr int64_t kNoTime = INT64_MIN;
// What is left of an unfinished line is dumped beyond this (the buffer's own limit).
constexpr size_t kRemnantLimit = BufferLimit;

// Reader-thread state.
uint32_t g_frame_state = 2;
char g_kind = 0;                 // 'G', 'R' or 0
int64_t g_block_time = 0;        // header time as seconds since 1970 without zone
char g_station[5] = ".SDR";
int64_t g_last_header[2] = {kNoTime, kNoTime};  // averaged, instantaneous
bool g_started = false;          // the first line was seen
uint32_t g_kept = 0;             // bytes left in the receive buffer by the last pass
// Set by the reader between connections (ReadProtocolPort hook), read on the same thread.
std::atomic<bool> g_interrupted{false};

// Data-rate statistic.
uint32_t g_hour_bytes[24] = {};
int g_hour_index = -1;
int64_t g_stat_start = 0;
uint32_t g_average = 0;

time_t (*g_now)() = nullptr;
void (*g_receipt_writer)(const uint8_t*, size_t) = nullptr;

const char* const kDropList[] = {
    "Datei \x03\x01 geoeffnet durch \x01",
    "protocol file \x03\x01 opened by \x01",
    "Prozess gestartet: \x01",
    "process started: \x01",
    "Modul initialisiert: \x01",
    "module initialized: \x01",
    "Netzwerkbenutzer \x01",
    "network user \x01",
    "Z A R I X   S O D A R - S y s t e m   \x01",
};

const char kLabelTimePrefix[] = "\x02\x03 \x04\x0c \x01";
const char kDateTimePrefix[] = "\x04\x02.\x04\x02.\x04\x02 \x04\x02:\x04\x02:\x04\x02 \x01";
const char kHeaderLine[] = "\x01 \x04\x0c \x01";
const char kTimeWord[] = "\x04\x0c \x01";
const char* const kInstantaneousHeaders[] = {
    "\x01 \x04\x0c \x03\x01",
    "\x01 \x04\x0c \x03\x01 XMT \x01",
    "\x01 \x04\x0c \x03\x01 AVE     0 \x01",
};
const char kAveragedHeader[] = "\x01 \x04\x0c \x03\x01 AVE \x01";

time_t Now() { return g_now != nullptr ? g_now() : UtilTime(nullptr); }

void Broken(int64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  gmtime_r(&tt, out);
}

int64_t RoundMinute(int64_t t) {
  int64_t s = ((t % 60) + 60) % 60;
  return s >= 30 ? t + 60 - s : t - s;
}

// Writes t as YYMMDDhhmmss over the 12 digits of the time word.
void RewriteTime(char* word, int64_t t) {
  struct tm f {};
  Broken(t, &f);
  char text[32];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", (f.tm_year + 1900) % 100, f.tm_mon + 1,
                f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
  std::memcpy(word, text, 12);
}

int Field(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// The 12 digits as seconds since 1970 without zone; false for a date that does not exist.
bool ParseTime(const char* word, int64_t* t) {
  int yy = Field(word), month = Field(word + 2), day = Field(word + 4);
  int hour = Field(word + 6), minute = Field(word + 8), second = Field(word + 10);
  int year = yy < 70 ? 2000 + yy : 1900 + yy;
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  struct tm f {};
  f.tm_year = year - 1900;
  f.tm_mon = month - 1;
  f.tm_mday = day;
  f.tm_hour = hour;
  f.tm_min = minute;
  f.tm_sec = second;
  *t = static_cast<int64_t>(timegm(&f));
  return true;
}

// Station ids become parts of file names: only letters, digits, '_' and '-' stay.
void SetStation(const char* label) {
  g_station[0] = '.';
  for (int i = 0; i < 3; ++i) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-';
    g_station[1 + i] = plain ? static_cast<char>(c) : '_';
  }
  g_station[4] = '\0';
}

// A path below a root; a POSIX root keeps POSIX separators throughout.
std::string Native(std::string path) {
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  return path;
}

std::string Join(const std::string& root, const std::string& part) {
  std::string out = root;
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  return out + part;
}

const char* KindRoot() { return g_kind == 'R' ? g_data.instantaneous_path : g_data.averaged_path; }

// The current-block file name: the setting with its first "%s" replaced by the station id.
// Replaced as text, never used as a format.
std::string CurrentFileName(const char* setting) {
  std::string name = setting;
  size_t at = name.find("%s");
  if (at != std::string::npos) name.replace(at, 2, g_station);
  return Native(name);
}

void Dump(const std::string& stored) {
  if (UtilDump(stored.data(), static_cast<uint32_t>(stored.size())) != 0) DataReport(969, MessageDumpNotWritten);
}

void WriteReceipt() {
  const FrameReceipt& r = kFrameReceipts[g_frame_state & 7];
  if (g_receipt_writer != nullptr) {
    g_receipt_writer(r.bytes, r.length);
  } else {
    LinkWrite(r.bytes, r.length);
  }
}

void TimeSync() {
  PipeRecord request, reply;
  PipeClearRecord(&request);
  PipeSetHeader(&request, AddrData, AddrKomm, CmdTimeSync, 0);
  DataPipeTransact("", 0, &request, &reply, kKommPipe, 5000);
}

// Free bytes of the file system that holds the path (its nearest existing folder).
bool FreeBytes(const char* path, double* bytes) {
  std::string text = path;
  if (text.size() >= 3 && text[1] == ':') text = text.substr(0, 3);  // the drive
  std::filesystem::path p = zx::paths::ResolvePath(Native(text));
  std::error_code ec;
  while (!p.empty() && !std::filesystem::exists(p, ec)) {
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  if (p.empty()) p = ".";
  struct statvfs s {};
  if (::statvfs(p.c_str(), &s) != 0) return false;
  *bytes = static_cast<double>(s.f_bavail) * static_cast<double>(s.f_frsize);
  return true;
}

// One frame of the data before a NUL pair at `pair`; the receipt is written when a frame was
// there at all.
void FramePass(std::string& d, size_t pair) {
  size_t s = 0;
  while (s < pair && (static_cast<uint8_t>(d[s]) & 0x7C) != 0x1C) ++s;
  if (s >= pair || pair - s < 3) return;
  int sum = static_cast<int8_t>(d[s]);
  size_t e = s + 1;
  for (; e < d.size(); ++e) {
    uint8_t b = static_cast<uint8_t>(d[e]);
    sum += static_cast<int8_t>(b);
    if (b == 0 || (b & 0x7E) == 0x18) break;
  }
  const size_t c = e + 1;
  const bool fits = c < d.size() && static_cast<uint8_t>(d[c]) == static_cast<uint8_t>(((sum + (sum >> 12) + (sum >> 6)) & 0x3F) + 0x20);
  if (fits) {
    const uint8_t start = static_cast<uint8_t>(d[s]);
    uint8_t taken = start;
    if ((start & 2) == (g_frame_state & 2)) {
      g_frame_state ^= 2;
      std::string payload;
      for (size_t j = s + 1; j < e;) {
        if (d[j] == 0x40) {
          if (j + 1 < e && d[j + 1] == 0x40) payload += '\x40';
          j += 2;
        } else {
          payload += d[j++];
        }
      }
      if (!payload.empty()) HandleLine(payload.data());
      taken = static_cast<uint8_t>(d[e]);
    }
    if ((taken & 1) == (g_frame_state & 1)) g_frame_state = (g_frame_state | 4) ^ 1;
  }
  WriteReceipt();
}

}  // namespace

uint8_t FrameCheck(const uint8_t* bytes, size_t count) {
  int sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<int8_t>(bytes[i]);
  return static_cast<uint8_t>(((sum + (sum >> 12) + (sum >> 6)) & 0x3F) + 0x20);
}

uint32_t DataFrameState() { return g_frame_state; }
void DataWriteReceipt() { WriteReceipt(); }
void DataLinkInterrupted() { g_interrupted = true; }

void DataProcessReceived(int32_t buffer_id) {
  const char* data = BufferText(buffer_id);
  uint32_t length = BufferLength(buffer_id);
  std::string d(data != nullptr ? data : "", data != nullptr ? length : 0);
  if (g_interrupted.exchange(false) && g_kept > 0 && g_kept <= d.size()) {
    // An unfinished line of a connection that broke off: kept out of the files.
    Dump(d.substr(0, g_kept));
    d.erase(0, g_kept);
  }

  // Frames (serial links; a TCP reader has removed every byte below LF).
  for (size_t pair; (pair = d.find(std::string("\0\0", 2))) != std::string::npos;) {
    FramePass(d, pair);
    d.erase(0, pair + 2);
  }
  // CR LF lines.
  size_t start = 0;
  for (size_t end; (end = d.find("\r\n", start)) != std::string::npos; start = end + 2) {
    if (end > start) {
      std::string line = d.substr(start, end - start);
      HandleLine(line.data());
    }
  }
  d.erase(0, start);
  if (d.size() > kRemnantLimit) {
    Dump(d);
    d.clear();
  }
  BufferClear(buffer_id);
  if (!d.empty()) BufferAppend(buffer_id, d.data(), static_cast<uint32_t>(d.size()));
  g_kept = static_cast<uint32_t>(d.size());
}

void HandleLine(char* line) {
  if (line == nullptr || *line == '\0') return;
  // 1. Lines of the drop list are not stored.
  const char* text = line;
  if (StringMatch(line, kLabelTimePrefix)) {
    text = StringWordAt(line, 4);
  } else if (StringMatch(line, kDateTimePrefix)) {
    text = StringWordAt(line, 3);
  }
  for (const char* pattern : kDropList) {
    if (StringMatch(text, pattern)) return;
  }

  // 2. Statistic.
  const time_t now = Now();
  if (!g_started) {
    g_started = true;
    g_block_time = now;
  }
  const uint32_t length = static_cast<uint32_t>(std::strlen(line));
  DataStatisticAdd(now, length + 2);

  // 3. Header.
  ParseBlockHeader(line);
  std::string stored = line;  // after a time correction
  stored += "\r\n";

  // 4. Archive folder.
  if (ArchiveFolder() != 0) {
    DataReport(944, ErrorPathNotCreated);
    Dump(stored);
  }

  // 5. Current-block file.
  const char* setting = g_kind == 'G' ? g_data.averaged_file : g_kind == 'R' ? g_data.instantaneous_file : "";
  if (*setting != '\0') {
    const std::string name = CurrentFileName(setting);
    int64_t& last = g_last_header[g_kind == 'G' ? 0 : 1];
    if (StringMatch(line, kHeaderLine)) {
      if (g_block_time != last) {
        std::error_code ec;
        std::filesystem::remove(zx::paths::ResolvePath(name), ec);
      }
      last = g_block_time;
    }
    UtilAppendFile(name.c_str(), stored.data(), static_cast<uint32_t>(stored.size()));
  }

  // 6. Daily archive.
  if (ArchiveAppend(stored.data(), static_cast<uint32_t>(stored.size())) < stored.size()) {
    DataReport(939, MessageDataNotStored);
    Dump(stored);
  }
}

int ParseBlockHeader(char* line) {
  char kind = 0;
  for (const char* pattern : kInstantaneousHeaders) {
    if (StringMatch(line, pattern)) kind = 'R';
  }
  if (kind == 0 && StringMatch(line, kAveragedHeader)) kind = 'G';
  if (kind == 0) return 0;
  g_kind = kind;

  char* word = nullptr;
  for (char* p = StringSkipBlanks(line); *p != '\0'; p = StringNextWord(p)) {
    if (StringMatch(p, kTimeWord)) {
      word = p;
      break;
    }
  }
  if (word == nullptr) return 1;
  if (word - line == 4) SetStation(line);

  const bool first = g_data.second_instance == 0;
  if (first) SendNewData(kind);

  int64_t t = 0;
  if (!ParseTime(word, &t)) return 1;  // keeps the old block time
  const uint32_t correction = g_data.time_correction.load();
  if (correction == 2 && kind == 'G') {
    int64_t rounded = RoundMinute(t);
    if (rounded != t) {
      t = rounded;
      RewriteTime(word, t);
    }
  }
  const int64_t offset = ZoneWordOffset(StringNextWord(word));
  const int64_t now = Now();
  if (first) {
    int64_t diff = t - offset - now;
    if (diff < 0) diff = -diff;
    if (diff >= static_cast<int64_t>(g_data.max_time_diff)) TimeSync();
  }
  if (correction == 1 || correction == 3) {
    t = now + offset;
    if (kind == 'G' && correction == 3) t = RoundMinute(t);
    RewriteTime(word, t);
  }
  g_block_time = t;
  return 0;
}

int ArchiveFolder() {
  struct tm f {};
  Broken(g_block_time, &f);
  char month[16];
  MonthText(month, &f, sizeof month);
  return UtilMakePath(Native(Join(KindRoot(), month)).c_str()) != 0 ? 1 : 0;
}

uint32_t ArchiveAppend(const char* line, uint32_t length) {
  if (g_kind == 0) return length;
  struct tm f {};
  Broken(g_block_time - static_cast<int64_t>(g_data.file_switching_offset), &f);
  char month[16], name[32];
  MonthText(month, &f, sizeof month);
  UtilFormatTime(name, &f, g_data.extended_date != 0 ? "YMT" : "MT", sizeof name);
  std::string path = Join(Join(KindRoot(), month), std::string(name) + g_station);
  return UtilAppendFile(Native(path).c_str(), line, length);
}

void MonthText(char* out, const struct tm* time, size_t size) { UtilFormatTime(out, time, "YM", size); }

void SendNewData(char kind) {
  if (g_data.second_instance != 0 || g_average == 0) return;
  double free_bytes = 0;
  if (!FreeBytes(g_data.averaged_path, &free_bytes)) return;
  long days = std::lround(free_bytes / (static_cast<double>(g_average) * 24.0));
  char text[32];
  std::snprintf(text, sizeof text, "%c%ld", kind, days);
  PipeRecord request, reply;
  PipeClearRecord(&request);
  PipeSetHeader(&request, AddrData, AddrHost, CmdNewData, 0);
  DataPipeTransact(text, static_cast<uint32_t>(std::strlen(text)), &request, &reply, kKommPipe, 0);
}

void DataStatisticAdd(time_t now, uint32_t bytes) {
  if (g_hour_index < 0) g_stat_start = now;  // the statistic starts with the first line
  const int64_t hour = static_cast<int64_t>(now) / 3600;
  const int index = static_cast<int>(hour % 24);
  if (index != g_hour_index) {
    g_hour_bytes[index] = 0;
    // The ring has come round to the start's hour: the start moves to the next hour.
    const int64_t start_hour = g_stat_start / 3600;
    if (start_hour % 24 == index && start_hour < hour) g_stat_start = (start_hour + 1) * 3600;
    g_hour_index = index;
  }
  g_hour_bytes[index] += bytes;
  if (now > g_stat_start) {
    double sum = 0;
    for (int i = static_cast<int>((g_stat_start / 3600) % 24);; i = (i + 1) % 24) {
      sum += g_hour_bytes[i];
      if (i == index) break;
    }
    double average = std::round(sum * 3600.0 / static_cast<double>(now - g_stat_start));
    g_average = average > 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(average);
  }
}

char DataBlockKind() { return g_kind; }
const char* DataStationId() { return g_station; }
int64_t DataBlockTime() { return g_block_time; }
uint32_t DataAverageBytesPerHour() { return g_average; }

void DataStoreReset() {
  g_frame_state = 2;
  g_kind = 0;
  g_block_time = 0;
  std::snprintf(g_station, sizeof g_station, "%s", ".SDR");
  g_last_header[0] = g_last_header[1] = kNoTime;
  g_started = false;
  g_kept = 0;
  g_interrupted = false;
  std::memset(g_hour_bytes, 0, sizeof g_hour_bytes);
  g_hour_index = -1;
  g_stat_start = 0;
  g_average = 0;
}

void DataSetClock(time_t (*now)()) { g_now = now; }
void DataSetReceiptWriter(void (*write)(const uint8_t* bytes, size_t length)) { g_receipt_writer = write; }
