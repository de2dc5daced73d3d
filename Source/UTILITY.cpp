#include "UTILITY.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "COMMON.h"
#include "platform/paths/paths.h"

namespace {

constexpr uint32_t kMakePathFailed = 82;  // "the folder cannot be created"
constexpr int kAppendAttempts = 10;
constexpr uint32_t kAppendPauseMs = 123;
constexpr size_t kCopyPiece = 1u << 20;

void (*g_sleep_hook)(uint32_t) = nullptr;

void Pause(uint32_t ms) {
  if (g_sleep_hook != nullptr) {
    g_sleep_hook(ms);
    return;
  }
  ::usleep(static_cast<useconds_t>(ms) * 1000u);
}

bool WriteAll(int fd, const uint8_t* data, size_t size, size_t* written) {
  *written = 0;
  while (*written < size) {
    ssize_t n = ::write(fd, data + *written, size - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *written += static_cast<size_t>(n);
  }
  return true;
}

// Spill file n of a file: "_n" before the last '.' of the file's own name; empty when the
// name has no '.' (such a file has no spill files).
std::string SpillName(const std::string& file, int n) {
  size_t slash = file.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot < name_start) return std::string();
  return file.substr(0, dot) + "_" + std::to_string(n) + file.substr(dot);
}

// Copies spill file into fd (positioned at its end). True when all of it was copied; on a
// failure the file is cut back to its length before the copy, so nothing is doubled when
// the spill file is copied again next time.
bool CopySpill(int fd, int spill) {
  off_t start = ::lseek(fd, 0, SEEK_END);
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(kCopyPiece);
  } catch (...) {
    return false;
  }
  while (true) {
    ssize_t n = ::read(spill, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    size_t written = 0;
    if (n < 0 || !WriteAll(fd, buffer.data(), static_cast<size_t>(n), &written)) {
      if (start >= 0 && ::ftruncate(fd, start) != 0) {
        // The piece stays doubled; nothing more can be done here.
      }
      return false;
    }
  }
}

void CopySpillFiles(int fd, const std::string& file) {
  for (int n = 1; n <= 9; ++n) {
    std::string spill = SpillName(file, n);
    int in = zx::paths::OpenRegularForRead(spill);
    if (in < 0) continue;
    bool copied = CopySpill(fd, in);
    ::close(in);
    if (copied) ::unlink(spill.c_str());  // else it stays for the next append
  }
}

int MakeFolders(const std::string& folder) {
  // From the top downwards, creating what is missing; the current folder stays as it is.
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    std::string prefix = folder.substr(0, pos);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return 1;
    }
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return 1;
  }
  return 0;
}

// Files whose spill files this process has looked for since its last failed append to them.
// Spill files come only from failed appends: the first append of a run looks (an earlier run
// may have left some), later ones only after an append to that file failed.
std::mutex g_probed_lock;
std::unordered_set<std::string> g_probed;

bool SpillsChecked(const std::string& file) {
  std::lock_guard<std::mutex> hold(g_probed_lock);
  return g_probed.count(file) != 0;
}

void SetSpillsChecked(const std::string& file, bool checked) {
  std::lock_guard<std::mutex> hold(g_probed_lock);
  if (checked) {
    if (g_probed.size() > 4096) g_probed.clear();  // bounded: at worst a few more probes
    g_probed.insert(file);
  } else {
    g_probed.erase(file);
  }
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool LeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

time_t UtilTime(time_t* t) {
  time_t now = std::time(nullptr);
  if (t != nullptr) *t = now;
  return now;
}

const char* UtilTimeText(int kind) {
  thread_local char text[30];
  static const char* const formats[] = {nullptr, "T.M H:I", "T.M.J H:I:S", "H:I:S", "T.M.J"};
  if (kind < 1 || kind > 4) return text;
  time_t now = std::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) return text;
  UtilFormatTime(text, &local, formats[kind], sizeof text);
  return text;
}

int UtilFormatTime(char* out, const struct tm* time, const char* format, size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  if (time == nullptr || format == nullptr) return 0;
  size_t length = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    char piece[16];
    int value = -1;
    switch (*f) {
      case 'H': value = time->tm_hour; break;
      case 'I': value = time->tm_min; break;
      case 'J': value = (time->tm_year + 1900) % 100; break;
      case 'M': value = time->tm_mon + 1; break;
      case 'Q': value = time->tm_mon / 3 + 1; break;
      case 'S': value = time->tm_sec; break;
      case 'T': value = time->tm_mday; break;
      case 'W': value = time->tm_yday / 7 + 1; break;
      default: break;
    }
    if (value >= 0) {
      std::snprintf(piece, sizeof piece, "%02i", value);
    } else if (*f == 'Y') {
      std::snprintf(piece, sizeof piece, "%04i", time->tm_year + 1900);
    } else {
      piece[0] = *f;
      piece[1] = '\0';
    }
    size_t n = std::strlen(piece);
    if (length + n + 1 > size) continue;
    std::memcpy(out + length, piece, n + 1);
    length += n;
  }
  return static_cast<int>(length);
}

void TimeSplitSeconds(TimeSplitFields* out, int64_t t, int64_t offset) {
  static const int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t s = t - offset;
  int64_t days = FloorDiv(s, 86400);
  const int64_t sod = s - days * 86400;
  out->hour = static_cast<int32_t>(sod / 3600);
  out->minute = static_cast<int32_t>(sod / 60 % 60);
  out->second = static_cast<int32_t>(sod % 60);
  out->wday = static_cast<int32_t>(((days + 4) % 7 + 7) % 7);
  int64_t year = 1970;
  while (days < 0) {
    --year;
    days += LeapYear(year) ? 366 : 365;
  }
  while (days >= (LeapYear(year) ? 366 : 365)) {
    days -= LeapYear(year) ? 366 : 365;
    ++year;
  }
  out->year = static_cast<int32_t>(year - 1900);
  out->yday = static_cast<int32_t>(days);
  int month = 0;
  for (; month < 11; ++month) {
    const int length = (month == 1 && !LeapYear(year)) ? 28 : kMonthDays[month];
    if (days < length) break;
    days -= length;
  }
  out->month = month;
  out->mday = static_cast<int32_t>(days + 1);
}

const char* UtilIntText(int16_t value) {
  thread_local char text[10];
  std::snprintf(text, sizeof text, "%i", static_cast<int>(value));
  return text;
}

uint32_t UtilHexValue(const char* text) {
  uint32_t value = 0;
  if (text == nullptr) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    uint32_t digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (*p >= 'A' && *p <= 'F') {
      digit = *p - 'A' + 10;
    } else if (*p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else {
      digit = *p;
    }
    value = value * 16 + digit;
  }
  return value;
}

int UtilWaitFlag(const volatile uint32_t* flag, uint32_t milliseconds) {
  if (flag == nullptr) return 0;
  for (uint32_t left = milliseconds / 25 + 1; left > 0; --left) {
    if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0) return 1;
    if (left > 1) Pause(25);
  }
  return 0;
}

int UtilMakePath(const char* path) {
  if (path == nullptr) return 0;
  std::string file = zx::paths::ResolvePath(path).string();
  size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;  // no folder part
  if (MakeFolders(file.substr(0, slash)) != 0) {
    ReportError(__FILE__, 502, kMakePathFailed);
    return 1;
  }
  return 0;
}

namespace {

// UtilAppendFile, also naming in `where` (when not null) the files that took the bytes.
uint32_t AppendFileTo(const char* name, const void* data, uint32_t length, std::string* where) {
  if (name == nullptr || (data == nullptr && length != 0)) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  std::string file = zx::paths::ResolvePath(name).string();
  bool has_spills = !SpillsChecked(file) && !SpillName(file, 1).empty();
  size_t done = 0;
  for (int attempt = 0; attempt < kAppendAttempts;) {
    int fd = zx::paths::OpenForAppend(file);
    if (fd < 0) {
      UtilMakePath(name);
      file = zx::paths::ResolvePath(name).string();
      fd = zx::paths::OpenForAppend(file);
    }
    if (fd < 0) {
      // Something that is no regular file (a FIFO, a device) or a link stays so: no point in
      // waiting for it.
      if (errno == ENXIO || errno == ELOOP) break;
      Pause(kAppendPauseMs);
      ++attempt;
      continue;
    }
    size_t written = 0;
    if (has_spills) {
      CopySpillFiles(fd, file);
      WriteAll(fd, bytes + done, length - done, &written);
      done += written;
      ::close(fd);
      break;
    }
    WriteAll(fd, bytes + done, length - done, &written);
    done += written;
    ::close(fd);
    if (done == length) break;
    Pause(kAppendPauseMs);
    ++attempt;
  }
  const bool into_file = done == length;
  if (where != nullptr) *where = done > 0 ? file : std::string();
  if (done < length) {
    has_spills = !SpillName(file, 1).empty();
    for (int n = 1; n <= 9 && has_spills; ++n) {
      const std::string spill = SpillName(file, n);
      int fd = zx::paths::OpenForAppend(spill);
      if (fd < 0) continue;
      size_t written = 0;
      WriteAll(fd, bytes + done, length - done, &written);
      done += written;
      ::close(fd);
      if (where != nullptr && written > 0) *where = where->empty() ? spill : *where + " and " + spill;
      break;
    }
  }
  // After a failure (also one that a spill file caught) the next append looks again.
  SetSpillsChecked(file, into_file);
  return static_cast<uint32_t>(done);
}

}  // namespace

uint32_t UtilAppendFile(const char* name, const void* data, uint32_t length) {
  return AppendFileTo(name, data, length, nullptr);
}

int UtilOpenAppend(const char* name) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Opened without waiting and kept only when it is a regular file (OpenRegularForAppend).
  auto open_regular = [](const std::string& path) { return zx::paths::OpenRegularForAppend(path); };
  std::string file = zx::paths::ResolvePath(name).string();
  int fd = open_regular(file);
  if (fd < 0 && errno == ENOENT) {
    const size_t slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0 && MakeFolders(file.substr(0, slash)) != 0) return -1;
    file = zx::paths::ResolvePath(name).string();
    fd = open_regular(file);
  }
  if (fd < 0) return -1;
  if (!SpillName(file, 1).empty()) CopySpillFiles(fd, file);
  SetSpillsChecked(file, true);
  return fd;
}

int UtilWriteWhole(int fd, const void* data, uint32_t length) {
  if (fd < 0 || (data == nullptr && length != 0)) return EBADF;
  size_t written = 0;
  if (WriteAll(fd, static_cast<const uint8_t*>(data), length, &written)) return 0;
  const int error = errno != 0 ? errno : EIO;
  if (written > 0) {
    // Cut the piece off again: the end of the file is the last whole write.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(written)) {
      if (::ftruncate(fd, st.st_size - static_cast<off_t>(written)) != 0) {
        // The piece stays; the caller reports the failed write all the same.
      }
    }
  }
  return error;
}

const char* const kUtilDumpFile = "C:\\TEMP\\DUMP.TXT";
const char* const kUtilDumpOldFile = "C:\\TEMP\\DUMP.OLD";

int UtilDumpRotate(uint64_t limit) {
  const std::string file = zx::paths::ResolvePath(kUtilDumpFile).string();
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (static_cast<uint64_t>(st.st_size) < limit) return 0;
  const std::string old = zx::paths::ResolvePath(kUtilDumpOldFile).string();
  return ::rename(file.c_str(), old.c_str()) == 0 ? 1 : 0;
}

int UtilDump(const void* data, uint32_t length) { return UtilDumpTo(data, length, nullptr, 0); }

int UtilDumpTo(const void* data, uint32_t length, char* where, size_t where_size) {
  if (where != nullptr && where_size > 0) where[0] = '\0';
  if (UtilMakePath(kUtilDumpFile) != 0) return 1;
  UtilDumpRotate(kUtilDumpLimit);
  std::string taken_by;
  const uint32_t done = AppendFileTo(kUtilDumpFile, data, length, &taken_by);
  if (where != nullptr && where_size > 0) std::snprintf(where, where_size, "%s", taken_by.c_str());
  return done == length ? 0 : 1;
}

void UtilSetSleepHook(void (*hook)(uint32_t milliseconds)) { g_sleep_hook = hook; }
