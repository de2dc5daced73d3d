// The real Vandor program under the service host: installed, started on an empty state
// root, inspected through the store, the event log and its command interface, stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "platform/registry/registry.h"

namespace vandor_program_test {

namespace reg = zx::registry;

namespace {

using vandor_fixture::FreePorts;
using vandor_fixture::kBin;
using vandor_fixture::ReadFile;
using vandor_fixture::WritePorts;

const std::string kService = kServiceKey;

class VandorProgram : public vandor_fixture::HostedVandor {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(PrepareRoot("vandor_program_")); }
};

// Connects to 127.0.0.1:port and collects what arrives until `until` is seen (or 20 s pass).
std::string ReadUntil(uint16_t port, const std::string& until) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

TEST_F(VandorProgram, StartsOnAnEmptyRootFillsTheStoreAndStopsCleanly) {
  ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
  std::vector<uint16_t> ports = FreePorts(7);
  ASSERT_EQ(WritePorts(ports), reg::kOk);

  ASSERT_EQ(Svcctl({"start", "Vandor"}), 0);
  EXPECT_NE(Events().find("\"0x20004E2D\""), std::string::npos) << Events();

  // The store was filled: service settings and the parameter set in slot 0.
  uint32_t v = 99;
  EXPECT_EQ(reg::ReadDword(reg::Hive::LocalMachine, kService, "RestartFlag", v), reg::kOk);
  EXPECT_EQ(v, 0u);
  reg::Value min_height;
  EXPECT_EQ(reg::QueryValue(reg::Hive::LocalMachine, kService + "\\0", "min_height", min_height), reg::kOk);
  EXPECT_EQ(min_height.data.size(), 8u);
  EXPECT_EQ(reg::ReadDword(reg::Hive::LocalMachine, kService, "protocols[1].port", v), reg::kOk);
  EXPECT_EQ(v, ports[1]);

  // The command interface answers on the configured port with a line of this station.
  std::string hello = ReadUntil(ports[0], "KVT.3100 > ");
  EXPECT_EQ(hello.compare(0, 4, "SDR "), 0) << hello;
  EXPECT_NE(hello.find("KVT.3100 > "), std::string::npos) << hello;

  ASSERT_EQ(Svcctl({"stop", "Vandor"}), 0);
  std::string status = ReadFile(root_ + "/run/Vandor.status");
  std::string events = Events();
  EXPECT_NE(events.find("\"0xA0004E2E\""), std::string::npos) << events;
  EXPECT_EQ(events.find("\"error\""), std::string::npos) << events;
  EXPECT_EQ(reg::ReadDword(reg::Hive::LocalMachine, kService, "ForceWatchDog", v), reg::kOk);
  EXPECT_EQ(v, 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/rebooted"));
  EXPECT_EQ(Svcctl({"status", "Vandor"}), 0);
}

TEST_F(VandorProgram, PortTakenFailsTheStart) {
  ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
  std::vector<uint16_t> ports = FreePorts(7);
  // Something else listens on n1's port.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ports[1]);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  WritePorts(ports);
  Svcctl({"start", "Vandor"});
  // The frame reports the failed start and the service ends.
  test_support::WaitUntil([&] { return Events().find("\"0xA0004E2E\"") != std::string::npos; },
                          std::chrono::seconds(30), std::chrono::milliseconds(100));
  close(blocker);
  std::string events = Events();
  // The interface, its port and the reason, before the failed start.
  const size_t port_event = events.find("\"0xE0004E20\",\"strings\":[\"n1\",\"" + std::to_string(ports[1]) +
                                        "\",\"Address already in use\"");
  EXPECT_NE(port_event, std::string::npos) << events;
  EXPECT_LT(port_event, events.find("\"0xE0004E22\"")) << events;
  EXPECT_NE(events.find("\"0xA0004E2E\""), std::string::npos) << events;
}

// On the simulated clock the measurement never waits for a sound card: no thread of the
// service may run above the others (a realtime thread that never waits starves every
// ordinary thread on its processor) or below them (an interface at the lowest priority lets
// whole simulated intervals pass before it serves a waiting client).
TEST_F(VandorProgram, OnTheSimulatedClockEveryThreadRunsAtOrdinaryPriority) {
  ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
  std::vector<uint16_t> ports = FreePorts(7);
  ASSERT_EQ(WritePorts(ports), reg::kOk);
  setenv("ZARIX_SIM_SPEED", "0", 1);
  const int started = Svcctl({"start", "Vandor"});
  unsetenv("ZARIX_SIM_SPEED");
  ASSERT_EQ(started, 0) << Events();
  // A served client: its interface thread has settled on its priority.
  ASSERT_NE(ReadUntil(ports[0], "KVT.3100 > ").find("KVT.3100 > "), std::string::npos);

  const int pid = std::atoi(ReadFile(root_ + "/run/Vandor.pid").c_str());
  ASSERT_GT(pid, 0);
  // Ordinary is what this test runs at (it may itself run under nice).
  const int own_policy = sched_getscheduler(0);
  errno = 0;
  const std::string own_nice = std::to_string(getpriority(PRIO_PROCESS, 0));
  ASSERT_EQ(errno, 0);
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    const int policy = sched_getscheduler(tid);
    if (policy < 0) continue;  // the thread ended meanwhile
    // The nice value is the 19th field of the stat line, counted after the name's ")".
    const std::string stat = ReadFile(task.path().string() + "/stat");
    const size_t name_end = stat.rfind(')');
    ASSERT_NE(name_end, std::string::npos) << stat;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    SCOPED_TRACE("thread " + std::to_string(tid) + ": " + stat);
    EXPECT_EQ(policy, own_policy);
    EXPECT_EQ(field, own_nice);
    ++threads;
  }
  EXPECT_GE(threads, 3);  // the frame, the measurement and the interfaces at least
}

}  // namespace

}  // namespace vandor_program_test
