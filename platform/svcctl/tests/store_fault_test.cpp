// svcctl on a store it cannot use: a damaged or locked store is named as such, never taken
// for a service that is not installed, and every command fails with a non-zero exit.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace fs = std::filesystem;
namespace reg = zx::registry;

namespace {

class SvcctlStoreFault : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-svcctl-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    setenv("ZARIX_STORE_BUSY_MS", "200", 1);
    reg::SetStorePath(root_ / "registry.db");
    std::string out;
    ASSERT_EQ(Run({"install", "Probe", SVCCTL_PROBE}, out), 0) << out;
    ASSERT_EQ(reg::Flush(), reg::kOk);
    reg::CloseStore();
  }

  void TearDown() override {
    reg::CloseStore();
    std::error_code ec;
    fs::remove_all(root_, ec);
    unsetenv("ZARIX_ROOT");
    unsetenv("ZARIX_STORE_BUSY_MS");
  }

  // Runs svcctl; its exit code, and what it printed (both streams) in out.
  int Run(const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {std::string(ZARIX_BIN_DIR) + "/svcctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::path capture = root_ / "svcctl.txt";
    fs::remove(capture);
    zx::process::SpawnOptions opt;
    opt.output_path = capture.string();
    int code = -1;
    pid_t pid = 0;
    if (zx::process::Spawn(argv, opt, pid) != 0) return -1;
    if (zx::process::Wait(pid, 60000, code) != 0) {
      kill(pid, SIGKILL);
      zx::process::Wait(pid, -1, code);
      return -1;
    }
    std::ifstream in(capture);
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
    return code;
  }

  // Every command that needs the store fails and says why.
  void ExpectEveryCommandNames(const std::string& cause) {
    const std::vector<std::vector<std::string>> commands = {
        {"status", "Probe"}, {"start", "Probe"}, {"uninstall", "Probe"}, {"install", "Other", SVCCTL_PROBE}};
    for (const auto& command : commands) {
      std::string out;
      EXPECT_EQ(Run(command, out), 1) << command[0] << ": " << out;
      EXPECT_EQ(out.find("not installed"), std::string::npos) << command[0] << ": " << out;
      EXPECT_NE(out.find(cause), std::string::npos) << command[0] << ": " << out;
      EXPECT_NE(out.find((root_ / "registry.db").string()), std::string::npos) << command[0] << ": " << out;
    }
  }

  fs::path root_;
};

TEST_F(SvcctlStoreFault, DamagedStoreIsNamed) {
  struct Case {
    const char* what;
    long offset;  // -1: the whole file replaced by junk
  } cases[] = {{"not a database", -1}, {"damaged pages", 4096}};
  const std::string sound = [&] {
    std::ifstream in(root_ / "registry.db", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.offset < 0 ? std::string(8192, 'J') : sound;
    if (c.offset >= 0) bytes.replace(static_cast<size_t>(c.offset), 4096, std::string(4096, '\x5a'));
    std::ofstream(root_ / "registry.db", std::ios::binary | std::ios::trunc) << bytes;
    ExpectEveryCommandNames("corrupt");
  }
}

TEST_F(SvcctlStoreFault, LockedStoreIsNamed) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "registry.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE keys SET mtime = mtime;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ExpectEveryCommandNames("locked by another process");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  std::string out;
  EXPECT_EQ(Run({"status", "Probe"}, out), 0) << out;
  EXPECT_EQ(out, "Probe: STOPPED\n");
}

// What the service host wrote is still shown while the store cannot be read, with the fault.
TEST_F(SvcctlStoreFault, StatusShowsTheLastStateAndTheFault) {
  std::string out;
  ASSERT_EQ(Run({"start", "Probe"}, out), 0) << out;
  ASSERT_EQ(Run({"stop", "Probe"}, out), 0) << out;
  std::ofstream(root_ / "registry.db", std::ios::binary | std::ios::trunc) << std::string(8192, 'J');
  EXPECT_EQ(Run({"status", "Probe"}, out), 1) << out;
  EXPECT_NE(out.find("Probe: STOPPED (exit code 0x00000000)"), std::string::npos) << out;
  EXPECT_NE(out.find("corrupt"), std::string::npos) << out;
}

}  // namespace
