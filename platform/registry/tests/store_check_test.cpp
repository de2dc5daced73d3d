// A store that cannot be used is told apart from a missing value: damaged, locked by
// another process, read-only. Each case is made for real (damaged pages, an SQLite
// connection holding the lock, a read-only mount) and CheckStore must name it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry/registry.h"

namespace store_check_test {

namespace reg = zx::registry;
namespace fs = std::filesystem;
using reg::Hive;

namespace {

class StoreCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-storecheck-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = dir_ / "registry.db";
    reg::SetStorePath(store_);
    ::setenv("ZARIX_STORE_BUSY_MS", "200", 1);
  }
  void TearDown() override {
    reg::CloseStore();
    reg::SetStorePath({});
    ::unsetenv("ZARIX_STORE_BUSY_MS");
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A store with enough values to span many pages, written through to the database file.
  void Fill() {
    ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "Test\\Many"), reg::kOk);
    const std::string blob(300, 'v');
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(reg::SetValue(Hive::LocalMachine, "Test\\Many", "v" + std::to_string(i), reg::kRegBinary,
                              blob.data(), blob.size()),
                reg::kOk);
    ASSERT_EQ(reg::Flush(), reg::kOk);
    reg::CloseStore();
  }

  fs::path dir_, store_, mount_;
  bool mounted_ = false;
};

TEST_F(StoreCheck, SoundStoreIsUsable) {
  Fill();
  std::string why = "untouched";
  EXPECT_EQ(reg::CheckStore(&why), reg::kOk);
  EXPECT_EQ(why, "untouched");
  // A store not there yet is made: a fresh station is no fault.
  reg::CloseStore();
  reg::SetStorePath(dir_ / "new" / "registry.db");
  EXPECT_EQ(reg::CheckStore(&why), reg::kOk);
}

TEST_F(StoreCheck, DamagedStoreIsNamed) {
  struct Case {
    const char* what;
    long offset;  // where junk is written; -1: the whole file is junk
  } cases[] = {{"not a database", -1}, {"damaged pages in the middle", 4096 * 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reg::CloseStore();
    std::error_code ec;
    fs::remove(store_, ec);
    Fill();
    {
      std::fstream f(store_, std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(f.good());
      f.seekp(c.offset < 0 ? 0 : c.offset);
      const std::string junk(c.offset < 0 ? 8192 : 4096 * 3, '\x5a');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    std::string why;
    EXPECT_EQ(reg::CheckStore(&why), reg::kCantOpen) << why;
    EXPECT_NE(why.find(store_.string()), std::string::npos) << why;
    EXPECT_NE(why.find("corrupt"), std::string::npos) << why;
  }
}

TEST_F(StoreCheck, StoreLockedByAnotherConnectionIsNamedWithinTheBusyTime) {
  Fill();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                         " UPDATE keys SET mtime = mtime + 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::string why;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(reg::CheckStore(&why), reg::kStoreLocked) << why;
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(5));  // the configured 200 ms, not the default 10 s
  EXPECT_NE(why.find("locked"), std::string::npos) << why;
  // Plain calls say the same instead of "not found".
  uint32_t x = 0;
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "Test\\Many", "v1", x), reg::kStoreLocked);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(reg::CheckStore(&why), reg::kOk) << why;
}

TEST_F(StoreCheck, ReadOnlyStoreIsNamed) {
  // A read-only mount: file modes do not bind the superuser, a mount does.
  mount_ = dir_ / "ro";
  fs::create_directories(mount_);
  if (::geteuid() == 0) {
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "no tmpfs mount here";
    mounted_ = true;
  }
  store_ = mount_ / "registry.db";
  reg::SetStorePath(store_);
  Fill();
  if (mounted_) {
    ASSERT_EQ(::mount("tmpfs", mount_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m"), 0);
  } else {
    fs::permissions(store_, fs::perms::owner_read | fs::perms::group_read);
    fs::permissions(mount_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::string why;
  int err = reg::CheckStore(&why);
  EXPECT_EQ(err, reg::kStoreReadOnly) << why;
  EXPECT_NE(why.find("read-only"), std::string::npos) << why;
  EXPECT_NE(why.find(store_.string()), std::string::npos) << why;
  if (!mounted_) fs::permissions(mount_, fs::perms::owner_all);
}

TEST_F(StoreCheck, ErrorTextsAreOperatorWords) {
  EXPECT_EQ(reg::ErrorText(reg::kStoreLocked), "the store is locked by another process");
  EXPECT_EQ(reg::ErrorText(reg::kStoreReadOnly), "the store is read-only");
  EXPECT_NE(reg::ErrorText(reg::kCantOpen).find("corrupt"), std::string::npos);
  EXPECT_EQ(reg::ErrorText(4711), "error 4711");
}

TEST_F(StoreCheck, BusyTimeFromTheEnvironmentWithinBounds) {
  struct Case {
    const char* env;
    int ms;
  } cases[] = {{"200", 200}, {"0", 0}, {"600000", 600000}, {"600001", 10000}, {"-1", 10000},
               {"12x", 10000}, {"", 10000}, {nullptr, 10000}};
  for (const Case& c : cases) {
    if (c.env) ::setenv("ZARIX_STORE_BUSY_MS", c.env, 1);
    else ::unsetenv("ZARIX_STORE_BUSY_MS");
    EXPECT_EQ(reg::BusyMillis(), c.ms) << (c.env ? c.env : "unset");
  }
}

}  // namespace

}  // namespace store_check_test
