// The link against the real measuring service: started on a fresh state root with free
// ports, the link finds n0's port through ReadProtocolPort as the communication service's
// does, reads the banner and prompt, sends a command line (answered by echo, reply and
// prompt while the link acknowledges every chunk with NUL), and reconnects after the
// service was restarted. Skipped when Vandor is not built.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Source/BUFFER.h"
#include "Source/COM.h"
#include "Source/HOOKS.h"
#include "Source/REGISTRY.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_support.h"

namespace link_vandor_test {

namespace {

using namespace std::chrono_literals;
namespace reg = zx::registry;

constexpr const char* kVandorKey = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
constexpr const char* kSlot0Key = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters\\0";
constexpr const char* kProgramKey = "SYSTEM\\CurrentControlSet\\Services\\Linvara";
const std::string kPrompt = "\r\nKVT.3100 > ";
const std::string kBanner = "Z A R I X   S O D A R - S y s t e m   KVT.3100";

std::mutex g_lock;
std::string g_received;

std::string Received() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_received;
}

template <typename F>
bool WaitFor(F cond, int seconds = 30) {
  return test_support::WaitUntil(cond, std::chrono::seconds(seconds));
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

void ProcessReceived(int32_t buffer_id) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_received.append(BufferText(buffer_id), BufferLength(buffer_id));
  BufferFind(buffer_id, 0, 0, BufferFindAll);
  BufferConsume(buffer_id);
}

// As the communication service reads it: n0's port from the measuring service's key.
int ReadProtocolPort(char* text, int interface_number) {
  int n = interface_number < 0 ? 0 : interface_number;
  uint32_t port = 0;
  reg::ReadDword(reg::Hive::LocalMachine, kVandorKey, "protocols[" + std::to_string(n) + "].port", port);
  char* colon = std::strchr(text, ':');
  if (colon != nullptr) std::snprintf(colon + 1, kLinkAddressSize - (colon + 1 - text), "%u", port);
  return static_cast<int>(port);
}

// The link of this test program calls the two above.
[[maybe_unused]] static const bool kLinkHooksInstalled =
    (service_hooks.processReceived = ProcessReceived, service_hooks.readProtocolPort = ReadProtocolPort, true);

namespace {

class LinkToVandor : public ::testing::Test {
 protected:
  void SetUp() override {
    program = std::string(ZARIX_BIN_DIR) + "/Vandor";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "Vandor is not built";
    char tmpl[] = "/tmp/linkvandorXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("ZARIX_ROOT", root.c_str(), 1);
    reg::CloseStore();
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kSlot0Key), reg::kOk);
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kProgramKey), reg::kOk);
    // Seven free ports for n0..n6.
    std::vector<int> held;
    for (int n = 0; n < 7; ++n) {
      int fd = zx::net::Listen("127.0.0.1", 0);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
      ports[n] = static_cast<uint16_t>(zx::net::LocalPort(fd));
      ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandorKey,
                                "protocols[" + std::to_string(n) + "].port", ports[n]),
                reg::kOk);
    }
    for (int fd : held) zx::net::Close(fd);
    RegistryClearBaseKey();
    ASSERT_EQ(RegistrySetBaseKey(kProgramKey), 0);
    ASSERT_EQ(LinkInit(), 0);
    LinkSetTimes(20, kLinkSilenceMs);  // the reader's first connection need not wait its second
    std::lock_guard<std::mutex> hold(g_lock);
    g_received.clear();
  }

  void TearDown() override {
    LinkExit();
    StopVandor();
    RegistryClearBaseKey();
    reg::CloseStore();
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  void StartVandor() {
    ASSERT_TRUE(vandor.Start(program, {"Vandor"},
                             {"ZARIX_ROOT=" + root, "ZARIX_SOUND=sim", "ZARIX_LABJACK=sim", "TZ=UTC",
                              "PATH=/usr/bin:/bin"}));
  }

  // The service stops its driver first; a stop that fails (or a sanitizer's report) is the
  // test's failure.
  void StopVandor() {
    if (vandor.pid() <= 0) return;
    EXPECT_EQ(vandor.Stop(SIGTERM, std::chrono::seconds(30)), 0) << "Vandor's exit status";
  }

  std::string EventLog() {
    std::ifstream in(root + "/log/events.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string program, root;
  uint16_t ports[7] = {};
  test_support::ChildProcess vandor;
};

TEST_F(LinkToVandor, CommandLineAndReconnection) {
  ASSERT_NO_FATAL_FAILURE(StartVandor());
  // The communication service's default: the loopback address, port from n0's setting.
  ASSERT_EQ(LinkOpen("127.0.0.1:", 0), 0);
  ASSERT_TRUE(WaitFor([] { return EndsWith(Received(), kPrompt); })) << Received();
  EXPECT_NE(Received().find(kBanner), std::string::npos) << Received();
  reg::Value port;
  ASSERT_EQ(reg::QueryValue(reg::Hive::LocalMachine, kProgramKey, "Port", port), reg::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(port.data.data())),
            "127.0.0.1:" + std::to_string(ports[0]));

  // A command line: echo, the listing, a new prompt.
  size_t before = Received().size();
  ASSERT_EQ(LinkWrite("catalog\n", 8), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::string r = Received();
    return r.size() > before && EndsWith(r, kPrompt) && r.find("catalog\r\n", before) != std::string::npos;
  })) << Received().substr(before);
  EXPECT_EQ(Received().find(std::string(1, '\0'), before), std::string::npos);

  // The service restarts: the link reports the loss and comes back by itself.
  StopVandor();
  ASSERT_TRUE(WaitFor([&] { return Count(EventLog(), "\"0xA0004E2F\"") == 1; }));
  ASSERT_NO_FATAL_FAILURE(StartVandor());
  ASSERT_TRUE(WaitFor([] { return Count(Received(), kBanner) == 2 && EndsWith(Received(), kPrompt); }))
      << Received();
  EXPECT_EQ(Count(EventLog(), "\"0x20004E30\""), 2);
  before = Received().size();
  ASSERT_TRUE(WaitFor([] { return LinkWrite("catalog\n", 8) == 0; }));
  EXPECT_TRUE(WaitFor([&] {
    std::string r = Received();
    return EndsWith(r, kPrompt) && r.find("catalog\r\n", before) != std::string::npos;
  })) << Received().substr(before);
}

}  // namespace

}  // namespace link_vandor_test
