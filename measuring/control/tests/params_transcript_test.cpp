// Measuring parameters and parameter sets through the command session of the real measuring
// service: statements typed on n0, the replies compared byte for byte (message time stamps
// normalised), and every change read back from the store the service writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/variab.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace reg = zx::registry;
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;

// Each prompt follows a CRLF that closes the previous line.
const std::string kPrompt = "\r\nKVT.3100 > ";

// The kernel picks a free port for a listener on port 0; the port is read back and the socket
// closed again.
uint16_t FreePort() {
  int fd = zx::net::Listen("127.0.0.1", 0);
  uint16_t port = static_cast<uint16_t>(zx::net::LocalPort(fd));
  zx::net::Close(fd);
  return port;
}

// Replaces label, stamp and zone, for example "SDR 240110120000 MESZ ", with "<msg> ", so
// transcripts do not depend on the time.
std::string Normalise(const std::string& s) {
  static const std::regex stamp("[A-Z]{1,3} [0-9]{12} [A-Z0-9+-]+ ");
  return std::regex_replace(s, stamp, "<msg> ");
}

// An empty vector stands for a missing value.
std::vector<uint8_t> Raw(const std::string& key, const std::string& name) {
  reg::Value v;
  if (reg::QueryValue(kHklm, key, name, v) != reg::kOk) return {};
  return std::vector<uint8_t>(v.data.begin(), v.data.end());
}

// -12345 is returned when the value is missing or not eight bytes long, so such a value cannot
// match an expected height.
double SlotDouble(const std::string& name) {
  auto raw = Raw(kSlot0Key, name);
  double x = -12345;
  if (raw.size() == 8) std::memcpy(&x, raw.data(), 8);
  return x;
}

// A one-byte value is read unsigned, a four-byte value signed; any other size gives -12345.
int64_t SlotInt(const std::string& name) {
  auto raw = Raw(kSlot0Key, name);
  if (raw.size() == 1) return raw[0];
  int32_t x = -12345;
  if (raw.size() == 4) std::memcpy(&x, raw.data(), 4);
  return x;
}

// The read's result is not checked; x starts at 0.
uint32_t ServiceDword(const std::string& name) {
  uint32_t x = 0;
  reg::ReadDword(kHklm, kServiceKey, name, x);
  return x;
}

class ParamSession : public ::testing::Test {
 protected:
  // The seven interface ports are written into the service key before the spawn so that Vandor
  // listens on them. Sound and LabJack run on the simulator. Connecting is retried 2000 times at
  // 10 ms (about 20 s), and the session is ready once the first "> " arrives.
  void SetUp() override {
    char tmpl[] = "/tmp/zarix-params-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    reg::SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(reg::CreateKey(kHklm, kServiceKey), 0);
    for (int n = 0; n < 7; ++n) {
      ports_[n] = FreePort();
      ASSERT_EQ(reg::WriteDword(kHklm, kServiceKey, "protocols[" + std::to_string(n) + "].port", ports_[n]), 0);
    }
    const std::string program = std::string(ZARIX_BIN_DIR) + "/Vandor";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    std::vector<std::string> env = {"ZARIX_ROOT=" + root_, "ZARIX_SOUND=sim", "ZARIX_LABJACK=sim", "TZ=UTC",
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "Vandor";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    for (int i = 0; i < 2000 && client_ < 0; ++i) {
      client_ = zx::net::Connect("127.0.0.1", ports_[0]);
      if (client_ < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(client_, 0) << "n0 does not answer";
    ReadUntil("> ");
  }

  // SIGTERM gets up to 3000 × 10 ms (30 s) to end the process; after that, SIGKILL and a blocking
  // wait.
  void TearDown() override {
    if (client_ >= 0) zx::net::Close(client_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      bool gone = false;
      for (int i = 0; i < 3000 && !gone; ++i) {
        gone = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads until the normalised output ends with `tail` (or, with contains, holds it).
  std::string ReadUntil(const std::string& tail, bool contains = false) {
    // The whole buffer is normalised on every check, so a stamp split over two reads still matches
    // once complete. The result is returned normalised as well.
    std::string got;
    char buf[1024];
    auto until = std::chrono::steady_clock::now() + 20s;
    auto done = [&] {
      std::string n = Normalise(got);
      if (contains) return n.find(tail) != std::string::npos;
      return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
    };
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (zx::net::PollReadable(client_, 100) != 1) continue;
      ssize_t r = zx::net::Recv(client_, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return Normalise(got);
  }

  // A statement that must be accepted: its echo, then the next prompt and nothing else.
  void Accepted(const std::string& statement) {
    // Exact equality: any message line, or any extra output, between the echo and the prompt
    // fails.
    Type(statement + "\n");
    EXPECT_EQ(ReadUntil(kPrompt), statement + "\r\n" + kPrompt) << statement;
  }

  // A statement that must be refused with `message`; the pending text is erased afterwards.
  void Refused(const std::string& statement, const std::string& message) {
    // The prompt is followed by the reprinted pending statement, so the check uses "contains" and
    // compares only what comes before the prompt.
    Type(statement + "\n");
    std::string got = ReadUntil(kPrompt, true);
    EXPECT_EQ(got.substr(0, got.find(kPrompt)), statement + "\r\n<msg> ? " + message + "\r\n") << statement;
    Type("\x15\n");  // ^U and a line end: an empty statement and a fresh prompt
    ReadUntil(kPrompt);
  }

  std::string root_;
  uint16_t ports_[7] = {};
  pid_t pid_ = -1;
  int client_ = -1;
};

// Worked values: "a2: volume" lands in sdr_prmtr[1] with autovol 0, and "upper auto" gives range 1
// with autorange 1. Two transmit frequencies fill rows 0 and 1 for five antennas, and row 2 stays
// 0. "label = XY" is padded with zeros to four bytes.
TEST_F(ParamSession, EachKindOfValueLandsInSlot0) {
  Accepted("min=50");
  Accepted("step=10");
  Accepted("noise=300");
  Accepted("averagetime=120");
  Accepted("a2: volume = 1000");
  Accepted("a1: range = upper auto");
  Accepted("transmitfrequ = 2100 1900");
  Accepted("dcscheme = t7387");
  Accepted("synchronize = center");
  Accepted("n0: set = 50:100");
  Accepted("n1: timezone = MEZ");
  Accepted("heartbeat = 60");
  Accepted("label = XY");

  EXPECT_EQ(SlotDouble("min_height"), 50);
  EXPECT_EQ(SlotDouble("step"), 10);
  EXPECT_EQ(SlotDouble("noise"), 300);
  EXPECT_EQ(SlotInt("ave_time"), 120);
  EXPECT_EQ(SlotInt("sdr_prmtr[1].vol"), 1000);
  EXPECT_EQ(SlotInt("mng_flags[1].autovol"), 0);
  EXPECT_EQ(SlotInt("sdr_prmtr[0].range"), 1);
  EXPECT_EQ(SlotInt("mng_flags[0].autorange"), 1);
  for (int a = 0; a < 5; ++a) {
    EXPECT_EQ(SlotDouble("xmit_freq[0][" + std::to_string(a) + "]"), 2100) << a;
    EXPECT_EQ(SlotDouble("xmit_freq[1][" + std::to_string(a) + "]"), 1900) << a;
    EXPECT_EQ(SlotDouble("xmit_freq[2][" + std::to_string(a) + "]"), 0) << a;
  }
  EXPECT_EQ(SlotInt("dc_method"), 1);
  EXPECT_EQ(SlotInt("sync"), 15);
  EXPECT_EQ(Raw(kSlot0Key, "protocols[0].hset"), (std::vector<uint8_t>{0x1F, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SlotInt("protocols[1].tz"), 2);
  EXPECT_EQ(ServiceDword("HeartBeatInterval"), 60u);
  EXPECT_EQ(Raw(kSlot0Key, "systemlabel"), (std::vector<uint8_t>{'X', 'Y', 0, 0}));
}

TEST_F(ParamSession, RefusalsOnTheLine) {
  // Each refused statement must leave the store as it was; max_height 210, step 20 and the "SDR"
  // label are checked afterwards.
  Refused("maxheight = 205", "illegal value: use 190 or 210 instead of 205 for maxheight");
  Refused("step = 60", "illegal value: 5 <= step <= 50");
  Refused("volume = 5000", "illegal value: 1 <= volume <= 4095");
  Refused("a1 a2: basis", "basis must be defined by 3 acoustic antennas");
  Refused("n0: set = 100:250", "value between two rangegates: 250");
  Refused("n0: timezone = UTC 13", "illegal timezone");
  Refused("n1: portnr = 0", "illegal value: 1 <= portnr <= 65535");
  // The control character ends the statement without a prompt-only ending, so the read waits for
  // the pending text reprinted after the prompt.
  Type("label = 'a\x01" "b'\n");  // a control character is echoed as ^A and kept in the text
  std::string got = ReadUntil(kPrompt + "label = 'a^Ab'");
  EXPECT_EQ(got, "label = 'a^Ab'\r\n<msg> ? control characters are not allowed in names\r\n" + kPrompt +
                     "label = 'a^Ab'");
  Type("\x15\n");
  ReadUntil(kPrompt);
  EXPECT_EQ(Raw(kSlot0Key, "systemlabel"), (std::vector<uint8_t>{'S', 'D', 'R', 0}));
  EXPECT_EQ(SlotDouble("max_height"), 210);
  EXPECT_EQ(SlotDouble("step"), 20);
  Accepted("a1 a2 a4: basis");
  EXPECT_EQ(SlotInt("basis_3d[2]"), 3);
}

TEST_F(ParamSession, SetsAndServiceMode) {
  // Recalling Alpha switches service mode off. Changes and saves are refused until "service" is
  // typed, while "synchronize" and "recall" still work.
  Accepted("min=40");
  Accepted("save Alpha");
  Accepted("min=60");
  Accepted("save Beta");
  Accepted("recall Alpha");  // saved with save: measuring, service mode off
  EXPECT_EQ(SlotDouble("min_height"), 40);
  EXPECT_EQ(SlotInt("service"), 0);
  Refused("min=70", "please, enter service mode to do this");
  Refused("save X", "please, enter service mode to do this");
  EXPECT_EQ(SlotDouble("min_height"), 40);
  Accepted("synchronize = off");  // needs no service mode
  Accepted("service");
  EXPECT_EQ(SlotInt("service"), 1);
  Refused("recall Nope", "Nope not found");
  Accepted("min=70");
  Accepted("save Alpha");  // the set just recalled: it stays without a parent of its own
  uint32_t parent = 99;
  // The parent value is read from subkey 1 of the service key, starting at 99 in case the value is
  // not stored.
  reg::ReadDword(kHklm, std::string(kServiceKey) + "\\1", "parent", parent);
  EXPECT_NE(parent, 1u);
  Accepted("delete Beta");
  Refused("delete Beta", "Beta not found");
}

TEST_F(ParamSession, PortOfN1Moves) {
  // Connecting is retried up to 500 × 10 ms (5 s), because the move may not be finished when the
  // prompt returns.
  const uint16_t moved = FreePort();
  Accepted("n1: portnr = " + std::to_string(moved));
  EXPECT_EQ(ServiceDword("protocols[1].port"), moved);
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = zx::net::Connect("127.0.0.1", moved);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(fd, 0) << "n1 does not listen on its new port";
  if (fd >= 0) zx::net::Close(fd);

  // A port held by another program: n1 stays where it is, and so does the store.
  int holder = zx::net::Listen(nullptr, 0, 1);
  ASSERT_GE(holder, 0);
  const uint16_t busy = static_cast<uint16_t>(zx::net::LocalPort(holder));
  Refused("n1: portnr = " + std::to_string(busy),
          "n1: port " + std::to_string(busy) + " cannot be opened, n1 stays on port " + std::to_string(moved));
  zx::net::Close(holder);
  EXPECT_EQ(ServiceDword("protocols[1].port"), moved);
  // ports_[2] already belongs to n2, so the statement is refused for n0 and n1 with a message
  // naming n2.
  Refused("n0 n1: portnr = " + std::to_string(ports_[2]),
          std::to_string(ports_[2]) + ": illegal port number. The same port number on interface: n2 !!!");
}

TEST_F(ParamSession, PortOfN4RestartsTheSendService) {
  // A stand-in for the send service that notes every start.
  const std::string script = root_ + "/send-service.sh";
  // The script appends one line per start; the test then expects exactly one start after n4 moves.
  std::ofstream(script) << "#!/bin/sh\necho started >> \"$ZARIX_ROOT/send-service.log\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  int code = -1;
  reg::CloseStore();  // svcctl writes the same store
  ASSERT_EQ(zx::process::Run({std::string(ZARIX_BIN_DIR) + "/svcctl", "install", "Dorvenna", script}, 60000, code), 0);
  ASSERT_EQ(code, 0);

  const uint16_t moved = FreePort();
  Accepted("n4: portnr = " + std::to_string(moved));
  EXPECT_EQ(ServiceDword("protocols[4].port"), moved);
  std::string log;
  // Polled for up to 600 × 100 ms (60 s), because the send service starts asynchronously.
  for (int i = 0; i < 600 && log.empty(); ++i) {
    std::ifstream in(root_ + "/send-service.log");
    std::stringstream s;
    s << in.rdbuf();
    log = s.str();
    if (log.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(log, "started\n");
}

std::string Golden(const std::string& name, const std::string& got) {
  std::string path = std::string(ZARIX_TEST_DATA) + "/data/" + name;
  // With VANDOR_UPDATE_GOLDEN set, the current output is written first, so the comparison then
  // passes by construction. A missing file fails the EXPECT, and an empty string is returned.
  if (getenv("VANDOR_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ParamSession, CatalogOnTheLineAlsoOutsideServiceMode) {
  // The last recall turns service mode off, so the catalog is listed outside service mode.
  Accepted("save Alpha");
  Accepted("save 'Second set'");
  Accepted("recall Alpha");
  Type("catalog\n");
  // Save times vary from run to run and are replaced with a fixed placeholder before the
  // comparison.
  static const std::regex when("  [0-9]{12}  ");
  std::string got = std::regex_replace(ReadUntil("free\r\n" + kPrompt), when, "  YYMMDDhhmmss  ");
  EXPECT_EQ(got, Golden("catalog_transcript.txt", got));
}

}  // namespace
