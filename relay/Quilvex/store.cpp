// What Quilvex does with the link's input: frames and lines, the drop list, block headers and
// their time, the current-block files, the daily archives and the data-rate statistic.
// Everything here runs on the link reader thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Source/BUFFER.h"
#include "Source/COM.h"
#include "Source/SERVICE.h"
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
// An unfinished line longer than this is over-long: it goes to the dump file, all of it, up
// to its end. Well below the receive buffer's own limit, beyond which the buffer would dump
// and restart by itself.
constexpr size_t kRemnantLimit = BufferLimit / 2;
// Times a header can give (years 1970 to 2069, shifted by a zone) and the clock: anything
// kept outside of them is damage, not a block.
constexpr int64_t kEarliestTime = -7 * 86400;
constexpr int64_t kLatestTime = 4102444800;  // 2100-01-01

// Reader-thread state.
uint32_t g_frame_state = 2;
char g_kind = 0;                 // 'G', 'R' or 0
int64_t g_block_time = 0;        // header time as seconds since 1970 without zone
char g_station[5] = ".SDR";
int64_t g_last_header[2] = {kNoTime, kNoTime};  // averaged, instantaneous
bool g_started = false;          // the first line was seen
bool g_header_line = false;      // the line in hand is a block header
uint32_t g_kept = 0;             // bytes left in the receive buffer by the last pass
bool g_overlong = false;         // inside an over-long line: its rest goes to the dump file
// The connection before this one ended inside a line: the first line of this one may be the
// rest of it (a sender that resends from there), so it is no data line of its own.
bool g_first_line_doubtful = false;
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

// A file the store keeps open from line to line: its name is resolved, its folders made and
// its spill files taken in only when the name changes or after a failed write.
class KeptFile {
 public:
  // Appends the bytes whole or not at all; 0, or the errno of the failure (the file is
  // closed then, so the next append opens it anew).
  int Append(const std::string& name, const char* data, uint32_t length) {
    if (fd_ >= 0 && name == name_ && std::chrono::steady_clock::now() >= next_check_ && Replaced()) Close();
    if (fd_ < 0 || name != name_) {
      Close();
      name_ = name;
      errno = 0;
      fd_ = UtilOpenAppend(name.c_str());
      if (fd_ < 0) return errno == ENXIO ? kNotRegularFile : errno != 0 ? errno : EIO;
      resolved_ = zx::paths::ResolvePath(name).string();
      next_check_ = std::chrono::steady_clock::now() + kCheckInterval;
    }
    const int error = UtilWriteWhole(fd_, data, length);
    if (error != 0) Close();
    return error;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void CheckSoon() { next_check_ = {}; }
  // True when the name no longer leads to the open file (removed or replaced by someone
  // else): lines written on would vanish with it. Looked at once a second, not per line.
  bool Replaced() {
    next_check_ = std::chrono::steady_clock::now() + kCheckInterval;
    struct stat named, open;
    if (::fstat(fd_, &open) != 0) return true;
    if (::lstat(resolved_.c_str(), &named) != 0) return true;
    return named.st_ino != open.st_ino || named.st_dev != open.st_dev;
  }

  // Bytes in the open file (0 when none is open).
  uint64_t Size() const {
    struct stat st;
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // Closes and removes the file (a new block begins in the current-block file).
  void Remove(const std::string& name) {
    Close();
    name_.clear();
    std::error_code ec;
    std::filesystem::remove(zx::paths::ResolvePath(name), ec);
  }

  static constexpr auto kCheckInterval = std::chrono::seconds(1);
  // Append's failure when something other than a regular file (a FIFO, a device) has the
  // name: it is never opened for writing, so it cannot hold the reader.
  static constexpr int kNotRegularFile = -1;

 private:
  std::string name_;
  std::string resolved_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point next_check_{};
};

// A failure episode of one destination: one event when it begins, one when it ends.
struct Episode {
  bool failing = false;
  uint64_t dumped = 0;  // lines that went to the dump file meanwhile
  uint64_t lost = 0;    // lines that the dump file did not take either
  std::chrono::steady_clock::time_point next_try{};
  uint32_t code = 0;            // the code of its event when that had a line (an error code)
  bool owns_exit_code = false;  // its event set the service's exit code
};

// While a destination fails it is tried again at most this often; the lines between go to
// the dump file at once, so the reader never waits on a failing disk.
constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr uint32_t kRecoveredCode = 0x20004E2B;  // information: the destination stores again
// Warning: a block's time is not after the last filed block's of its kind (strings: the
// block, the last time, what follows).
constexpr uint32_t kBlockTimeNotAfterEvent = 0xA0004E2B;

KeptFile g_archive_file;
KeptFile g_current_file;
KeptFile g_dump_file;
Episode g_archive_episode;
Episode g_current_episode;
Episode g_dump_episode;
std::string g_folder_made;  // the month folder last made (root and month)

// Whether the archive, the current-block file or the dump file is failing now, for the state
// the pipe server tells (another thread); the reader thread keeps it up to date.
std::atomic<bool> g_destination_failing{false};

void DestinationStatePublish() {
  g_destination_failing = g_archive_episode.failing || g_current_episode.failing || g_dump_episode.failing;
}

std::string ErrorText(int error) {
  if (error == KeptFile::kNotRegularFile) return "not a regular file";
  return error != 0 ? std::strerror(error) : "write failed";
}

void EpisodeFailed(Episode& episode, uint32_t line, uint32_t code, const std::string& what, int error,
                   const char* consequence) {
  episode.next_try = std::chrono::steady_clock::now() + kRetryInterval;
  if (episode.failing) return;
  episode.failing = true;
  DestinationStatePublish();
  episode.dumped = 0;
  episode.lost = 0;
  episode.code = line != 0 ? code : 0;
  const bool exit_code_free = ServiceExitCode.load() == 0;
  const std::string reason = ErrorText(error);
  ServiceReportEvent4(ServiceEventError, "Quilvex", line, code, what.c_str(), reason.c_str(), consequence,
                      nullptr);
  episode.owns_exit_code = episode.code != 0 && exit_code_free && ServiceExitCode.load() == code;
}

// The exit code tells an error that still stands: an episode that has ended hands the code
// it set to another one that goes on, or clears it.
void EpisodeReleaseExitCode(Episode& episode) {
  if (!episode.owns_exit_code) return;
  episode.owns_exit_code = false;
  for (Episode* other : {&g_archive_episode, &g_current_episode, &g_dump_episode}) {
    if (other == &episode || !other->failing || other->code == 0) continue;
    uint32_t mine = episode.code;
    if (ServiceExitCode.compare_exchange_strong(mine, other->code)) other->owns_exit_code = true;
    return;
  }
  uint32_t mine = episode.code;
  ServiceExitCode.compare_exchange_strong(mine, 0);
}

// `meanwhile` says what became of the lines while it failed; by default where they went.
void EpisodeRecovered(Episode& episode, const std::string& what, const char* meanwhile = nullptr) {
  if (!episode.failing) return;
  episode.failing = false;
  DestinationStatePublish();
  EpisodeReleaseExitCode(episode);
  // What the dump file took, and what it did not: a dump file that failed too is no refuge.
  std::string dumped = std::to_string(episode.dumped) + " lines went to the dump file meanwhile";
  if (episode.lost != 0) dumped += ", " + std::to_string(episode.lost) + " lines were lost (the dump file failed too)";
  if (meanwhile != nullptr) dumped = meanwhile;
  ServiceReportEvent4(ServiceEventInformation, "Quilvex", 0, kRecoveredCode, what.c_str(), "stored again",
                      dumped.c_str(), nullptr);
}

// True when a failing destination is due for another try.
bool EpisodeMayTry(const Episode& episode) {
  return !episode.failing || std::chrono::steady_clock::now() >= episode.next_try;
}

// The dump file takes what the archive cannot; when it fails too the line is lost, and the
// event of that episode says so. True when the bytes reached the dump file.
bool Dump(const std::string& stored) {
  int error = EIO;
  if (EpisodeMayTry(g_dump_episode)) {
    error = g_dump_file.Append(kUtilDumpFile, stored.data(), static_cast<uint32_t>(stored.size()));
  }
  if (error == 0) {
    EpisodeRecovered(g_dump_episode, kUtilDumpFile);
    // Capped: beyond the limit the file becomes the older generation and a new one begins.
    if (g_dump_file.Size() >= kUtilDumpLimit) {
      g_dump_file.Close();
      UtilDumpRotate(kUtilDumpLimit);
    }
    return true;
  }
  EpisodeFailed(g_dump_episode, 969, MessageDumpNotWritten, kUtilDumpFile, error,
                "lines that the archive cannot take are lost");
  return false;
}

void DumpLine(const std::string& stored, Episode& episode) {
  if (Dump(stored)) {
    ++episode.dumped;
  } else {
    ++episode.lost;
  }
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

int g_archive_error = 0;  // errno of the last failed archive append

// The block kept across a restart: where, the text last saved there, and whether a header
// has changed it since.
std::string g_block_file;
std::string g_block_saved;
bool g_block_changed = false;
Episode g_block_episode;
// Saves that worked since the last one that failed. At the edge of a full disk a save may
// fail and the next work, by turns: the end of the failure is told only once saving has
// worked a few times in a row, and a failure in between goes on as the same episode.
int g_block_saves_in_a_row = 0;
constexpr int kBlockSavesToRecover = 3;

// The time of the last block filed of each kind (averaged, instantaneous), also taken up
// from the kept block after a restart, and whether a stretch of blocks not after it has been
// told.
int64_t g_last_filed[2] = {kNoTime, kNoTime};

// Station ids become parts of file names: only letters, digits, '_' and '-' stay.
bool PlainStationChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void SetStation(const char* label) {
  g_station[0] = '.';
  for (int i = 0; i < 3; ++i) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    g_station[1 + i] = PlainStationChar(c) ? static_cast<char>(c) : '_';
  }
  g_station[4] = '\0';
}

std::string BlockText() {
  auto time = [](int64_t t) { return t == kNoTime ? std::string("-") : std::to_string(t); };
  return std::string(1, g_kind) + " " + std::to_string(g_block_time) + " " + g_station + " " +
         time(g_last_header[0]) + " " + time(g_last_header[1]) + "\n";
}

// A time of the kept text: digits with an optional '-', a time that a header or the clock can
// give (else lines would go to the archive of a made-up year); "-" for none when may_be_none.
bool KeptTime(const std::string& word, bool may_be_none, int64_t* t) {
  if (may_be_none && word == "-") {
    *t = kNoTime;
    return true;
  }
  if (word.empty() || word.size() > 13) return false;
  for (size_t i = word[0] == '-' ? 1 : 0; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
  }
  if (word == "-") return false;
  const long long v = std::strtoll(word.c_str(), nullptr, 10);
  if (v < kEarliestTime || v > kLatestTime) return false;
  *t = v;
  return true;
}

// Takes up the block a saved text names; false (nothing changed) for anything malformed: the
// file is the service's own, but a damaged one must not send lines to a made-up archive.
bool TakeUpBlock(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  if (text.empty() || text.back() != '\n') return false;
  for (size_t end; (end = text.find_first_of(" \n", start)) != std::string::npos; start = end + 1) {
    words.push_back(text.substr(start, end - start));
  }
  if (words.size() != 5 || start != text.size()) return false;
  if (words[0] != "G" && words[0] != "R") return false;
  int64_t time = 0, averaged = 0, instantaneous = 0;
  if (!KeptTime(words[1], false, &time) || !KeptTime(words[3], true, &averaged) ||
      !KeptTime(words[4], true, &instantaneous)) {
    return false;
  }
  const std::string& station = words[2];
  if (station.size() != 4 || station[0] != '.') return false;
  for (int i = 1; i < 4; ++i) {
    if (!PlainStationChar(static_cast<unsigned char>(station[i]))) return false;
  }
  g_kind = words[0][0];
  g_block_time = time;
  std::memcpy(g_station, station.c_str(), 5);
  g_last_header[0] = averaged;
  g_last_header[1] = instantaneous;
  // The blocks filed before the restart: one that comes again, or one of an earlier time
  // (a clock stepped back across the restart), is told as out of order.
  g_last_filed[0] = averaged;
  g_last_filed[1] = instantaneous;
  int64_t& own = g_last_filed[g_kind == 'G' ? 0 : 1];
  if (own == kNoTime || own < time) own = time;
  g_started = true;
  return true;
}

// The kept block moved aside when a new one could not be saved: its room stays taken (on a
// full disk removing it freed just enough for the next save, and failure and recovery
// alternated at every block), but a restart does not continue a block that has ended.
std::string StaleBlockFile() { return g_block_file + ".stale"; }

// Saves the block after a header changed it: a new file, written whole and synced, put in
// place of the old one, so a kill or a power cut leaves the old block or the new one, never
// half of either, and the old one stays until the new one is whole.
void SaveBlock() {
  if (g_block_file.empty() || g_kind == 0) {
    g_block_changed = false;
    return;
  }
  const std::string text = BlockText();
  if (text == g_block_saved) {
    g_block_changed = false;
    return;
  }
  // While saving fails it is tried again at most once a retry interval, as the archive is:
  // at the edge of a full disk the failure and its end are not told for every header. The
  // block stays changed, so a later line saves it once the try is due.
  if (!EpisodeMayTry(g_block_episode)) return;
  g_block_changed = false;
  const std::string temp = g_block_file + ".new";
  int error = 0;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  struct stat st {};
  if (fd < 0) {
    error = errno;
  } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = KeptFile::kNotRegularFile;  // a FIFO or device under the temporary name: never put in place
    ::close(fd);
  } else {
    error = UtilWriteWhole(fd, text.data(), static_cast<uint32_t>(text.size()));
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), g_block_file.c_str()) != 0) error = errno;
  }
  if (error == 0) {
    g_block_saved = text;
    ::unlink(StaleBlockFile().c_str());
    if (g_block_episode.failing && ++g_block_saves_in_a_row >= kBlockSavesToRecover) {
      EpisodeRecovered(g_block_episode, g_block_file, "a restart takes up the current block again");
    }
    return;
  }
  g_block_saves_in_a_row = 0;
  ::unlink(temp.c_str());
  // A restart must not continue the block that has ended: the old text goes aside.
  if (::rename(g_block_file.c_str(), StaleBlockFile().c_str()) != 0 && errno != ENOENT) {
    ::unlink(g_block_file.c_str());
  }
  g_block_saved.clear();
  EpisodeFailed(g_block_episode, 0, MessageDataNotStored, g_block_file, error,
                "after a restart the lines before the next block header are not stored");
}

// Whether the link stands inside a line, kept beside the block: a chunk is acknowledged once
// its lines are stored, so a sender that resends what was not acknowledged goes on after a
// restart in the middle of the line whose beginning this run took. What this run holds of
// that line is kept here before the acknowledgement: "L" and the bytes (none for an
// over-long line, whose beginning is in the dump file already). Written only when it changes,
// removed when the link stands between lines again.
std::string g_line_file;
std::string g_line_saved;
Episode g_line_episode;

void SaveLine(const std::string& text) {
  if (g_line_file.empty() || text == g_line_saved) return;
  int error = 0;
  if (text.empty()) {
    if (::unlink(g_line_file.c_str()) != 0 && errno != ENOENT) error = errno;
  } else {
    const int fd = ::open(g_line_file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    struct stat st {};
    if (fd < 0) {
      error = errno;
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      error = KeptFile::kNotRegularFile;
    } else if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
               ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
      error = errno != 0 ? errno : EIO;
    }
    if (fd >= 0) ::close(fd);
  }
  if (error == 0) {
    g_line_saved = text;
    EpisodeRecovered(g_line_episode, g_line_file, "a restart knows again where the link stands in a line");
    return;
  }
  g_line_saved.clear();
  EpisodeFailed(g_line_episode, 0, MessageDataNotStored, g_line_file, error,
                "after a restart the rest of a line cut by it may be stored as a line of its own");
}

// Reads what an earlier run kept of a line: its bytes go to the dump file, and the first line
// of the next connection is taken as the rest of it.
void TakeUpLine() {
  g_line_saved.clear();
  if (g_line_file.empty()) return;
  const int fd = ::open(g_line_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.resize(static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(kRemnantLimit + 1))));
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  if (text.empty()) return;
  g_line_saved = text;
  g_first_line_doubtful = true;
  if (text[0] == 'L' && text.size() > 1) Dump(text.substr(1));
}

// An over-long line goes to the dump file; told at most once a minute, with the count. One
// the dump file did not take either is lost, and told as lost (at most once a minute too).
uint64_t g_overlong_lines = 0;
std::chrono::steady_clock::time_point g_overlong_told{};
std::chrono::steady_clock::time_point g_overlong_lost_told{};

void ReportOverlong(bool dumped) {
  ++g_overlong_lines;
  const auto now = std::chrono::steady_clock::now();
  auto& told = dumped ? g_overlong_told : g_overlong_lost_told;
  if (told != std::chrono::steady_clock::time_point{} && now - told < std::chrono::minutes(1)) return;
  told = now;
  const std::string count = std::to_string(g_overlong_lines) + " over-long lines so far";
  const std::string limit = "longer than " + std::to_string(kRemnantLimit) + " bytes";
  const std::string fate = dumped ? "went to the dump file, not to the archive; "
                                  : "is lost: neither the archive nor the dump file took it; ";
  ServiceReportEvent4(ServiceEventWarning, "Quilvex", 0, MessageDataNotStored, "a line", limit.c_str(),
                      (fate + count).c_str(), nullptr);
}

bool g_time_back[2] = {false, false};

std::string TimeText(int64_t t) {
  struct tm f {};
  Broken(t, &f);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                f.tm_hour, f.tm_min, f.tm_sec);
  return text;
}

void NoteBlockTime() {
  const int k = g_kind == 'G' ? 0 : 1;
  int64_t& last = g_last_filed[k];
  if (last == kNoTime || g_block_time > last) {
    last = g_block_time;
    g_time_back[k] = false;
    return;
  }
  if (g_time_back[k]) return;
  g_time_back[k] = true;
  const std::string what = std::string(g_kind == 'G' ? "an averaged" : "an instantaneous") + " block of " +
                           TimeText(g_block_time);
  const std::string after = "not after the last one filed (" + TimeText(last) + ")";
  ServiceReportEvent4(ServiceEventWarning, "Quilvex", 0, kBlockTimeNotAfterEvent, what.c_str(), after.c_str(),
                      "the archive holds blocks out of time order until the times pass that one", nullptr);
}

// 'R' or 'G' for a block header, 0 for any other line.
char HeaderKind(const char* line) {
  for (const char* pattern : kInstantaneousHeaders) {
    if (StringMatch(line, pattern)) return 'R';
  }
  return StringMatch(line, kAveragedHeader) ? 'G' : 0;
}

// The month folder of the block time below the kind's root, as a path text.
// Path texts are built once per month, day, kind and station, not for every line.
struct PathMemo {
  int64_t key = INT64_MIN;
  std::string root, station, path;
  bool Fresh(int64_t k, const char* r) const { return key == k && station == g_station && root == r; }
  void Keep(int64_t k, const char* r, std::string p) {
    key = k;
    root = r;
    station = g_station;
    path = std::move(p);
  }
};
PathMemo g_month_memo, g_archive_memo, g_current_memo;

// The month folder of the block time below the kind's root, as a path text.
const std::string& MonthFolder() {
  struct tm f {};
  Broken(g_block_time, &f);
  const int64_t key = static_cast<int64_t>(f.tm_year) * 12 + f.tm_mon;
  if (!g_month_memo.Fresh(key, KindRoot())) {
    char month[16];
    MonthText(month, &f, sizeof month);
    g_month_memo.Keep(key, KindRoot(), Native(Join(KindRoot(), month)));
  }
  return g_month_memo.path;
}

// The daily archive's path text of the current block.
const std::string& ArchivePath() {
  const int64_t t = g_block_time - static_cast<int64_t>(g_data.file_switching_offset);
  const int64_t day = (t >= 0 ? t : t - 86399) / 86400;
  const int64_t key = day * 2 + (g_data.extended_date != 0 ? 1 : 0);
  if (!g_archive_memo.Fresh(key, KindRoot())) {
    struct tm f {};
    Broken(t, &f);
    char month[16], name[32];
    MonthText(month, &f, sizeof month);
    UtilFormatTime(name, &f, g_data.extended_date != 0 ? "YMT" : "MT", sizeof name);
    g_archive_memo.Keep(key, KindRoot(), Native(Join(Join(KindRoot(), month), std::string(name) + g_station)));
  }
  return g_archive_memo.path;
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
  if (g_interrupted.exchange(false)) {
    // The connection broke off inside a line: what it left goes to the dump file, and the
    // next connection's first line may be the rest of it.
    if (g_kept > 0 && g_kept <= d.size()) {
      Dump(d.substr(0, g_kept));
      d.erase(0, g_kept);
      g_first_line_doubtful = true;
    }
    if (g_overlong) g_first_line_doubtful = true;
    g_overlong = false;
  }

  // Frames (serial links; a TCP reader has removed every byte below LF).
  for (size_t pair; (pair = d.find(std::string("\0\0", 2))) != std::string::npos;) {
    FramePass(d, pair);
    d.erase(0, pair + 2);
  }
  // CR LF lines. The rest of an over-long line follows its beginning into the dump file.
  size_t start = 0;
  if (g_overlong) {
    const size_t end = d.find("\r\n");
    if (end == std::string::npos) {
      start = d.size() - (!d.empty() && d.back() == '\r' ? 1 : 0);  // a CR may begin the line end
      if (start > 0) Dump(d.substr(0, start));
    } else {
      start = end + 2;
      Dump(d.substr(0, start));
      g_overlong = false;
    }
  }
  for (size_t end; (end = d.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = d.substr(start, end - start);
    if (g_first_line_doubtful) {
      // A block header is a line of its own; anything else may be the rest of a line whose
      // beginning the old connection brought: it joins that beginning in the dump file.
      g_first_line_doubtful = false;
      if (line.empty() || HeaderKind(line.c_str()) == 0) {
        Dump(line + "\r\n");
        continue;
      }
    }
    if (!line.empty()) HandleLine(line.data());
  }
  d.erase(0, start);
  if (d.size() > kRemnantLimit) {
    const size_t cut = d.size() - (d.back() == '\r' ? 1 : 0);
    const bool dumped = Dump(d.substr(0, cut));
    d.erase(0, cut);
    g_overlong = true;
    ReportOverlong(dumped);
  }
  BufferClear(buffer_id);
  if (!d.empty()) BufferAppend(buffer_id, d.data(), static_cast<uint32_t>(d.size()));
  g_kept = static_cast<uint32_t>(d.size());
  // Kept before the reader acknowledges the chunk.
  SaveLine(g_overlong || !d.empty() || g_first_line_doubtful ? "L" + d : std::string());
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
  g_header_line = false;
  ParseBlockHeader(line);
  std::string stored = line;  // after a time correction
  stored += "\r\n";

  // A block whose time is not after the last one of its kind (a clock stepped back, or two
  // blocks within one rounded minute) is filed beside it under the same or an earlier time:
  // told once, until the times move on past the last one again. Only a header line counts:
  // while the kept block cannot be saved the block stays changed for the lines after it,
  // and each of them would look like a block of the same time again.
  if (g_header_line && (g_kind == 'G' || g_kind == 'R')) NoteBlockTime();

  // 4. Archive folder, made when the month (or the kind's root) changes.
  bool dumped = false;
  const std::string& folder = MonthFolder();
  if (folder != g_folder_made && EpisodeMayTry(g_archive_episode)) {
    errno = 0;
    if (ArchiveFolder() == 0) {
      g_folder_made = folder;
    } else {
      EpisodeFailed(g_archive_episode, 944, ErrorPathNotCreated, folder, errno,
                    "lines go to the dump file C:\\TEMP\\DUMP.TXT");
    }
  }
  if (folder != g_folder_made) {
    DumpLine(stored, g_archive_episode);
    dumped = true;
  }

  // 5. Current-block file.
  const char* setting = g_kind == 'G' ? g_data.averaged_file : g_kind == 'R' ? g_data.instantaneous_file : "";
  if (*setting != '\0') {
    if (!g_current_memo.Fresh(0, setting)) g_current_memo.Keep(0, setting, CurrentFileName(setting));
    const std::string& name = g_current_memo.path;
    int64_t& last = g_last_header[g_kind == 'G' ? 0 : 1];
    if (StringMatch(line, kHeaderLine)) {
      if (g_block_time != last) g_current_file.Remove(name);
      last = g_block_time;
    }
    if (EpisodeMayTry(g_current_episode)) {
      const int error = g_current_file.Append(name, stored.data(), static_cast<uint32_t>(stored.size()));
      if (error == 0) {
        EpisodeRecovered(g_current_episode, name);
      } else {
        // The archive holds the line all the same.
        EpisodeFailed(g_current_episode, 939, MessageDataNotStored, name, error,
                      "the current-block file misses lines; the archive has them");
      }
    }
  }

  // 6. Daily archive.
  if (!dumped) {
    if (!EpisodeMayTry(g_archive_episode)) {
      DumpLine(stored, g_archive_episode);
    } else if (ArchiveAppend(stored.data(), static_cast<uint32_t>(stored.size())) < stored.size()) {
      EpisodeFailed(g_archive_episode, 939, MessageDataNotStored, ArchivePath(), g_archive_error,
                    "lines go to the dump file C:\\TEMP\\DUMP.TXT");
      DumpLine(stored, g_archive_episode);
    } else if (g_archive_episode.failing) {
      EpisodeRecovered(g_archive_episode, ArchivePath());
    }
  }

  // 7. A header changed the block: saved only now that its line is stored, so that a kill
  // in between leaves the previous block, whose archive the rest then continues.
  if (g_block_changed) SaveBlock();
}

int ParseBlockHeader(char* line) {
  const char kind = HeaderKind(line);
  if (kind == 0) return 0;
  g_kind = kind;
  g_block_changed = true;
  g_header_line = true;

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
  // The folders above the month folder (the archive file's open makes the month folder
  // itself); a failure is told once per episode by the caller, never per line (errno says
  // why).
  std::error_code ec;
  const std::filesystem::path folder = zx::paths::ResolvePath(MonthFolder()).parent_path();
  std::filesystem::create_directories(folder, ec);
  if (!ec && std::filesystem::is_directory(folder, ec)) return 0;
  errno = ec ? ec.value() : ENOTDIR;
  return 1;
}

uint32_t ArchiveAppend(const char* line, uint32_t length) {
  if (g_kind == 0) return length;
  g_archive_error = g_archive_file.Append(ArchivePath(), line, length);
  return g_archive_error == 0 ? length : 0;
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

void DataStoreCheckFilesNow() {
  g_archive_file.CheckSoon();
  g_current_file.CheckSoon();
  g_dump_file.CheckSoon();
}

void DataStoreRetryNow() {
  for (Episode* episode : {&g_archive_episode, &g_current_episode, &g_dump_episode, &g_block_episode, &g_line_episode}) {
    episode->next_try = {};
  }
}

void DataStoreClose() {
  g_archive_file.Close();
  g_current_file.Close();
  g_dump_file.Close();
}

bool DataStoreKeepBlockIn(const char* path) {
  g_block_file = path != nullptr ? path : "";
  g_block_saved.clear();
  g_block_changed = false;
  g_line_file.clear();
  g_line_saved.clear();
  if (g_block_file.empty()) return false;
  g_line_file = g_block_file;
  const size_t dot = g_line_file.rfind(".block");
  if (dot != std::string::npos && dot + 6 == g_line_file.size()) g_line_file.erase(dot);
  g_line_file += ".line";
  TakeUpLine();

  // Only a regular file is read: something else under that name (a FIFO) must not hold the
  // start.
  char text[256];
  ssize_t n = -1;
  const int fd = ::open(g_block_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return false;  // a first start
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text, sizeof text);
    ::close(fd);
  }
  const std::string kept(text, n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0 && n < static_cast<ssize_t>(sizeof text) && TakeUpBlock(kept)) {
    g_block_saved = kept;
    return true;
  }
  // Damaged (or not a file): told once, here; the next block header replaces it.
  ServiceReportEvent4(ServiceEventWarning, "Quilvex", 0, MessageDataNotStored, g_block_file.c_str(),
                      "damaged: the block it names is not taken up",
                      "lines before the next block header are not stored", nullptr);
  return false;
}

void DataStoreReset() {
  DataStoreClose();
  g_block_file.clear();
  g_block_saved.clear();
  g_block_changed = false;
  g_block_episode = Episode{};
  g_block_saves_in_a_row = 0;
  g_line_file.clear();
  g_line_saved.clear();
  g_line_episode = Episode{};
  g_overlong = false;
  g_first_line_doubtful = false;
  g_overlong_lines = 0;
  g_overlong_told = {};
  g_overlong_lost_told = {};
  g_time_back[0] = g_time_back[1] = false;
  g_last_filed[0] = g_last_filed[1] = kNoTime;
  g_archive_episode = Episode{};
  g_current_episode = Episode{};
  g_dump_episode = Episode{};
  DestinationStatePublish();
  g_folder_made.clear();
  g_archive_error = 0;
  g_month_memo = PathMemo{};
  g_archive_memo = PathMemo{};
  g_current_memo = PathMemo{};
  g_frame_state = 2;
  g_kind = 0;
  g_block_time = 0;
  std::snprintf(g_station, sizeof g_station, "%s", ".SDR");
  g_last_header[0] = g_last_header[1] = kNoTime;
  g_started = false;
  g_header_line = false;
  g_kept = 0;
  g_interrupted = false;
  std::memset(g_hour_bytes, 0, sizeof g_hour_bytes);
  g_hour_index = -1;
  g_stat_start = 0;
  g_average = 0;
}

void DataSetClock(time_t (*now)()) { g_now = now; }
void DataSetReceiptWriter(void (*write)(const uint8_t* bytes, size_t length)) { g_receipt_writer = write; }

bool DataStoreFailing() { return g_destination_failing.load(); }
