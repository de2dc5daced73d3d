// Paths and names the tool derives and the argument lists it starts (the time split is
// Source's TimeSplitSeconds, tested there).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tools/Extrova/launch.h"
#include "tools/Extrova/settings.h"

namespace settings_test {

namespace {

using namespace extrova;

// Checks what Extrova derives from its settings and what it starts. DataFileName turns a
// folder-and-name pattern plus a label into a data file name, and FormatPath formats that name
// once more with ".sdr". DerivePaths places the send client, the error tool and the definition
// file beside the measuring service's image, or falls back to the C:\Zarix\VANDOR defaults. The
// command builders give both an argv list and a quoted line, and LaunchRunAndWait refuses a line
// that does not fit kCommandLineRoom. The cases pin limits exactly at and one past each room.
TEST(ExtrovaDataFileName, FormatAndLabel) {
  const struct {
    const char* value;
    const char* label;
    const char* name;
    const char* file;  // after the second formatting with ".sdr"
  } cases[] = {
      {"C:\\Zarix Software\\SODAR Data\\ActData\\Data%s", "SDR",
       "C:\\Zarix Software\\SODAR Data\\ActData\\Data.sdr",
       "C:\\Zarix Software\\SODAR Data\\ActData\\Data.sdr"},
      {"D:\\Act\\Data%s", "Mast7", "D:\\Act\\Data.mast7", "D:\\Act\\Data.mast7"},
      {"D:\\Act\\Data%s", "ABCDEFGH", "D:\\Act\\Data.abcdefgh", "D:\\Act\\Data.abcdefgh"},
      {"D:\\Act\\Data", "SDR", "D:\\Act\\Datasdr", "D:\\Act\\Datasdr"},
      {"D:\\Act\\Data%s%s", "SDR", "D:\\Act\\Data.%ssdr", "D:\\Act\\Data..sdrsdr"},
      {"D:\\100%%\\D%d%n%s", "SDR", "D:\\100%\\D%d%n.sdr", "D:\\100%\\D%d%n.sdr"},
  };
  for (const auto& c : cases) {
    // Per the table, the first "%s" becomes a dot, a later "%s" and conversions like "%d" and "%n"
    // stay literal, "%%" collapses to "%", and the lowercased label is appended at the end, so a
    // pattern without "%s" gives "Datasdr".
    const std::string name = DataFileName(c.value, c.label);
    EXPECT_EQ(name, c.name) << c.value;
    EXPECT_EQ(FormatPath(name, ".sdr"), c.file) << c.value;
  }
  // A dot plus "sdr" adds four characters, so kMaxPath - 4 letters land exactly on kMaxPath; one
  // letter more overshoots by one and yields the empty string.
  EXPECT_EQ(DataFileName(std::string(kMaxPath - 4, 'a') + "%s", "SDR").size(), kMaxPath);
  EXPECT_EQ(DataFileName(std::string(kMaxPath - 3, 'a') + "%s", "SDR"), "");
}

TEST(ExtrovaDerivePaths, BesideTheMeasuringService) {
  const struct {
    const char* image;
    ToolPaths expected;
  } cases[] = {
      {"/usr/lib/zarix/bin/Vandor",
       {"/usr/lib/zarix/bin/Pelbrix", "/usr/lib/zarix/bin/Faultra",
        "/usr/lib/zarix/bin/extract.def"}},
      {"C:\\Zarix\\VANDOR\\Vandor.exe",
       {"C:\\Zarix\\VANDOR\\Pelbrix.exe", "C:\\Zarix\\VANDOR\\Faultra.exe",
        "C:\\Zarix\\VANDOR\\extract.def"}},
      {"D:\\Sodar\\vandor.EXE",
       {"D:\\Sodar\\Pelbrix.EXE", "D:\\Sodar\\Faultra.EXE", "D:\\Sodar\\extract.def"}},
      {"Vandor", {"Pelbrix", "Faultra", "extract.def"}},
      {"/opt/x/Vandor2",
       {"C:\\Zarix\\VANDOR\\Pelbrix.exe", "C:\\Zarix\\VANDOR\\Faultra.exe",
        "C:\\Zarix\\VANDOR\\extract.def"}},
      {"/opt/Vandor/other",
       {"C:\\Zarix\\VANDOR\\Pelbrix.exe", "C:\\Zarix\\VANDOR\\Faultra.exe",
        "C:\\Zarix\\VANDOR\\extract.def"}},
  };
  for (const auto& c : cases) {
    // The image name must be Vandor in any case, with or without an extension; the names beside it
    // keep that extension as written while extract.def takes none, and Vandor2 or a folder named
    // Vandor fall back to the defaults.
    ToolPaths got = DerivePaths(c.image);
    EXPECT_EQ(got.send_client, c.expected.send_client) << c.image;
    EXPECT_EQ(got.error_tool, c.expected.error_tool) << c.image;
    EXPECT_EQ(got.definition_file, c.expected.definition_file) << c.image;
  }
  // A folder so long that a name beside it would not fit: that path falls back.
  const std::string folder = "/" + std::string(kMaxPath - 12, 'f') + "/";
  ToolPaths got = DerivePaths(folder + "Vandor");
  EXPECT_EQ(got.send_client, folder + "Pelbrix");
  EXPECT_EQ(got.definition_file, "C:\\Zarix\\VANDOR\\extract.def");
}

TEST(ExtrovaCommands, ArgumentsAndCommandLines) {
  Command f = SendFileCommand("C:\\Z\\Pelbrix.exe", "C:\\Zarix Software\\Data.sdr");
  EXPECT_EQ(f.argv, (std::vector<std::string>{"C:\\Z\\Pelbrix.exe",
                                              "/f=C:\\Zarix Software\\Data.sdr", "/t=SDR",
                                              "/r=Vandor"}));
  EXPECT_EQ(f.line, "\"C:\\Z\\Pelbrix.exe\" /f=\"C:\\Zarix Software\\Data.sdr\" /t=SDR /r=Vandor");

  // The seconds count is written in UTC as yymmddhhmmss, with two blanks before delTemp.
  Command c = SendDelTempCommand("/bin/Pelbrix", 1705323610);
  EXPECT_EQ(c.argv, (std::vector<std::string>{"/bin/Pelbrix", "/c=CMD 240115130010  delTemp",
                                              "/r=Vandor"}));
  EXPECT_EQ(c.line, "\"/bin/Pelbrix\" /c=\"CMD 240115130010  delTemp\" /r=Vandor");

  // false selects /e= and true /w=; an empty send client path leaves out /s= entirely.
  Command e = ErrorToolCommand("/bin/Faultra", false, 0x72717, "/bin/Pelbrix");
  EXPECT_EQ(e.argv, (std::vector<std::string>{"/bin/Faultra", "/e=0x72717", "/s=/bin/Pelbrix",
                                              "/r=Vandor"}));
  EXPECT_EQ(e.line, "\"/bin/Faultra\" /e=0x72717 /s=\"/bin/Pelbrix\" /r=Vandor");
  Command w = ErrorToolCommand("/bin/Faultra", true, 0x24711, "");
  EXPECT_EQ(w.argv, (std::vector<std::string>{"/bin/Faultra", "/w=0x24711", "/r=Vandor"}));

  // A quote in a name stays inside its one argument.
  Command q = SendFileCommand("/bin/Pelbrix", "D:\\a\" /m=\"x");
  // The argv form keeps the name whole, so the quote cannot split off a /m= argument.
  EXPECT_EQ(q.argv.size(), 4u);
  EXPECT_EQ(q.argv[1], "/f=D:\\a\" /m=\"x");
}

TEST(ExtrovaCommands, ALineBeyondItsRoomIsNotStarted) {
  // 480 letters reach kCommandLineRoom, and the program is refused with kWinFilenameExcedRange
  // instead of started; 440 stay below and run.
  Command f = SendFileCommand("/bin/true", std::string(480, 'x'));
  ASSERT_GE(f.line.size(), kCommandLineRoom);
  EXPECT_EQ(LaunchRunAndWait(f), zx::process::kWinFilenameExcedRange);
  Command ok = SendFileCommand("/bin/true", std::string(440, 'x'));
  ASSERT_LT(ok.line.size(), kCommandLineRoom);
  EXPECT_EQ(LaunchRunAndWait(ok), 0);
  // The started program's exit code is passed through; a program that cannot start gives a
  // non-zero result.
  EXPECT_EQ(LaunchRunAndWait(SendFileCommand("/bin/false", "x")), 1);
  EXPECT_NE(LaunchRunAndWait(SendFileCommand("/nonexistent/Pelbrix", "x")), 0);
}

}  // namespace

}  // namespace settings_test
