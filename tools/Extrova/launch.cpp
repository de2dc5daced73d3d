#include "tools/Extrova/launch.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"

namespace extrova {
namespace {

constexpr const char* kServiceName = "Vandor";

bool IsLeap(int64_t year) { return year % 4 == 0; }

// The file to run for a program path: a Windows path lands under the state root, names are
// found without regard to case, and a ".exe" that only the Windows name carries is dropped.
std::string ProgramFile(const std::string& path) {
  std::filesystem::path file = zx::paths::ResolvePath(path);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && path.size() > 4 &&
      zx::paths::NameEquals(std::string_view(path).substr(path.size() - 4), ".exe")) {
    std::filesystem::path bare = zx::paths::ResolvePath(path.substr(0, path.size() - 4));
    if (std::filesystem::exists(bare, ec)) file = bare;
  }
  return file.string();
}

std::string Hex(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%lX", static_cast<unsigned long>(code));
  return buf;
}

}  // namespace

void TimeSplitSeconds(SplitTime& out, int64_t t, int64_t offset) {
  const int64_t s = t - offset;
  int64_t days = s / 86400;
  int64_t rest = s % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  out.hour = static_cast<int32_t>(rest / 3600);
  out.minute = static_cast<int32_t>(rest / 60 % 60);
  out.second = static_cast<int32_t>(rest % 60);
  out.weekday = static_cast<int32_t>(((days + 4) % 7 + 7) % 7);
  int64_t year = 1970;
  while (days < 0) {
    --year;
    days += IsLeap(year) ? 366 : 365;
  }
  while (days >= (IsLeap(year) ? 366 : 365)) {
    days -= IsLeap(year) ? 366 : 365;
    ++year;
  }
  out.yearday = static_cast<int32_t>(days);
  static constexpr int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  for (; month < 11; ++month) {
    int length = kMonthDays[month];
    if (month == 1 && !IsLeap(year)) length = 28;
    if (days < length) break;
    days -= length;
  }
  out.month = month;
  out.day = static_cast<int32_t>(days + 1);
  out.year = static_cast<int32_t>(year - 1900);
}

// Argument lists are built word by word (the words the Windows command line would split
// into), so a quote or backslash in a path can neither add nor merge arguments.
Command SendFileCommand(const std::string& send_client, const std::string& data_file) {
  Command c;
  c.argv = {send_client, "/f=" + data_file, "/t=SDR", std::string("/r=") + kServiceName};
  c.line = "\"" + send_client + "\" /f=\"" + data_file + "\" /t=SDR /r=" + kServiceName;
  return c;
}

Command SendDelTempCommand(const std::string& send_client, int64_t t) {
  SplitTime tm;
  TimeSplitSeconds(tm, t, 0);
  char text[64];
  std::snprintf(text, sizeof text, "CMD %2.2d%2.2d%2.2d%2.2d%2.2d%2.2d  delTemp",
                static_cast<int>(tm.year % 100), static_cast<int>(tm.month + 1),
                static_cast<int>(tm.day), static_cast<int>(tm.hour),
                static_cast<int>(tm.minute), static_cast<int>(tm.second));
  Command c;
  c.argv = {send_client, std::string("/c=") + text, std::string("/r=") + kServiceName};
  c.line = "\"" + send_client + "\" /c=\"" + text + "\" /r=" + kServiceName;
  return c;
}

Command ErrorToolCommand(const std::string& error_tool, bool warning, uint32_t code,
                         const std::string& send_client) {
  Command c;
  const std::string option = std::string(warning ? "/w=" : "/e=") + Hex(code);
  c.argv = {error_tool, option};
  c.line = "\"" + error_tool + "\" " + option;
  if (!send_client.empty()) {
    c.argv.push_back("/s=" + send_client);
    c.line += " /s=\"" + send_client + "\"";
  }
  c.argv.push_back(std::string("/r=") + kServiceName);
  c.line += std::string(" /r=") + kServiceName;
  return c;
}

int LaunchRunAndWait(const Command& command) {
  if (command.argv.empty() || command.argv[0].empty()) return ENOENT;
  if (command.line.size() >= kCommandLineRoom) {
    std::fprintf(stderr, "Extrova: command line of %zu characters not started: %.60s...\n",
                 command.line.size(), command.line.c_str());
    return E2BIG;
  }
  zx::process::SpawnOptions options;
  options.program = ProgramFile(command.argv[0]);
  pid_t pid = 0;
  int rc = zx::process::Spawn(command.argv, options, pid);
  if (rc != 0) return rc;
  int exit_code = 0;
  rc = zx::process::Wait(pid, -1, exit_code);
  return rc != 0 ? rc : exit_code;
}

void StartErrorTool(uint32_t code, const std::string& error_tool, const std::string& send_client) {
  zx::ClockSleepMs(2000);
  if (code == 0) return;
  LaunchRunAndWait(ErrorToolCommand(error_tool, false, code, send_client));
}

void StartWarning(uint32_t code, const std::string& error_tool, const std::string& send_client) {
  zx::ClockSleepMs(2000);
  LaunchRunAndWait(ErrorToolCommand(error_tool, true, code, send_client));
}

}  // namespace extrova
