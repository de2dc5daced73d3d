// reg: inspect and change the registry store from the command line, in the manner of the
// Windows tool of the same name.
//   reg query KEY [/v NAME | /ve] [/s]
//   reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//   reg export KEY FILE [/y]
//   reg import FILE
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/buildinfo/arguments.h"
#include "platform/paths/paths.h"
#include "platform/reg/regfile.h"
#include "platform/registry/registry.h"
#include "platform/root/root.h"

namespace reg = zx::registry;
namespace rf = zx::regfile;
using reg::Hive;

namespace {

// The import limit is 64 << 20 = 67,108,864 bytes.
constexpr size_t kMaxImportFile = 64u << 20;
const char kNotFound[] = "The system was unable to find the specified registry key or value.";

int Error(const std::string& text) {
  std::fprintf(stderr, "ERROR: %s\n", text.c_str());
  return 1;
}

// Maps a store code to its message; a code with no case of its own is printed with its number.
int StoreError(int code) {
  switch (code) {
    case reg::kFileNotFound: return Error(kNotFound);
    case reg::kCantOpen: return Error("The registry store cannot be opened.");
    case reg::kInvalidParameter: return Error("Invalid key or value name, data or type.");
    case reg::kAccessDenied: return Error("Access is denied.");
    case reg::kStoreLocked: return Error("The registry store is locked by another process.");
    case reg::kStoreReadOnly: return Error("The registry store is read-only.");
    default: return Error("Error accessing the registry (code " + std::to_string(code) + ").");
  }
}

int Success() {
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Only an answer starting with y or Y counts as yes. An empty line, any other answer or the end of
// input counts as no, and every caller then cancels.
bool Confirm(const std::string& question) {
  std::printf("%s (Yes/No)? ", question.c_str());
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// A switch may start with '/' or '-', so '/v' and '-v' name the same switch; the rest is compared
// through NameEquals.
bool IsOption(const std::string& arg, const char* name) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
  return zx::paths::NameEquals(std::string_view(arg).substr(1), name);
}

// The options after the key: /x flags and /x VALUE pairs.
struct Options {
  // The has_* flags tell an empty value such as /d "" apart from a switch that was not given at
  // all.
  bool has_v = false, ve = false, va = false, s = false, f = false, y = false, has_t = false,
       has_d = false, has_sep = false;
  std::string v, t, d, sep;
  std::vector<std::string> words;  // arguments that are no options
};

// Walks argv from first. The switches /v, /t and /d, and /s for add as the separator, consume the
// next argument; the others set flags; plain arguments land in words. On false, error holds the
// message and o may be partly filled.
bool ParseOptions(int argc, char** argv, int first, bool s_takes_value, Options& o, std::string& error) {
  // A switch given twice is refused, not settled by the last one: "/v A ... /v B" or two
  // types would otherwise write what the command line does not plainly say.
  std::vector<std::string> seen;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // Duplicates are found on the switch text without its prefix, lowercased, so /F after -f is
    // refused as well.
    if (a.size() > 1 && (a[0] == '/' || a[0] == '-')) {
      std::string lower = a.substr(1);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const auto& s : seen) {
        if (s == lower) {
          error = "Invalid syntax: " + a + " is given more than once.";
          return false;
        }
      }
      seen.push_back(lower);
    }
    // An argument taken as a value is skipped by ++i, so data that looks like a switch, as in /d
    // /f, is stored as data and never read as an option.
    auto take = [&](std::string& into, bool& flag) {
      if (i + 1 >= argc) {
        error = "Missing value after " + a + ".";
        return false;
      }
      into = argv[++i];
      flag = true;
      return true;
    };
    if (IsOption(a, "v")) {
      if (!take(o.v, o.has_v)) return false;
    } else if (IsOption(a, "t")) {
      if (!take(o.t, o.has_t)) return false;
    } else if (IsOption(a, "d")) {
      if (!take(o.d, o.has_d)) return false;
    } else if (IsOption(a, "s")) {
      if (s_takes_value) {
        if (!take(o.sep, o.has_sep)) return false;
      } else {
        o.s = true;
      }
    } else if (IsOption(a, "ve")) {
      o.ve = true;
    } else if (IsOption(a, "va")) {
      o.va = true;
    } else if (IsOption(a, "f")) {
      o.f = true;
    } else if (IsOption(a, "y")) {
      o.y = true;
    } else if (a.size() > 1 && a[0] == '/' && a.find('/', 1) == std::string::npos) {
      error = "Invalid option " + a + ".";
      return false;
    } else {
      o.words.push_back(a);
    }
  }
  // /v, /ve and /va each pick which value to act on, so at most one may appear.
  if ((o.has_v ? 1 : 0) + (o.ve ? 1 : 0) + (o.va ? 1 : 0) > 1) {
    error = "Invalid syntax: only one of /v, /ve and /va.";
    return false;
  }
  return true;
}

// The stored spelling of a key path; the given one where a part cannot be found.
std::string Canonical(Hive hive, const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    std::vector<std::string> names;
    // Lists the subkeys under the prefix built so far and takes the stored spelling of a matching
    // part. If listing fails, the given spelling is kept and later parts are still looked up under
    // it. With several matches, the last one listed wins.
    if (reg::EnumSubkeys(hive, out, names) == reg::kOk) {
      for (const auto& n : names) {
        if (zx::paths::NameEquals(n, part)) part = n;
      }
    }
    out += (out.empty() ? "" : "\\") + part;
    // end + 1 passes the size after the last part, which ends the loop; an empty path gives an
    // empty result.
    start = end + 1;
  }
  return out;
}

// A row holds four spaces, the name (or (Default) for the unnamed value), the type name and the
// shown data, with four spaces between them.
std::string ValueLine(const std::string& name, const reg::Value& v) {
  return "    " + (name.empty() ? std::string("(Default)") : name) + "    " + rf::TypeName(v.type) +
         "    " + rf::DisplayData(v) + "\n";
}

std::string Join(const std::string& path, const std::string& child) {
  return path.empty() ? child : path + "\\" + child;
}

// Prints one key and, with recurse, everything below it. Returns a store error or kOk.
int QueryTree(Hive hive, const std::string& path, const Options& o, bool recurse, long& matches) {
  std::vector<std::pair<std::string, reg::Value>> values;
  int r = reg::EnumValues(hive, path, values);
  if (r != reg::kOk) return r;
  std::string out;
  // With /v or /ve only the matching value is printed; for /ve, wanted is the empty name.
  bool want_one = o.has_v || o.ve;
  std::string wanted = o.ve ? std::string() : o.v;
  for (const auto& [name, v] : values) {
    if (want_one && !zx::paths::NameEquals(name, wanted)) continue;
    out += ValueLine(name, v);
    ++matches;
  }
  // A key's header is printed when all values are listed or when a value matched; with /s /v, keys
  // without that value print nothing.
  if (!want_one || !out.empty()) {
    std::printf("%s\n%s", rf::FullKeyName(hive, path).c_str(), out.c_str());
    if (!out.empty() || recurse) std::printf("\n");
  }
  std::vector<std::string> subkeys;
  if ((r = reg::EnumSubkeys(hive, path, subkeys)) != reg::kOk) return r;
  // matches is shared by reference through the recursion, so it counts hits over the whole
  // subtree; the first store error stops the walk.
  for (const auto& sub : subkeys) {
    if (recurse) {
      if ((r = QueryTree(hive, Join(path, sub), o, true, matches)) != reg::kOk) return r;
    } else if (!want_one) {
      std::printf("%s\n", rf::FullKeyName(hive, Join(path, sub)).c_str());
    }
  }
  return reg::kOk;
}

int Query(Hive hive, const std::string& path, const Options& o) {
  // A missing key is reported before anything is printed; Canonical then gives the stored spelling
  // for the output.
  if (int r = reg::KeyExists(hive, path); r != reg::kOk) return StoreError(r);
  std::string key = Canonical(hive, path);
  long matches = 0;
  // A single-value query without /s checks the value first, so a missing value fails with no
  // partial output. With /s, the search reports its count instead.
  if ((o.has_v || o.ve) && !o.s) {
    reg::Value v;
    int r = reg::QueryValue(hive, key, o.ve ? "" : o.v, v);
    // Every key has a default value to ask for, set or not.
    if (r == reg::kFileNotFound && o.ve) {
      std::printf("\n%s\n    (Default)    REG_SZ    (value not set)\n\n", rf::FullKeyName(hive, key).c_str());
      return 0;
    }
    if (r != reg::kOk) return StoreError(r);
  }
  std::printf("\n");
  if (int r = QueryTree(hive, key, o, o.s, matches); r != reg::kOk) return StoreError(r);
  if (o.s && (o.has_v || o.ve)) {
    std::printf("End of search: %ld match(es) found.\n", matches);
    // A search that finds nothing still prints its count, 0, and exits with 1.
    if (matches == 0) return 1;
  }
  return 0;
}

int Add(Hive hive, const std::string& path, const Options& o) {
  // With no /v or /ve, only the key is created, so /t or /d would have nothing to apply to.
  if (!o.has_v && !o.ve) {
    if (o.has_t || o.has_d) return Error("Invalid syntax: /t and /d need /v or /ve.");
    int r = reg::CreateKey(hive, path);
    return r == reg::kOk ? Success() : StoreError(r);
  }
  // ParseKeyName gives an empty path for a bare hive such as HKLM or HKLM\.
  if (path.empty()) return Error("Invalid key name: values cannot be written on the root of a hive.");
  uint32_t type = reg::kRegSz;
  // Without /t the data is REG_SZ. TypeFromName takes full names only, such as REG_DWORD.
  if (o.has_t && !rf::TypeFromName(o.t, type)) return Error("Invalid type " + o.t + ".");
  // A number has no empty form: without /d it would silently be 0.
  if ((type == reg::kRegDword || type == 11) && !o.has_d)
    return Error("Invalid syntax: /t " + std::string(rf::TypeName(type)) + " needs /d DATA.");
  reg::Value value;
  std::string why;
  // The error text from DataFromText has no full stop, so one is added here.
  if (!rf::DataFromText(type, o.d, o.sep, value, why)) return Error(why + ".");
  std::string name = o.ve ? std::string() : o.v;
  reg::Value old;
  // The question comes only when the value already exists and /f is absent; if the lookup fails
  // for any reason, nothing is asked.
  if (!o.f && reg::QueryValue(hive, path, name, old) == reg::kOk) {
    if (!Confirm("Value " + (name.empty() ? std::string("(Default)") : name) + " exists, overwrite")) {
      return Error("The operation was cancelled by the user.");
    }
  }
  // The key is created first, so a value can be added under a key that does not exist yet.
  int r = reg::CreateKey(hive, path);
  if (r == reg::kOk) r = reg::SetValue(hive, path, name, value.type, value.data.data(), value.data.size());
  return r == reg::kOk ? Success() : StoreError(r);
}

int Delete(Hive hive, const std::string& path, const Options& o) {
  if (int r = reg::KeyExists(hive, path); r != reg::kOk) return StoreError(r);
  // full, in stored spelling, serves only the questions; the store calls below use the path as
  // given.
  std::string full = rf::FullKeyName(hive, Canonical(hive, path));
  if (o.has_v || o.ve) {
    std::string name = o.ve ? std::string() : o.v;
    reg::Value v;
    // The value must exist before the question is asked, so a missing value fails without asking.
    if (int r = reg::QueryValue(hive, path, name, v); r != reg::kOk) return StoreError(r);
    if (!o.f && !Confirm("Delete the registry value " + (name.empty() ? std::string("(Default)") : name))) {
      return Error("The operation was cancelled by the user.");
    }
    int r = reg::DeleteValue(hive, path, name);
    return r == reg::kOk ? Success() : StoreError(r);
  }
  // /va deletes each enumerated value and stops at the first failure; subkeys and the key itself
  // stay.
  if (o.va) {
    if (!o.f && !Confirm("Delete all values under the registry key " + full)) {
      return Error("The operation was cancelled by the user.");
    }
    std::vector<std::pair<std::string, reg::Value>> values;
    int r = reg::EnumValues(hive, path, values);
    for (size_t i = 0; r == reg::kOk && i < values.size(); ++i) r = reg::DeleteValue(hive, path, values[i].first);
    return r == reg::kOk ? Success() : StoreError(r);
  }
  if (!o.f && !Confirm("Permanently delete the registry key " + full)) {
    return Error("The operation was cancelled by the user.");
  }
  int r = reg::DeleteKeyTree(hive, path);
  return r == reg::kOk ? Success() : StoreError(r);
}

// Walks the tree in pre-order: a key's block is added before its subkeys' blocks, so each parent
// comes before its children in the file. The first store error is returned, and blocks already
// collected stay in the vector.
int CollectBlocks(Hive hive, const std::string& path, std::vector<rf::KeyBlock>& blocks) {
  rf::KeyBlock block{hive, path, {}};
  if (int r = reg::EnumValues(hive, path, block.values); r != reg::kOk) return r;
  blocks.push_back(std::move(block));
  std::vector<std::string> subkeys;
  if (int r = reg::EnumSubkeys(hive, path, subkeys); r != reg::kOk) return r;
  for (const auto& sub : subkeys) {
    if (int r = CollectBlocks(hive, Join(path, sub), blocks); r != reg::kOk) return r;
  }
  return reg::kOk;
}

int Export(Hive hive, const std::string& path, const Options& o) {
  // words[0] is the KEY that main put there; words[1] is the FILE.
  if (o.words.size() != 2) return Error("Invalid syntax: reg export KEY FILE [/y].");
  if (int r = reg::KeyExists(hive, path); r != reg::kOk) return StoreError(r);
  std::vector<rf::KeyBlock> blocks;
  // Collecting under the canonical path puts the stored spelling in the file's key lines.
  if (int r = CollectBlocks(hive, Canonical(hive, path), blocks); r != reg::kOk) return StoreError(r);
  std::string text = rf::FormatExport(blocks);
  std::filesystem::path file = zx::paths::ResolvePath(o.words[1]);
  std::error_code ec;
  // If the existence check itself fails, ec is set and exists returns false, so nothing is asked
  // before the write.
  if (std::filesystem::exists(file, ec) && !o.y &&
      !Confirm("File " + o.words[1] + " already exists. Overwrite")) {
    return Error("The operation was cancelled by the user.");
  }
  // Only a regular file, never waiting in the open (a FIFO under the name would hold it).
  const int fd = zx::paths::OpenForWrite(file, 0640);
  // ENXIO and ELOOP are reported as a target that is not a regular file; any other failure gets
  // the plain message.
  if (fd < 0 && (errno == ENXIO || errno == ELOOP)) return Error("Cannot write " + file.string() + ": not a regular file.");
  if (fd < 0) return Error("Cannot write " + file.string() + ".");
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done. EINTR retries; a zero or
  // any other error ends the loop.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A failed close and a short write both count as failure; bytes already written stay in the
  // file.
  if (::close(fd) != 0 || done != text.size()) return Error("Cannot write " + file.string() + ".");
  return Success();
}

int Import(const std::string& name) {
  std::filesystem::path file = zx::paths::ResolvePath(name);
  // Only a regular file, never waiting in the open (a FIFO under the name would hold it).
  std::string text;
  // The read is capped one byte past kMaxImportFile, so the size check below can tell a file at
  // the limit from a larger one.
  const int err = zx::paths::ReadRegularFile(file, kMaxImportFile + 1, text, true);
  if (err == ENXIO) return Error("Cannot open " + file.string() + ": not a regular file.");
  if (err != 0) return Error("Cannot open " + file.string() + ".");
  if (text.size() > kMaxImportFile) return Error("The file is too large.");
  std::vector<rf::ImportOp> ops;
  std::string why;
  // The whole file is parsed before any change, so a syntax error anywhere leaves the store
  // untouched.
  if (!rf::ParseRegFile(text, ops, why)) return Error("Invalid registry file, " + why + ".");
  // Ops run in file order. The first store error stops the import, and the ops already applied
  // remain.
  for (const auto& op : ops) {
    int r = reg::kOk;
    switch (op.kind) {
      case rf::ImportOp::kCreateKey: r = reg::CreateKey(op.hive, op.path); break;
      case rf::ImportOp::kDeleteKey:
        r = reg::DeleteKeyTree(op.hive, op.path);
        // Removing a key or value that is already absent counts as done.
        if (r == reg::kFileNotFound) r = reg::kOk;
        break;
      case rf::ImportOp::kSetValue:
        r = reg::SetValue(op.hive, op.path, op.name, op.value.type, op.value.data.data(), op.value.data.size());
        break;
      case rf::ImportOp::kDeleteValue:
        r = reg::DeleteValue(op.hive, op.path, op.name);
        if (r == reg::kFileNotFound) r = reg::kOk;
        break;
    }
    if (r != reg::kOk) return StoreError(r);
  }
  return Success();
}

int Usage() {
  return Error("Invalid syntax. Use reg query|add|delete|export|import, or reg /? for help.");
}

const char kHelp[] =
    "REG operation [parameters]\n"
    "\n"
    "  reg query KEY [/v NAME | /ve] [/s]\n"
    "  reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  reg export KEY FILE [/y]\n"
    "  reg import FILE\n"
    "\n"
    "  KEY   HKLM\\path or HKCU\\path (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER)\n"
    "  /v    the value NAME        /ve  the default (unnamed) value   /va  all values of the key\n"
    "  /t    REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY,\n"
    "        REG_NONE; a number type needs /d\n"
    "  /s    query: also every key below; add: the separator of REG_MULTI_SZ strings (\\0)\n"
    "  /d    the data                 /f   no question before overwriting or deleting\n"
    "  /y    export: overwrite FILE without a question\n"
    "\n"
    "Exit code: 0 done, 1 refused or failed. The store is $ZARIX_ROOT/registry.db.\n";

// "/?" or "-?" anywhere: the help text, as the Windows tool gives it for any operation.
bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "/?" || a == "-?") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  static const zx::ProgramUsage usage{"reg", "query|add|delete|export|import ... | /? | --help | --version",
                                      "Reads and changes the registry store of the state root ($ZARIX_ROOT)."};
  // A result of zero or more ends the program with that code; a negative one leaves the arguments
  // to the parsing below.
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kOwn); done >= 0) return done;
  // The store it may make and the files it exports are not open to others, whatever the mask.
  zx::LimitCreationModes();
  // Checked before the argument count, so reg /? on its own prints the help.
  if (AsksForHelp(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc < 3) return Usage();
  std::string command = argv[1];
  // import takes a FILE, not a KEY, so it is dispatched before key parsing and accepts exactly one
  // argument.
  if (zx::paths::NameEquals(command, "import")) {
    if (argc != 3) return Usage();
    return Import(argv[2]);
  }
  Hive hive;
  std::string path;
  if (!rf::ParseKeyName(argv[2], hive, path)) return Error("Invalid key name " + std::string(argv[2]) + ".");
  Options o;
  std::string why;
  bool add = zx::paths::NameEquals(command, "add");
  // add is passed as s_takes_value, so /s reads a separator there and is the recurse flag for the
  // other commands.
  if (!ParseOptions(argc, argv, 3, add, o, why)) return Error(why);
  // With KEY as words[0], export gets its KEY FILE pair, and every other command must have exactly
  // one word.
  o.words.insert(o.words.begin(), argv[2]);
  // A command that only reads or removes finds nothing in a store that does not exist, and
  // makes none: it asks an empty store of its own, in memory. (The store's library creates
  // the store, and the state root with it, on first use, which is right for what writes; a
  // query run as root without ZARIX_ROOT made /var/lib/zarix before the package could.)
  const bool changes_nothing_absent = zx::paths::NameEquals(command, "query") ||
                                      zx::paths::NameEquals(command, "export") ||
                                      zx::paths::NameEquals(command, "delete");
  std::error_code absent;
  // !absent requires the existence check itself to have succeeded; if it failed, the configured
  // store is kept.
  if (changes_nothing_absent && !std::filesystem::exists(reg::StorePath(), absent) && !absent) {
    reg::SetStorePath(":memory:");
  }
  if (zx::paths::NameEquals(command, "export")) return Export(hive, path, o);
  // Export has already returned, so a second word here is an unexpected argument.
  if (o.words.size() != 1) return Error("Invalid syntax: unexpected " + o.words[1] + ".");
  if (zx::paths::NameEquals(command, "query")) return Query(hive, path, o);
  if (add) return Add(hive, path, o);
  if (zx::paths::NameEquals(command, "delete")) return Delete(hive, path, o);
  return Usage();
}
