// The registry store: Windows-style keys and typed values kept in one SQLite database
// under the state root, shared by every program of the system.
//
// Every call is one short transaction (or part of a ReadTransaction); a value written by
// one process is seen at once by the others. Key and value names are case-insensitive and case-preserving; a leading
// backslash of a key path is ignored; the empty value name is the key's default value.
// Results are Windows error numbers (0 = success) so callers can keep Windows semantics.
// Each process keeps one connection, shared by its threads under a lock. A child made by
// fork() must exec before it uses the store (an SQLite connection cannot cross a fork).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::registry {

enum class Hive { LocalMachine, CurrentUser };

// Windows value type codes; the data is kept as the raw bytes Windows would keep.
enum : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
};

// Windows error numbers the calls return.
enum : int {
  kOk = 0,
  kFileNotFound = 2,       // key or value missing
  kAccessDenied = 5,
  kStoreReadOnly = 19,     // the store's file or folder takes no writes
  kStoreLocked = 33,       // another process held the store locked past the busy time
  kInvalidData = 13,
  kInvalidParameter = 87,  // bad name, path too long, unknown type
  kMoreData = 234,
  kNoMoreItems = 259,
  kCantOpen = 1011,        // the store cannot be opened (corrupt file, no rights)
  kCantRead = 1012,
  kCantWrite = 1013,
};

// Longest key path (characters, without the hive) and value name the store accepts.
constexpr size_t kMaxKeyPath = 255 * 2 + 1;  // a full path of several 255-character parts is allowed
constexpr size_t kMaxKeyPart = 255;
constexpr size_t kMaxValueName = 16383;

struct Value {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// The database file: StateRoot()/registry.db unless overridden (tests); an empty path
// returns to the default. The root folder is created when missing.
void SetStorePath(const std::filesystem::path& file);
std::filesystem::path StorePath();

// Writes the store's journal into the database file (a checkpoint); kOk or an error.
int Flush();

// Checks that this process can use the store: it opens, every page reads back sound (an
// integrity check) and it takes a write. kOk, or kCantOpen (no database, corrupt, no
// rights), kStoreLocked or kStoreReadOnly; `why` then names the file and the cause, for an
// operator. Meant for a program's start, before it reads its settings.
int CheckStore(std::string* why);

// An operator's text for an error number of this module ("the store is locked by another
// process", ...).
std::string ErrorText(int err);

// How long a call waits for a store another process holds locked: ZARIX_STORE_BUSY_MS
// milliseconds when set (0..600000), else 10 s. Read when the store is opened.
int BusyMillis();
// While one lives, the calls of the thread that made it wait at most `ms` (never more than
// BusyMillis) for a store another process holds. The process's other threads wait for the
// store while one of its calls waits: a thread that can try again later (a background
// writer) waits in short tries instead, so that a statement's write is not held behind it
// for a whole busy time. Nests; make and end it on one thread.
class BusyLimit {
 public:
  explicit BusyLimit(int ms);
  ~BusyLimit();
  BusyLimit(const BusyLimit&) = delete;
  BusyLimit& operator=(const BusyLimit&) = delete;

 private:
  int previous_;
};

// Closes this process's connection; the next call opens it again.
void CloseStore();

// Many reads as one transaction: while a ReadTransaction lives, the calls of the thread
// that made it run inside one read transaction (one snapshot of the store, its lock taken
// once) instead of one transaction each. Other threads of the process wait for the store
// until it ends, so keep it around a batch of reads (loading settings) and do not wait on
// other threads inside it. A write made inside it ends the snapshot first and is committed
// at once as usual; later reads start a new snapshot. Values other processes write while
// it lives are seen after it ends. Nests; make and end it on one thread (it is not
// movable). status() is kOk, or why the store could not be opened (the calls then report
// their own errors).
class ReadTransaction {
 public:
  ReadTransaction();
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  int status() const { return status_; }

 private:
  int status_;
};

// Many calls as one write transaction: while a WriteTransaction lives, the calls of the
// thread that made it (reads and writes) run inside one write transaction, and Commit()
// makes them lasting at once; without Commit the destructor rolls all of them back. Other
// processes, and the store after a crash, see all of it or none, so a set of values that
// belongs together (a parameter set) is never left half written. A call that fails in it
// undoes only itself; a failure of the store itself spoils the whole transaction, and
// Commit then rolls back and reports it. Other threads of the process wait for the store
// until it ends: keep it around the writes and do not wait on other threads inside it.
// Nests (also inside a ReadTransaction): an inner one joins the running transaction, whose
// maker's Commit counts; an inner one that ends without Commit spoils it. After Commit
// the calls are single transactions again until the scope ends. Make and end it on
// one thread. status() is kOk, or why the transaction could not begin (the calls in it then
// fail with that error and write nothing).
class WriteTransaction {
 public:
  WriteTransaction();
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  int status() const { return status_; }
  // kOk when committed (for an inner one: when nothing has failed so far), else the error
  // after everything was rolled back. Later calls return the same.
  int Commit();

 private:
  int status_;
  bool owner_ = false;  // this one began the transaction (the others joined it)
  bool done_ = false;
  int result_ = kOk;
};

// Keys.
int KeyExists(Hive hive, std::string_view key);                 // kOk or kFileNotFound
int CreateKey(Hive hive, std::string_view key);                 // creates missing parents too
int DeleteKeyTree(Hive hive, std::string_view key);             // the key and all below it
int EnumSubkeys(Hive hive, std::string_view key, std::vector<std::string>& names);  // sorted
int KeyLastWriteTime(Hive hive, std::string_view key, int64_t& unix_seconds);

// Values. SetValue fails with kFileNotFound when the key does not exist: keys are never
// created implicitly.
int QueryValue(Hive hive, std::string_view key, std::string_view name, Value& out);
int SetValue(Hive hive, std::string_view key, std::string_view name, uint32_t type,
             const void* data, size_t size);
int DeleteValue(Hive hive, std::string_view key, std::string_view name);  // missing = kFileNotFound
int EnumValues(Hive hive, std::string_view key,
               std::vector<std::pair<std::string, Value>>& values);  // in name order

// Conveniences on top of the above.
int ReadDword(Hive hive, std::string_view key, std::string_view name, uint32_t& out);
int WriteDword(Hive hive, std::string_view key, std::string_view name, uint32_t value);
int ReadString(Hive hive, std::string_view key, std::string_view name, std::string& out);  // SZ/EXPAND_SZ, without the NUL
int WriteString(Hive hive, std::string_view key, std::string_view name, std::string_view text,
                uint32_t type = kRegSz);

}  // namespace zx::registry
