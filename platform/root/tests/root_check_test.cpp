// A state root the program cannot write to is told, with the folder and the cause.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/root/root.h"

namespace root_check_test {

namespace fs = std::filesystem;

namespace {

class RootCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-rootcheck-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    ::unsetenv("ZARIX_ROOT");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(RootCheck, MissingRootIsMadeWithItsFolders) {
  ::setenv("ZARIX_ROOT", (dir_ / "new" / "root").c_str(), 1);
  std::string why = "untouched";
  EXPECT_EQ(zx::CheckStateRoot(&why), 0);
  EXPECT_EQ(why, "untouched");
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "root" / "run"));
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "root" / "log"));
  EXPECT_TRUE(fs::is_empty(dir_ / "new" / "root" / "run"));  // the probe is gone again
}

// Folders are made 0750 whatever the creation mask; a mask of 000 narrowed as the units'
// UMask=0027 makes a file 0640 at most, and a narrower mask stays as it was.
TEST_F(RootCheck, FoldersAndFilesAreNotOpenToOthersUnderAMaskOf000) {
  const mode_t before = ::umask(0);
  ::setenv("ZARIX_ROOT", (dir_ / "root").c_str(), 1);
  EXPECT_EQ(zx::CheckStateRoot(nullptr), 0);
  EXPECT_EQ(zx::MakeFolders(dir_ / "root" / "drive_c" / "Data" / "202612"), 0);
  zx::StatePath("run/pipe/x", true);
  zx::LimitCreationModes();
  std::ofstream(dir_ / "root" / "file") << "x";
  const mode_t narrowed = ::umask(077);
  zx::LimitCreationModes();
  const mode_t kept = ::umask(before);
  EXPECT_EQ(narrowed, 027u);
  EXPECT_EQ(kept, 077u);
  for (const fs::path& p : {dir_ / "root", dir_ / "root" / "run", dir_ / "root" / "log", dir_ / "root" / "drive_c",
                            dir_ / "root" / "drive_c" / "Data" / "202612", dir_ / "root" / "run" / "pipe"}) {
    EXPECT_EQ(fs::status(p).permissions(), fs::perms(0750)) << p;
  }
  EXPECT_EQ(fs::status(dir_ / "root" / "file").permissions(), fs::perms(0640));
  // Something else under a folder's name is told.
  EXPECT_EQ(zx::MakeFolders(dir_ / "root" / "file" / "below"), ENOTDIR);
}

TEST_F(RootCheck, UnusableRootIsNamed) {
  // A file where the run folder belongs.
  ::setenv("ZARIX_ROOT", dir_.c_str(), 1);
  std::ofstream(dir_ / "run") << "x";
  std::string why;
  EXPECT_NE(zx::CheckStateRoot(&why), 0);
  EXPECT_NE(why.find((dir_ / "run").string()), std::string::npos) << why;
  fs::remove(dir_ / "run");

  // A read-only mount (file modes do not bind the superuser).
  if (::geteuid() != 0) GTEST_SKIP() << "read-only mount needs the superuser";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) GTEST_SKIP() << "no tmpfs mount here";
  mounted_ = true;
  EXPECT_EQ(zx::CheckStateRoot(&why), EROFS);
  EXPECT_NE(why.find("Read-only file system"), std::string::npos) << why;
  EXPECT_NE(why.find(dir_.string()), std::string::npos) << why;
}

}  // namespace

}  // namespace root_check_test
