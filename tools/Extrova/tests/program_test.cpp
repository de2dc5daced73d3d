// Extrova run as a process on a fresh state root: the send client and the error tool are
// stand-in scripts that record their arguments, so each test sees what the tool started, in
// order. Waits run on the simulated clock (speed 0), so they cost no real time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blocks.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/test_paths.h"

namespace program_test {

namespace {

namespace fs = std::filesystem;
namespace reg = zx::registry;

constexpr const char* kStart = "1705323600";  // 2024-01-15 13:00:00 UTC
// Prefix of every registry key the fixture writes, under the LocalMachine hive.
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services\\";

// Calls expects a log that was never written to read as no lines at all.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent directories are created first, so tests can write into nested paths under the state
// root.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Appends "name|arg|arg..." to calls.log in the state root.
void WriteRecorder(const fs::path& path, const fs::path& log) {
  // The script prints its own file name, then each argument preceded by '|', then a newline, and
  // appends all of it to the log. A run of Pelbrix with "/f=X" and "/t=SDR" records
  // "Pelbrix|/f=X|/t=SDR".
  WriteFile(path, "#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '|%s' "
                  "\"$a\"; done; printf '\\n'; } >> '" + log.string() + "'\n");
  // Owner execute permission is what lets the tool start the script.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

struct RunResult {
  // Stays -1 when the process fails to start or Wait returns a negative value after the 60 s
  // limit; out, err and elapsed_ms are then left empty.
  int exit_code = -1;
  std::string out, err;
  int64_t elapsed_ms = 0;  // real time from start to end
};

// The waits for other programs run in real time, shortened a hundredfold here.
constexpr int64_t kWaitDivisor = 100;

class ExtrovaProgram : public ::testing::Test {
 protected:
  // Builds a new state root for each test, holding the registry store, the two recording scripts
  // and extract.def in bin. Vandor's ImagePath points into bin, and the expected send and error
  // lines name programs in that same directory.
  void SetUp() override {
    char tmpl[] = "/tmp/extrova_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    bin_ = root_ / "bin";
    log_ = root_ / "calls.log";
    reg::SetStorePath(root_ / "registry.db");
    WriteRecorder(bin_ / "Pelbrix", log_);
    WriteRecorder(bin_ / "Faultra", log_);
    SetText("Vandor", "ImagePath", (bin_ / "Vandor").string());
    // The empty station slot is where StationLabelNamesTheDataFile writes systemlabel; without a
    // label the data file ends in ".sdr".
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, std::string(kServices) + "Vandor\\Parameters\\0"), 0);
    // "%s" is filled with the file's suffix: SendFile expects "Data.sdr", and a station label
    // gives "Data." followed by the label in lower case.
    SetText("Quilvex\\Parameters", "AveragedDataFile", (root_ / "data" / "Data%s").string());
    WriteFile(bin_ / "extract.def", blocks::kDefinition);
  }

  // The store is closed before its path is cleared and the root removed, so the next test starts
  // on a new store.
  void TearDown() override {
    reg::CloseStore();
    reg::SetStorePath("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void SetText(const std::string& key, const std::string& name, const std::string& text) {
    const std::string path = std::string(kServices) + key;
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, path), 0);
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, path, name, text, reg::kRegExpandSz), 0);
  }

  void SetDword(const std::string& key, const std::string& name, uint32_t value) {
    const std::string path = std::string(kServices) + key;
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, path), 0);
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, path, name, value), 0);
  }

  // Runs Extrova to its end (killed after 60 s) with standard output and error kept apart.
  RunResult Run(const std::vector<std::string>& args) {
    // Flushes the store first, so the child process reads the values this process has just
    // written.
    reg::Flush();
    RunResult r;
    const std::string program = std::string(ZARIX_BIN_DIR) + "/Extrova";
    // Speed 0 keeps the simulated clock at kStart, and the divisor shortens the tool's real-time
    // waits.
    std::vector<std::string> env = {"ZARIX_ROOT=" + root_.string(), "ZARIX_SIM_SPEED=0",
                                    std::string("ZARIX_SIM_START=") + kStart,
                                    "EXTROVA_TIME_DIVISOR=" + std::to_string(kWaitDivisor)};
    // PATH is passed on so that /bin/sh scripts can find printf and basename.
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    const fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt";
    test_support::ChildProcess extrova;
    test_support::ChildProcess::Streams streams;
    streams.stdout_path = out;
    streams.stderr_path = err;
    const auto started = std::chrono::steady_clock::now();
    const bool ran = extrova.Start(program, words, env, streams);
    EXPECT_TRUE(ran);
    if (!ran) return r;
    r.exit_code = extrova.Wait(std::chrono::seconds(60));
    if (r.exit_code < 0) return r;
    // Elapsed time is taken before the output files are read, so it covers only the run.
    r.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  // One entry per program the tool started, in the order they were started, because each run
  // appends to the same log.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  std::string SendFile() const {
    return "Pelbrix|/f=" + (root_ / "data" / "Data.sdr").string() + "|/t=SDR|/r=Vandor";
  }
  // Expected error-tool line: the option first, then the send program's path and the station.
  std::string Error(const std::string& option) const {
    return "Faultra|" + option + "|/s=" + (bin_ / "Pelbrix").string() + "|/r=Vandor";
  }

  fs::path root_, bin_, log_;
};

// The simulated clock stands still at speed 0 while nothing sleeps on it: the waits take
// real time, not simulated time, so the command carries the start time.
constexpr const char* kDelTemp10 = "Pelbrix|/c=CMD 240115130000  delTemp|/r=Vandor";

TEST_F(ExtrovaProgram, CleanDataIsSentAndNothingReported) {
  WriteFile(root_ / "data" / "Data.SDR", blocks::Block("240115130000", blocks::Levels()));
  RunResult r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Calls(), (std::vector<std::string>{SendFile(), kDelTemp10}));
  // 10000 / 100 means at least 100 ms of real time.
  EXPECT_GE(r.elapsed_ms, 10000 / kWaitDivisor);  // the wait after sending the file
}

TEST_F(ExtrovaProgram, FaultsGoToTheErrorToolInOrder) {
  // Antenna 1 faulty at level 2 (warning); reflectivities 90, 92, 60 (difference on antenna 3).
  std::string text = blocks::Join({
      blocks::Header("240115130000"), blocks::IntLine("H  ", {40, 80, 120, 160, 200, 240}),
      blocks::IntLine("R 1", {90, 90, 90, 90}), blocks::IntLine("R 2", {92, 92, 92, 92}),
      blocks::IntLine("R 3", {60, 60, 60, 60}), blocks::StatusLine("ER1", {0, 0, 4, 0}),
      blocks::StatusLine("ER2", {0, 0, 0, 0}), blocks::StatusLine("ER3", {0, 0, 0, 0}),
      blocks::FloatLine("SN1", {5, 5, 5, 5}), blocks::FloatLine("SN2", {5, 5, 5, 5}),
      blocks::FloatLine("SN3", {5, 5, 5, 5})});
  WriteFile(root_ / "data" / "Data.sdr", text);
  RunResult r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  // Sending, then a wait before the warning and one before the error.
  EXPECT_GE(r.elapsed_ms, (10000 + 2000 + 2000) / kWaitDivisor);
  // The warning names antenna 1 with 0x14711, and the error names antenna 3, whose 60 lies far
  // from 90 and 92, with 0x42717.
  EXPECT_EQ(Calls(), (std::vector<std::string>{SendFile(), kDelTemp10, "Faultra|/w=0x14711|/s=" +
                                                    (bin_ / "Pelbrix").string() + "|/r=Vandor",
                                                Error("/e=0x42717")}));
}

// With SendOnlyLocal set to 1, no file is sent and the command comes after a wait of at least 50
// ms.
TEST_F(ExtrovaProgram, SendOnlyLocalSendsOnlyTheCommandAfterFiveSeconds) {
  SetDword("Vandor\\Parameters", "SendOnlyLocal", 1);
  WriteFile(root_ / "data" / "Data.sdr", blocks::Block("240115130000", blocks::Levels()));
  RunResult r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{kDelTemp10});
  EXPECT_GE(r.elapsed_ms, 5000 / kWaitDivisor);
}

// No data file is written: the send still happens, but the error tool is never started.
TEST_F(ExtrovaProgram, MissingDataFileIsSentAnywayButNotChecked) {
  RunResult r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{SendFile(), kDelTemp10}));
}

// /z reads another definition file, /i excludes a line id, and /i can be combined with q and other
// options. A /z file that does not exist gives the same three status codes as an empty definition.
TEST_F(ExtrovaProgram, DefinitionFileOptionAndExcludedLines) {
  blocks::Levels v;
  v.sn[0] = -2.0;
  WriteFile(root_ / "data" / "Data.sdr", blocks::Block("240115130000", v));
  WriteFile(root_ / "other" / "ext.def", blocks::kDefinition);
  const std::string z = "/z=" + (root_ / "other" / "ext.def").string();
  const std::string missing = "/z=" + (root_ / "nothing.def").string();
  const std::string status_codes[] = {Error("/e=0x7271C"), Error("/e=0x7271F"),
                                      Error("/e=0x72720")};
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> reports;
  } cases[] = {
      {{}, {Error("/e=0x12710")}},
      {{z}, {Error("/e=0x12710")}},
      {{"/i=SN1"}, {}},                        // the SN1 row stays empty and averages 0.0
      {{"/qi=SN1", "COM2", "/e=.sdr", "/r=1"}, {}},
      {{"/i=sn1"}, {Error("/e=0x12710")}},     // identifiers compare exactly
      {{missing}, {status_codes[0], status_codes[1], status_codes[2]}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The log is removed for each case, so Calls shows only that run.
    fs::remove(log_, ec);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> expected = {SendFile(), kDelTemp10};
    expected.insert(expected.end(), c.reports.begin(), c.reports.end());
    EXPECT_EQ(Calls(), expected) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ExtrovaProgram, WindowsDefaultsLandUnderTheStateRoot) {
  // No ImagePath and no AveragedDataFile: the programs, the definition file and the data file
  // are the Windows defaults, found under the state root (without ".exe", in any case).
  reg::DeleteValue(reg::Hive::LocalMachine, std::string(kServices) + "Vandor", "ImagePath");
  reg::DeleteKeyTree(reg::Hive::LocalMachine, std::string(kServices) + "Quilvex");
  // Without ImagePath, the programs and extract.def are looked for here. The arguments the tool
  // passes still name the Windows paths, such as C:\Zarix\VANDOR\Pelbrix.exe.
  const fs::path programs = root_ / "drive_c" / "Zarix" / "VANDOR";
  WriteRecorder(programs / "Pelbrix", log_);
  WriteRecorder(programs / "Faultra", log_);
  WriteFile(programs / "extract.def", blocks::kDefinition);
  // The directory and file names differ in case from the path the tool sends, yet the file is
  // read: antenna 2 at 60 gives 0x22717.
  WriteFile(root_ / "drive_c" / "zarix software" / "SODAR Data" / "ActData" / "DATA.SDR",
            blocks::Block("240115130000", blocks::WithR(90, 60, 92)));
  RunResult r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{
                "Pelbrix|/f=C:\\Zarix Software\\SODAR Data\\ActData\\Data.sdr|/t=SDR|/r=Vandor",
                kDelTemp10,
                "Faultra|/e=0x22717|/s=C:\\Zarix\\VANDOR\\Pelbrix.exe|/r=Vandor"}));
}

// Only string labels of at most 8 characters name the file, in lower case; a binary value or a
// longer label leaves the ".sdr" suffix.
TEST_F(ExtrovaProgram, StationLabelNamesTheDataFile) {
  const std::string slot = std::string(kServices) + "Vandor\\Parameters\\0";
  const struct {
    uint32_t type;
    std::string label;
    const char* suffix;
  } cases[] = {
      {reg::kRegBinary, "MAST", "sdr"},  // as the measuring service stores it
      {reg::kRegSz, "Mast7", "mast7"},
      {reg::kRegExpandSz, "ABCDEFGH", "abcdefgh"},
      {reg::kRegSz, "ABCDEFGHI", "sdr"},  // more than 8 characters
  };
  for (const auto& c : cases) {
    // The size passed includes the terminating NUL.
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, slot, "systemlabel", c.type,
                            c.label.c_str(), c.label.size() + 1),
              0);
    std::error_code ec;
    fs::remove(log_, ec);
    RunResult r = Run({});
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<std::string> calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "Pelbrix|/f=" + (root_ / "data" / "Data.").string() + c.suffix +
                            "|/t=SDR|/r=Vandor")
        << c.label;
  }
}

std::string VersionLine() {
  return std::string("\n  Extrova  version: ") + zx::BuildVersion() + " from " + zx::BuildDate() + "\n\n";
}

// /v prints the version line, and the run then continues normally.
TEST_F(ExtrovaProgram, VersionLineThenTheRunGoesOn) {
  RunResult r = Run({"/v"});
  EXPECT_EQ(r.exit_code, 0);
  // The build's one version and the day of its sources, as every program gives it.
  EXPECT_EQ(r.out, VersionLine());
  EXPECT_EQ(Calls(), (std::vector<std::string>{SendFile(), kDelTemp10}));
}

// Usage text: heading and syntax lines, then every option on its own line indented by 25 blanks
// and a '/', then two newlines.
std::string UsageText() {
  const std::string pad25(25, ' ');
  std::string t = "\nExtrova:  Extract some specifified data lines from the SODAR-Data\n" +
                  std::string(19, ' ') + "and sends it out to a serial port \n\n" +
                  "Syntax:  'Extrova [opt] COM# [opt]' (COM# : Name of used COM port)\n\n" +
                  std::string(20, ' ') + "opt: control options for 'Extrova'\n\n";
  const char* lines[] = {
      "?           : Show usage of 'Extrova' (this view).\n",
      "q           : Print no header line\n",
      "v           : Show version of 'Extrova'.\n",
      "b=baud      : Baudrate to be used on COM port [DEFAULT = 19200] !\n",
      "d=dataBits  : Number of data bits ! [DEFAULT = 7]\n",
      "e=ext       : Extention of SODAR-data (source) [DEFAULT = '.sdr']!\n",
      "i=item      : Identification for data line to be extracted from SODAR-Data!\n",
      "n=ext       : Extention for reduced SODAR-data (destination)!\n",
      "p=parityType: Type of parity (0/1/2 - NO/ODD/EVEN) [DEFAULT = EVEN]\n",
      "s=stopBits  : Number of stop bits. [DEFAULT = 2]\n",
      "z=deffile   : Path to definition file. [DEFAULT: C:\\Zarix\\extract.def] !\n",
  };
  for (const char* l : lines) t += pad25 + "/" + l;
  return t + "\n\n";
}

// "?" with or without a slash, and "/q?", show the usage with no error. Every other case here is a
// syntax error that also prints the usage. In no case is any program started.
TEST_F(ExtrovaProgram, UsageAndSyntaxErrorsSendNothing) {
  WriteFile(root_ / "data" / "Data.sdr", blocks::Block("240115130000", blocks::Levels()));
  const struct {
    std::vector<std::string> args;
    bool syntax_error;
  } cases[] = {
      {{"/?"}, false},       {{"?"}, false},          {{"COM1", "/q?"}, false},
      {{"/x"}, true},        {{"/b=19200"}, true},    {{"/s=2"}, true},
      {{"/qn=.red"}, true},  {{"/z"}, true},          {{"/i=SN1", "/qv", "/p=0"}, true},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    // The version line is expected only in the case whose second word is "/qv"; there it comes
    // before the usage text.
    const std::string version = c.args.size() > 1 && c.args[1] == "/qv"
                                    ? VersionLine()
                                    : "";
    EXPECT_EQ(r.out, version + UsageText()) << what;
    EXPECT_EQ(r.err, c.syntax_error ? "<Extrova>  Syntax error !!!\n\n" : "") << what;
    EXPECT_TRUE(Calls().empty()) << what;
  }
  // A word with two dashes is no serial port: refused as in every program, and nothing runs.
  RunResult dashes = Run({"--bogus"});
  EXPECT_EQ(dashes.exit_code, 2);
  EXPECT_EQ(dashes.err.rfind("Extrova: unknown argument '--bogus'\nusage: Extrova ", 0), 0u) << dashes.err;
  EXPECT_EQ(dashes.out, "");
  EXPECT_TRUE(Calls().empty());
}

}  // namespace

}  // namespace program_test
