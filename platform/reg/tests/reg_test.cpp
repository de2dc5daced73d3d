/*
 * Runs the built reg tool as a child process against a store that the test also reads and writes
 * in-process through the registry library. SetUp makes a temporary directory, and UseRoot points
 * ZARIX_ROOT at a subfolder of it. Reg copies the whole environment, ZARIX_ROOT included, into the
 * child, so the tool and the test use the same state root. Walk flattens a key tree into a map so
 * that an exported tree and its reimport can be compared. ParseRegFile is also called directly to
 * check where parse faults are reported. TearDown closes the store before the directory is
 * removed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/reg/regfile.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/test_paths.h"

// Reg copies this environment as it stands at the call, so a root chosen by UseRoot reaches the
// child.
extern char** environ;

namespace reg_test {

namespace fs = std::filesystem;
namespace reg = zx::registry;
namespace rf = zx::regfile;
using reg::Hive;

namespace {

// Binary mode keeps CRLF line ends as written, so export text can be compared byte for byte; a
// file that does not exist gives an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct RunResult {
  // Stays -1 when the child could not be started.
  int exit_code = -1;
  std::string out, err;
};

class RegTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the array must be writable and not a literal.
    char tmpl[] = "/tmp/zx-regtool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Every test starts on root "a"; switching to another name gives a root with no store yet.
    UseRoot("a");
  }
  void TearDown() override {
    // The store is closed before its files are removed below.
    reg::CloseStore();
    ::unsetenv("ZARIX_ROOT");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  void UseRoot(const std::string& name) {
    ::setenv("ZARIX_ROOT", (dir_ / name).c_str(), 1);
  }
  // Runs the tool with the given arguments and standard input; waits for it.
  RunResult Reg(const std::vector<std::string>& args, const std::string& input = "") {
    // All three streams go through files in the test directory, and each call overwrites them.
    fs::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // reopened for the child.
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> argv{std::string(ZARIX_BIN_DIR) + "/reg"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    // An empty input gives the child immediate end of file, which a confirmation prompt gets as no
    // answer.
    const int input_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    test_support::ChildProcess::Streams streams;
    streams.stdin_fd = input_fd;
    streams.stdout_path = out;
    streams.stderr_path = err;
    test_support::ChildProcess tool;
    RunResult r;
    const bool started = tool.Start(argv[0], argv, env, streams);
    ::close(input_fd);
    EXPECT_TRUE(started);
    // A failed start returns exit code -1 and empty output.
    if (!started) return r;
    r.exit_code = tool.Wait(std::chrono::seconds(60));
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }
  fs::path dir_;
};

// Every key and value below a key, as "path|name" -> value, for comparing trees.
void Walk(Hive hive, const std::string& path, std::map<std::string, reg::Value>& out) {
  // Each key gets a "|<key>" entry with an empty value, so keys without values, like Empty, still
  // count in the comparison.
  out[path + "|<key>"] = {};
  std::vector<std::pair<std::string, reg::Value>> values;
  ASSERT_EQ(reg::EnumValues(hive, path, values), reg::kOk) << path;
  for (auto& [name, v] : values) out[path + "|" + name] = v;
  std::vector<std::string> subkeys;
  ASSERT_EQ(reg::EnumSubkeys(hive, path, subkeys), reg::kOk);
  // An empty path is the hive root, so a child of the root is joined without a leading backslash;
  // an ASSERT failure here returns only from this level.
  for (const auto& s : subkeys) Walk(hive, path.empty() ? s : path + "\\" + s, out);
}

// Compares type and data only, which is what an export and import round trip must keep.
bool operator==(const reg::Value& a, const reg::Value& b) { return a.type == b.type && a.data == b.data; }

struct TypedValue {
  const char* name;
  uint32_t type;
  std::string data;
};

// One value per type and edge case: strings with and without a trailing NUL, a string with CRLF,
// bytes of 0x80 and above, empty binary, the default value (empty name), a name with quotes and
// backslashes, and a 300-byte binary; type 11 is the one that query shows as REG_QWORD.
const std::vector<TypedValue>& EveryType() {
  static const std::vector<TypedValue> values = {
      {"Sz", reg::kRegSz, std::string("Gr\xfc\xdf \"x\" C:\\y\0", 14)},
      {"", reg::kRegSz, std::string("default\0", 8)},
      {"SzNoNul", reg::kRegSz, std::string("raw")},
      {"SzLines", reg::kRegSz, std::string("a\r\nb\0", 5)},
      {"Expand", reg::kRegExpandSz, std::string("%SystemRoot%\\\x80\x81\0", 16)},
      {"Binary", reg::kRegBinary, std::string("\x00\x01\xfe\xff", 4)},
      {"EmptyBinary", reg::kRegBinary, std::string()},
      {"Dword", reg::kRegDword, std::string("\xef\xbe\xad\xde", 4)},
      {"Multi", reg::kRegMultiSz, std::string("one\0two\0\0", 9)},
      {"Qword", 11, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"None", reg::kRegNone, std::string("\x00\x10", 2)},
      {"Name \"with\" \\ marks", reg::kRegDword, std::string("\x01\x00\x00\x00", 4)},
      {"Long", reg::kRegBinary, std::string(300, '\x5a')},
  };
  return values;
}

// Writes the same values into Parameters and Parameters\0 and adds an empty key, exports, then
// imports into a new root and compares the two trees.
TEST_F(RegTool, ExportThenImportIntoAFreshRootGivesTheSameTree) {
  const std::string base = "SYSTEM\\CurrentControlSet\\Services\\Vandor";
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, base + "\\Parameters\\0"), reg::kOk);
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, base + "\\Parameters\\Scheduler"), reg::kOk);
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, base + "\\Empty"), reg::kOk);
  for (const auto& v : EveryType()) {
    ASSERT_EQ(reg::SetValue(Hive::LocalMachine, base + "\\Parameters", v.name, v.type, v.data.data(), v.data.size()),
              reg::kOk) << v.name;
    ASSERT_EQ(reg::SetValue(Hive::LocalMachine, base + "\\Parameters\\0", v.name, v.type, v.data.data(), v.data.size()),
              reg::kOk) << v.name;
  }
  std::map<std::string, reg::Value> before;
  Walk(Hive::LocalMachine, base, before);

  fs::path file = dir_ / "vandor.reg";
  // The key is named in other letter case; the export header below must still carry the stored
  // case.
  RunResult ex = Reg({"export", "HKLM\\system\\currentcontrolset\\services\\VANDOR", file.string()});
  ASSERT_EQ(ex.exit_code, 0) << ex.err;
  // rfind at position 0 is a prefix test: the header, a blank line, then the first key, each
  // ending in CRLF.
  EXPECT_EQ(ReadAll(file).rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\"
                                "CurrentControlSet\\Services\\Vandor]\r\n", 0), 0u);

  // An empty root b, so everything found afterwards comes from the import.
  UseRoot("b");
  RunResult im = Reg({"import", file.string()});
  ASSERT_EQ(im.exit_code, 0) << im.err;
  EXPECT_EQ(im.out, "The operation completed successfully.\n");
  std::map<std::string, reg::Value> after;
  Walk(Hive::LocalMachine, base, after);
  // Equal sizes together with the loop mean that no entry is missing, changed or added.
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    ASSERT_NE(it, after.end()) << k;
    EXPECT_TRUE(it->second == v) << k;
  }
}

// Each case gives the add switches, the stored type and bytes, and the text query must show; for
// example, 9600 is 0x2580, stored little-endian as 80 25 00 00.
TEST_F(RegTool, AddedValuesReadBackInAnotherProcess) {
  struct Case {
    std::vector<std::string> add;
    const char* name;
    uint32_t type;
    std::string data;
    const char* shown;
  } cases[] = {
      {{"/v", "Port", "/d", "COM1"}, "Port", reg::kRegSz, std::string("COM1\0", 5), "REG_SZ    COM1"},
      {{"/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\a"}, "Path", reg::kRegExpandSz,
       std::string("%TEMP%\\a\0", 9), "REG_EXPAND_SZ    %TEMP%\\a"},
      {{"/v", "Baud", "/t", "REG_DWORD", "/d", "9600"}, "Baud", reg::kRegDword, std::string("\x80\x25\0\0", 4),
       "REG_DWORD    0x2580"},
      {{"/v", "Mask", "/t", "reg_dword", "/d", "0xFFFFFFFF"}, "Mask", reg::kRegDword, std::string("\xff\xff\xff\xff", 4),
       "REG_DWORD    0xffffffff"},
      {{"/v", "Big", "/t", "REG_QWORD", "/d", "0x100000000"}, "Big", 11, std::string("\0\0\0\0\1\0\0\0", 8),
       "REG_QWORD    0x100000000"},
      {{"/v", "Blob", "/t", "REG_BINARY", "/d", "00aBFf"}, "Blob", reg::kRegBinary, std::string("\x00\xab\xff", 3),
       "REG_BINARY    00ABFF"},
      {{"/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0bc"}, "List", reg::kRegMultiSz, std::string("a\0bc\0\0", 6),
       "REG_MULTI_SZ    a\\0bc"},
      {{"/v", "List2", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "x#y"}, "List2", reg::kRegMultiSz,
       std::string("x\0y\0\0", 5), "REG_MULTI_SZ    x\\0y"},
      {{"/v", "Nothing", "/t", "REG_NONE"}, "Nothing", reg::kRegNone, std::string(), "REG_NONE    "},
      {{"/ve", "/d", "dflt"}, "", reg::kRegSz, std::string("dflt\0", 5), "(Default)    REG_SZ    dflt"},
  };
  const std::string key = "HKCU\\Software\\Zarix\\HeaterControl\\Parameters";
  // Each value is read back in-process after the tool wrote it, then through a second tool process
  // with query.
  for (const auto& c : cases) {
    std::vector<std::string> args{"add", key};
    args.insert(args.end(), c.add.begin(), c.add.end());
    args.push_back("/f");
    RunResult r = Reg(args);
    ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
    reg::Value v;
    ASSERT_EQ(reg::QueryValue(Hive::CurrentUser, "Software\\Zarix\\HeaterControl\\Parameters", c.name, v), reg::kOk)
        << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(std::string(v.data.begin(), v.data.end()), c.data) << c.name;
    // The default value has an empty name, so it is asked for with /ve instead of /v.
    RunResult q = Reg(c.name[0] ? std::vector<std::string>{"query", key, "/v", c.name}
                          : std::vector<std::string>{"query", key, "/ve"});
    ASSERT_EQ(q.exit_code, 0) << c.name;
    // Query output starts with a blank line, then the full key name, then value lines indented by
    // four spaces.
    EXPECT_NE(q.out.find("\nHKEY_CURRENT_USER\\Software\\Zarix\\HeaterControl\\Parameters\n    "), std::string::npos)
        << q.out;
    EXPECT_NE(q.out.find(std::string(c.shown) + "\n"), std::string::npos) << c.name << ": " << q.out;
  }
  // Values written through the store show up in the tool's listing of the key.
  ASSERT_EQ(reg::WriteDword(Hive::CurrentUser, "Software\\Zarix\\HeaterControl\\Parameters", "Left", 12), reg::kOk);
  RunResult all = Reg({"query", key});
  // 12 is shown as 0xc: lowercase hex without leading zeros.
  EXPECT_NE(all.out.find("    Left    REG_DWORD    0xc\n"), std::string::npos) << all.out;
}

// Every refusal must exit 1 with exactly one line on standard error, starting "ERROR: ".
// 4294967296 is 2^32, one above the largest DWORD; "abc" is an odd count of hex digits; HKCR is
// not a root that the tool accepts.
TEST_F(RegTool, RefusalsGiveExitOneAndOneLine) {
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "SOFTWARE\\Zarix"), reg::kOk);
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "SOFTWARE\\Zarix", "Keep", 1), reg::kOk);
  std::vector<std::vector<std::string>> cases = {
      {"query", "HKLM\\SOFTWARE\\Missing"},
      {"query", "HKLM\\SOFTWARE\\Zarix", "/v", "Missing"},
      {"query", "HKCR\\x"},
      {"add", "HKLM\\SOFTWARE\\Zarix", "/v", "Keep", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
      {"add", "HKLM\\SOFTWARE\\Zarix", "/v", "Keep", "/t", "REG_DWORD", "/d", "12x", "/f"},
      {"add", "HKLM\\SOFTWARE\\Zarix", "/v", "Keep", "/t", "REG_BINARY", "/d", "abc", "/f"},
      {"add", "HKLM\\SOFTWARE\\Zarix", "/v", "Keep", "/t", "REG_WHATEVER", "/f"},
      {"add", "HKLM\\SOFTWARE\\Zarix\\" + std::string(256, 'k'), "/f"},
      {"delete", "HKLM\\SOFTWARE\\Zarix", "/v", "Missing", "/f"},
      {"delete", "HKLM\\SOFTWARE\\Missing", "/f"},
      {"import", (dir_ / "no-such.reg").string()},
      {"frobnicate", "HKLM\\SOFTWARE"},
  };
  for (const auto& args : cases) {
    RunResult r = Reg(args);
    EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Without /f the tool asks; "no" keeps the value.
  RunResult no = Reg({"add", "HKLM\\SOFTWARE\\Zarix", "/v", "Keep", "/t", "REG_DWORD", "/d", "2"}, "n\n");
  EXPECT_EQ(no.exit_code, 1);
  // Empty input is end of file at the delete prompt, which also declines.
  RunResult no_delete = Reg({"delete", "HKLM\\SOFTWARE\\Zarix"}, "");
  EXPECT_EQ(no_delete.exit_code, 1);
  uint32_t d = 0;
  EXPECT_EQ(reg::ReadDword(Hive::LocalMachine, "SOFTWARE\\Zarix", "Keep", d), reg::kOk);
  EXPECT_EQ(d, 1u);
  // Only the "yes" answer lets the key, and with it its value, go.
  RunResult yes = Reg({"delete", "HKLM\\SOFTWARE\\Zarix"}, "yes\n");
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "SOFTWARE\\Zarix"), reg::kFileNotFound);
}

// Imports a UTF-16LE file with a byte-order mark, checks how each value was converted, then checks
// that broken files are refused at the first faulty line.
TEST_F(RegTool, ImportsWindowsExportsAndRejectsBrokenFilesWhole) {
  // A file as Windows writes it: UTF-16LE with a byte-order mark.
  std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarix\\Pultara]\r\n"
      "\"Host\"=\"127.0.0.1\"\r\n"
      "\"Text\"=\"Gr\xfc\xdf\"\r\n"
      "\"Exp\"=hex(2):25,00,54,00,4d,00,50,00,25,00,ac,20,00,00\r\n"
      "\"Port\"=dword:00000017\r\n"
      "; a comment\r\n"
      "\"Bin\"=hex:01,02,\\\r\n"
      "  03\r\n";
  // FF FE is the UTF-16LE byte-order mark; the text is converted from Windows-1252 so that bytes
  // such as 0xfc survive.
  std::string file = std::string("\xff\xfe") + rf::Cp1252ToUtf16(text);
  std::ofstream(dir_ / "win.reg", std::ios::binary) << file;
  RunResult r = Reg({"import", (dir_ / "win.reg").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const char* key = "SOFTWARE\\Zarix\\Pultara";
  std::string s;
  EXPECT_EQ(reg::ReadString(Hive::LocalMachine, key, "Host", s), reg::kOk);
  EXPECT_EQ(s, "127.0.0.1");
  EXPECT_EQ(reg::ReadString(Hive::LocalMachine, key, "Text", s), reg::kOk);
  EXPECT_EQ(s, "Gr\xfc\xdf");
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(Hive::LocalMachine, key, "Exp", v), reg::kOk);
  EXPECT_EQ(v.type, reg::kRegExpandSz);
  // hex(2) data is UTF-16LE text that is stored as single bytes: code unit 0x20ac becomes byte
  // 0x80, and the closing 00,00 becomes one NUL.
  EXPECT_EQ(std::string(v.data.begin(), v.data.end()), std::string("%TMP%\x80\0", 7));
  ASSERT_EQ(reg::QueryValue(Hive::LocalMachine, key, "Bin", v), reg::kOk);
  // A trailing backslash continues the hex list on the next line: 01,02 and 03 join into three
  // bytes.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{1, 2, 3}));

  struct Bad {
    const char* text;
    const char* line;
  } bad[] = {
      {"not a header\r\n", "line 1"},
      {"REGEDIT4\r\n\"x\"=\"y\"\r\n", "line 2"},
      {"REGEDIT4\r\n[HKEY_CLASSES_ROOT\\x]\r\n", "line 2"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"ok\"=dword:1\r\n", "line 3"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"ok\"=\"fine\"\r\n\"b\"=hex:zz\r\n", "line 4"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"b\"=hex:01,\\\r\n", "line 3"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"open=\"x\"\r\n", "line 3"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A\r\n", "line 2"},
      {"REGEDIT4\r\n[-HKEY_LOCAL_MACHINE]\r\n", "line 2"},
  };
  for (const auto& b : bad) {
    std::vector<rf::ImportOp> ops;
    std::string error;
    EXPECT_FALSE(rf::ParseRegFile(b.text, ops, error)) << b.text;
    EXPECT_EQ(error.rfind(b.line, 0), 0u) << b.text << " -> " << error;
    // On failure nothing is handed back, not even the operations parsed before the fault.
    EXPECT_TRUE(ops.empty());
  }
  // A broken file changes nothing, not even the keys before the fault.
  std::ofstream(dir_ / "bad.reg", std::ios::binary)
      << "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Fresh]\r\n\"a\"=dword:00000001\r\n\"b\"=what\r\n";
  RunResult rb = Reg({"import", (dir_ / "bad.reg").string()});
  EXPECT_EQ(rb.exit_code, 1);
  EXPECT_EQ(reg::KeyExists(Hive::LocalMachine, "Fresh"), reg::kFileNotFound);
}

}  // namespace

// Command lines that would write something other than they plainly say are refused and
// change nothing: a number without its data, a switch given twice (the last one would
// win), a value on a hive's root, a single value together with all values.
TEST_F(RegTool, AmbiguousCommandLinesAreRefusedAndChangeNothing) {
  // Two values, X and Y, are written first; after all the refusals, exactly these two must remain.
  const std::string key = "HKLM\\SOFTWARE\\Zarix";
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "SOFTWARE\\Zarix"), reg::kOk);
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "SOFTWARE\\Zarix", "X", 7), reg::kOk);
  ASSERT_EQ(reg::WriteDword(Hive::LocalMachine, "SOFTWARE\\Zarix", "Y", 8), reg::kOk);
  std::vector<std::vector<std::string>> cases = {
      {"add", key, "/v", "New", "/t", "REG_DWORD", "/f"},
      {"add", key, "/v", "New", "/t", "REG_QWORD", "/f"},
      {"add", key, "/v", "A", "/d", "1", "/v", "B", "/f"},
      {"add", key, "/v", "New", "/t", "REG_DWORD", "/d", "1", "/t", "REG_SZ", "/f"},
      {"add", key, "/v", "New", "/d", "1", "/D", "2", "/f"},
      {"add", key, "/v", "New", "/d", "1", "/f", "/f"},
      {"add", "HKLM\\", "/v", "New", "/d", "1", "/f"},
      {"add", "HKCU", "/ve", "/d", "1", "/f"},
      {"delete", key, "/v", "X", "/va", "/f"},
      {"delete", key, "/ve", "/va", "/f"},
      {"query", key, "/v", "X", "/v", "Y"},
  };
  for (const auto& args : cases) {
    RunResult r = Reg(args);
    std::string line;
    // Builds the command line as text for the failure messages.
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.exit_code, 1) << line << r.out;
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << line << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << line << r.err;
  }
  std::vector<std::pair<std::string, reg::Value>> values;
  ASSERT_EQ(reg::EnumValues(Hive::LocalMachine, "SOFTWARE\\Zarix", values), reg::kOk);
  ASSERT_EQ(values.size(), 2u);
  std::vector<std::pair<std::string, reg::Value>> root_values;
  // The return code is not checked; only that no value reached the hive root.
  reg::EnumValues(Hive::LocalMachine, "", root_values);
  EXPECT_TRUE(root_values.empty());
  // Written with its data, the same number is taken.
  RunResult ok = Reg({"add", key, "/v", "New", "/t", "REG_DWORD", "/d", "1", "/f"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

// Every key has a default value to ask for: unset, it is shown as such and is no error.
// A command that only reads or removes, on a state root that has no store yet, answers as an
// empty store does and makes nothing: no store, not even the root's folder (as root without
// ZARIX_ROOT that folder is /var/lib/zarix, which the package makes for the services' user).
TEST_F(RegTool, ReadingAStoreThatIsNotThereMakesNothing) {
  // Root "fresh" does not exist yet, and none of the commands below may create it.
  UseRoot("fresh");
  const fs::path fresh = dir_ / "fresh";
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* out;
  } cases[] = {
      {{"query", "HKLM"}, 0, "\nHKEY_LOCAL_MACHINE\n"},
      {{"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters", "/v", "sendMessageProc"}, 1, ""},
      {{"query", "HKCU\\Software", "/s"}, 1, ""},
      {{"export", "HKLM\\SOFTWARE", (dir_ / "out.reg").string(), "/y"}, 1, ""},
      {{"delete", "HKLM\\SOFTWARE\\Zarix", "/f"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = Reg(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.exit_code != 0) {
      EXPECT_EQ(r.err, "ERROR: The system was unable to find the specified registry key or value.\n");
    }
    // Checked after each command, so the message names the command that created the folder.
    EXPECT_FALSE(fs::exists(fresh)) << "made by " << c.args[0];
  }
  // The failed export must not leave a file either.
  EXPECT_FALSE(fs::exists(dir_ / "out.reg"));
  // What writes makes the store, and the reads then find it.
  ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Zarix", "/v", "x", "/d", "1", "/f"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(fresh / "registry.db"));
  const RunResult q = Reg({"query", "HKLM\\SOFTWARE\\Zarix", "/v", "x"});
  EXPECT_EQ(q.exit_code, 0) << q.err;
  EXPECT_NE(q.out.find("REG_SZ    1"), std::string::npos) << q.out;
}

TEST_F(RegTool, DefaultValueNotSetIsShownAndNoError) {
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, "SOFTWARE\\Zarix\\Empty"), reg::kOk);
  RunResult r = Reg({"query", "HKLM\\SOFTWARE\\Zarix\\Empty", "/ve"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An unset default is shown as REG_SZ "(value not set)", and the output ends with a blank line.
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Zarix\\Empty\n    (Default)    REG_SZ    (value not set)\n\n");
  // A key that does not exist has no default value either.
  RunResult missing = Reg({"query", "HKLM\\SOFTWARE\\Zarix\\Missing", "/ve"});
  // A missing key fails even for /ve.
  EXPECT_EQ(missing.exit_code, 1);
}

// "/?" with or without an operation gives the help text on standard output; --help and
// --version answer as in every program of the system.
TEST_F(RegTool, HelpAndVersion) {
  // /? alone, after an operation, and after a key must each print the help on standard output and
  // nothing on standard error.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"/?"}, {"query", "/?"}, {"add", "HKLM\\SOFTWARE", "/?"}}) {
    RunResult r = Reg(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_NE(r.out.find("reg add KEY [/v NAME | /ve] [/t TYPE]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  RunResult help = Reg({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // --help starts with "usage: reg " and --version with "reg 1.", and both exit 0.
  EXPECT_EQ(help.out.rfind("usage: reg ", 0), 0u) << help.out;
  RunResult version = Reg({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("reg 1.", 0), 0u) << version.out;
}

}  // namespace reg_test
