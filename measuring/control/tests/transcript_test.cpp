// Transcripts against the real measuring service: a fresh state root, free ports written to
// the store, Vandor started, keystrokes sent on n0 and the exact bytes compared (message
// lines with their time stamps normalised).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/variab.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using zx::registry::Hive;

uint16_t FreePort() {
  int fd = zx::net::Listen("127.0.0.1", 0);
  uint16_t port = static_cast<uint16_t>(zx::net::LocalPort(fd));
  zx::net::Close(fd);
  return port;
}

// "<label> <stamp> <zone> " at the start of a message line becomes "<msg> ".
std::string Normalise(const std::string& s) {
  static const std::regex stamp("SDR [0-9]{12} [A-Z0-9+-]+ ");
  return std::regex_replace(s, stamp, "<msg> ");
}

class VandorSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarix-transcript-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    zx::registry::SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(zx::registry::CreateKey(Hive::LocalMachine, kServiceKey), 0);
    for (int n = 0; n < 7; ++n) {
      ports_[n] = FreePort();
      ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kServiceKey,
                                         "protocols[" + std::to_string(n) + "].port", ports_[n]),
                0);
    }
    const std::string program = std::string(ZARIX_BIN_DIR) + "/Vandor";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    std::vector<std::string> env = {"ZARIX_ROOT=" + root_, "ZARIX_SOUND=sim", "ZARIX_LABJACK=sim",
                                    "TZ=UTC", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "Vandor";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  }

  void TearDown() override {
    if (client_ >= 0) zx::net::Close(client_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      bool gone = false;
      for (int i = 0; i < 3000 && !gone; ++i) {  // up to 30 s: the service stops its driver
        gone = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::filesystem::remove_all(root_);
  }

  // Connects to n0 (polling while the service starts) and reads the banner and first prompt.
  std::string Open() {
    for (int i = 0; i < 2000 && client_ < 0; ++i) {
      client_ = zx::net::Connect("127.0.0.1", ports_[0]);
      if (client_ < 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(client_, 0) << "n0 does not answer";
    return ReadUntil("> ");
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads until the normalised output ends with `tail` (or 20 s pass, or the peer closes).
  std::string ReadUntil(const std::string& tail) {
    std::string got;
    char buf[1024];
    auto until = std::chrono::steady_clock::now() + 20s;
    auto done = [&] {
      std::string n = Normalise(got);
      return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
    };
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (zx::net::PollReadable(client_, 100) != 1) continue;
      ssize_t r = zx::net::Recv(client_, buf, sizeof buf);
      if (r <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(r));
    }
    return Normalise(got);
  }

  std::string root_;
  uint16_t ports_[7] = {};
  pid_t pid_ = -1;
  int client_ = -1;
  bool closed_ = false;
};

const std::string kPrompt = "\r\nKVT.3100 > ";

TEST_F(VandorSession, BannerAndPrompt) {
  EXPECT_EQ(Open(), "<msg> Z A R I X   S O D A R - S y s t e m   KVT.3100\r\n" + kPrompt);
}

struct Transcript {
  const char* name;
  std::string keys;
  std::string reply;  // everything after the first prompt
};

class Transcripts : public VandorSession, public ::testing::WithParamInterface<Transcript> {};

TEST_P(Transcripts, ExactBytes) {
  Open();
  const Transcript& t = GetParam();
  Type(t.keys);
  EXPECT_EQ(ReadUntil(t.reply), t.reply);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    OnN0, Transcripts,
    ::testing::Values(
        // Vandor starts in service mode; 30 m is already the minimum height: accepted silently,
        // the line is emptied.
        Transcript{"Minheight", "min=30\n", "min=30\r\n" + kPrompt},
        Transcript{"MisspeltWord", "n0:hieght\n",
                   "n0:hieght\r\n\r<msg> ? syntax error\r\n" + kPrompt + "n0:"},
        Transcript{"BackspaceReparse", "vol\bl = 5\n",
                   "vol\b \bl = 5\r\n" + kPrompt},
        Transcript{"MissingQuote", "save 'abc\n",
                   "save 'abc\r\n\r<msg> ? quotes (') missing\r\n" + kPrompt + "save "},
        Transcript{"NumberOverflow", "min=1e999\n",
                   "min=1e999\r\n\r<msg> ? number overflow\r\n" + kPrompt + "min="},
        Transcript{"NulBytesFromTheLink", "\0st\0op\0\n"s,
                   "stop\r\n" + kPrompt},
        Transcript{"Comment", "# note\n", "# note\r\n" + kPrompt},
        Transcript{"ControlCharacter", "\x01", "^A\r\r\n<msg> ? syntax error\r\n" + kPrompt},
        Transcript{"AmbiguousAbbreviation", "s\n", "s\r\n\r<msg> ? syntax error\r\n" + kPrompt},
        // Levels are heights: 1..10 m lies below the minimum height, the statement is cut back
        // to the refused range.
        Transcript{"LevelList", "n0 n1: set = 1:10 20\n",
                   "n0 n1: set = 1:10 20\r\n<msg> ? illegal value: 30 <= set <= 310\r\n" + kPrompt +
                       "n0 n1: set = 1:10"}));

TEST_F(VandorSession, CtrlDEndsTheSessionAndTheNextClientStartsClean) {
  Open();
  Type("sto\x04");
  EXPECT_EQ(ReadUntil("sto\r"), "sto\r");
  ReadUntil("never");  // the service lets the connection go
  EXPECT_TRUE(closed_);
  zx::net::Close(client_);
  client_ = -1;
  closed_ = false;
  Open();
  Type("\x12");
  EXPECT_EQ(ReadUntil(kPrompt), kPrompt);
}

TEST_F(VandorSession, SecondClientWaitsForTheFirst) {
  Open();
  int second = zx::net::Connect("127.0.0.1", ports_[0]);
  ASSERT_GE(second, 0);
  EXPECT_EQ(zx::net::PollReadable(second, 200), 0) << "no banner while n0 has a client";
  Type("\x04");
  ReadUntil("\r");
  EXPECT_EQ(zx::net::PollReadable(second, 20000), 1);
  zx::net::Close(second);
}

}  // namespace
