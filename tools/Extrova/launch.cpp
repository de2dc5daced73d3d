/*
 * Builds the argument lists for the send client and the error tool, and runs those programs,
 * waiting for each to end. Each builder fills argv, which is what gets started, and a quoted
 * command line that LaunchRunAndWait uses only to check the length against kCommandLineRoom.
 * StartErrorTool and StartWarning first pause through WaitForOtherPrograms, so that programs
 * started earlier get real time to finish before the error tool runs.
 */
#include "tools/Extrova/launch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Source/UTILITY.h"
#include "platform/clock/clock.h"
#include "platform/process/process.h"

namespace extrova {
namespace {

constexpr const char* kServiceName = "Vandor";

std::string Hex(uint32_t code) {
  char buf[16];
  // Upper-case hexadecimal without padding: 10000 gives "0x2710".
  std::snprintf(buf, sizeof buf, "0x%lX", static_cast<unsigned long>(code));
  return buf;
}

}  // namespace

// Argument lists are built word by word (the words the Windows command line would split
// into), so a quote or backslash in a path can neither add nor merge arguments.
Command SendFileCommand(const std::string& send_client, const std::string& data_file) {
  Command c;
  // argv words carry no quotes; only the line quotes the paths, because a Windows command line
  // would split at their blanks.
  c.argv = {send_client, "/f=" + data_file, "/t=SDR", std::string("/r=") + kServiceName};
  c.line = "\"" + send_client + "\" /f=\"" + data_file + "\" /t=SDR /r=" + kServiceName;
  return c;
}

Command SendDelTempCommand(const std::string& send_client, int64_t t) {
  TimeSplitFields tm;
  TimeSplitSeconds(&tm, t, 0);
  char text[64];
  // The text is CMD, a stamp of two digits each for year, month, day, hour, minute and second,
  // then two blanks and delTemp.
  std::snprintf(text, sizeof text, "CMD %2.2d%2.2d%2.2d%2.2d%2.2d%2.2d  delTemp",
                static_cast<int>(tm.year % 100), static_cast<int>(tm.month + 1),
                static_cast<int>(tm.mday), static_cast<int>(tm.hour),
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
  // /s= is added only when a send client path is known.
  if (!send_client.empty()) {
    c.argv.push_back("/s=" + send_client);
    c.line += " /s=\"" + send_client + "\"";
  }
  c.argv.push_back(std::string("/r=") + kServiceName);
  c.line += std::string(" /r=") + kServiceName;
  return c;
}

int LaunchRunAndWait(const Command& command) {
  // A line of 500 characters or more is reported on stderr and never started, and the caller gets
  // the process library's too-long code.
  if (command.line.size() >= kCommandLineRoom) {
    std::fprintf(stderr, "Extrova: command line of %zu characters not started: %.60s...\n",
                 command.line.size(), command.line.c_str());
    return zx::process::kWinFilenameExcedRange;
  }
  return zx::process::RunWindowsProgram(command.argv);
}

void WaitForOtherPrograms(int64_t ms) {
  // The divisor is read once, on the first call. Text that is not a whole number from 1 to 1000
  // gives 1, so "12x" or "0" leaves the waits unchanged. With 100, a 2000 ms wait becomes 20 ms.
  static const int64_t divisor = [] {
    const char* text = std::getenv("EXTROVA_TIME_DIVISOR");
    if (text == nullptr) return int64_t{1};
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 1 && value <= 1000 ? int64_t{value} : int64_t{1};
  }();
  // A zero or negative ms does not sleep.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms / divisor));
}

void StartErrorTool(uint32_t code, const std::string& error_tool, const std::string& send_client) {
  WaitForOtherPrograms(2000);
  // The wait comes before the zero test, so even a zero code costs the pause.
  if (code == 0) return;
  LaunchRunAndWait(ErrorToolCommand(error_tool, false, code, send_client));
}

void StartWarning(uint32_t code, const std::string& error_tool, const std::string& send_client) {
  WaitForOtherPrograms(2000);
  LaunchRunAndWait(ErrorToolCommand(error_tool, true, code, send_client));
}

}  // namespace extrova
