// The averaged block file is read on the measurement thread: whatever lies under its name, the
// read ends at once. Something else than a regular file (a FIFO, a folder) leaves the previous
// block unused and is told once per stretch; a regular file again ends the stretch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "measuring/measure/eval_drivers.h"
#include "measuring/measure/tests/synth_echoes.h"

namespace previous_block_fifo_test {

namespace {

namespace fs = std::filesystem;

class PlantedBlockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/prevblock_planted_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    synth::DefaultStation(s_);
    std::snprintf(s_.ctx.AveragedDataFile, sizeof s_.ctx.AveragedDataFile, "%s/current%%s", root_.c_str());
    file_ = fs::path(root_) / "current.SDR";
    // No file: no stretch of failures, whatever an earlier test left.
    PreviousBlockResult prev;
    ASSERT_EQ(PreviousBlockRead(*s_.state, s_.ctx, 1705320600, prev), 0);
  }
  void TearDown() override {
    fs::remove_all(root_);
    unsetenv("ZARIX_ROOT");
  }

  // Reads on a thread of its own: a read held by the FIFO is released (a writer opens and
  // closes it) so that the test can end, and fails the test.
  int ReadWithin() {
    std::future<int> done = std::async(std::launch::async, [this] {
      PreviousBlockResult prev;
      return PreviousBlockRead(*s_.state, s_.ctx, 1705320600, prev);
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits on the FIFO at " << file_;
      const int writer = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    return done.get();
  }

  int Told() {
    std::ifstream in(fs::path(root_) / "log/events.log");
    std::stringstream s;
    s << in.rdbuf();
    int count = 0;
    const std::string text = s.str();
    for (size_t at = text.find("\"0xA0002738\""); at != std::string::npos; at = text.find("\"0xA0002738\"", at + 1))
      ++count;
    return count;
  }

  synth::Setup s_;
  std::string root_;
  fs::path file_;
};

TEST_F(PlantedBlockFile, AnythingButARegularFileEndsTheReadAndIsToldOncePerStretch) {
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(ReadWithin(), 0);
  EXPECT_EQ(ReadWithin(), 0);
  EXPECT_EQ(Told(), 1);
  fs::remove(file_);
  fs::create_directory(file_);
  EXPECT_EQ(ReadWithin(), 0);
  EXPECT_EQ(Told(), 1);  // the same stretch
  fs::remove(file_);
  std::ofstream(file_) << "no block\r\n";
  EXPECT_EQ(ReadWithin(), 0);  // read, though no block in it
  ASSERT_EQ(mkfifo((file_.string() + ".fifo").c_str(), 0600), 0);
  fs::rename(file_.string() + ".fifo", file_);
  EXPECT_EQ(ReadWithin(), 0);
  EXPECT_EQ(Told(), 2);  // a new stretch
}

}  // namespace

}  // namespace previous_block_fifo_test
