// Shared pieces for tests that run the real Quilvex under the service host: a fresh state
// root, its settings in the store, a stand-in communication service on DATA_TO_KOMM, and the
// files it writes read back. Header-only.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "relay/Quilvex/tests/fake_komm.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_support.h"

namespace quilvex_test {

namespace fs = std::filesystem;
namespace reg = zx::registry;

inline const std::string kBin = ZARIX_BIN_DIR;
inline const std::string kQuilvexKey = "SYSTEM\\CurrentControlSet\\Services\\Quilvex\\Parameters";
inline const std::string kVandorKey = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 50 ms until done() holds or limit_s seconds passed.
inline bool WaitUntil(const std::function<bool()>& done, int limit_s) {
  return test_support::WaitUntil(done, std::chrono::seconds(limit_s), std::chrono::milliseconds(50));
}

class QuilvexProgram : public ::testing::Test {
 protected:
  // With install_vandor, the measuring service is installed too (that makes its key).
  void PrepareRoot(const std::string& prefix, bool install_vandor = false) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    unsetenv("ZarixRoot");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C", 1);
    reg::SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(Svcctl({"install", "Quilvex", kBin + "/Quilvex"}), 0);
    if (install_vandor) {
      ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
    }
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kVandorKey), reg::kOk);
    ASSERT_TRUE(komm_.Start());
  }

  void TearDown() override {
    StopService("Quilvex");
    // In the sanitizer build a fault of the service shows in its output.
    const std::string out = ReadFile(root_ + "/log/Quilvex.out");
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    komm_.Stop();
    reg::CloseStore();
    if (!root_.empty()) fs::remove_all(root_);
  }

  int Svcctl(std::vector<std::string> args) { return test_support::Svcctl(std::move(args)); }

  // Whatever happened, the service does not outlive the test.
  void StopService(const std::string& name) { test_support::StopHostedService(root_, name); }

  fs::path Zarix(const std::string& rel) { return fs::path(root_) / "drive_c/ZARIX" / rel; }
  std::string Events() { return ReadFile(root_ + "/log/events.log"); }

  std::string root_;
  FakeKomm komm_;
};

}  // namespace quilvex_test
