// The real Vandor on a store or state root it cannot use: it refuses to start, names the
// cause on stderr and in an event, and exits non-zero, instead of running on defaults.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "measuring/control/tests/vandor_fixture.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace state_faults_program_test {

namespace fs = std::filesystem;
namespace reg = zx::registry;

namespace {

using vandor_fixture::kBin;
using vandor_fixture::ReadFile;

// Fixture for the fault tests. SetUp gives each test its own temporary directory holding a state
// root with an installed Vandor and free ports. The environment variables point every spawned
// program at that root. TearDown unmounts, unsets and removes everything SetUp and the tests made.
class VandorStateFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable array
    // rather than a literal.
    char tmpl[] = "/tmp/zx-vandor-faults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_);
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
    setenv("ZARIX_STORE_BUSY_MS", "200", 1);
    reg::SetStorePath(root_ / "registry.db");
    // A working station first: installed, with free ports.
    ASSERT_EQ(test_support::Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
    ASSERT_EQ(vandor_fixture::WritePorts(vandor_fixture::FreePorts(7)), reg::kOk);
    // The store is flushed and closed so the bytes on disk hold the whole working station before a
    // test copies, damages or locks registry.db.
    ASSERT_EQ(reg::Flush(), reg::kOk);
    reg::CloseStore();
  }
  void TearDown() override {
    reg::CloseStore();
    // A detached unmount drops the read-only tmpfs, so remove_all below deletes the real directory
    // underneath it.
    if (mounted_) umount2(root_.c_str(), MNT_DETACH);
    for (const char* v : {"ZARIX_ROOT", "ZARIX_SOUND", "ZARIX_LABJACK", "ZARIX_STORE_BUSY_MS"}) unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs Vandor directly (as systemd would); its exit code and what it wrote to stderr/stdout.
  int RunVandor(std::string& said) {
    const std::string out = (dir_ / "vandor.out").string();
    fs::remove(out);
    zx::process::SpawnOptions opt;
    opt.program = kBin + "/Vandor";
    opt.output_path = out;
    pid_t pid = 0;
    // The negative results cannot be confused with the expected exit code 1: -100 means the spawn
    // failed and -101 means the program never ended.
    if (zx::process::Spawn({"Vandor"}, opt, pid) != 0) return -100;
    int code = -1;
    if (zx::process::Wait(pid, 20000, code) != 0) {
      kill(pid, SIGKILL);
      // The killed child is waited for again so that it is reaped.
      zx::process::Wait(pid, -1, code);
      return -101;  // it did not end: it runs on whatever it could not read
    }
    said = ReadFile(out);
    return code;
  }

  // Overwrites `size` bytes at `offset` with 0x5a and leaves the rest of the file as it was. At
  // offset 0 the SQLite header is destroyed. At offset 4096 the header stays intact and only the
  // later bytes are damaged.
  void Damage(long offset, size_t size) {
    std::fstream f(root_ / "registry.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    const std::string junk(size, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  fs::path dir_, root_;
  bool mounted_ = false;
};

TEST_F(VandorStateFaults, DamagedStoreStopsTheStartWithTheCause) {
  struct Case {
    const char* what;
    long offset;
    size_t size;
  } cases[] = {{"not a database", 0, 8192}, {"damaged pages", 4096, 8192}};
  const std::string sound = ReadFile((root_ / "registry.db").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(root_ / "registry.db", std::ios::binary | std::ios::trunc) << sound;
    Damage(c.offset, c.size);
    // The old event log is removed so the entry searched for can only come from this run.
    fs::remove(root_ / "log" / "events.log");
    std::string said;
    EXPECT_EQ(RunVandor(said), 1) << said;
    EXPECT_NE(said.find("Vandor: cannot use its settings: registry store " + (root_ / "registry.db").string()),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("corrupt"), std::string::npos) << said;
    const std::string events = ReadFile((root_ / "log" / "events.log").string());
    EXPECT_NE(events.find("\"0xE0004E31\",\"strings\":[\"cannot use its settings: registry store"), std::string::npos)
        << events;
    // Nothing was started: no listener, no status of a run.
    EXPECT_FALSE(fs::exists(root_ / "run" / "Vandor.status"));
  }
  // Through svcctl the cause is named too, never "not installed".
  std::string said;
  // svcctl is run against the store as the last case left it, with the pages damaged.
  const std::string out = (dir_ / "svcctl.out").string();
  zx::process::SpawnOptions opt;
  opt.output_path = out;
  pid_t pid = 0;
  ASSERT_EQ(zx::process::Spawn({kBin + "/svcctl", "start", "Vandor"}, opt, pid), 0);
  int code = -1;
  ASSERT_EQ(zx::process::Wait(pid, 30000, code), 0);
  said = ReadFile(out);
  EXPECT_EQ(code, 1) << said;
  EXPECT_NE(said.find("corrupt"), std::string::npos) << said;
  EXPECT_EQ(said.find("not installed"), std::string::npos) << said;
}

TEST_F(VandorStateFaults, LockedStoreStopsTheStartWithTheCause) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "registry.db").c_str(), &other), SQLITE_OK);
  // Exclusive locking mode together with BEGIN EXCLUSIVE and a write that changes nothing holds
  // the database lock in this connection until the ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE keys SET mtime = mtime;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::string said;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunVandor(said), 1) << said;
  // Ending within ten seconds shows that Vandor gave up on the locked store instead of waiting for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_NE(said.find("the store is locked by another process"), std::string::npos) << said;
  const std::string events = ReadFile((root_ / "log" / "events.log").string());
  EXPECT_NE(events.find("locked by another process"), std::string::npos) << events;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

// A read-only state root: the service host could write neither its status nor its events.
TEST_F(VandorStateFaults, ReadOnlyStateRootStopsTheStartWithTheCause) {
  // mount and remount need the superuser, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "a read-only mount needs the superuser";
  // The store is copied out, the root is replaced by an empty tmpfs, and the copy is written back
  // before the remount makes it read-only.
  const std::string store = ReadFile((root_ / "registry.db").string());
  fs::remove_all(root_);
  fs::create_directories(root_);
  if (mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "no tmpfs mount here";
  // Setting this right after the mount succeeds makes TearDown unmount even when a later assertion
  // fails.
  mounted_ = true;
  std::ofstream(root_ / "registry.db", std::ios::binary) << store;
  ASSERT_EQ(mount("tmpfs", root_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=8m"), 0);
  std::string said;
  EXPECT_EQ(RunVandor(said), 1) << said;
  // Only stderr is checked here, because the read-only root leaves no event log to read.
  EXPECT_NE(said.find("Vandor: cannot keep its state: state root " + root_.string()), std::string::npos) << said;
  EXPECT_NE(said.find("Read-only file system"), std::string::npos) << said;
}

}  // namespace

}  // namespace state_faults_program_test
