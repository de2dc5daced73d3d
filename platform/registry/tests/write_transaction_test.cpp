// WriteTransaction: many calls land all together or not at all, also when the writing
// process is killed half-way; a failed call inside undoes only itself; scopes nest, also
// with a ReadTransaction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace write_transaction_test {

namespace reg = zx::registry;
namespace fs = std::filesystem;
using reg::Hive;

namespace {

class WriteTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-regtx-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    reg::SetStorePath(dir_ / "registry.db");
    ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "Set"), reg::kOk);
  }
  void TearDown() override {
    reg::CloseStore();
    reg::SetStorePath({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Values below Set\<sub> as another process sees them (its own connection, committed data only).
  long CountSeenByOthers(const std::string& sub) {
    sqlite3* db = nullptr;
    long n = -1;
    if (sqlite3_open_v2((dir_ / "registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      const char* sql =
          "SELECT count(*) FROM vals WHERE key = (SELECT id FROM keys WHERE fold = ?1 AND parent ="
          " (SELECT id FROM keys WHERE fold = CAST('set' AS BLOB)))";
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_blob(st, 1, sub.data(), static_cast<int>(sub.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  // Writes a set of 256 values below Set\<sub> (creating the key) as separate calls.
  static int WriteSet(const std::string& sub, uint32_t base) {
    const std::string key = "Set\\" + sub;
    if (int r = reg::CreateKey(Hive::LocalMachine, key); r != reg::kOk) return r;
    for (uint32_t i = 0; i < 256; ++i)
      if (int r = reg::WriteDword(Hive::LocalMachine, key, "v" + std::to_string(i), base + i); r != reg::kOk)
        return r;
    return reg::kOk;
  }

  fs::path dir_;
};

TEST_F(WriteTransactionTest, CommittedTogetherOrRolledBackTogether) {
  {
    reg::WriteTransaction tx;
    ASSERT_EQ(tx.status(), reg::kOk);
    ASSERT_EQ(WriteSet("a", 1000), reg::kOk);
    // Its own reads see the writes; others see nothing yet.
    uint32_t x = 0;
    EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "Set\\a", "v255", x), reg::kOk);
    EXPECT_EQ(x, 1255u);
    EXPECT_EQ(CountSeenByOthers("a"), 0);
    EXPECT_EQ(tx.Commit(), reg::kOk);
    EXPECT_EQ(tx.Commit(), reg::kOk);  // once done, the same answer
  }
  EXPECT_EQ(CountSeenByOthers("a"), 256);

  {
    reg::WriteTransaction tx;
    ASSERT_EQ(WriteSet("b", 0), reg::kOk);
    ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "Set\\a", "v0", 7), reg::kOk);
  }  // no Commit: all of it undone, the key too
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "Set\\b"), reg::kFileNotFound);
  uint32_t x = 0;
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "Set\\a", "v0", x), reg::kOk);
  EXPECT_EQ(x, 1000u);
}

TEST_F(WriteTransactionTest, FailedCallUndoesOnlyItself) {
  reg::WriteTransaction tx;
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "Set", "kept", 1), reg::kOk);
  EXPECT_EQ(reg::WriteDword(Hive::LocalMachine, "Set\\Missing", "x", 1), reg::kFileNotFound);
  EXPECT_EQ(reg::DeleteValue(Hive::LocalMachine, "Set", "none"), reg::kFileNotFound);
  EXPECT_EQ(reg::SetValue(Hive::LocalMachine, "Set", "bad", reg::kRegDword, "ab", 2), reg::kInvalidParameter);
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "Set", "also", 2), reg::kOk);
  EXPECT_EQ(tx.Commit(), reg::kOk);
  uint32_t a = 0, b = 0;
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "Set", "kept", a), reg::kOk);
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "Set", "also", b), reg::kOk);
}

TEST_F(WriteTransactionTest, ScopesNest) {
  struct Case {
    const char* what;
    bool inner_commits;
    bool stored;
  } cases[] = {{"inner commits", true, true}, {"inner gives up", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(reg::DeleteKeyTree(Hive::LocalMachine, "Set"), reg::kOk);
    ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "Set"), reg::kOk);
    {
      reg::ReadTransaction snapshot;  // a read scope around it takes no second lock
      reg::WriteTransaction outer;
      ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "Set", "outer", 1), reg::kOk);
      {
        reg::WriteTransaction inner;
        reg::ReadTransaction reads;
        ASSERT_EQ(inner.status(), reg::kOk);
        ASSERT_EQ(WriteSet("n", 0), reg::kOk);
        uint32_t x = 0;
        EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "Set", "outer", x), reg::kOk);
        if (c.inner_commits) {
          EXPECT_EQ(inner.Commit(), reg::kOk);
        }
      }
      EXPECT_EQ(CountSeenByOthers("n"), 0);
      EXPECT_EQ(outer.Commit() == reg::kOk, c.stored);
    }
    EXPECT_EQ(CountSeenByOthers("n"), c.stored ? 256 : 0);
    uint32_t x = 0;
    EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "Set", "outer", x) == reg::kOk, c.stored);
  }
}

// Other threads of the process wait for the transaction and go on after it.
TEST_F(WriteTransactionTest, OtherThreadsWaitForIt) {
  std::thread other;
  std::atomic<pid_t> tid{0};
  {
    reg::WriteTransaction tx;
    ASSERT_EQ(WriteSet("t", 0), reg::kOk);
    other = std::thread([&tid] {
      tid = test_support::ThisThreadId();
      reg::WriteDword(Hive::LocalMachine, "Set\\t", "v0", 99);
    });
    EXPECT_TRUE(test_support::WaitUntil([&] { return tid.load() > 0 && test_support::ThreadBlocked(tid.load()); },
                                        std::chrono::seconds(10))) << "the other writer never waited";
    EXPECT_EQ(tx.Commit(), reg::kOk);
  }
  other.join();
  uint32_t x = 0;
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "Set\\t", "v0", x), reg::kOk);
  EXPECT_EQ(x, 99u);  // written after the transaction, not lost in it
}

// A writer killed in the middle of its transaction leaves the store as it was before.
TEST_F(WriteTransactionTest, KilledWriterLeavesNothingHalfWritten) {
  ASSERT_EQ(WriteSet("k", 0), reg::kOk);  // the old set
  ASSERT_EQ(reg::Flush(), reg::kOk);
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      reg::WriteTransaction tx;
      const std::string key = "Set\\k";
      for (uint32_t i = 0;; i = (i + 1) % 256) {
        reg::WriteDword(Hive::LocalMachine, key, "v" + std::to_string(i), 5000 + i);
        if (i == 40 * static_cast<uint32_t>(round + 1) && ::write(fds[1], "x", 1) != 1) ::_exit(3);
      }
    }
    ::close(fds[1]);
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    reg::CloseStore();
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t x = 0;
      ASSERT_EQ(reg::ReadDword(Hive::LocalMachine, "Set\\k", "v" + std::to_string(i), x), reg::kOk);
      ASSERT_EQ(x, i) << "round " << round;
    }
  }
}

}  // namespace

}  // namespace write_transaction_test
