/*
 * Writes one line per averaging interval into a day file, with column headers when the file is
 * still empty. StatusLogWrite turns the voltage sums into means and converts the time into the
 * zone of interfaces[1]. It then opens the day file, creating the month folder, and builds header
 * and line from a layout read from the settings. Afterwards it clears the voltage sums and counts,
 * the digital inputs and the counter, whether or not the file opened.
 */
#include "measuring/measure/statuslog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "measuring/station/interfaces.h"
#include "measuring/station/timezone.h"
#include "measuring/station/settings.h"
#include "measuring/measure/sensors.h"
#include "platform/paths/paths.h"

namespace {

// The line is built as fields and blanks with a running column count p that starts at the
// time stamp's length. "Blanks up to X" pads the text while p < X and then counts one more
// column without writing it, so each such pad leaves p one ahead of the text; the header
// columns are laid out for exactly that.
class LineBuilder {
 public:
  // p starts at the stamp's length, so pads measure columns from the start of the line.
  explicit LineBuilder(const std::string& first) : text_(first), p_(static_cast<int>(first.size())) {}
  void Field(const char* s) {
    std::string f(s);
    text_ += f;
    p_ += static_cast<int>(f.size());
  }
  void Number(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    Field(buf);
  }
  void PadTo(int x) {
    while (p_ < x) {
      text_ += ' ';
      ++p_;
    }
  }
  void PadToAndStep(int x) {
    PadTo(x);
    ++p_;
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
  int p_;
};

void DigitalFields(LineBuilder& b, const StatusLogLayout& l, const StatusLogValues& v) {
  // At most three inputs are shown, ten columns each; only a value of exactly 1 prints TRUE.
  int n = l.digitalIn < 3 ? l.digitalIn : 3;
  for (int i = 0; i < n; ++i) b.Field(v.digital[i] == 1 ? "    TRUE  " : "   FALSE  ");
}

}  // namespace

StatusLogLayout StatusLogLayoutFromSettings() {
  StatusLogLayout l;
  // Values are taken unclamped; StatusLogLine limits temperatures to four and DigitalFields limits
  // inputs to three.
  l.tempSensors = SettingsView().service.NmbTempSensors;
  l.voltages = SettingsView().service.NmbVoltages;
  l.digitalIn = SettingsView().service.NmbDigitalIn;
  l.digitalFlag = SettingsView().service.DigitalInFlag != 0;
  l.counterIn = SettingsView().service.NmbCounterIn;
  l.header1 = SettingsView().service.LoggingHeader1;
  l.header2 = SettingsView().service.LoggingHeader2;
  return l;
}

bool StatusLogCounterLayout(const StatusLogLayout& l) {
  return l.digitalFlag && l.counterIn == 1 && l.voltages == 0;
}

std::string StatusLogHeader(const StatusLogLayout& l) {
  const bool counter = StatusLogCounterLayout(l);
  std::string out;
  // A configured header line replaces the default; in the counter layout an empty setting writes
  // no line at all.
  if (!l.header1.empty()) {
    out += l.header1 + "\r\n";
  } else if (!counter) {
    // The literal is split after the hex escape so the C is not read as a further hex digit.
    out += "        TimeStamp" + std::string(12, ' ') + "       Temperatures [\xB0" "C]" + std::string(11, ' ') +
           "  Voltages [V]" + std::string(5, ' ');
    out += l.digitalIn > 0 ? "   Digital In [1]\r\n" : "\r\n";
  }
  if (!l.header2.empty()) {
    out += l.header2 + "\r\n";
  } else if (!counter) {
    out += std::string(29, ' ') + " Ambient   Rack  Battery" + std::string(12, ' ') + "  DC      AC" +
           std::string(7, ' ');
    if (l.digitalIn >= 1) out += " AC lost";
    if (l.digitalIn >= 2) out += "   DC low";
    out += "\r\n";
  }
  return out;
}

std::string StatusLogLine(const StatusLogLayout& l, const StatusLogValues& v, const struct tm& tm,
                          const char* zone) {
  const bool counter = StatusLogCounterLayout(l);
  char stamp[96];
  if (counter) {
    std::snprintf(stamp, sizeof stamp, "%4d-%02d-%02d %02d:%02d:%02d %s", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  } else {
    std::snprintf(stamp, sizeof stamp, "%02d.%02d.%4d %02d:%02d:%02d %s", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  }
  LineBuilder b(stamp);
  // With a three-letter zone the 23-character stamp pads to 27 and steps to column 28.
  b.PadToAndStep(27);

  const int temps = l.tempSensors < 4 ? l.tempSensors : 4;
  for (int i = 0; i < temps; ++i) b.Number(" %6.2lf ", i == 0 ? v.ambient : v.sensor[i - 1]);

  if (counter) {
    b.PadToAndStep(46);
    DigitalFields(b, l, v);
    if (l.counterIn > 0) {
      b.PadTo(63);
      b.Number("%5.1lf", v.counter / 10.0);
    }
  } else {
    // Missing temperatures become eight blanks each, so the voltage columns start at the same
    // place for any sensor count.
    for (int i = temps; i < 4; ++i) b.Field("        ");
    b.PadToAndStep(65);
    if (l.voltages > 0) b.Number(" %6.2lf ", v.voltage[0]);
    if (l.voltages == 2) {
      // When the first header mentions Power[W], the second column shows the product of the two
      // means.
      if (l.header1.find("Power[W]") != std::string::npos) {
        b.Number(" %6.2lf ", v.voltage[0] * v.voltage[1]);
      } else {
        b.Number(" %6.2lf ", v.voltage[1]);
      }
    }
    if (l.digitalIn > 0) {
      b.PadToAndStep(85);
      DigitalFields(b, l, v);
    }
    if (l.counterIn > 0) {
      // p is already past 65 after the step above, so this pad adds nothing and the counter
      // follows directly; 123 counts print as 12.3.
      b.PadTo(63);
      b.Number("%5.1lf", v.counter / 10.0);
    }
  }
  b.text() += "\r\n";
  return b.text();
}

std::string StatusLogFolderName(const struct tm& tm) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

std::string StatusLogFileName(const struct tm& tm) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d.log", tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

int StatusLogOpen(const char* folder, const struct tm& tm) {
  // A missing or empty folder setting writes no file.
  if (folder == nullptr || folder[0] == '\0') return -1;
  std::filesystem::path base = zx::paths::MapPath(folder);
  std::filesystem::path file =
      zx::paths::ResolvePath((base / StatusLogFolderName(tm) / StatusLogFileName(tm)).string());
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return zx::paths::OpenForAppend(file);
}

void StatusLogWrite(const char* folder, time_t t, const StatusLogInputs& in) {
  double noSums[2] = {0.0, 0.0};
  int32_t noCounts[2] = {0, 0};
  // Without sum or count arrays, local zeros take their place, so the averaging and clearing below
  // need no null checks.
  double* VoltageSums = in.voltageSums ? in.voltageSums : noSums;
  int32_t* VoltageCounts = in.voltageCounts ? in.voltageCounts : noCounts;
  for (int k = 0; k < 2; ++k) {
    // Sums with a count of zero stay as they are; 246.0 over 20 samples becomes a mean of 12.3.
    if (VoltageCounts[k] > 0) VoltageSums[k] /= VoltageCounts[k];
  }
  char zone[32] = "";
  const int32_t offset = TimeZoneResolve(SettingsView().interfaces[1].tz, zone, sizeof zone);
  // Subtracting the resolved offset and breaking the result down as UTC gives the zone's
  // wall-clock fields, which choose the folder, the file and the stamp.
  const time_t local = t - offset;
  struct tm tm {};
  gmtime_r(&local, &tm);

  int fd = StatusLogOpen(folder, tm);
  if (fd >= 0) {
    StatusLogLayout layout = StatusLogLayoutFromSettings();
    StatusLogValues v;
    v.ambient = in.ambient;
    for (int i = 0; i < 3; ++i) {
      if (in.sensor) v.sensor[i] = in.sensor[i];
      if (in.digital) v.digital[i] = in.digital[i];
    }
    v.voltage[0] = VoltageSums[0];
    v.voltage[1] = VoltageSums[1];
    if (in.counter) v.counter = *in.counter;

    std::string out;
    struct stat st {};
    // Headers go only into a file that is empty when opened, so each day file gets them once.
    if (fstat(fd, &st) == 0 && st.st_size == 0) out = StatusLogHeader(layout);
    out += StatusLogLine(layout, v, tm, zone);
    const char* p = out.data();
    size_t left = out.size();
    // write may take only part of the buffer; the loop resumes where it stopped and gives up on an
    // error or a zero return.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
  }
  // Clearing runs even when the file could not be opened, so an interval's values never carry into
  // the next line.
  for (int k = 0; k < 2; ++k) {
    VoltageSums[k] = 0.0;
    VoltageCounts[k] = 0;
  }
  if (in.digital) {
    for (int i = 0; i < 3; ++i) in.digital[i] = 0;
  }
  if (in.counter) *in.counter = 0;
}
