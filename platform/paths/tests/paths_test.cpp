/*
 * Tests the path helpers inside a fresh temporary folder that the fixture creates with mkdtemp,
 * names in ZARIX_ROOT and removes after each test. The mapping expectations are built from that
 * folder as the state root. The tests cover drive mapping, case-insensitive resolution,
 * environment expansion, program-name comparison and the opens that accept regular files only.
 */
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace paths_test {

namespace fs = std::filesystem;
namespace zp = zx::paths;

namespace {

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("ZARIX_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZARIX_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(Paths, MapsWindowsPathsUnderTheRoot) {
  struct Case {
    const char* in;
    std::string out;  // "@" stands for the root
  } cases[] = {
      {"C:\\TEMP\\DUMP.TXT", "@/drive_c/TEMP/DUMP.TXT"},
      {"d:/Data\\x.txt", "@/drive_d/Data/x.txt"},
      {"C:", "@/drive_c"},
      {"C:\\", "@/drive_c"},
      {"\\TEMP\\a", "@/drive_c/TEMP/a"},
      {"\\\\?\\E:\\long", "@/drive_e/long"},
      {"/var/tmp/a\\b", "/var/tmp/a\\b"},
      {"rel\\dir\\f.txt", "rel/dir/f.txt"},
  };
  for (const auto& c : cases) {
    std::string expect = c.out;
    // An expectation starting with '@' has the '@' replaced by the root, so "@/drive_c" becomes
    // root_/drive_c.
    if (expect[0] == '@') expect = root_.string() + expect.substr(1);
    EXPECT_EQ(zp::MapPath(c.in).string(), expect) << c.in;
  }
}

TEST_F(Paths, ResolvesExistingComponentsIgnoringCase) {
  // Only Zarix/Data/Avg.TXT exists on disk, so each case shows which components take the spelling
  // on disk and which keep the given one.
  fs::create_directories(root_ / "drive_c" / "Zarix" / "Data");
  std::ofstream(root_ / "drive_c" / "Zarix" / "Data" / "Avg.TXT") << "x";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\ZARIX\\data\\avg.txt", "drive_c/Zarix/Data/Avg.TXT"},
      {"c:\\zarix\\DATA\\new.txt", "drive_c/Zarix/Data/new.txt"},
      {"C:\\zarix\\NewDir\\Sub\\f.txt", "drive_c/Zarix/NewDir/Sub/f.txt"},
      {"C:\\Zarix\\Data\\Avg.TXT", "drive_c/Zarix/Data/Avg.TXT"},
  };
  // "new.txt" keeps its spelling because no such file exists, and NewDir and Sub keep theirs
  // because nothing below a missing folder is looked up.
  for (const auto& c : cases) EXPECT_EQ(zp::ResolvePath(c.in), root_ / c.out) << c.in;
}

TEST_F(Paths, ExpandsEnvironmentVariables) {
  ::setenv("ZX_TEST_DIR", "/opt/z", 1);
  ::setenv("zx_lower_only", "low", 1);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%ZX_TEST_DIR%\\Vandor.exe", "/opt/z\\Vandor.exe"},
      {"%zx_test_dir%", "/opt/z"},
      {"%ZX_LOWER_ONLY%", "low"},
      {"%ZX_UNDEFINED_VAR%\\x", "%ZX_UNDEFINED_VAR%\\x"},
      {"100%", "100%"},
      {"a%%b", "a%%b"},
      {"%ZX_UNDEFINED_VAR%%ZX_TEST_DIR%", "%ZX_UNDEFINED_VAR%/opt/z"},
      {"", ""},
  };
  // zx_lower_only exercises the case-insensitive environment scan, and the undefined-then-defined
  // case shows that scanning resumes right after the unmatched closing '%'.
  for (const auto& c : cases) EXPECT_EQ(zp::ExpandEnvironment(c.in), c.out) << c.in;
  ::unsetenv("ZX_TEST_DIR");
  ::unsetenv("zx_lower_only");
}

TEST_F(Paths, ComparesProgramNames) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"C:\\Zarix\\Pelbrix.exe", "/usr/lib/zarix/bin/Pelbrix", true},
      {"pelbrix.EXE", "Pelbrix", true},
      {"Quilvex2", "Quilvex", false},
      {"a/b\\Faultra", "FAULTRA.exe", true},
      {".exe", "", false},
  };
  // ".exe" against the empty string differs, because a bare ".exe" keeps its suffix.
  for (const auto& c : cases) EXPECT_EQ(zp::SameProgramName(c.a, c.b), c.same) << c.a << " " << c.b;
  EXPECT_EQ(zp::ProgramBaseName("C:\\Zarix\\Vandor.Exe"), "Vandor");
}

TEST_F(Paths, OpensWithoutFollowingASymlink) {
  fs::path target = root_ / "target.txt";
  fs::path link = root_ / "DUMP.TXT";
  std::ofstream(target) << "keep";
  // DUMP.TXT is a symlink whose target must come through both refused opens unchanged.
  fs::create_symlink(target, link);
  errno = 0;
  EXPECT_EQ(zp::OpenForAppend(link), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(zp::OpenForWrite(link), -1);
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");

  fs::path plain = root_ / "plain.txt";
  // Two appends of two bytes leave four, so OpenForAppend does not truncate; OpenForWrite then
  // empties the file.
  for (int i = 0; i < 2; ++i) {
    int fd = zp::OpenForAppend(plain);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "ab", 2), 2);
    ::close(fd);
  }
  EXPECT_EQ(fs::file_size(plain), 4u);
  int fd = zp::OpenForWrite(plain);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(fs::file_size(plain), 0u);
}

// A FIFO, a folder or a device under a file's name is refused at once, whatever the open is
// for: a FIFO without its peer would hold the open for ever.
TEST_F(Paths, OpensOnlyRegularFilesAndNeverWaits) {
  fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(root_ / "folder");
  struct Case {
    fs::path path;
    int expected;
  } cases[] = {{fifo, ENXIO}, {root_ / "folder", EISDIR}, {"/dev/null", ENXIO}};
  // The folder fails with EISDIR because open refuses write access to a directory before the
  // regular-file check can give ENXIO.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    errno = 0;
    EXPECT_EQ(zp::OpenForAppend(c.path), -1);
    EXPECT_EQ(errno, c.expected);
    EXPECT_EQ(zp::OpenForWrite(c.path), -1);
  }
  errno = 0;
  EXPECT_EQ(zp::OpenRegularForRead(fifo), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(zp::OpenRegularForRead(root_ / "folder"), -1);
  // Read whole, or the first bytes: only a regular file, a symlink to one when asked.
  std::string text = "left over";
  // text held "left over" and is cleared even though the open fails.
  EXPECT_EQ(zp::ReadRegularFile(fifo, 100, text), ENXIO);
  EXPECT_EQ(text, "");
  EXPECT_EQ(zp::ReadRegularFile(fifo, 100, text, true), ENXIO);
  EXPECT_EQ(zp::ReadRegularFile(root_ / "folder", 100, text), ENXIO);
  EXPECT_EQ(zp::ReadRegularFile(root_ / "missing", 100, text), ENOENT);
  std::ofstream(root_ / "plain") << "0123456789";
  fs::create_symlink(root_ / "plain", root_ / "link");
  fs::create_symlink(fifo, root_ / "fifo-link");
  EXPECT_EQ(zp::ReadRegularFile(root_ / "plain", 100, text), 0);
  EXPECT_EQ(text, "0123456789");
  EXPECT_EQ(zp::ReadRegularFile(root_ / "plain", 4, text), 0);
  EXPECT_EQ(text, "0123");
  // The same file reached through a symlink is refused with ELOOP by default, and read when
  // follow_links is set.
  EXPECT_EQ(zp::ReadRegularFile(root_ / "link", 100, text), ELOOP);
  EXPECT_EQ(zp::ReadRegularFile(root_ / "link", 100, text, true), 0);
  EXPECT_EQ(text, "0123456789");
  // Following the symlink still ends at the FIFO, which is refused with ENXIO without waiting.
  EXPECT_EQ(zp::ReadRegularFile(root_ / "fifo-link", 100, text, true), ENXIO);
}

}  // namespace

}  // namespace paths_test
