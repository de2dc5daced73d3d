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
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "tests/support/text_patterns.h"

namespace transcript_test {

extern char** environ;

namespace {

using namespace std::chrono_literals;
using zx::registry::Hive;

// "<label> <stamp> <zone> " at the start of a message line becomes "<msg> ".
std::string Normalise(const std::string& s) {
  return test_patterns::ReplaceAll(s, "SDR [0-9]{12} [A-Z0-9+-]+ ", "<msg> ");
}

class VandorSession : public vandor_fixture::SpawnedVandor {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-transcript-", kServiceKey));
    ASSERT_NO_FATAL_FAILURE(Spawn());
  }

  // Connects to n0 (polling while the service starts) and reads the banner and first prompt.
  std::string Open() {
    EXPECT_TRUE(ConnectN0()) << "n0 does not answer";
    return ReadUntil("> ");
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads until the normalised output ends with `tail` (or 20 s pass, or the peer closes).
  std::string ReadUntil(const std::string& tail) {
    auto done = [&](const std::string& got) { return vandor_fixture::EndsWith(Normalise(got), tail); };
    return Normalise(ReadN0(done, 1024, &closed_));
  }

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

}  // namespace transcript_test
