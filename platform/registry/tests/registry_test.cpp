/*
 * Exercises the registry store's public calls, each test on a fresh store in its own temporary
 * folder. The fixture points ZARIX_ROOT at a state folder that does not exist yet and clears any
 * store path override, so the first call must create the folder and the default `registry.db`.
 * Tests that need a second process start the peer program through Peer, which forks, execs at once
 * as the header requires, and pipes the child's standard output back so its reported numbers can
 * be read line by line. The cases cover name case rules, raw value bytes, input limits, a corrupt
 * file, concurrent and killed writers, and ReadTransaction semantics.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_paths.h"

namespace registry_test {

namespace reg = zx::registry;
namespace fs = std::filesystem;
using reg::Hive;

namespace {

// A second process that writes and reads the store on command.
const std::string kPeer = test_paths::TestsDir() + "/registry_test_peer";

// Gives each test its own store under a new temporary folder and drops the connection afterwards.
class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array, not
    // a literal.
    char tmpl[] = "/tmp/zx-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "state";  // not there yet: the store must create it
    ::setenv("ZARIX_ROOT", root_.c_str(), 1);
    // An empty path clears any override, so StorePath falls back to the default under the state
    // root; the first test checks that it lands at root_/registry.db.
    reg::SetStorePath({});
  }
  void TearDown() override {
    // Closes the connection before the files are removed, so the next test's first call opens its
    // own new database instead of reusing a connection to deleted files.
    reg::CloseStore();
    ::unsetenv("ZARIX_ROOT");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path root_;
};

// Turns test text, embedded NULs included, into the byte vector that Value::data is compared with.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A child process whose standard output is read line by line; killed and reaped on scope exit.
class Peer {
 public:
  // If pipe fails, pid_ and out_ stay -1: no child runs, and ReadLine then polls nothing and
  // returns false once its time limit is spent.
  explicit Peer(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // In the child, stdout becomes the pipe's write end and both original descriptors are closed,
    // so the parent's read end is the only reader left.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      // execv takes non-const char pointers; the strings in args outlive the call, so pointing
      // into them is enough.
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end above, so read returns 0 (end of output) once the child
    // exits.
    out_ = fds[0];
  }
  // Kills any child still running and reaps it so no zombie is left; Wait sets pid_ to -1, so a
  // child already waited for is not signalled again.
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  // Next line, or false at end of output or after the time limit.
  bool ReadLine(std::string& line, int limit_ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (true) {
      // Whole lines already buffered are returned before reading more; a partial line stays in
      // buf_ until its newline arrives.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      // The remaining time is recomputed every round, so limit_ms bounds the whole call rather
      // than each poll.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      // A poll timeout or interruption loops back; the time check above then ends the call.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      // 0 is end of output after the child exited; text left in buf_ without a newline is never
      // returned.
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  // Blocks until the child ends and returns the raw waitpid status for the WIF macros; 0 when
  // there is no child to wait for.
  int Wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// Checks that the first call creates the state folder and the database, and that key and value
// lookups ignore case but keep the first spelling.
TEST_F(RegistryStore, CreatesRootAndKeepsTreeWithCaseInsensitiveNames) {
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "\\Software\\Zarix\\Pultara"), reg::kOk);
  EXPECT_TRUE(fs::exists(root_ / "registry.db"));
  EXPECT_EQ(reg::StorePath(), root_ / "registry.db");
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "SOFTWARE\\zarix\\PULTARA"), reg::kOk);
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "Software\\Zarix\\Other"), reg::kFileNotFound);
  // A differently spelled create finds the same key and keeps the first spelling.
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "software\\ZARIX\\b"), reg::kOk);
  std::vector<std::string> names;
  ASSERT_EQ(reg::EnumSubkeys(Hive::LocalMachine, "software\\zarix", names), reg::kOk);
  // The order ignores case: byte order would put "Pultara" (P = 0x50) before "b" (0x62).
  EXPECT_EQ(names, (std::vector<std::string>{"b", "Pultara"}));

  ASSERT_EQ(reg::WriteString(Hive::LocalMachine, "Software\\Zarix\\Pultara", "Host", "127.0.0.1"), reg::kOk);
  // The empty name writes the key's default value, read back by name "" below.
  ASSERT_EQ(reg::WriteString(Hive::LocalMachine, "Software\\Zarix\\Pultara", "", "default"), reg::kOk);
  std::string s;
  EXPECT_EQ(reg::ReadString(Hive::LocalMachine, "software\\zarix\\pultara", "HOST", s), reg::kOk);
  EXPECT_EQ(s, "127.0.0.1");
  EXPECT_EQ(reg::ReadString(Hive::LocalMachine, "Software\\Zarix\\Pultara", "", s), reg::kOk);
  EXPECT_EQ(s, "default");

  // Deleting a tree removes the keys and values below; re-creating gives an empty key.
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "Software\\Zarix\\Pultara\\Deep\\Deeper"), reg::kOk);
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "Software\\Zarix\\Pultara\\Deep\\Deeper", "x", 1), reg::kOk);
  ASSERT_EQ(reg::DeleteKeyTree(Hive::LocalMachine, "Software\\Zarix\\Pultara"), reg::kOk);
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "Software\\Zarix\\Pultara\\Deep"), reg::kFileNotFound);
  // The sibling key b survives the delete of Pultara's tree.
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "Software\\Zarix\\b"), reg::kOk);
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "Software\\Zarix\\Pultara\\Deep\\Deeper"), reg::kOk);
  std::vector<std::pair<std::string, reg::Value>> values;
  ASSERT_EQ(reg::EnumValues(Hive::LocalMachine, "Software\\Zarix\\Pultara\\Deep\\Deeper", values), reg::kOk);
  EXPECT_TRUE(values.empty());
  // The empty path is the hive itself, which cannot be deleted.
  EXPECT_EQ(reg::DeleteKeyTree(Hive::LocalMachine, ""), reg::kAccessDenied);
}

// Every supported type is written with its exact bytes and read back unchanged, including an empty
// REG_NONE and a non-ASCII name.
TEST_F(RegistryStore, ValuesKeepTypeAndRawBytes) {
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, key), reg::kOk);
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
  } cases[] = {
      {"Sz", reg::kRegSz, std::string("abc\0", 4)},
      {"Expand", reg::kRegExpandSz, std::string("%TEMP%\\x\0", 9)},
      {"Binary", reg::kRegBinary, std::string("\x00\xff\x10", 3)},
      {"Dword", reg::kRegDword, std::string("\x78\x56\x34\x12", 4)},
      {"Multi", reg::kRegMultiSz, std::string("a\0bc\0\0", 6)},
      {"None", reg::kRegNone, std::string()},
      {"Umlaut\xe4", reg::kRegSz, std::string("\xfc\x62\x65r\0", 5)},
  };
  for (const auto& c : cases) {
    // SetValue keeps the bytes as given: "abc\0" stays 4 bytes, with no terminator added or
    // removed.
    ASSERT_EQ(reg::SetValue(Hive::LocalMachine, key, c.name, c.type, c.data.data(), c.data.size()), reg::kOk)
        << c.name;
  }
  for (const auto& c : cases) {
    reg::Value v;
    ASSERT_EQ(reg::QueryValue(Hive::LocalMachine, key, c.name, v), reg::kOk) << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.data, Bytes(c.data)) << c.name;
  }
  uint32_t d = 0;
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, key, "dword", d), reg::kOk);
  // The stored bytes 78 56 34 12 read as a little-endian dword give 0x12345678; the lowercase name
  // "dword" finds "Dword".
  EXPECT_EQ(d, 0x12345678u);
  // Reading a value as the wrong type is refused with kInvalidData rather than converted.
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, key, "Sz", d), reg::kInvalidData);
  std::string s;
  EXPECT_EQ(reg::ReadString(Hive::LocalMachine, key, "Dword", s), reg::kInvalidData);
  // A multi-string written from "a\0b\0" ends with the closing empty string.
  ASSERT_EQ(reg::WriteString(Hive::LocalMachine, key, "M2", std::string_view("a\0b\0", 4), reg::kRegMultiSz), reg::kOk);
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(Hive::LocalMachine, key, "M2", v), reg::kOk);
  EXPECT_EQ(v.data, Bytes(std::string_view("a\0b\0\0", 5)));

  std::vector<std::pair<std::string, reg::Value>> values;
  ASSERT_EQ(reg::EnumValues(Hive::LocalMachine, key, values), reg::kOk);
  // Seven cases plus M2 make 8 values.
  EXPECT_EQ(values.size(), std::size(cases) + 1);
  // Deleting by "SZ" removes "Sz"; the second delete then finds nothing.
  ASSERT_EQ(reg::DeleteValue(Hive::LocalMachine, key, "SZ"), reg::kOk);
  EXPECT_EQ(reg::DeleteValue(Hive::LocalMachine, key, "Sz"), reg::kFileNotFound);
  EXPECT_EQ(reg::QueryValue(Hive::LocalMachine, key, "Sz", v), reg::kFileNotFound);
}

TEST_F(RegistryStore, ValuesNeedAnExistingKeyAndHivesAreSeparate) {
  EXPECT_EQ(reg::WriteDword(Hive::LocalMachine, "Software\\Missing", "x", 1), reg::kFileNotFound);
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "Software\\Missing"), reg::kFileNotFound);
  // A new store has no keys below the hive roots; "Software" is not created for it.
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "Software"), reg::kFileNotFound);
  // The hive root itself exists without being created.
  EXPECT_EQ(reg::KeyExists(Hive::CurrentUser, ""), reg::kOk);

  ASSERT_EQ(reg::CreateKey(Hive::CurrentUser, "Software\\Zarix"), reg::kOk);
  ASSERT_EQ(reg::WriteDword(Hive::CurrentUser, "Software\\Zarix", "MultiUILanguageId", 7), reg::kOk);
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "Software\\Zarix"), reg::kFileNotFound);
  uint32_t d = 0;
  EXPECT_EQ(reg::ReadDword(Hive::CurrentUser, "Software\\Zarix", "multiuilanguageid", d), reg::kOk);
  EXPECT_EQ(d, 7u);
}

TEST_F(RegistryStore, LastWriteTimeFollowsValueChanges) {
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "A"), reg::kOk);
  int64_t t0 = 0, t1 = 0;
  // The key was created before `before` was taken, so t0 may fall in the previous second; hence
  // the check against before - 1.
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(reg::KeyLastWriteTime(Hive::LocalMachine, "A", t0), reg::kOk);
  EXPECT_GE(t0, before - 1);
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "A", "x", 1), reg::kOk);
  ASSERT_EQ(reg::KeyLastWriteTime(Hive::LocalMachine, "a", t1), reg::kOk);
  EXPECT_GE(t1, t0);
  EXPECT_LE(t1, static_cast<int64_t>(std::time(nullptr)));
  EXPECT_EQ(reg::KeyLastWriteTime(Hive::LocalMachine, "B", t1), reg::kFileNotFound);
}

// Each refused call must report kInvalidParameter and leave the key without values or extra
// subkeys.
TEST_F(RegistryStore, BadInputIsRefusedAndChangesNothing) {
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "K"), reg::kOk);
  const std::string part255(255, 'p');
  const std::string part256(256, 'p');
  EXPECT_EQ(reg::CreateKey(Hive::LocalMachine, "K\\" + part255), reg::kOk);
  // 255 characters is kMaxKeyPart; one more is refused.
  EXPECT_EQ(reg::CreateKey(Hive::LocalMachine, "K\\" + part256), reg::kInvalidParameter);
  // A doubled backslash makes an empty part between a and b.
  EXPECT_EQ(reg::CreateKey(Hive::LocalMachine, "K\\a\\\\b"), reg::kInvalidParameter);
  // kMaxKeyPath + 1 = 512 characters.
  EXPECT_EQ(reg::CreateKey(Hive::LocalMachine, std::string(reg::kMaxKeyPath + 1, 'x')), reg::kInvalidParameter);
  EXPECT_EQ(reg::CreateKey(Hive::LocalMachine, std::string_view("K\\a\0b", 5)), reg::kInvalidParameter);
  const uint32_t one = 1;
  struct Case {
    std::string name;
    uint32_t type;
    size_t size;
  } cases[] = {
      {std::string(reg::kMaxValueName + 1, 'n'), reg::kRegDword, 4},
      {"unknown-type", 12, 4},
      {"short-dword", reg::kRegDword, 3},
      {std::string("nul\0name", 8), reg::kRegDword, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reg::SetValue(Hive::LocalMachine, "K", c.name, c.type, &one, c.size), reg::kInvalidParameter)
        << c.name.substr(0, 20);
  }
  std::vector<std::pair<std::string, reg::Value>> values;
  ASSERT_EQ(reg::EnumValues(Hive::LocalMachine, "K", values), reg::kOk);
  EXPECT_TRUE(values.empty());
  std::vector<std::string> names;
  ASSERT_EQ(reg::EnumSubkeys(Hive::LocalMachine, "K", names), reg::kOk);
  // Only the 255-character key was created.
  EXPECT_EQ(names, std::vector<std::string>{part255});
}

TEST_F(RegistryStore, CorruptFileGivesCantOpenAndStaysUntouched) {
  fs::create_directories(root_);
  const std::string junk(8192, 'J');
  { std::ofstream(root_ / "registry.db", std::ios::binary) << junk; }
  EXPECT_EQ(reg::CreateKey(Hive::LocalMachine, "A"), reg::kCantOpen);
  EXPECT_EQ(reg::WriteDword(Hive::LocalMachine, "A", "x", 1), reg::kCantOpen);
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "A"), reg::kCantOpen);
  std::ifstream in(root_ / "registry.db", std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, junk);
  // No non-empty write-ahead journal appeared beside the file, so nothing was written next to the
  // junk.
  EXPECT_FALSE(fs::exists(root_ / "registry.db-wal") && fs::file_size(root_ / "registry.db-wal") > 0);
}

// Two peers each write values prefix+i holding i while this process adds 100 of its own to the
// same key; all 2 * 300 + 100 = 700 must be there afterwards.
TEST_F(RegistryStore, TwoProcessesWritingAtOnceLoseNothing) {
  const std::string store = (root_ / "registry.db").string();
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "Test\\Shared"), reg::kOk);
  const long count = 300;
  Peer a({kPeer, store, "write", "a", std::to_string(count)});
  Peer b({kPeer, store, "write", "b", std::to_string(count)});
  // This process writes to the same key meanwhile.
  for (long i = 0; i < 100; ++i) {
    ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "Test\\Shared", "own" + std::to_string(i), 7), reg::kOk);
  }
  for (Peer* p : {&a, &b}) {
    std::string line;
    long last = -1;
    while (p->ReadLine(line)) last = std::stol(line);
    EXPECT_EQ(last, count - 1);
    int status = p->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::pair<std::string, reg::Value>> values;
  ASSERT_EQ(reg::EnumValues(Hive::LocalMachine, "test\\shared", values), reg::kOk);
  EXPECT_EQ(values.size(), static_cast<size_t>(2 * count + 100));
  for (long i = 0; i < count; ++i) {
    for (const char* prefix : {"a", "b"}) {
      uint32_t d = 99999;
      ASSERT_EQ(reg::ReadDword(Hive::LocalMachine, "Test\\Shared", prefix + std::to_string(i), d), reg::kOk);
      EXPECT_EQ(d, static_cast<uint32_t>(i));
    }
  }
}

// The burst peer prints an index after each write it has finished; once 400 are seen it is killed
// mid-stream, and every reported value must still read back whole.
TEST_F(RegistryStore, KilledWriterLeavesEveryReturnedValue) {
  const std::string store = (root_ / "registry.db").string();
  std::vector<long> done;
  {
    Peer burst({kPeer, store, "burst", "v"});
    std::string line;
    while (done.size() < 400 && burst.ReadLine(line)) done.push_back(std::stol(line));
    burst.Kill();
    // Whatever the child reported before dying also counts as returned.
    while (burst.ReadLine(line, 5000)) done.push_back(std::stol(line));
    int status = burst.Wait();
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  ASSERT_GE(done.size(), 400u);
  // The check then runs on a newly opened connection, not the one open before the kill.
  reg::CloseStore();
  for (long i : done) {
    std::string name = "v" + std::to_string(i);
    reg::Value v;
    ASSERT_EQ(reg::QueryValue(Hive::LocalMachine, "Test\\Shared", name, v), reg::kOk) << name;
    std::string expect;
    // The test expects each value to be its name repeated 40 times, stored as REG_BINARY.
    for (int k = 0; k < 40; ++k) expect += name;
    EXPECT_EQ(v.type, reg::kRegBinary);
    EXPECT_EQ(v.data, Bytes(expect));
  }
  // The store still takes writes.
  EXPECT_EQ(reg::WriteDword(Hive::LocalMachine, "Test\\Shared", "after", 1), reg::kOk);
}

// ---- Many reads in one transaction -------------------------------------------------------

// What another process reads of the dword NAME under Test\Shared: the number or "missing".
std::string PeerReads(const std::string& store, const std::string& name) {
  Peer p({kPeer, store, "read", name});
  std::string line;
  if (!p.ReadLine(line)) line = "(no answer)";
  p.Wait();
  return line;
}

// Every call gives its usual result inside a ReadTransaction, failures inside do not end it, and
// nesting works.
TEST_F(RegistryStore, ReadTransactionGivesEveryCallItsUsualAnswer) {
  const char* k = "Software\\Zarix\\Batch";
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, std::string(k) + "\\Sub"), reg::kOk);
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, k, "d", 42), reg::kOk);
  ASSERT_EQ(reg::WriteString(Hive::LocalMachine, k, "s", "text"), reg::kOk);
  const uint8_t bin[] = {1, 0, 2};
  ASSERT_EQ(reg::SetValue(Hive::LocalMachine, k, "b", reg::kRegBinary, bin, sizeof bin), reg::kOk);

  reg::ReadTransaction outer;
  EXPECT_EQ(outer.status(), reg::kOk);
  uint32_t d = 0;
  std::string s;
  reg::Value v;
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, k, "D", d), reg::kOk);
  EXPECT_EQ(d, 42u);
  EXPECT_EQ(reg::ReadString(Hive::LocalMachine, k, "s", s), reg::kOk);
  EXPECT_EQ(s, "text");
  EXPECT_EQ(reg::QueryValue(Hive::LocalMachine, k, "b", v), reg::kOk);
  EXPECT_EQ(v.data, std::vector<uint8_t>(bin, bin + 3));
  // Failures inside do not end it: missing names, a wrong type, bad input.
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, k, "none", d), reg::kFileNotFound);
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "Software\\None", "d", d), reg::kFileNotFound);
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, k, "s", d), reg::kInvalidData);
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "a\\\\b"), reg::kInvalidParameter);
  {
    reg::ReadTransaction inner;  // nests
    EXPECT_EQ(inner.status(), reg::kOk);
    std::vector<std::string> names;
    EXPECT_EQ(reg::EnumSubkeys(Hive::LocalMachine, k, names), reg::kOk);
    EXPECT_EQ(names, std::vector<std::string>{"Sub"});
    std::vector<std::pair<std::string, reg::Value>> values;
    EXPECT_EQ(reg::EnumValues(Hive::LocalMachine, k, values), reg::kOk);
    EXPECT_EQ(values.size(), 3u);
    int64_t t = 0;
    EXPECT_EQ(reg::KeyLastWriteTime(Hive::LocalMachine, k, t), reg::kOk);
    EXPECT_GT(t, 0);
  }
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, k, "d", d), reg::kOk);
  EXPECT_EQ(reg::StorePath(), root_ / "registry.db");  // takes the lock this thread holds

  // Keys found inside are not remembered past a write of this thread: a key deleted and
  // made again is a new, empty key.
  ASSERT_EQ(reg::DeleteKeyTree(Hive::LocalMachine, k), reg::kOk);
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, k, "d", d), reg::kFileNotFound);
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, std::string(k) + "\\Sub"), reg::kFileNotFound);
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, k), reg::kOk);
  // The key made again has none of the old values.
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, k, "d", d), reg::kFileNotFound);
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, k, "d", 43), reg::kOk);
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, k, "d", d), reg::kOk);
  EXPECT_EQ(d, 43u);
}

// Reads in a ReadTransaction keep one snapshot while a peer writes p0 to p2, and a write of this
// thread commits at once and starts a fresh snapshot.
TEST_F(RegistryStore, ReadTransactionIsOneSnapshotAndOwnWritesCommitAtOnce) {
  const std::string store = (root_ / "registry.db").string();
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "Test\\Shared"), reg::kOk);
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "Test\\Shared", "x", 1), reg::kOk);
  uint32_t d = 0;
  {
    reg::ReadTransaction batch;
    ASSERT_EQ(reg::ReadDword(Hive::LocalMachine, "Test\\Shared", "x", d), reg::kOk);
    // Another process writes meanwhile: the batch's reads go on seeing the store as it was.
    {
      Peer writer({kPeer, store, "write", "p", "3"});
      std::string line, last;
      while (writer.ReadLine(line)) last = line;
      EXPECT_EQ(last, "2");
      // Wait returns 0 only for a normal exit with status 0.
      EXPECT_EQ(writer.Wait(), 0);
    }
    EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "Test\\Shared", "p0", d), reg::kFileNotFound);

    // A write of this thread is committed at once: another process sees it while the batch
    // lives, and the batch's next reads see it (and the other process's values) too.
    ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "Test\\Shared", "mine", 7), reg::kOk);
    EXPECT_EQ(PeerReads(store, "mine"), "7");
    ASSERT_EQ(reg::ReadDword(Hive::LocalMachine, "Test\\Shared", "mine", d), reg::kOk);
    EXPECT_EQ(d, 7u);
    // p2 is visible now because this thread's write ended the old snapshot.
    ASSERT_EQ(reg::ReadDword(Hive::LocalMachine, "Test\\Shared", "p2", d), reg::kOk);
    EXPECT_EQ(d, 2u);
    EXPECT_EQ(reg::Flush(), reg::kOk);
  }
  // After the batch ends, the peer's values are read as usual.
  ASSERT_EQ(reg::ReadDword(Hive::LocalMachine, "Test\\Shared", "p1", d), reg::kOk);
  EXPECT_EQ(d, 1u);
}

// A thread started inside a ReadTransaction waits for it: all 200 reads in the batch still see y
// missing, and the other thread's write and read succeed after it ends.
TEST_F(RegistryStore, OtherThreadsWaitForAReadTransactionAndThenGoOn) {
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "Test\\Shared"), reg::kOk);
  uint32_t d = 0;
  std::thread other;
  int otherWrite = -1, otherRead = -1;
  uint32_t otherValue = 0;
  {
    reg::ReadTransaction batch;
    ASSERT_EQ(reg::ReadDword(Hive::LocalMachine, "Test\\Shared", "y", d), reg::kFileNotFound);
    other = std::thread([&] {
      otherWrite = reg::WriteDword(Hive::LocalMachine, "Test\\Shared", "y", 5);
      otherRead = reg::ReadDword(Hive::LocalMachine, "Test\\Shared", "y", otherValue);
    });
    // The other thread cannot get between the batch's reads.
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(reg::ReadDword(Hive::LocalMachine, "Test\\Shared", "y", d), reg::kFileNotFound);
  }
  // Joined only after the batch's scope ends; joining inside it would wait forever, since the
  // thread waits for the batch.
  other.join();
  EXPECT_EQ(otherWrite, reg::kOk);
  EXPECT_EQ(otherRead, reg::kOk);
  EXPECT_EQ(otherValue, 5u);
  ASSERT_EQ(reg::ReadDword(Hive::LocalMachine, "Test\\Shared", "y", d), reg::kOk);
  EXPECT_EQ(d, 5u);
}

// A ReadTransaction on a corrupt file reports kCantOpen in status(), and the calls inside report
// the same error themselves.
TEST_F(RegistryStore, ReadTransactionOnACorruptStoreReportsIt) {
  fs::create_directories(root_);
  { std::ofstream(root_ / "registry.db", std::ios::binary) << std::string(8192, 'J'); }
  reg::ReadTransaction batch;
  EXPECT_EQ(batch.status(), reg::kCantOpen);
  uint32_t d = 0;
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "A", "x", d), reg::kCantOpen);
  EXPECT_EQ(reg::WriteDword(Hive::LocalMachine, "A", "x", 1), reg::kCantOpen);
}

}  // namespace

}  // namespace registry_test
