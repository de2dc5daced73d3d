// Raw time-series writes that fail: a full disk (a file size limit on this process makes the
// kernel write part of a record, then nothing, as a full file system does), a FIFO under the
// file's name. Only whole records stay, and each stretch of failures is told once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "measuring/measure/time_series_file.h"

namespace time_series_failures_test {

namespace fs = std::filesystem;

namespace {

constexpr time_t kEnd = 1797259200;        // 2026-12-14 14:40:00 UTC
constexpr int64_t kNowMs = 1797258912007;  // 2026-12-14 14:35:12.007 UTC

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TsrFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/tsr_fail_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    old_xfsz_ = signal(SIGXFSZ, SIG_IGN);
  }
  void TearDown() override {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_xfsz_);
    fs::remove_all(root_);
  }
  // Files of this process may grow to `bytes` (the soft limit; lifted again by Unlimit).
  void LimitFiles(rlim_t bytes) {
    rlimit limit{bytes, saved_.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void Unlimit() { ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved_), 0); }

  int Write(time_t end, int64_t now_ms) {
    TsrHeaderInfo in;
    in.tones = 1;
    in.xmitFreq[0] = 1650;
    in.values = static_cast<long>(values_.size());
    in.bits = 16;
    return RawTimeSeriesRecord(stretch_, "E:\\Tsr", in, values_.data(), end, now_ms);
  }
  fs::path Dir() { return fs::path(root_) / "drive_e/Tsr/202612/1214"; }
  std::string Events() { return ReadFile(fs::path(root_) / "log/events.log"); }

  std::string root_;
  TimeSeriesFailures stretch_;  // each test starts outside a stretch of failures
  rlimit saved_{};
  sighandler_t old_xfsz_ = SIG_DFL;
  std::vector<int16_t> values_ = std::vector<int16_t>(2 * 9000, 7);  // 36 000 bytes a record
};

TEST_F(TsrFailures, AFullDiskLeavesWholeRecordsAndIsToldOncePerStretch) {
  const fs::path file = Dir() / "202612141440_A1.tsr";
  ASSERT_EQ(Write(kEnd, kNowMs), 0);
  ASSERT_EQ(Write(kEnd, kNowMs + 1000), 0);
  const std::string two = ReadFile(file);
  ASSERT_EQ(two.size() % 256, 0u);
  ASSERT_GT(two.size(), 72000u);

  // The disk is full a little beyond the end of the second record: the third record is
  // written in part, the fourth not at all, and the file of the next interval gets nothing.
  ASSERT_NO_FATAL_FAILURE(LimitFiles(two.size() + 10000));
  EXPECT_EQ(Write(kEnd, kNowMs + 2000), -1);
  EXPECT_EQ(ReadFile(file), two);  // the record cut short is gone
  EXPECT_EQ(Write(kEnd, kNowMs + 3000), -1);
  ASSERT_NO_FATAL_FAILURE(LimitFiles(10000));
  EXPECT_EQ(Write(kEnd + 600, kNowMs + 600000), -1);
  EXPECT_FALSE(fs::exists(Dir() / "202612141450_A1.tsr"));  // no empty file left behind
  ASSERT_NO_FATAL_FAILURE(Unlimit());
  std::string events = Events();
  EXPECT_EQ(Count(events, "\"0xE0002733\""), 1) << events;
  EXPECT_EQ(Count(events, "\"0x60002733\""), 0) << events;
  EXPECT_NE(events.find("E:\\\\Tsr\",\"File too large\""), std::string::npos) << events;

  // Space again: the next records are written whole, and one event ends the stretch.
  ASSERT_EQ(Write(kEnd, kNowMs + 4000), 0);
  ASSERT_EQ(Write(kEnd, kNowMs + 5000), 0);
  const std::string four = ReadFile(file);
  EXPECT_EQ(four.substr(0, two.size()), two);
  EXPECT_EQ(four.size(), two.size() * 2);
  EXPECT_EQ(four.find("SDR 261214143514.007"), std::string::npos);  // nothing of the cut record
  EXPECT_EQ(four.substr(four.size() - 32), "\r\nSDR 261214143517.007 GMT EOF\r\n");
  events = Events();
  EXPECT_EQ(Count(events, "\"0xE0002733\""), 1) << events;
  EXPECT_EQ(Count(events, "\"0x60002733\""), 1) << events;
  EXPECT_NE(events.find("3 records were not stored meanwhile"), std::string::npos) << events;

  // A second stretch is a new one.
  fs::remove_all(fs::path(root_) / "drive_e/Tsr");
  { std::ofstream(fs::path(root_) / "drive_e/Tsr") << "a file where the folder belongs"; }
  EXPECT_EQ(Write(kEnd, kNowMs + 6000), -1);
  EXPECT_EQ(Count(Events(), "\"0xE0002733\""), 2) << Events();
}

TEST_F(TsrFailures, AFifoUnderTheFilesNameIsNeitherWaitedForNorWritten) {
  fs::create_directories(Dir());
  const fs::path file = Dir() / "202612141440_A1.tsr";
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(Write(kEnd, kNowMs), -1);
  EXPECT_TRUE(fs::is_fifo(file));
  const std::string events = Events();
  EXPECT_NE(events.find("not a regular file"), std::string::npos) << events;
}

}  // namespace

}  // namespace time_series_failures_test
