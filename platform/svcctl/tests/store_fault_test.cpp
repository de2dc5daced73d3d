// svcctl on a store it cannot use: a damaged or locked store is named as such, never taken
// for a service that is not installed, and every command fails with a non-zero exit.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/svcctl/tests/svcctl_fixture.h"

namespace store_fault_test {

namespace fs = std::filesystem;
namespace reg = zx::registry;

namespace {

class SvcctlStoreFault : public svcctl_fixture::SvcctlRoot {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot("zx-svcctl-store-"));
    setenv("ZARIX_STORE_BUSY_MS", "200", 1);
    std::string out;
    ASSERT_EQ(Run({"install", "Probe", svcctl_fixture::kProbe}, out), 0) << out;
    ASSERT_EQ(reg::Flush(), reg::kOk);
    reg::CloseStore();
  }

  void TearDown() override {
    SvcctlRoot::TearDown();
    unsetenv("ZARIX_STORE_BUSY_MS");
  }

  // Every command that needs the store fails and says why.
  void ExpectEveryCommandNames(const std::string& cause) {
    const std::vector<std::vector<std::string>> commands = {
        {"status", "Probe"}, {"start", "Probe"}, {"uninstall", "Probe"}, {"install", "Other", svcctl_fixture::kProbe}};
    for (const auto& command : commands) {
      std::string out;
      EXPECT_EQ(Run(command, out), 1) << command[0] << ": " << out;
      EXPECT_EQ(out.find("not installed"), std::string::npos) << command[0] << ": " << out;
      EXPECT_NE(out.find(cause), std::string::npos) << command[0] << ": " << out;
      EXPECT_NE(out.find((root_ / "registry.db").string()), std::string::npos) << command[0] << ": " << out;
    }
  }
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

}  // namespace store_fault_test
