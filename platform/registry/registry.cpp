#include "platform/registry/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/clock/clock.h"
#include "platform/root/root.h"

namespace zx::registry {
namespace {

// One connection per process, guarded by g_lock; a forked child abandons the parent's
// connection (SQLite connections must not cross fork) and opens its own.
std::mutex g_lock;
sqlite3* g_db = nullptr;
pid_t g_db_pid = 0;
std::filesystem::path g_db_path;
std::optional<std::filesystem::path> g_override;

// How long a call waits for a store another process holds (BusyMillis when the connection
// was opened; guarded by g_lock), and this thread's own shorter limit (BusyLimit; -1: none)
// with the start of the wait under way.
int g_busy_ms = 10000;
thread_local int t_busy_limit = -1;
thread_local std::chrono::steady_clock::time_point t_busy_start;

// SQLite's busy handler: waits in growing steps until the caller's limit. It runs on the
// thread that holds g_lock for the call.
int BusyHandler(void*, int count) {
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int limit = t_busy_limit >= 0 && t_busy_limit < g_busy_ms ? t_busy_limit : g_busy_ms;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) t_busy_start = now;
  const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - t_busy_start).count();
  if (waited >= limit) return 0;
  const int step = kSteps[count < 11 ? count : 11];
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(step, limit - waited)));
  return 1;
}

// ReadTransactions alive on this thread; above 0 the thread holds g_lock for them.
thread_local int t_read_depth = 0;
// The connection has a ReadTransaction's read transaction open (guarded by g_lock).
bool g_read_open = false;
// Key ids found inside that transaction, by hive and folded path: its snapshot cannot
// change under it (a write of this process ends it first). Emptied when it ends.
std::unordered_map<std::string, int64_t> g_key_ids;

// Prepared statements of g_db by their SQL text, kept while the connection lives (guarded
// by g_lock). busy: a Stmt uses it now (a second user prepares its own).
struct CachedStmt {
  sqlite3_stmt* st = nullptr;
  bool busy = false;
};
std::unordered_map<const char*, CachedStmt> g_stmts;


// WriteTransactions alive on this thread; above 0 the thread holds g_lock for them (taken
// by the outermost of its Read- and WriteTransactions).
thread_local int t_write_depth = 0;
// The outermost WriteTransaction's transaction is open; a call in it failed (it will be
// rolled back); and the error its Commit reports then. Guarded by g_lock.
bool g_write_active = false;  // begun (or failed to begin) and not yet finished
bool g_write_open = false;
bool g_write_failed = false;
int g_write_status = kOk;

// The process lock, unless this thread holds it already for its Read- or WriteTransaction.
class StoreLock {
 public:
  StoreLock() : held_(t_read_depth == 0 && t_write_depth == 0) {
    if (held_) g_lock.lock();
  }
  ~StoreLock() {
    if (held_) g_lock.unlock();
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  bool held_;
};

constexpr size_t kMaxDataSize = 16u << 20;  // larger values are refused, not stored

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " mtime INTEGER NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold)) WITHOUT ROWID;";

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string HiveTag(Hive hive) {
  if (hive == Hive::LocalMachine) return "hklm";
  return "hkcu:" + std::to_string(static_cast<unsigned long>(::getuid()));
}

bool IsCorrupt(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Maps an SQLite failure to the Windows number the callers see.
int Fail(int rc, bool writing) {
  if (IsCorrupt(rc)) return kCantOpen;
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return kStoreLocked;
  if (primary == SQLITE_READONLY) return kStoreReadOnly;
  return writing ? kCantWrite : kCantRead;
}

// SQLite's own words for the last failure to open the store, for CheckStore's text.
std::string g_open_message;

// A prepared statement: the connection's cached one for this SQL text, reset after use, or
// one of its own that it finalizes.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (db == g_db) {
      CachedStmt& c = g_stmts[sql];
      if (c.st == nullptr) {
        rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &c.st, nullptr);
        if (rc_ != SQLITE_OK) {
          sqlite3_finalize(c.st);
          c.st = nullptr;
          return;
        }
      }
      if (!c.busy) {
        c.busy = true;
        cached_ = &c;
        st_ = c.st;
        rc_ = SQLITE_OK;
        return;
      }
    }
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~Stmt() {
    if (cached_ != nullptr) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
      cached_->busy = false;
    } else {
      sqlite3_finalize(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  int prepare_rc() const { return rc_; }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Bind(int i, std::string_view v) {
    // Names are bytes; a zero-length blob must still bind as a blob, not NULL.
    sqlite3_bind_blob(st_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
  }
  void BindBlob(int i, const void* p, size_t n) {
    sqlite3_bind_blob(st_, i, n == 0 ? "" : p, static_cast<int>(n), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(st_); }
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  int64_t Int(int col) { return sqlite3_column_int64(st_, col); }
  std::string Blob(int col) {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  CachedStmt* cached_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// Runs one statement without results through the statement cache: the savepoint around
// every call inside a write transaction would otherwise be parsed afresh each time, which
// was most of a service start's store time (thousands of calls).
int ExecCached(sqlite3* db, const char* sql) {
  Stmt st(db, sql);
  if (st.prepare_rc() != SQLITE_OK) return st.prepare_rc();
  const int rc = st.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int EnsureHiveRoot(sqlite3* db, const std::string& tag) {
  Stmt st(db, "INSERT OR IGNORE INTO keys(parent, name, fold, mtime) VALUES(0, ?1, ?1, ?2)");
  if (st.prepare_rc() != SQLITE_OK) return st.prepare_rc();
  st.Bind(1, tag);
  st.Bind(2, static_cast<int64_t>(zx::ClockTime()));
  int rc = st.Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::filesystem::path CurrentPath() {
  if (g_override) return *g_override;
  return zx::StateRoot() / "registry.db";
}

void CloseLocked() {
  if (g_db != nullptr) {
    if (g_db_pid == ::getpid()) {
      for (auto& [sql, c] : g_stmts) sqlite3_finalize(c.st);
      sqlite3_close_v2(g_db);  // rolls back what is open
    }
    g_db = nullptr;  // in a forked child the parent's handle is abandoned, not closed
  }
  g_stmts.clear();
  g_read_open = false;
  g_key_ids.clear();
  if (g_write_open) {  // closing rolled it back
    g_write_open = false;
    g_write_failed = true;
    g_write_status = kCantWrite;
  }
}

int Exec(sqlite3* db, const char* sql);

// Ends a ReadTransaction's snapshot, if one is open. Caller holds g_lock.
void EndReadLocked() {
  if (!g_read_open) return;
  g_read_open = false;
  g_key_ids.clear();
  if (g_db != nullptr && Exec(g_db, "COMMIT") != SQLITE_OK) Exec(g_db, "ROLLBACK");
}

// Closes a connection that could not be set up and tells why: kStoreLocked while another
// process holds the store, kStoreReadOnly, else kCantOpen. Caller holds g_lock.
int OpenFailed(sqlite3* db, int rc, const std::filesystem::path& path) {
  g_open_message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_close_v2(db);
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return kStoreLocked;
  if (primary == SQLITE_READONLY) return kStoreReadOnly;
  if (primary == SQLITE_CANTOPEN) {
    // SQLite says only "unable to open": a file or folder that takes no writes is the
    // usual cause and worth naming (the journal files live next to the store).
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    for (const std::filesystem::path& p : {path, folder}) {
      if (::access(p.c_str(), F_OK) == 0 && ::access(p.c_str(), W_OK) != 0) {
        g_open_message = p.string() + ": " + std::strerror(errno);
        return kStoreReadOnly;
      }
    }
  }
  return kCantOpen;
}

// Opens (or reuses) the connection; kOk, kCantOpen, kStoreLocked or kStoreReadOnly.
// Caller holds g_lock.
int OpenLocked(sqlite3** out) {
  std::filesystem::path path = CurrentPath();
  if (g_db != nullptr && (g_db_pid != ::getpid() || g_db_path != path)) CloseLocked();
  if (g_db != nullptr) {
    *out = g_db;
    return kOk;
  }
  if (!path.parent_path().empty()) zx::MakeFolders(path.parent_path());
  // The store and its companions are regular files: SQLite would open a FIFO planted under
  // one of their names and then wait on it for good.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::filesystem::path p = path.string() + suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      g_open_message = p.string() + ": not a regular file";
      return kCantOpen;
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return OpenFailed(db, rc, path);
  g_busy_ms = BusyMillis();
  sqlite3_busy_handler(db, BusyHandler, nullptr);
  sqlite3_extended_result_codes(db, 1);
  // Reading the header first: a file that is not a database fails here, before anything
  // could be written to it.
  rc = Exec(db, "PRAGMA schema_version");
  if (rc == SQLITE_OK) rc = Exec(db, "PRAGMA journal_mode=WAL");
  if (rc == SQLITE_OK) rc = Exec(db, "PRAGMA synchronous=NORMAL");
  if (rc == SQLITE_OK) rc = Exec(db, "BEGIN IMMEDIATE");
  if (rc == SQLITE_OK) {
    rc = Exec(db, kSchema);
    if (rc == SQLITE_OK) rc = EnsureHiveRoot(db, HiveTag(Hive::LocalMachine));
    if (rc == SQLITE_OK) rc = EnsureHiveRoot(db, HiveTag(Hive::CurrentUser));
    if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK) Exec(db, "ROLLBACK");
  }
  if (rc != SQLITE_OK) return OpenFailed(db, rc, path);
  g_db = db;
  g_db_pid = ::getpid();
  g_db_path = path;
  *out = db;
  return kOk;
}

// Splits a key path into its parts; leading backslashes and one trailing backslash are
// ignored. kOk or kInvalidParameter.
int SplitKey(std::string_view key, std::vector<std::string_view>& parts) {
  parts.clear();
  if (key.size() > kMaxKeyPath + 8) return kInvalidParameter;
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  if (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  if (key.size() > kMaxKeyPath) return kInvalidParameter;
  if (key.empty()) return kOk;
  size_t start = 0;
  while (true) {
    size_t end = key.find('\\', start);
    std::string_view part = key.substr(start, end == std::string_view::npos ? key.npos : end - start);
    if (part.empty() || part.size() > kMaxKeyPart) return kInvalidParameter;
    if (part.find('\0') != std::string_view::npos) return kInvalidParameter;
    parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return kOk;
}

int CheckValueName(std::string_view name) {
  if (name.size() > kMaxValueName) return kInvalidParameter;
  if (name.find('\0') != std::string_view::npos) return kInvalidParameter;
  return kOk;
}

// The walk from the hive's root down the key's parts.
std::optional<int64_t> FindKeyWalk(sqlite3* db, Hive hive, const std::vector<std::string_view>& parts,
                                   int* rc) {
  Stmt st(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  if ((*rc = st.prepare_rc()) != SQLITE_OK) return std::nullopt;
  int64_t id = 0;
  for (size_t i = 0; i <= parts.size(); ++i) {
    st.Reset();
    st.Bind(1, id);
    st.Bind(2, i == 0 ? HiveTag(hive) : Fold(parts[i - 1]));
    int r = st.Step();
    if (r != SQLITE_ROW) {
      if (r != SQLITE_DONE) *rc = r;
      return std::nullopt;
    }
    id = st.Int(0);
  }
  return id;
}

// Finds the id of a key; nullopt when missing. *rc gets an SQLite failure code.
std::optional<int64_t> FindKey(sqlite3* db, Hive hive, const std::vector<std::string_view>& parts,
                               int* rc) {
  *rc = SQLITE_OK;
  // Inside a ReadTransaction the walk is made once per key.
  std::string path;
  if (g_read_open && t_read_depth > 0) {
    path = HiveTag(hive);
    for (auto part : parts) path += "\\" + Fold(part);
    auto it = g_key_ids.find(path);
    if (it != g_key_ids.end()) return it->second;
  }
  std::optional<int64_t> id = FindKeyWalk(db, hive, parts, rc);
  if (id && !path.empty()) g_key_ids.emplace(std::move(path), *id);
  return id;
}

int TouchKey(sqlite3* db, int64_t id) {
  Stmt st(db, "UPDATE keys SET mtime = ?2 WHERE id = ?1");
  if (st.prepare_rc() != SQLITE_OK) return st.prepare_rc();
  st.Bind(1, id);
  st.Bind(2, static_cast<int64_t>(zx::ClockTime()));
  int r = st.Step();
  return r == SQLITE_DONE ? SQLITE_OK : r;
}

// Runs fn inside one transaction under the process lock. fn returns a Windows number and
// may set *sql_rc to an SQLite failure; any failure rolls the transaction back.
// Inside a ReadTransaction a read joins its transaction (begun by the first read), and a
// write ends it first.
template <typename Fn>
int Transact(bool writing, Fn&& fn) {
  StoreLock hold;
  sqlite3* db = nullptr;
  int r = OpenLocked(&db);
  if (r != kOk) return r;
  if (t_write_depth > 0 && g_write_active) {
    // Inside a WriteTransaction each call is a savepoint of it: a call that fails undoes
    // only itself, and a failure of the store spoils the whole transaction.
    if (!g_write_open) return g_write_status;
    int rc = ExecCached(db, "SAVEPOINT call");
    if (rc != SQLITE_OK) {
      g_write_failed = true;
      return g_write_status = Fail(rc, true);
    }
    int sql_rc = SQLITE_OK;
    int result = fn(db, &sql_rc);
    if (sql_rc != SQLITE_OK || (writing && result != kOk)) {
      ExecCached(db, "ROLLBACK TO call");
      ExecCached(db, "RELEASE call");
      if (sql_rc != SQLITE_OK) {
        g_write_failed = true;
        return g_write_status = Fail(sql_rc, writing);
      }
      return result;
    }
    ExecCached(db, "RELEASE call");
    return result;
  }
  if (t_read_depth > 0 && !writing) {
    if (!g_read_open) {
      int rc = Exec(db, "BEGIN");
      if (rc != SQLITE_OK) {
        if (IsCorrupt(rc)) CloseLocked();
        return Fail(rc, false);
      }
      g_read_open = true;
    }
    int sql_rc = SQLITE_OK;
    int result = fn(db, &sql_rc);
    if (sql_rc != SQLITE_OK) {
      g_read_open = false;
      g_key_ids.clear();
      Exec(db, "ROLLBACK");
      if (IsCorrupt(sql_rc)) CloseLocked();
      return Fail(sql_rc, false);
    }
    return result;
  }
  EndReadLocked();
  int rc = Exec(db, writing ? "BEGIN IMMEDIATE" : "BEGIN");
  if (rc != SQLITE_OK) {
    if (IsCorrupt(rc)) CloseLocked();
    return Fail(rc, writing);
  }
  int sql_rc = SQLITE_OK;
  int result = fn(db, &sql_rc);
  if (sql_rc != SQLITE_OK) {
    Exec(db, "ROLLBACK");
    if (IsCorrupt(sql_rc)) CloseLocked();
    return Fail(sql_rc, writing);
  }
  if (writing && result != kOk) {
    Exec(db, "ROLLBACK");
    return result;
  }
  rc = Exec(db, "COMMIT");
  if (rc != SQLITE_OK) {
    Exec(db, "ROLLBACK");
    return Fail(rc, writing);
  }
  return result;
}

bool KnownType(uint32_t type) { return type <= 11; }  // REG_NONE .. REG_QWORD

}  // namespace

ReadTransaction::ReadTransaction() {
  if (t_read_depth++ == 0 && t_write_depth == 0) g_lock.lock();
  sqlite3* db = nullptr;
  status_ = OpenLocked(&db);
}

ReadTransaction::~ReadTransaction() {
  if (--t_read_depth == 0) {
    EndReadLocked();
    if (t_write_depth == 0) g_lock.unlock();
  }
}

namespace {

// Ends the outermost WriteTransaction's transaction: committed when asked and nothing
// failed, else rolled back. kOk or the error. Caller holds g_lock.
int FinishWriteLocked(bool commit) {
  g_write_active = false;
  if (!g_write_open) return g_write_status;
  g_write_open = false;
  if (!commit || g_write_failed) {
    Exec(g_db, "ROLLBACK");
    return g_write_failed ? g_write_status : kOk;
  }
  int rc = Exec(g_db, "COMMIT");
  if (rc == SQLITE_OK) return kOk;
  Exec(g_db, "ROLLBACK");
  return g_write_status = Fail(rc, true);
}

}  // namespace

WriteTransaction::WriteTransaction() {
  if (t_read_depth == 0 && t_write_depth == 0) g_lock.lock();
  ++t_write_depth;
  if (g_write_active) {  // joins the transaction that is running
    status_ = g_write_open ? kOk : g_write_status;
    return;
  }
  owner_ = true;
  g_write_active = true;
  g_write_open = false;
  g_write_failed = false;
  sqlite3* db = nullptr;
  status_ = OpenLocked(&db);
  if (status_ == kOk) {
    EndReadLocked();
    int rc = Exec(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) {
      g_write_open = true;
    } else {
      status_ = Fail(rc, true);
      if (IsCorrupt(rc)) CloseLocked();
    }
  }
  g_write_status = status_;
}

int WriteTransaction::Commit() {
  if (done_) return result_;
  done_ = true;
  if (!owner_) {  // the one that began it decides
    result_ = g_write_open && !g_write_failed ? kOk : g_write_status;
  } else {
    result_ = FinishWriteLocked(true);
  }
  return result_;
}

WriteTransaction::~WriteTransaction() {
  if (!done_) {
    if (!owner_) {
      // An inner scope left without Commit: the whole transaction is given up.
      if (!g_write_failed) g_write_status = kCantWrite;
      g_write_failed = true;
    } else {
      FinishWriteLocked(false);
    }
  }
  if (--t_write_depth == 0 && t_read_depth == 0) g_lock.unlock();
}

void SetStorePath(const std::filesystem::path& file) {
  StoreLock hold;
  if (file.empty()) {
    g_override.reset();
  } else {
    g_override = file;
  }
}

std::filesystem::path StorePath() {
  StoreLock hold;
  return CurrentPath();
}

int KeyExists(Hive hive, std::string_view key) {
  std::vector<std::string_view> parts;
  if (int r = SplitKey(key, parts); r != kOk) return r;
  return Transact(false, [&](sqlite3* db, int* rc) {
    return FindKey(db, hive, parts, rc) ? kOk : kFileNotFound;
  });
}

int CreateKey(Hive hive, std::string_view key) {
  std::vector<std::string_view> parts;
  if (int r = SplitKey(key, parts); r != kOk) return r;
  return Transact(true, [&](sqlite3* db, int* rc) {
    std::vector<std::string_view> none;
    std::optional<int64_t> root = FindKey(db, hive, none, rc);
    if (*rc != SQLITE_OK) return kCantWrite;
    if (!root) {
      if ((*rc = EnsureHiveRoot(db, HiveTag(hive))) != SQLITE_OK) return kCantWrite;
      root = FindKey(db, hive, none, rc);
      if (!root) return kCantWrite;
    }
    int64_t id = *root;
    int64_t now = static_cast<int64_t>(zx::ClockTime());
    for (auto part : parts) {
      Stmt find(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
      if ((*rc = find.prepare_rc()) != SQLITE_OK) return kCantWrite;
      find.Bind(1, id);
      find.Bind(2, Fold(part));
      int s = find.Step();
      if (s == SQLITE_ROW) {
        id = find.Int(0);
        continue;
      }
      if (s != SQLITE_DONE) {
        *rc = s;
        return kCantWrite;
      }
      Stmt ins(db, "INSERT INTO keys(parent, name, fold, mtime) VALUES(?1, ?2, ?3, ?4)");
      if ((*rc = ins.prepare_rc()) != SQLITE_OK) return kCantWrite;
      ins.Bind(1, id);
      ins.Bind(2, part);
      ins.Bind(3, Fold(part));
      ins.Bind(4, now);
      if ((s = ins.Step()) != SQLITE_DONE) {
        *rc = s;
        return kCantWrite;
      }
      int64_t child = sqlite3_last_insert_rowid(db);
      if ((*rc = TouchKey(db, id)) != SQLITE_OK) return kCantWrite;
      id = child;
    }
    return kOk;
  });
}

int DeleteKeyTree(Hive hive, std::string_view key) {
  std::vector<std::string_view> parts;
  if (int r = SplitKey(key, parts); r != kOk) return r;
  if (parts.empty()) return kAccessDenied;  // a whole hive is never deleted
  return Transact(true, [&](sqlite3* db, int* rc) {
    std::optional<int64_t> id = FindKey(db, hive, parts, rc);
    if (*rc != SQLITE_OK) return kCantWrite;
    if (!id) return kFileNotFound;
    const char* const sqls[] = {
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id)"
        " DELETE FROM vals WHERE key IN (SELECT id FROM t)",
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id)"
        " DELETE FROM keys WHERE id IN (SELECT id FROM t)",
    };
    for (const char* sql : sqls) {
      Stmt st(db, sql);
      if ((*rc = st.prepare_rc()) != SQLITE_OK) return kCantWrite;
      st.Bind(1, *id);
      int s = st.Step();
      if (s != SQLITE_DONE) {
        *rc = s;
        return kCantWrite;
      }
    }
    std::vector<std::string_view> parent(parts.begin(), parts.end() - 1);
    std::optional<int64_t> pid = FindKey(db, hive, parent, rc);
    if (pid && *rc == SQLITE_OK) *rc = TouchKey(db, *pid);
    return kOk;
  });
}

int EnumSubkeys(Hive hive, std::string_view key, std::vector<std::string>& names) {
  names.clear();
  std::vector<std::string_view> parts;
  if (int r = SplitKey(key, parts); r != kOk) return r;
  return Transact(false, [&](sqlite3* db, int* rc) {
    std::optional<int64_t> id = FindKey(db, hive, parts, rc);
    if (!id) return kFileNotFound;
    Stmt st(db, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold");
    if ((*rc = st.prepare_rc()) != SQLITE_OK) return kCantRead;
    st.Bind(1, *id);
    int s;
    while ((s = st.Step()) == SQLITE_ROW) names.push_back(st.Blob(0));
    if (s != SQLITE_DONE) *rc = s;
    return kOk;
  });
}

int KeyLastWriteTime(Hive hive, std::string_view key, int64_t& unix_seconds) {
  std::vector<std::string_view> parts;
  if (int r = SplitKey(key, parts); r != kOk) return r;
  return Transact(false, [&](sqlite3* db, int* rc) {
    std::optional<int64_t> id = FindKey(db, hive, parts, rc);
    if (!id) return kFileNotFound;
    Stmt st(db, "SELECT mtime FROM keys WHERE id = ?1");
    if ((*rc = st.prepare_rc()) != SQLITE_OK) return kCantRead;
    st.Bind(1, *id);
    int s = st.Step();
    if (s != SQLITE_ROW) {
      if (s != SQLITE_DONE) *rc = s;
      return kFileNotFound;
    }
    unix_seconds = st.Int(0);
    return kOk;
  });
}

int QueryValue(Hive hive, std::string_view key, std::string_view name, Value& out) {
  std::vector<std::string_view> parts;
  if (int r = SplitKey(key, parts); r != kOk) return r;
  if (int r = CheckValueName(name); r != kOk) return r;
  return Transact(false, [&](sqlite3* db, int* rc) {
    std::optional<int64_t> id = FindKey(db, hive, parts, rc);
    if (!id) return kFileNotFound;
    Stmt st(db, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    if ((*rc = st.prepare_rc()) != SQLITE_OK) return kCantRead;
    st.Bind(1, *id);
    st.Bind(2, Fold(name));
    int s = st.Step();
    if (s != SQLITE_ROW) {
      if (s != SQLITE_DONE) *rc = s;
      return kFileNotFound;
    }
    out.type = static_cast<uint32_t>(st.Int(0));
    std::string data = st.Blob(1);
    out.data.assign(data.begin(), data.end());
    return kOk;
  });
}

int SetValue(Hive hive, std::string_view key, std::string_view name, uint32_t type,
             const void* data, size_t size) {
  std::vector<std::string_view> parts;
  if (int r = SplitKey(key, parts); r != kOk) return r;
  if (int r = CheckValueName(name); r != kOk) return r;
  if (!KnownType(type) || size > kMaxDataSize || (data == nullptr && size != 0)) {
    return kInvalidParameter;
  }
  if (type == kRegDword && size != 4) return kInvalidParameter;
  return Transact(true, [&](sqlite3* db, int* rc) {
    std::optional<int64_t> id = FindKey(db, hive, parts, rc);
    if (*rc != SQLITE_OK) return kCantWrite;
    if (!id) return kFileNotFound;
    // The stored spelling follows the latest write, as on Windows when a value is replaced.
    Stmt st(db, "INSERT OR REPLACE INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)");
    if ((*rc = st.prepare_rc()) != SQLITE_OK) return kCantWrite;
    st.Bind(1, *id);
    st.Bind(2, name);
    st.Bind(3, Fold(name));
    st.Bind(4, static_cast<int64_t>(type));
    st.BindBlob(5, data, size);
    int s = st.Step();
    if (s != SQLITE_DONE) {
      *rc = s;
      return kCantWrite;
    }
    *rc = TouchKey(db, *id);
    return kOk;
  });
}

int DeleteValue(Hive hive, std::string_view key, std::string_view name) {
  std::vector<std::string_view> parts;
  if (int r = SplitKey(key, parts); r != kOk) return r;
  if (int r = CheckValueName(name); r != kOk) return r;
  return Transact(true, [&](sqlite3* db, int* rc) {
    std::optional<int64_t> id = FindKey(db, hive, parts, rc);
    if (*rc != SQLITE_OK) return kCantWrite;
    if (!id) return kFileNotFound;
    Stmt st(db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    if ((*rc = st.prepare_rc()) != SQLITE_OK) return kCantWrite;
    st.Bind(1, *id);
    st.Bind(2, Fold(name));
    int s = st.Step();
    if (s != SQLITE_DONE) {
      *rc = s;
      return kCantWrite;
    }
    if (sqlite3_changes(db) == 0) return kFileNotFound;
    *rc = TouchKey(db, *id);
    return kOk;
  });
}

int EnumValues(Hive hive, std::string_view key, std::vector<std::pair<std::string, Value>>& values) {
  values.clear();
  std::vector<std::string_view> parts;
  if (int r = SplitKey(key, parts); r != kOk) return r;
  return Transact(false, [&](sqlite3* db, int* rc) {
    std::optional<int64_t> id = FindKey(db, hive, parts, rc);
    if (!id) return kFileNotFound;
    Stmt st(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold");
    if ((*rc = st.prepare_rc()) != SQLITE_OK) return kCantRead;
    st.Bind(1, *id);
    int s;
    while ((s = st.Step()) == SQLITE_ROW) {
      Value v;
      v.type = static_cast<uint32_t>(st.Int(1));
      std::string data = st.Blob(2);
      v.data.assign(data.begin(), data.end());
      values.emplace_back(st.Blob(0), std::move(v));
    }
    if (s != SQLITE_DONE) *rc = s;
    return kOk;
  });
}

int Flush() {
  StoreLock hold;
  sqlite3* db = nullptr;
  int r = OpenLocked(&db);
  if (r != kOk) return r;
  if (t_write_depth > 0 && g_write_active) return kOk;  // written through when it commits
  EndReadLocked();  // a checkpoint cannot pass an open snapshot
  int rc = Exec(db, "PRAGMA wal_checkpoint(FULL)");
  return rc == SQLITE_OK ? kOk : Fail(rc, true);
}

int CheckStore(std::string* why) {
  StoreLock hold;
  if (t_write_depth > 0 && g_write_active) return g_write_open ? kOk : g_write_status;
  EndReadLocked();
  const std::string file = CurrentPath().string();
  auto tell = [&](int err, const std::string& detail) {
    if (why != nullptr) *why = "registry store " + file + ": " + ErrorText(err) + " (" + detail + ")";
    return err;
  };
  sqlite3* db = nullptr;
  int r = OpenLocked(&db);
  if (r != kOk) return tell(r, g_open_message);
  // Every page read back: a store whose pages were damaged would otherwise give its
  // values as missing, and the program would run on defaults without a word.
  std::string verdict;
  auto collect = [](void* out, int, char** values, char**) {
    auto* text = static_cast<std::string*>(out);
    if (text->size() < 400 && values[0] != nullptr) {
      if (!text->empty()) *text += "; ";
      *text += values[0];
    }
    return 0;
  };
  int rc = sqlite3_exec(db, "PRAGMA quick_check", collect, &verdict, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    int err = Fail(rc, false);
    if (err == kCantRead) err = kCantOpen;
    if (IsCorrupt(rc)) CloseLocked();
    return tell(err, message);
  }
  if (verdict != "ok") {
    CloseLocked();
    return tell(kCantOpen, verdict.empty() ? "integrity check gave no answer" : verdict);
  }
  // A write that changes nothing, committed: tells a read-only or locked store.
  rc = Exec(db, "BEGIN IMMEDIATE");
  if (rc == SQLITE_OK) {
    rc = Exec(db, "UPDATE keys SET mtime = mtime WHERE id = (SELECT min(id) FROM keys)");
    if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK) Exec(db, "ROLLBACK");
  }
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    return tell(Fail(rc, true), message);
  }
  return kOk;
}

std::string ErrorText(int err) {
  switch (err) {
    case kOk: return "no error";
    case kFileNotFound: return "key or value not found";
    case kAccessDenied: return "access denied";
    case kStoreReadOnly: return "the store is read-only";
    case kStoreLocked: return "the store is locked by another process";
    case kInvalidData: return "value of another type or size";
    case kInvalidParameter: return "invalid key or value name, data or type";
    case kCantOpen: return "the store cannot be opened (not a database, corrupt, or no rights)";
    case kCantRead: return "the store cannot be read";
    case kCantWrite: return "the store cannot be written";
    default: return "error " + std::to_string(err);
  }
}

int BusyMillis() {
  const char* env = std::getenv("ZARIX_STORE_BUSY_MS");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    long ms = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && ms >= 0 && ms <= 600000) return static_cast<int>(ms);
  }
  return 10000;
}

BusyLimit::BusyLimit(int ms) : previous_(t_busy_limit) { t_busy_limit = ms < 0 ? 0 : ms; }
BusyLimit::~BusyLimit() { t_busy_limit = previous_; }

void CloseStore() {
  StoreLock hold;
  CloseLocked();
}

int ReadDword(Hive hive, std::string_view key, std::string_view name, uint32_t& out) {
  Value v;
  int r = QueryValue(hive, key, name, v);
  if (r != kOk) return r;
  if (v.type != kRegDword || v.data.size() != 4) return kInvalidData;
  uint32_t x = 0;
  for (int i = 3; i >= 0; --i) x = (x << 8) | v.data[static_cast<size_t>(i)];
  out = x;
  return kOk;
}

int WriteDword(Hive hive, std::string_view key, std::string_view name, uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return SetValue(hive, key, name, kRegDword, b, 4);
}

int ReadString(Hive hive, std::string_view key, std::string_view name, std::string& out) {
  Value v;
  int r = QueryValue(hive, key, name, v);
  if (r != kOk) return r;
  if (v.type != kRegSz && v.type != kRegExpandSz) return kInvalidData;
  std::string s(v.data.begin(), v.data.end());
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  out = std::move(s);
  return kOk;
}

int WriteString(Hive hive, std::string_view key, std::string_view name, std::string_view text,
                uint32_t type) {
  if (type != kRegSz && type != kRegExpandSz && type != kRegMultiSz) return kInvalidParameter;
  std::string data(text);
  if (type == kRegMultiSz && !data.empty() && data.back() != '\0') data.push_back('\0');
  data.push_back('\0');
  return SetValue(hive, key, name, type, data.data(), data.size());
}

}  // namespace zx::registry
