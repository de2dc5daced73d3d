// The real send client against a fake send service: what it sends, what it appends to the
// message files, its usage and version texts and its exit codes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "relay/Pelbrix/tests/pelbrix_fixture.h"

namespace program_test {

namespace {

using namespace pelbrix_fixture;

const char kHeartbeat[] = "SOL 210305120000 001f0020";

std::string Usage() {
  const std::string b16(16, ' '), b17(17, ' '), b22(22, ' ');
  return "\nPelbrix:  Transmit Zarix data files or message lines to an external Host-PC\n" + b16 +
         "and stores the messages on the local PC \n\nSyntax:  'Pelbrix [opt] \n\n" + b17 +
         "opt: control options for 'Pelbrix'\n\n" + b22 + "//?           : Show usage of 'Pelbrix' (this view).\n" +
         b22 + "//q           : Print no header line\n" + b22 + "//v           : Show version of 'Pelbrix'.\n" + b22 +
         "//f=filePath  : path to the file to be transferred \n" + b22 +
         "//m=message   : message line ( possibly framed by double high lines)\n" + b22 +
         "//o=option    : transmitting option(s) (numerical value between 0 and 3)\n" + b22 +
         "//r=regKey    : link to the registry key of the calling programm\n" + b16 +
         "below HKLM\\CurrentControlSet\\Services\n" + b16 + "where some important information can be found !\n\n\n\n";
}

TEST_F(PelbrixTest, AMessageIsSentOnceAndAppendedToBothMessageFiles) {
  FakeN4 service;
  SetPort(service.port());
  const time_t before = time(nullptr);
  for (int run = 0; run < 2; ++run) {
    RunResult r = Run({std::string("/m=") + kHeartbeat, "/r=Vandor"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
  }
  ASSERT_TRUE(WaitFor([&] { return service.Got().size() >= 2 * sizeof kHeartbeat + 2; }));
  EXPECT_EQ(service.Got(), std::string(kHeartbeat) + "\r\n" + kHeartbeat + "\r\n");
  EXPECT_EQ(service.clients(), 2);
  const std::string twice = std::string(kHeartbeat) + "\r\n" + kHeartbeat + "\r\n";
  EXPECT_EQ(ReadFile(RunningFile()), twice);
  std::string daily = ReadFile(DailyFile(before));
  if (daily.empty()) daily = ReadFile(DailyFile(time(nullptr)));
  EXPECT_EQ(daily, twice);

  // The defaults were written to the key named by /r=.
  uint32_t send2host = 0;
  EXPECT_EQ(zx::registry::ReadDword(Hive::LocalMachine, kMeasureKey, "Send2Host", send2host), 0);
  EXPECT_EQ(send2host, 1u);
  zx::registry::Value v;
  ASSERT_EQ(zx::registry::QueryValue(Hive::LocalMachine, kMeasureKey, "MessageDataFile", v), 0);
  EXPECT_EQ(v.type, 2u);
}

// Started by the measuring service on a simulated clock, the client files a message under
// the simulated day, the day the message is stamped with.
TEST_F(PelbrixTest, OnASimulatedClockTheDailyFileIsTheSimulatedDays) {
  FakeN4 service;
  SetPort(service.port());
  const time_t simulated = 1615118340;  // 2021-03-07 11:59:00 UTC
  ASSERT_GT(time(nullptr) - simulated, 86400);
  RunResult r = Run({std::string("/m=") + kHeartbeat}, 60000,
                    {"ZARIX_SIM_SPEED=1", "ZARIX_SIM_START=" + std::to_string(simulated)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(DailyFile(simulated)), std::string(kHeartbeat) + "\r\n");
  EXPECT_EQ(ReadFile(DailyFile(time(nullptr))), "");
}

TEST_F(PelbrixTest, DataFileLinesGoOutWithTheirTagEachWithItsLineEnd) {
  FakeN4 service;
  SetPort(service.port());
  std::filesystem::create_directories(root_ + "/drive_d/ActData");
  {
    std::ofstream data(root_ + "/drive_d/ActData/avg.sdr", std::ios::binary);
    data << "first\r\nsecond\n\r\nlast";
  }
  RunResult r = Run({"/f=D:\\ActData\\avg.sdr", "/t=sdr"});
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(WaitFor([&] { return service.clients() == 1 && service.Got().find("last") != std::string::npos; }));
  EXPECT_EQ(service.Got(), "SDR first\r\nSDR second\r\nSDR \r\nSDR last\r\n");
  // Data lines are no messages: nothing is appended.
  EXPECT_FALSE(std::filesystem::exists(RunningFile()));
}

// A data-file line fits with its tag in 1023 characters (its line end aside). One that does
// not is never sent in pieces that each look like a whole line: the run ends there with the
// reason, after the lines before it went out whole; the lines after it and the message do not.
TEST_F(PelbrixTest, ADataFileLineThatDoesNotFitEndsTheRunWithTheReason) {
  struct Case {
    const char* tag;  // /t= or none
    std::string file;
    std::string sent;  // what the service gets
    std::string reason;
  };
  const std::string fits_tagged(1019, 'a'), fits_bare(1023, 'c');
  const std::vector<Case> cases = {
      {"/t=sdr", "first\r\n" + fits_tagged + "\r\n" + std::string(3000, 'b') + "\r\nafter\r\n",
       "SDR first\r\nSDR " + fits_tagged + "\r\n",
       "line 3 of data file 'D:\\ActData\\long.sdr' is longer than 1019 characters after its tag: it and the lines "
       "after it were not sent"},
      {nullptr, fits_bare + "\n" + std::string(1024, 'd'), fits_bare + "\r\n",
       "line 2 of data file 'D:\\ActData\\long.sdr' is longer than 1023 characters: it and the lines after it were "
       "not sent"},
  };
  std::filesystem::create_directories(root_ + "/drive_d/ActData");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FakeN4 service;
    SetPort(service.port());
    {
      std::ofstream data(root_ + "/drive_d/ActData/long.sdr", std::ios::binary | std::ios::trunc);
      data << c.file;
    }
    std::vector<std::string> args = {"/f=D:\\ActData\\long.sdr", "/m=not after a bad file"};
    if (c.tag != nullptr) args.push_back(c.tag);
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Pelbrix: " + c.reason + "\n");
    ASSERT_TRUE(WaitFor([&] { return service.clients() == 1 && service.Got() == c.sent; })) << service.Got().size();
    EXPECT_EQ(ReadFile(RunningFile()), "");
  }
}

// A data file is only read: one reached through a symbolic link is sent. Behind the link it
// must still be a regular file (a FIFO would hold the run).
TEST_F(PelbrixTest, ADataFileIsReadThroughASymlinkButAFifoBehindOneIsRefused) {
  FakeN4 service;
  SetPort(service.port());
  const std::string folder = root_ + "/drive_d/ActData/";
  std::filesystem::create_directories(folder);
  {
    std::ofstream data(folder + "avg.sdr", std::ios::binary);
    data << "linked\r\n";
  }
  std::filesystem::create_symlink(folder + "avg.sdr", folder + "link.sdr");
  ASSERT_EQ(mkfifo((folder + "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(folder + "fifo", folder + "fifo.sdr");
  RunResult r = Run({"/f=D:\\ActData\\link.sdr", "/t=sdr"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Run({"/f=D:\\ActData\\fifo.sdr", "/m=after"}, 20000);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Pelbrix: data file 'D:\\ActData\\fifo.sdr' cannot be read: not a regular file"),
            std::string::npos)
      << r.err;
  ASSERT_TRUE(WaitFor([&] { return service.clients() == 2 && service.Got().find("after") != std::string::npos; }));
  EXPECT_EQ(service.Got(), "SDR linked\r\nafter\r\n");
}

TEST_F(PelbrixTest, ACommandWithDelTempIsSentAndDeletesTheRunningMessageFile) {
  FakeN4 service;
  SetPort(service.port());
  std::filesystem::create_directories(root_ + "/drive_d/ActData");
  { std::ofstream(RunningFile()) << "old messages\r\n"; }
  RunResult r = Run({"/c=cmd delTemp now"});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(std::filesystem::exists(RunningFile()));
  ASSERT_TRUE(WaitFor([&] { return service.Got() == "cmd delTemp now\r\n"; }));

  // Any other command leaves it.
  { std::ofstream(RunningFile()) << "kept\r\n"; }
  EXPECT_EQ(Run({"/c=deltemp"}).code, 0);
  EXPECT_EQ(ReadFile(RunningFile()), "kept\r\n");
}

TEST_F(PelbrixTest, WithoutSend2HostNothingIsSentButMessagesAreStillStored) {
  FakeN4 service;
  SetPort(service.port());
  ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kMeasureKey, "Send2Host", 0), 0);
  EXPECT_EQ(Run({"/m=quiet one"}).code, 0);
  EXPECT_EQ(ReadFile(RunningFile()), "quiet one\r\n");
  EXPECT_EQ(service.clients(), 0);
}

TEST_F(PelbrixTest, UsageVersionAndSyntaxErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string version_line = "\n  Pelbrix  version: ";
  const Case cases[] = {
      {{"/?"}, 0, Usage(), ""},
      {{"?"}, 0, Usage(), ""},
      {{"/x"}, EINVAL, Usage(), "PelbrixSyntax error !!!\n\n"},
      {{"/q", "/k=1"}, EINVAL, Usage(), "PelbrixSyntax error !!!\n\n"},
      {{"word", "/q"}, 0, "", ""},
      {{"--bogus"}, 2, "", "Pelbrix: unknown argument '--bogus'\nusage: Pelbrix [/? | /v | /q | /c=COMMAND | "
                            "/f=FILE | /m=MESSAGE | /o=OPTION | /r=KEY | /t=...] | --help | --version\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  RunResult v = Run({"/qv"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out.rfind(version_line, 0), 0u) << v.out;
  EXPECT_NE(v.out.find(" from "), std::string::npos);
  EXPECT_EQ(v.out.substr(v.out.size() - 2), "\n\n");
}

TEST_F(PelbrixTest, AnOutOfRangePortIsReplacedByTheDefault) {
  SetPort(70000);
  EXPECT_EQ(Run({"/q"}).code, 0);
  uint32_t port = 0;
  EXPECT_EQ(zx::registry::ReadDword(Hive::LocalMachine, kMeasureKey, "protocols[4].port", port), 0);
  EXPECT_EQ(port, 55004u);
}

TEST_F(PelbrixTest, SettingsComeFromTheKeyNamedByR) {
  FakeN4 service;
  SetPort(1);  // the measuring service's key names a port nobody serves
  const char kOther[] = "SYSTEM\\CurrentControlSet\\Services\\Extrova\\Parameters";
  ASSERT_EQ(zx::registry::CreateKey(Hive::LocalMachine, kOther), 0);
  ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kOther, "protocols[4].port", service.port()), 0);
  ASSERT_EQ(zx::registry::WriteString(Hive::LocalMachine, kOther, "MessageDataFile", root_ + "/other.txt",
                                      zx::registry::kRegSz),
            0);
  EXPECT_EQ(Run({"/r=Extrova", "/m=via the other key"}).code, 0);
  EXPECT_EQ(ReadFile(root_ + "/other.txt"), "via the other key\r\n");
  ASSERT_TRUE(WaitFor([&] { return service.Got() == "via the other key\r\n"; }));
}

TEST_F(PelbrixTest, MessageFilesAreNotWrittenThroughASymlink) {
  FakeN4 service;
  SetPort(service.port());
  std::filesystem::create_directories(root_ + "/drive_d/ActData");
  const std::string target = root_ + "/elsewhere.txt";
  { std::ofstream(target) << "untouched"; }
  std::filesystem::create_symlink(target, RunningFile());
  const RunResult r = Run({"/m=line"});
  EXPECT_EQ(r.code, 1);  // the message is missing from one of its files: said so
  EXPECT_NE(r.err.find("Pelbrix: the message file 'D:\\ActData\\messages.txt' cannot be opened"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(target), "untouched");
  ASSERT_TRUE(WaitFor([&] { return service.Got() == "line\r\n"; }));
}

// Message files that cannot be written (their folder cannot be made): the line still goes
// out, and the run ends with 1 and says why.
TEST_F(PelbrixTest, UnwritableMessageFilesGiveExitCodeOneWithTheReason) {
  FakeN4 service;
  SetPort(service.port());
  std::filesystem::create_directories(root_ + "/drive_d");
  { std::ofstream(root_ + "/drive_d/Data") << "a file where the folder belongs"; }
  { std::ofstream(root_ + "/drive_d/ActData") << "here too"; }
  const RunResult r = Run({"/m=unstored"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Pelbrix: the message file 'D:\\ActData\\messages.txt' cannot be opened"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Pelbrix: the daily message file 'D:\\Data\\"), std::string::npos) << r.err;
  ASSERT_TRUE(WaitFor([&] { return service.Got() == "unstored\r\n"; }));
}

TEST_F(PelbrixTest, OnlyRegularFilesAreOpened) {
  // A FIFO as running message file or as data file: opening it must not wait for a peer.
  FakeN4 service;
  SetPort(service.port());
  std::filesystem::create_directories(root_ + "/drive_d/ActData");
  ASSERT_EQ(mkfifo(RunningFile().c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((root_ + "/drive_d/ActData/fifo.sdr").c_str(), 0600), 0);
  const time_t before = time(nullptr);
  RunResult r = Run({"/m=through a fifo"}, 20000);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Pelbrix: the message file 'D:\\ActData\\messages.txt' cannot be opened: "), std::string::npos)
      << r.err;
  std::string daily = ReadFile(DailyFile(before));
  if (daily.empty()) daily = ReadFile(DailyFile(time(nullptr)));
  EXPECT_EQ(daily, "through a fifo\r\n");  // the daily file is written all the same
  r = Run({"/f=D:\\ActData\\fifo.sdr", "/m=after"}, 20000);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Pelbrix: data file 'D:\\ActData\\fifo.sdr' cannot be read: not a regular file"),
            std::string::npos)
      << r.err;
  ASSERT_TRUE(WaitFor([&] { return service.Got().find("after") != std::string::npos; }));
  EXPECT_EQ(service.Got(), "through a fifo\r\nafter\r\n");
}

// A data file that is a folder is refused as what it is; one whose reading fails part way is
// a failure of the run, not a shorter file sent with success.
TEST_F(PelbrixTest, AFolderOrAFailingReadOfTheDataFileFailsTheRun) {
  FakeN4 service;
  SetPort(service.port());
  std::filesystem::create_directories(root_ + "/drive_d/ActData/folder.sdr");
  RunResult r = Run({"/f=D:\\ActData\\folder.sdr"}, 20000);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Pelbrix: data file 'D:\\ActData\\folder.sdr' cannot be read: not a regular file"),
            std::string::npos)
      << r.err;
  // The kernel's memory file of the process is a regular file whose reading fails at once.
  r = Run({"/f=/proc/self/mem"}, 20000);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Pelbrix: data file '/proc/self/mem' cannot be read to its end: Input/output error"),
            std::string::npos)
      << r.err;
}

}  // namespace

}  // namespace program_test
