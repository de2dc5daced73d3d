/*
 * Appends each echo capture as one record to a .tsr file chosen by the interval end and the
 * antenna. RawTimeSeriesWrite fills a TsrHeaderInfo from the settings and the caller's values.
 * RawTimeSeriesRecord passes it to RawTimeSeriesWriteTo and then to TsrOutcome, which keeps the
 * failure stretch in the caller's TimeSeriesFailures. RawTimeSeriesWriteTo opens the file through
 * OpenRecordFile, whose names come from TsrNamesFor and LocalTimeText. It writes the
 * TsrHeaderBuild header, the samples in blocks, then the padding and trailer, and cuts the file
 * back to its starting size on any failure. errno carries the reason from the write into the event
 * text.
 */
#include "measuring/measure/time_series_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Source/SERVICE.h"
#include "measuring/station/settings.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"

namespace {

constexpr size_t kTsrTextMax = kTsrHeaderSize - 2;  // two zero bytes end the header

void Append(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf cuts each piece at 127 characters, so a wider field is shortened without notice.
void Append(std::string& s, const char* format, ...) {
  char buf[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  s += buf;
}

// tone_limit caps the XMT and ZEN lists alike. Both lists skip tones whose frequency is not above
// 0, so they show the same tones in the same order. The tone count is clamped to 0..9 to match the
// 9-element arrays.
std::string HeaderText(const TsrHeaderInfo& in, const std::string& first, int tone_limit) {
  std::string s = first;
  Append(s, " AVE%6d", in.aveTime);
  Append(s, " MIN%6.1lf", in.minHeight);
  Append(s, " MAX%6.1lf", in.maxHeight);
  Append(s, " NOI%6.1lf", in.noise);
  Append(s, " STP%6d", static_cast<int>(in.step));
  const int n = in.tones < 0 ? 0 : (in.tones > 9 ? 9 : in.tones);
  s += " XMT";
  for (int f = 0, shown = 0; f < n && shown < tone_limit; ++f) {
    if (in.xmitFreq[f] > 0) {
      Append(s, "%7.1lf", in.xmitFreq[f]);
      ++shown;
    }
  }
  Append(s, " AZI%6.0lf", in.azimuth);
  s += " ZEN";
  for (int f = 0, shown = 0; f < n && shown < tone_limit; ++f) {
    if (in.xmitFreq[f] > 0) {
      Append(s, "%6.2lf", in.zenith[f]);
      ++shown;
    }
  }
  Append(s, " TMP%6.2lf", in.ambient);
  // Antenna index 5 prints "AR"; every other index prints A<index+1>.
  if (in.antenna == 5) {
    s += " AR\r\n\r\n";
  } else {
    Append(s, " A%d\r\n\r\n", in.antenna + 1);
  }
  Append(s, "TSMP %10.1lf\r\n", in.playbackRate);
  Append(s, "#TSMP %8ld\r\n", in.pulseSamples);
  Append(s, "RSMP %10.1lf\r\n", in.captureRate);
  Append(s, "#RSMP %8ld\r\n\r\n", in.values);
  Append(s, "SMPSIZ %8ld\r\n\r\n", static_cast<long>(in.bits));
  return s;
}

// False with errno set when not every byte was written (a full disk writes part, then none).
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    // An interrupted write is retried without moving on. A return of 0 is taken as a full disk, so
    // errno always says why.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens the record's file for appending, its folders made; only a regular file, and never
// waiting in the open (a FIFO under the name must not hold the measurement). The fd or -1
// with errno set; path receives the file's path.
int OpenRecordFile(const char* folder, time_t end, int antenna, std::filesystem::path& path) {
  // EINVAL is preset so the early returns carry a reason. A folder that create_directories cannot
  // make is ignored here and shows up as the open's failure.
  errno = EINVAL;
  if (folder == nullptr || folder[0] == '\0') return -1;
  TsrNames names;
  if (!TsrNamesFor(end, antenna, names)) return -1;
  std::filesystem::path base = zx::paths::MapPath(folder);
  path = zx::paths::ResolvePath((base / names.month / names.day / names.file).string());
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return zx::paths::OpenRegularForAppend(path);
}

// Writing the series fails in stretches (a full disk, a folder that cannot be made): one
// event when a stretch begins, one when records are written again, with how many were lost.
// The stretch is the caller's (the measurement's record); measurement thread only.
constexpr MessageCode kTsrNotWrittenEvent = 0xE0002733;  // error: folder, reason, consequence
constexpr MessageCode kTsrWrittenAgainEvent = 0x60002733;  // information: folder, records lost

void TsrOutcome(TimeSeriesFailures& stretch, const char* folder, bool written, int error) {
  const char* where = folder != nullptr ? folder : "";
  if (!written) {
    // Every failed record is counted, but only the first of a stretch raises the error event.
    ++stretch.lost;
    if (stretch.failing) return;
    stretch.failing = true;
    // ENXIO is reported as "not a regular file"; other codes use their strerror text.
    const std::string reason = error == ENXIO ? std::string("not a regular file") : std::strerror(error);
    ServiceReportEvent4(ServiceEventError, "", 0, kTsrNotWrittenEvent, where, reason.c_str(),
                        "raw time-series records are not stored until this is mended", nullptr);
    return;
  }
  // A success ends a stretch only when one is open, then resets the lost count for the next
  // stretch.
  if (!stretch.failing) return;
  stretch.failing = false;
  const std::string lost = std::to_string(stretch.lost) + " records were not stored meanwhile";
  stretch.lost = 0;
  ServiceReportEvent4(ServiceEventInformation, "", 0, kTsrWrittenAgainEvent, where, "stored again", lost.c_str(),
                      nullptr);
}

}  // namespace

const char* LocalTimeText(time_t t) {
  // Each thread has its own buffer. The pointer stays valid until that thread's next call, and 12
  // characters plus the NUL fit.
  thread_local char text[32];
  if (t < 0) return nullptr;
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return nullptr;
  if (std::strftime(text, sizeof text, "%y%m%d%H%M%S", &tm) == 0) return nullptr;
  return text;
}

TsrHeaderInfo TsrHeaderInfoFromSettings(int antenna, int tones) {
  TsrHeaderInfo in;
  // The antenna is clamped to 0..5 before indexing the per-antenna settings, so -1 reads antenna
  // 0's values. All 9 tone rows are copied whatever tones says.
  const int a = antenna < 0 ? 0 : (antenna > 5 ? 5 : antenna);
  in.aveTime = static_cast<int32_t>(SettingsView().set.ave_time);
  in.minHeight = SettingsView().set.min_height;
  in.maxHeight = SettingsView().set.max_height;
  in.noise = SettingsView().set.noise;
  in.step = SettingsView().set.step;
  in.tones = tones < 0 ? 0 : (tones > 9 ? 9 : tones);
  for (int f = 0; f < 9; ++f) {
    in.xmitFreq[f] = SettingsView().set.xmit_freq[f][a];
    in.zenith[f] = SettingsView().set.zenith[f][a];
  }
  in.azimuth = SettingsView().set.azimuth[a];
  in.antenna = a;
  return in;
}

void TsrHeaderBuild(const TsrHeaderInfo& info, const char* now_text, int ms, char out[kTsrHeaderSize],
                    char first_field[32]) {
  char first[64];
  // A null now_text prints twelve zeros. first_field takes at most 31 characters of the same text,
  // so header and trailer show one time stamp.
  std::snprintf(first, sizeof first, "SDR %s.%03d GMT", now_text ? now_text : "000000000000", ms);
  std::snprintf(first_field, 32, "%.31s", first);
  // Each tone adds 13 bytes to the text; from five tones on the full lists no longer fit.
  std::string text;
  // The limit steps down from 9, and the first text that fits 254 bytes is kept. If even limit 0
  // is too long, the resize below cuts it.
  for (int limit = 9; limit >= 0; --limit) {
    text = HeaderText(info, first, limit);
    if (text.size() <= kTsrTextMax) break;
  }
  if (text.size() > kTsrTextMax) text.resize(kTsrTextMax);
  // Blanks fill the text area, so the bytes after a short text are spaces, not stale memory.
  std::memset(out, ' ', kTsrTextMax);
  std::memcpy(out, text.data(), text.size());
  out[kTsrHeaderSize - 2] = '\0';
  out[kTsrHeaderSize - 1] = '\0';
}

size_t TsrPadding(size_t data_bytes) {
  // 224 is 256 minus the 32-byte trailer. For 1000 data bytes: rem = 1256 % 256 = 232, padding =
  // (224 + 256 - 232) % 256 = 248, and 256 + 1000 + 248 + 32 = 1536 = 6 × 256.
  const size_t rem = (kTsrHeaderSize + data_bytes) % 256;
  return (224 + 256 - rem) % 256;
}

bool TsrNamesFor(time_t end, int antenna, TsrNames& out) {
  const char* l = LocalTimeText(end);
  if (l == nullptr || std::strlen(l) != 12) return false;
  const std::string t(l);
  // Two-digit years from 70 get "19", others "20". The day folder is MMDD, taken from characters
  // 2..5.
  const std::string century = t[0] >= '7' ? "19" : "20";
  // Antenna 5 becomes 'R'. Any other index is clamped to 0..4 and becomes '1'..'5'.
  const char a = antenna == 5 ? 'R' : static_cast<char>('1' + (antenna < 0 ? 0 : (antenna > 4 ? 4 : antenna)));
  out.month = century + t.substr(0, 4);
  out.day = t.substr(2, 4);
  out.file = century + t.substr(0, 10) + "_A" + a + ".tsr";
  return true;
}

int RawTimeSeriesOpen(const char* folder, time_t end, int antenna) {
  std::filesystem::path path;
  return OpenRecordFile(folder, end, antenna, path);
}

int RawTimeSeriesWriteTo(const char* folder, const TsrHeaderInfo& info, const void* capture, time_t end,
                         int64_t now_ms) {
  std::filesystem::path path;
  int fd = OpenRecordFile(folder, end, info.antenna, path);
  if (fd < 0) return -1;
  // Where this record begins: a record cut short is cut off again, so the file holds whole
  // records only.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // The size found at the start marks where this record begins; a failed record is cut back to it.
  const off_t before = st.st_size;
  char header[kTsrHeaderSize];
  char first[32];
  // The header's time is the local text of the whole seconds, with the remainder as milliseconds.
  const char* now_text = LocalTimeText(static_cast<time_t>(now_ms / 1000));
  TsrHeaderBuild(info, now_text, static_cast<int>(now_ms % 1000), header, first);
  bool ok = WriteAll(fd, header, sizeof header);

  // Any bits value but 16 uses 4-byte containers. Both block sizes give a 16 KiB buffer.
  const bool wide = info.bits != 16;
  const size_t width = wide ? 4 : 2;
  // A null capture or a non-positive count writes only the header and the tail.
  const size_t values = info.values > 0 && capture != nullptr ? static_cast<size_t>(info.values) : 0;
  const size_t block = wide ? 4096 : 8192;
  std::vector<uint8_t> buf(block * width);
  for (size_t done = 0; ok && done < values; done += block) {
    const size_t count = values - done < block ? values - done : block;
    for (size_t i = 0; i < count; ++i) {
      // Bytes go out little-endian whatever the host order. 16-bit values pass through uint16_t,
      // so -1 becomes FF FF and is not widened.
      uint32_t v = wide ? static_cast<uint32_t>(static_cast<const int32_t*>(capture)[done + i])
                        : static_cast<uint16_t>(static_cast<const int16_t*>(capture)[done + i]);
      for (size_t b = 0; b < width; ++b) buf[i * width + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    ok = WriteAll(fd, buf.data(), count * width);
  }
  if (ok) {
    std::string tail(TsrPadding(values * width), ' ');
    tail += "\r\n";
    // With the usual 24-character first field, the tail after the padding is 2 + 24 + 6 = 32
    // bytes, ending the record on a multiple of 256.
    tail += first;
    tail += " EOF\r\n";
    ok = WriteAll(fd, tail.data(), tail.size());
  }
  if (ok) {
    ::close(fd);
    return 0;
  }
  // errno is saved before ftruncate, fstat, unlink and close can change it. EIO stands in when
  // nothing was set.
  const int error = errno != 0 ? errno : EIO;
  // The file is removed only when the cut succeeded, it was empty before, and it is still empty
  // when checked again.
  if (::ftruncate(fd, before) == 0 && before == 0) {
    // The file was made for this record: nothing of it stays, not even an empty file.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size == 0) ::unlink(path.c_str());
  }
  ::close(fd);
  errno = error;
  return -1;
}

int RawTimeSeriesRecord(TimeSeriesFailures& stretch, const char* folder, const TsrHeaderInfo& info,
                        const void* capture, time_t end, int64_t now_ms) {
  // errno is cleared so that a value left from earlier calls is not reported as this record's
  // reason.
  errno = 0;
  const int result = RawTimeSeriesWriteTo(folder, info, capture, end, now_ms);
  TsrOutcome(stretch, folder, result == 0, errno != 0 ? errno : EIO);
  return result;
}

int RawTimeSeriesWrite(TimeSeriesFailures& stretch, const void* capture, int n, long values, int bits, int antenna,
                       time_t end, double ambient, long pulse_samples, double playback_rate, double capture_rate) {
  // The tone count n is clamped in TsrHeaderInfoFromSettings. The folder comes from TimeSeriesPath
  // and the header time from the wall clock.
  TsrHeaderInfo info = TsrHeaderInfoFromSettings(antenna, n);
  info.ambient = ambient;
  info.pulseSamples = pulse_samples;
  info.playbackRate = playback_rate;
  info.captureRate = capture_rate;
  info.values = values;
  info.bits = bits;
  return RawTimeSeriesRecord(stretch, SettingsView().service.TimeSeriesPath, info, capture, end,
                             zx::ClockWallMs());
}
