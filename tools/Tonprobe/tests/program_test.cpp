// Tonprobe run as a process on the simulated sound devices: its report against checked-in
// files, and that it stays after the report until its input closes or it is told to stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/child_process.h"
#include "tests/support/test_paths.h"

namespace program_test {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class TonprobeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tonprobe_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    tonprobe_.Kill();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void Start(const std::string& scene) {
    const std::string program = std::string(ZARIX_BIN_DIR) + "/Tonprobe";
    std::vector<std::string> env = {"ZARIX_ROOT=" + root_, "ZARIX_SOUND=sim",
                                    "ZARIX_SCENE=" + std::string(ZARIX_TEST_DATA) + "/" + scene};
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    test_support::ChildProcess::Streams streams;
    streams.stdin_fd = in[0];
    streams.stdout_fd = out[1];
    const bool started = tonprobe_.Start(program, {program}, env, streams);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ASSERT_TRUE(started);
  }

  // Reads standard output until `size` bytes have come (or 30 s have passed).
  std::string ReadOutput(size_t size) {
    std::string text;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.size() < size && std::chrono::steady_clock::now() < limit) {
      struct pollfd p = {out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  bool StillRunning() { return tonprobe_.Running(); }

  // Waits up to 30 s for the end; the exit code (128 + the signal that ended it).
  int WaitForEnd() { return tonprobe_.Wait(std::chrono::seconds(30)); }

  std::string root_;
  test_support::ChildProcess tonprobe_;
  int in_ = -1, out_ = -1;
};

TEST_F(TonprobeProcess, ReportsOnSimulatedCardsAndEndsWhenInputCloses) {
  const char* scenes[] = {"realtek", "two_classes", "no_devices"};
  for (const char* scene : scenes) {
    SCOPED_TRACE(scene);
    const std::string expected = ReadFile(std::string(ZARIX_TEST_DATA) + "/" + scene + ".expected");
    ASSERT_FALSE(expected.empty());
    Start(std::string(scene) + ".scene");
    EXPECT_EQ(ReadOutput(expected.size()), expected);
    EXPECT_TRUE(StillRunning()) << "the report must stay until the input closes";
    ASSERT_EQ(::write(in_, "x\n", 2), 2);  // typed input changes nothing
    EXPECT_TRUE(StillRunning());
    ::close(in_);
    in_ = -1;
    EXPECT_EQ(WaitForEnd(), 0);
    ::close(out_);
    out_ = -1;
  }
}

TEST_F(TonprobeProcess, TerminationSignalEndsIt) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string expected = ReadFile(std::string(ZARIX_TEST_DATA) + "/realtek.expected");
    Start("realtek.scene");
    ASSERT_EQ(ReadOutput(expected.size()), expected);  // past the report, now waiting
    ASSERT_TRUE(StillRunning());
    ::kill(tonprobe_.pid(), sig);
    EXPECT_EQ(WaitForEnd(), 0);
    ::close(in_);
    ::close(out_);
    in_ = out_ = -1;
  }
}

}  // namespace

}  // namespace program_test
