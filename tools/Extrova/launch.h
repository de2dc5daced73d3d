// The programs the extraction tool starts (send client, error tool) and their argument
// lists.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace extrova {

// Room of one command line as the tool builds it.
constexpr size_t kCommandLineRoom = 500;

// An argument list and the Windows command line it stands for (for the room check).
struct Command {
  std::vector<std::string> argv;
  std::string line;
};

// The send client with the data file: "path" /f="file" /t=SDR /r=Vandor.
Command SendFileCommand(const std::string& send_client, const std::string& data_file);
// The send client with the delTemp command line stamped with UTC time t.
Command SendDelTempCommand(const std::string& send_client, int64_t t);
// The error tool: /w=0x.. (warning) or /e=0x.. (error), /s="send client" when set, /r=Vandor.
Command ErrorToolCommand(const std::string& error_tool, bool warning, uint32_t code,
                         const std::string& send_client);

// Starts the program (argv[0] a Windows program path) and waits for it to end. The exit
// code, or the Windows error code when it could not be started; a command line beyond its
// room is not started (zx::process::kWinFilenameExcedRange).
int LaunchRunAndWait(const Command& command);

// Waits ms milliseconds of real time for the programs started before to do their work (a
// simulated clock must not shorten it: those programs run in real time). Tests shorten it
// with the environment variable EXTROVA_TIME_DIVISOR (1 to 1000: ms / divisor).
void WaitForOtherPrograms(int64_t ms);

// Waits 2000 ms; then, unless the code is 0, runs the error tool with /e=.
void StartErrorTool(uint32_t code, const std::string& error_tool, const std::string& send_client);
// Waits 2000 ms, then runs the error tool with /w=.
void StartWarning(uint32_t code, const std::string& error_tool, const std::string& send_client);

}  // namespace extrova
