// A state root the program cannot write to is told, with the folder and the cause.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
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
