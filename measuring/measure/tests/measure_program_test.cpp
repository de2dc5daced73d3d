// The real Vandor program measuring on the instrument simulator: started under the service
// host on a fresh state root with a scene of known wind, it announces its sensing in the
// event log and delivers averaged data blocks on n1; a stop ends it cleanly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "platform/registry/registry.h"

namespace reg = zx::registry;

namespace {

using vandor_fixture::FreePorts;
using vandor_fixture::kBin;
using vandor_fixture::ReadFile;
using vandor_fixture::WritePorts;

const std::string kService = kServiceKey;
const std::string kSlot0 = kSlot0Key;

int SetBinary(const std::string& name, const void* data, size_t size) {
  return reg::SetValue(reg::Hive::LocalMachine, kSlot0, name, reg::kRegBinary, data, size);
}

// Measures as fast as the simulator can, on a scene of known wind.
class MeasureProgram : public vandor_fixture::HostedVandor {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareRoot("measure_program_"));
    setenv("ZARIX_SIM_SPEED", "0", 1);
    setenv("ZARIX_SCENE", (std::string(ZARIX_TEST_DATA) + "/data/scene_wind.scene").c_str(), 1);
  }
  void TearDown() override {
    HostedVandor::TearDown();
    for (const char* v : {"ZARIX_SOUND", "ZARIX_LABJACK", "ZARIX_SIM_SPEED", "ZARIX_SCENE"}) unsetenv(v);
  }
};

// Collects what arrives on 127.0.0.1:port until `count` occurrences of `until` were seen or
// `limit_s` seconds passed; answers every chunk with the one-byte acknowledgement.
std::string ReadLines(uint16_t port, const std::string& until, int count, int limit_s) {
  int fd = -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (std::chrono::steady_clock::now() < end) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd < 0) return "";
  std::string got;
  auto seen = [&] {
    int n = 0;
    for (size_t at = got.find(until); at != std::string::npos; at = got.find(until, at + 1)) ++n;
    return n;
  };
  while (seen() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    const char ack = 0;
    send(fd, &ack, 1, MSG_NOSIGNAL);
  }
  close(fd);
  return got;
}

TEST_F(MeasureProgram, MeasuresTheSceneAndDeliversAveragedBlocks) {
  ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
  std::vector<uint16_t> ports = FreePorts(7);
  ASSERT_EQ(WritePorts(ports), reg::kOk);
  // A short interval without alignment, the radial velocities of antennas 1..5 and the
  // temperature (which brings in the RASS beam) on n1, the classic evaluation.
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kSlot0), reg::kOk);
  const uint32_t ave = 60, n1 = 2;
  const uint8_t sync = 0;
  ASSERT_EQ(SetBinary("ave_time", &ave, 4), reg::kOk);
  ASSERT_EQ(SetBinary("sync", &sync, 1), reg::kOk);
  ASSERT_EQ(SetBinary("oflags.height", &n1, 4), reg::kOk);
  ASSERT_EQ(SetBinary("oflags.temperature", &n1, 4), reg::kOk);
  for (int a = 0; a < 5; ++a) {
    ASSERT_EQ(SetBinary("oflags.radial[" + std::to_string(a) + "]", &n1, 4), reg::kOk);
  }
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kService, "UseNewEvaluation", 0), reg::kOk);

  ASSERT_EQ(Svcctl({"start", "Vandor"}), 0);
  const std::string lines = ReadLines(ports[1], "VR5", 2, 240);
  const std::string events = ReadFile(root_ + "/log/events.log");
  EXPECT_NE(events.find("\"0x60002393\",\"strings\":[\"130\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"0x60002392\",\"strings\":[\"LabJackU12\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"0x60002394\",\"strings\":[\"1.29\""), std::string::npos) << events;
  for (const char* id : {"VR1", "VR2", "VR3", "VR4", "VR5"}) {
    EXPECT_NE(lines.find(id), std::string::npos) << id << " missing in:\n" << lines;
  }

  ASSERT_EQ(Svcctl({"stop", "Vandor"}), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/rebooted"));
}

}  // namespace
