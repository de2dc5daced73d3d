// Measuring parameters and parameter sets through the command session of the real measuring
// service: statements typed on n0, the replies compared byte for byte (message time stamps
// normalised), and every change read back from the store the service writes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/test_paths.h"
#include "tests/support/text_patterns.h"

namespace slots_transcript_test {

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace reg = zx::registry;
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;

const std::string kPrompt = "\r\nKVT.3100 > ";

using vandor_fixture::FreePort;
using vandor_fixture::Raw;
using vandor_fixture::ServiceDword;
using vandor_fixture::SlotDouble;
using vandor_fixture::SlotInt;

std::string Normalise(const std::string& s) {
  return test_patterns::ReplaceAll(s, "[A-Z]{1,3} [0-9]{12} [A-Z0-9+-]+ ", "<msg> ");
}

class ParamSession : public vandor_fixture::SpawnedVandor {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-params-", kServiceKey));
    ASSERT_NO_FATAL_FAILURE(Spawn());
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
    ReadUntil("> ");
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads until the normalised output ends with `tail` (or, with contains, holds it).
  std::string ReadUntil(const std::string& tail, bool contains = false) {
    auto done = [&](const std::string& got) {
      std::string n = Normalise(got);
      if (contains) return n.find(tail) != std::string::npos;
      return vandor_fixture::EndsWith(n, tail);
    };
    return Normalise(ReadN0(done, 1024));
  }

  // A statement that must be accepted: its echo, then the next prompt and nothing else.
  void Accepted(const std::string& statement) {
    Type(statement + "\n");
    EXPECT_EQ(ReadUntil(kPrompt), statement + "\r\n" + kPrompt) << statement;
  }

  // A statement that must be refused with `message`; the pending text is erased afterwards.
  void Refused(const std::string& statement, const std::string& message) {
    Type(statement + "\n");
    std::string got = ReadUntil(kPrompt, true);
    EXPECT_EQ(got.substr(0, got.find(kPrompt)), statement + "\r\n<msg> ? " + message + "\r\n") << statement;
    Type("\x15\n");  // ^U and a line end: an empty statement and a fresh prompt
    ReadUntil(kPrompt);
  }
};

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
  Refused("maxheight = 205", "illegal value: use 190 or 210 instead of 205 for maxheight");
  Refused("step = 60", "illegal value: 5 <= step <= 50");
  Refused("volume = 5000", "illegal value: 1 <= volume <= 4095");
  Refused("a1 a2: basis", "basis must be defined by 3 acoustic antennas");
  Refused("n0: set = 100:250", "value between two rangegates: 250");
  Refused("n0: timezone = UTC 13", "illegal timezone");
  Refused("n1: portnr = 0", "illegal value: 1 <= portnr <= 65535");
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
  reg::ReadDword(kHklm, std::string(kServiceKey) + "\\1", "parent", parent);
  EXPECT_NE(parent, 1u);
  Accepted("delete Beta");
  Refused("delete Beta", "Beta not found");
}

TEST_F(ParamSession, PortOfN1Moves) {
  const uint16_t moved = FreePort();
  Accepted("n1: portnr = " + std::to_string(moved));
  EXPECT_EQ(ServiceDword("protocols[1].port"), moved);
  int fd = -1;
  test_support::WaitUntil(
      [&] {
        fd = zx::net::Connect("127.0.0.1", moved);
        return fd >= 0;
      },
      std::chrono::seconds(5));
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
  Refused("n0 n1: portnr = " + std::to_string(ports_[2]),
          std::to_string(ports_[2]) + ": illegal port number. The same port number on interface: n2 !!!");
}

TEST_F(ParamSession, PortOfN4RestartsTheSendService) {
  // A stand-in for the send service that notes every start.
  const std::string script = root_ + "/send-service.sh";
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
  test_support::WaitUntil(
      [&] {
        log = test_support::ReadFile(root_ + "/send-service.log");
        return !log.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  EXPECT_EQ(log, "started\n");
}

std::string Golden(const std::string& name, const std::string& got) {
  std::string path = std::string(ZARIX_TEST_DATA) + "/data/" + name;
  if (getenv("VANDOR_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ParamSession, CatalogOnTheLineAlsoOutsideServiceMode) {
  Accepted("save Alpha");
  Accepted("save 'Second set'");
  Accepted("recall Alpha");
  Type("catalog\n");
  std::string got = test_patterns::ReplaceAll(ReadUntil("free\r\n" + kPrompt), "  [0-9]{12}  ", "  YYMMDDhhmmss  ");
  EXPECT_EQ(got, Golden("catalog_transcript.txt", got));
}

// A setting the store cannot take (another process holds it locked) is refused with the
// reason and left as it was, in the service and in the store; once the store is free again
// the same statement is taken.
class LockedStoreSession : public ParamSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-locked-", kServiceKey));
    ASSERT_NO_FATAL_FAILURE(Spawn({"ZARIX_STORE_BUSY_MS=200"}));
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
    ReadUntil("> ");
  }
};

TEST_F(LockedStoreSession, ASettingTheStoreRefusesIsRefusedAndUnchanged) {
  Accepted("averagetime=600");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root_ + "/registry.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE keys SET mtime = mtime;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const std::string statement : {"averagetime=300", "step=10", "a2: volume = 1000"}) {
    Type(statement + "\n");
    const std::string got = ReadUntil(kPrompt, true);
    EXPECT_NE(got.find("? not stored ("), std::string::npos) << statement << ": " << got;
    EXPECT_NE(got.find("the setting is unchanged"), std::string::npos) << got;
  }
  Type("variables\n");
  const std::string listing = ReadUntil(kPrompt, true);
  EXPECT_NE(listing.find("averagetime: 600 s"), std::string::npos) << listing;
  EXPECT_NE(listing.find("step: 20 m"), std::string::npos) << listing;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  Accepted("averagetime=300");
  EXPECT_EQ(SlotInt("ave_time"), 300);
  EXPECT_EQ(SlotDouble("step"), 20);
}

}  // namespace

}  // namespace slots_transcript_test
