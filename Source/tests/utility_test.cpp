#include "Source/UTILITY.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Source/tests/report_double.h"

namespace utility_test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so an expectation of "" also holds when
// the file does not exist.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Shared by the sleep hook and the tests, and reset in SetUp; g_set_after of -1 never matches a
// sleep count.
int g_sleeps = 0;
int g_sleep_total = 0;
volatile uint32_t* g_flag_to_set = nullptr;
int g_set_after = -1;

void CountingSleep(uint32_t ms) {
  ++g_sleeps;
  g_sleep_total += static_cast<int>(ms);
  // Raising the flag on the g_set_after-th sleep stands for another party setting it while the
  // waiter sleeps.
  if (g_flag_to_set != nullptr && g_sleeps == g_set_after) *g_flag_to_set = 1;
}

class Utility : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so tmpl then names the created folder.
    char tmpl[] = "/tmp/zx-util-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("ZARIX_ROOT", root_.c_str(), 1);
    ClearReportedErrors();
    g_sleeps = 0;
    g_sleep_total = 0;
    g_flag_to_set = nullptr;
    g_set_after = -1;
    UtilSetSleepHook(CountingSleep);
  }
  void TearDown() override {
    UtilSetSleepHook(nullptr);
    ::unsetenv("ZARIX_ROOT");
    std::error_code ec;
    // Owner rights are added back before removal so remove_all can enter every folder. The
    // error_code forms keep cleanup from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// timegm normalises the fields and gmtime_r fills them in again, so tm_yday and tm_wday are set,
// which the Q and W cases depend on.
struct tm Date(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  time_t when = ::timegm(&t);  // fills the day of the year
  struct tm out;
  ::gmtime_r(&when, &out);
  return out;
}

// size is the whole buffer including the terminator; a piece that does not fit is skipped. For
// "Y.T" with size 4, "2021" would need 5 bytes and is dropped, while ".05" needs 4 and fits. With
// "T" and size 2, "05" needs 3 bytes, so the result is empty.
TEST(UtilFormatTime, Table) {
  struct Case {
    struct tm time;
    const char* format;
    size_t size;
    const char* out;
  } cases[] = {
      {Date(2021, 3, 5, 7, 8, 9), "T.M.J", 30, "05.03.21"},
      {Date(2021, 3, 5, 7, 8, 9), "Y", 30, "2021"},
      {Date(2021, 3, 5, 7, 8, 9), "T.M.J H:I:S", 30, "05.03.21 07:08:09"},
      {Date(2021, 12, 31, 23, 59, 58), "Q", 30, "04"},
      {Date(2021, 1, 1, 0, 0, 0), "Q", 30, "01"},
      {Date(2021, 3, 31, 0, 0, 0), "Q", 30, "01"},
      {Date(2021, 4, 1, 0, 0, 0), "Q", 30, "02"},
      {Date(2021, 1, 7, 0, 0, 0), "W", 30, "01"},  // day of year 6
      {Date(2021, 1, 8, 0, 0, 0), "W", 30, "02"},
      {Date(2000, 6, 15, 12, 0, 0), "J-Y", 30, "00-2000"},
      // Pieces that do not fit are left out, and later smaller ones still tried.
      {Date(2021, 3, 5, 7, 8, 9), "Y.T", 4, ".05"},
      {Date(2021, 3, 5, 7, 8, 9), "TY.", 4, "05."},
      {Date(2021, 3, 5, 7, 8, 9), "T", 2, ""},
  };
  for (const auto& c : cases) {
    char out[64];
    // Filling with 'x' makes a missing terminator show up as trailing x's in the comparison.
    std::memset(out, 'x', sizeof out);
    int n = UtilFormatTime(out, &c.time, c.format, c.size);
    EXPECT_STREQ(out, c.out) << c.format << " size " << c.size;
    // The return value counts the characters written, without the terminator.
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)));
  }
}

TEST(UtilText, IntAndHexAndTime) {
  EXPECT_STREQ(UtilIntText(-32768), "-32768");
  EXPECT_STREQ(UtilIntText(42), "42");
  struct Case {
    const char* in;
    uint32_t out;
  } hex[] = {{"1F", 0x1F}, {"ff", 0xFF}, {"", 0}, {"0x10", ('x' * 16 + 1) * 16},
             {"G", 'G'}, {"1G", 16 + 'G'}};
  for (const auto& c : hex) EXPECT_EQ(UtilHexValue(c.in), c.out) << c.in;

  time_t stored = 0;
  time_t now = UtilTime(&stored);
  EXPECT_EQ(now, stored);
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(std::time(nullptr)), 5.0);
  // Kind 2 has the length of "DD.MM.YY HH:MM:SS" and kind 3 has 8 characters. Kind 9 returns the
  // same buffer unchanged.
  const char* t = UtilTimeText(2);
  EXPECT_EQ(std::strlen(t), std::strlen("05.03.21 07:08:09"));
  EXPECT_EQ(t[2], '.');
  EXPECT_EQ(UtilTimeText(9), t);  // another kind returns the buffer as it stands
  EXPECT_EQ(std::strlen(UtilTimeText(3)), 8u);
}

// With 1000 ms the flag is checked 41 times, with 40 sleeps of 25 ms between the checks, and the
// call returns 0. A flag raised during the third sleep is seen at the next check, and the call
// returns 1.
TEST_F(Utility, WaitFlagPollsAtMost41TimesInASecond) {
  volatile uint32_t flag = 0;
  EXPECT_EQ(UtilWaitFlag(&flag, 1000), 0);
  EXPECT_EQ(g_sleeps + 1, 41);  // checks = sleeps between them + 1
  EXPECT_EQ(g_sleep_total, 1000);

  g_sleeps = 0;
  g_flag_to_set = &flag;
  g_set_after = 3;
  EXPECT_EQ(UtilWaitFlag(&flag, 1000), 1);
  EXPECT_EQ(g_sleeps, 3);

  g_sleeps = 0;
  EXPECT_EQ(UtilWaitFlag(&flag, 1000), 1);  // already set: no wait
  EXPECT_EQ(g_sleeps, 0);
}

TEST_F(Utility, MakePathCreatesFoldersUnderTheRootAndKeepsTheCurrentFolder) {
  fs::path before = fs::current_path();
  // The last part counts as a file name and is not created; the current folder is left as it was.
  EXPECT_EQ(UtilMakePath("C:\\Zarix\\Data\\2026\\file.txt"), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "drive_c/Zarix/Data/2026"));
  EXPECT_FALSE(fs::exists(root_ / "drive_c/Zarix/Data/2026/file.txt"));
  EXPECT_EQ(fs::current_path(), before);
  // Existing folders are found in another case.
  EXPECT_EQ(UtilMakePath("c:\\ZARIX\\data\\New\\x"), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "drive_c/Zarix/Data/New"));
  EXPECT_TRUE(ReportedErrors().empty());

  // A file where a folder must go: code 82 reported at line 502.
  std::ofstream(root_ / "drive_c/Zarix/Blocker") << "x";
  EXPECT_EQ(UtilMakePath("C:\\Zarix\\Blocker\\Sub\\f.txt"), 1);
  ASSERT_EQ(ReportedErrors().size(), 1u);
  EXPECT_EQ(ReportedErrors()[0].line, 502);
  EXPECT_EQ(ReportedErrors()[0].code, 82u);
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(Utility, AppendCreatesFolderAndAppends) {
  // The return value is the byte count written. The second call, spelled in another case, reaches
  // the same file, and no retry sleeps happen when the open succeeds.
  EXPECT_EQ(UtilAppendFile("C:\\Data\\a.txt", "abc", 3), 3u);
  EXPECT_EQ(UtilAppendFile("C:\\DATA\\A.TXT", "de", 2), 2u);
  EXPECT_EQ(ReadAll(root_ / "drive_c/Data/a.txt"), "abcde");
  EXPECT_EQ(g_sleeps, 0);
}

// The open is retried with 10 sleeps, then the data goes to a spill file with _1 before the
// extension. A later append adds to that spill file. Once the real file opens, the spill contents
// are copied in first and the spill is removed.
TEST_F(Utility, UnopenableFileSpillsAndNextAppendCopiesTheSpillFirst) {
  // A folder standing at the file's path makes every open fail, also for root.
  fs::path file = root_ / "drive_c/Data/cur.dat";
  fs::create_directories(file);
  EXPECT_EQ(UtilAppendFile("C:\\Data\\cur.dat", "first;", 6), 6u);
  EXPECT_EQ(g_sleeps, 10);
  EXPECT_EQ(ReadAll(root_ / "drive_c/Data/cur_1.dat"), "first;");
  EXPECT_EQ(UtilAppendFile("C:\\Data\\cur.dat", "second;", 7), 7u);
  EXPECT_EQ(ReadAll(root_ / "drive_c/Data/cur_2.dat"), "");
  EXPECT_EQ(ReadAll(root_ / "drive_c/Data/cur_1.dat"), "first;second;");

  fs::remove(file);
  EXPECT_EQ(UtilAppendFile("C:\\Data\\cur.dat", "third", 5), 5u);
  EXPECT_EQ(ReadAll(file), "first;second;third");
  EXPECT_FALSE(fs::exists(root_ / "drive_c/Data/cur_1.dat"));
}

// log_1.txt is a folder and cannot be read, so it stays. log_2.txt is copied in ahead of "new" and
// then removed.
TEST_F(Utility, SpillFileThatCannotBeCopiedIsKept) {
  fs::create_directories(root_ / "d");
  // A spill "file" that cannot be read (a folder): left alone, the data still lands.
  fs::create_directories(root_ / "d/log_1.txt");
  std::ofstream(root_ / "d/log_2.txt") << "old;";
  EXPECT_EQ(UtilAppendFile((root_ / "d/log.txt").c_str(), "new", 3), 3u);
  EXPECT_EQ(ReadAll(root_ / "d/log.txt"), "old;new");
  EXPECT_TRUE(fs::is_directory(root_ / "d/log_1.txt"));
  EXPECT_FALSE(fs::exists(root_ / "d/log_2.txt"));
}

// The spill name is built from the '.' in the file name. "data" has none, so nothing is spilled, 0
// bytes are reported, and the '.' in "v1.2" is never used.
TEST_F(Utility, SpillNamesComeFromTheFileNameNotTheFolder) {
  fs::path folder = root_ / "v1.2";
  fs::create_directories(folder / "data");  // "data" is a folder: the file cannot be opened
  EXPECT_EQ(UtilAppendFile((folder / "data").c_str(), "x", 1), 0u);  // no '.' in the name: lost
  EXPECT_FALSE(fs::exists(root_ / "v1_1.2"));
  EXPECT_FALSE(fs::exists(folder / "data_1"));
}

TEST_F(Utility, DumpGoesUnderTheRootAndNeverThroughASymlink) {
  // Dumps are appended to C:\TEMP\DUMP.TXT under the root, and each call returns 0.
  EXPECT_EQ(UtilDump("dump1", 5), 0);
  EXPECT_EQ(UtilDump("dump2", 5), 0);
  EXPECT_EQ(ReadAll(root_ / "drive_c/TEMP/DUMP.TXT"), "dump1dump2");

  fs::path target = root_ / "elsewhere.txt";
  std::ofstream(target) << "keep";
  fs::remove(root_ / "drive_c/TEMP/DUMP.TXT");
  // A symlink at the dump path is not followed: its target stays untouched and the data goes to
  // DUMP_1.TXT.
  fs::create_symlink(target, root_ / "drive_c/TEMP/DUMP.TXT");
  EXPECT_EQ(UtilDump("evil", 4), 0);  // lands in the spill file instead
  EXPECT_EQ(ReadAll(target), "keep");
  EXPECT_EQ(ReadAll(root_ / "drive_c/TEMP/DUMP_1.TXT"), "evil");
}

TEST_F(Utility, DumpIsCappedAndRotated) {
  // A busy dumper keeps at most the current file and one older generation.
  const std::string piece(64 * 1024, 'd');
  const fs::path dump = root_ / "drive_c/TEMP/DUMP.TXT";
  const fs::path old = root_ / "drive_c/TEMP/DUMP.OLD";
  const int per_file = static_cast<int>(kUtilDumpLimit / piece.size());
  for (int i = 0; i < per_file; ++i) ASSERT_EQ(UtilDump(piece.data(), static_cast<uint32_t>(piece.size())), 0);
  EXPECT_EQ(fs::file_size(dump), kUtilDumpLimit);
  EXPECT_FALSE(fs::exists(old));
  ASSERT_EQ(UtilDump("next", 4), 0);  // the full file becomes the older generation
  EXPECT_EQ(fs::file_size(old), kUtilDumpLimit);
  EXPECT_EQ(ReadAll(dump), "next");
  for (int i = 0; i < 3 * per_file; ++i) ASSERT_EQ(UtilDump(piece.data(), static_cast<uint32_t>(piece.size())), 0);
  EXPECT_LE(fs::file_size(dump) + fs::file_size(old), 2 * kUtilDumpLimit + piece.size());
  EXPECT_EQ(ReadAll(old).find("next"), std::string::npos);  // the oldest went first
}

// A FIFO planted at the dump file holds nobody and costs no waiting: the dump goes to the
// spill file at once.
TEST_F(Utility, AFifoAtTheDumpFileIsPassedByAtOnce) {
  // Per the expectations, a FIFO at the dump path costs no sleeps and the data goes straight to
  // DUMP_1.TXT.
  fs::create_directories(root_ / "drive_c/TEMP");
  ASSERT_EQ(mkfifo((root_ / "drive_c/TEMP/DUMP.TXT").c_str(), 0600), 0);
  EXPECT_EQ(UtilDump("held?", 5), 0);
  EXPECT_EQ(g_sleeps, 0);
  EXPECT_EQ(ReadAll(root_ / "drive_c/TEMP/DUMP_1.TXT"), "held?");
}

}  // namespace

}  // namespace utility_test
