// The real Quilvex on the real Vandor's n1, the instrument simulated as fast as it goes:
// averaged blocks become the current-block file and are appended to the daily archive under
// the names their headers give; the simulated clock runs ahead of the PC clock, so a device
// time setting is asked for; when Vandor restarts, the repeater connects again by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "relay/Quilvex/tests/program_fixture.h"

namespace vandor_test {

namespace {

using namespace quilvex_test;

const std::string kSlot0 = kVandorKey + "\\0";

class OnVandor : public QuilvexProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareRoot("quilvex_vandor_", true));
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
    setenv("ZARIX_SIM_SPEED", "0", 1);
    setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + root_ + "/rebooted").c_str(), 1);
    int fds[7];
    for (int n = 0; n < 7; ++n) {
      // Free ports: bound together on port 0, then released.
      fds[n] = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fds[n], reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fds[n], reinterpret_cast<sockaddr*>(&a), &len);
      ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandorKey, "protocols[" + std::to_string(n) + "].port",
                                ntohs(a.sin_port)), reg::kOk);
    }
    for (int fd : fds) close(fd);
    // A short interval without alignment; heights and radial velocities on n1.
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kSlot0), reg::kOk);
    const uint32_t ave = 30, n1 = 2;
    const uint8_t sync = 0;
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, kSlot0, "ave_time", reg::kRegBinary, &ave, 4), reg::kOk);
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, kSlot0, "sync", reg::kRegBinary, &sync, 1), reg::kOk);
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, kSlot0, "oflags.height", reg::kRegBinary, &n1, 4), reg::kOk);
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, kSlot0, "oflags.radial[0]", reg::kRegBinary, &n1, 4), reg::kOk);
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandorKey, "UseNewEvaluation", 0), reg::kOk);
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kQuilvexKey, "Port", "127.0.0.1:", reg::kRegSz), reg::kOk);
  }

  void TearDown() override {
    StopService("Vandor");
    QuilvexProgram::TearDown();
    for (const char* v : {"ZARIX_SOUND", "ZARIX_LABJACK", "ZARIX_SIM_SPEED", "ZARIX_REBOOT_COMMAND"}) unsetenv(v);
  }

  // The current-block file of averaged blocks, whatever the station's label.
  fs::path CurrentFile() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Zarix("AktDaten"), ec)) {
      if (e.path().filename().string().rfind("Daten.", 0) == 0) return e.path();
    }
    return {};
  }

  // A whole block: a header and at least one line after it, ended by CR LF.
  static bool WholeBlock(const std::string& text) {
    return text.size() > 40 && text.find(" AVE ") != std::string::npos && text.find("\r\nVR1") != std::string::npos &&
           text.compare(text.size() - 2, 2, "\r\n") == 0;
  }

  // The archive path that a header line names: <root>\YYYYMM\MMDD<station>.
  fs::path ArchiveOf(const std::string& header) {
    const std::string label = header.substr(0, 3);
    const std::string t = header.substr(4, 12);
    return Zarix("Daten/20" + t.substr(0, 4) + "/" + t.substr(2, 4) + "." + label);
  }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(OnVandor, BlocksOfN1BecomeFilesAndSurviveARestart) {
  ASSERT_EQ(Svcctl({"start", "Vandor"}), 0);
  ASSERT_EQ(Svcctl({"start", "Quilvex"}), 0);

  std::string current;
  ASSERT_TRUE(WaitUntil([&] {
    current = ReadFile(CurrentFile());
    return WholeBlock(current);
  }, 180)) << current << Events();
  const std::string header = current.substr(0, current.find("\r\n"));
  ASSERT_GE(header.size(), 16u);
  EXPECT_EQ(CurrentFile().filename().string(), "Daten." + header.substr(0, 3));
  // The archive holds what the current-block file holds.
  const fs::path archive = ArchiveOf(header);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(archive).find(current) != std::string::npos; }, 30))
      << archive << "\n" << ReadFile(archive);
  // Simulated time runs far ahead of the PC clock.
  EXPECT_TRUE(komm_.WaitFor(CmdTimeSync, 30));

  // Vandor restarts; the repeater reconnects and stores the blocks that follow.
  const int before = Count(ReadFile(archive), " AVE ");
  ASSERT_EQ(Svcctl({"stop", "Vandor"}), 0);
  ASSERT_EQ(Svcctl({"start", "Vandor"}), 0);
  std::string after;
  ASSERT_TRUE(WaitUntil([&] {
    after = ReadFile(CurrentFile());
    return WholeBlock(after) && after.substr(0, after.find("\r\n")) != header &&
           Count(after, " AVE ") >= 1;
  }, 180)) << after;
  const std::string all = ReadFile(ArchiveOf(after.substr(0, after.find("\r\n"))));
  EXPECT_NE(all.find(after), std::string::npos);
  EXPECT_GE(Count(ReadFile(archive), " AVE ") + (ArchiveOf(after) != archive ? 1 : 0), before + 1);
}

}  // namespace

}  // namespace vandor_test
