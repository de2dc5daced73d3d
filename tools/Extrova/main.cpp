// Extrova: hands the current averaged data file to the send client, reads its data blocks
// back and reports faults of the lowest levels through the error tool.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/clock/clock.h"
#include "platform/buildinfo/arguments.h"
#include "platform/paths/paths.h"
#include "tools/Extrova/console.h"
#include "tools/Extrova/extract.h"
#include "tools/Extrova/launch.h"
#include "tools/Extrova/settings.h"

namespace {

constexpr size_t kReadPiece = 102400;

int OpenForReading(const std::string& path) {
  if (path.empty()) return -1;
  // Only a regular file, never waiting in the open (a FIFO under the name would hold it).
  return zx::paths::OpenRegularForRead(zx::paths::ResolvePath(path), true);
}

// A missing or unreadable definition file leaves the list as it is.
void ReadDefinitionFile(extrova::ExtractState& state, const std::string& path) {
  int fd = OpenForReading(path);
  if (fd < 0) return;
  static char text[extrova::kDefinitionFileMax];
  size_t size = 0;
  while (size < sizeof text) {
    ssize_t n = ::read(fd, text + size, sizeof text - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  extrova::ReadDefinitionText(state, text, size);
}

void ReadDataFile(extrova::ExtractState& state, int fd) {
  static char piece[kReadPiece];
  extrova::LineSplitter splitter;
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.Feed(piece, static_cast<size_t>(n),
                  [&](std::string_view line) { extrova::HandleDataLine(state, line); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace extrova;
  static const zx::ProgramUsage usage{"Extrova", "[/? | /v | /q | /e=FILE | /i=... | /r=... | /z=...] | --help | --version",
                                      "The extraction tool: sends the current averaged data set to the hosts and checks it (/? for its options)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kOwn); done >= 0) return done;
  // No option of its command line begins with "--": such a word is a mistyped --help or
  // --version, refused as in every program rather than taken as a serial port's name.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i][0] == '-' && argv[i][1] == '-') {
      std::fprintf(stderr, "%s: unknown argument '%s'\nusage: %s %s\n", usage.name, argv[i], usage.name, usage.usage);
      return 2;
    }
  }
  static ExtractState state;

  const ToolPaths paths = ReadToolPaths();
  const uint32_t send_only_local = ReadSendOnlyLocal();
  const std::string label = ReadStationLabel();
  ExtractInit(state);

  Options options;
  for (int i = 1; i < argc; ++i) {
    switch (ParseOption(argv[i], options, state)) {
      case OptionResult::kUsage:
        PrintUsage(false);
      case OptionResult::kSyntaxError:
        PrintUsage(true);
      case OptionResult::kGoOn:
        break;
    }
  }
  const std::string definition_file = options.definition_file.value_or(paths.definition_file);

  const std::string data_file = DataFileName(ReadAveragedDataFile(), label);
  if (data_file.empty()) std::fprintf(stderr, "Extrova: data file name too long\n");

  if (send_only_local == 0) {
    if (!data_file.empty()) LaunchRunAndWait(SendFileCommand(paths.send_client, data_file));
    WaitForOtherPrograms(10000);
  } else {
    WaitForOtherPrograms(5000);
  }
  if (!paths.send_client.empty()) {
    LaunchRunAndWait(SendDelTempCommand(paths.send_client, zx::ClockTime()));
  }

  const int fd = OpenForReading(data_file.empty() ? std::string() : FormatPath(data_file, ".sdr"));
  ReadDefinitionFile(state, definition_file);
  if (fd < 0) return 0;
  ReadDataFile(state, fd);
  ::close(fd);

  const uint32_t warning = LevelCheck(state);
  if (warning != 0) StartWarning(warning, paths.error_tool, paths.send_client);
  const uint32_t code = CheckDataSet(state.sets[0], state.low_levels, [&](uint32_t status_code) {
    StartErrorTool(status_code, paths.error_tool, paths.send_client);
  });
  if (code != 0) StartErrorTool(code, paths.error_tool, paths.send_client);
  return 0;
}
