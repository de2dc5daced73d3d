/*
 * Tests the event log in two ways. Pure checks call FormatLine, TypeName, Cp1252ToUtf8 and
 * ReadableText directly. Fixture tests give each case its own state root through ZARIX_ROOT and
 * read back the events.log that Write appends to. The concurrency tests fork two children that
 * write at once; each child reports only through its exit status, and the parent then checks that
 * every line is whole. Rotation is forced small by setting ZARIX_EVENTLOG_MAX_BYTES before
 * forking, so both children inherit it.
 */
#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace eventlog_test {

namespace {

// Each test gets a fresh directory as its state root, and the log is read back from
// root_/log/events.log under it. TearDown removes the directory and unsets ZARIX_ROOT so later
// tests in the process do not inherit it.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX of this array in place, so root_ takes the unique name it
    // created.
    char tmpl[] = "/tmp/zx-eventlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("ZARIX_ROOT");
  }
  // std::getline drops each '\n', so every element is one JSON object ending in '}'. A missing
  // file gives an empty vector.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::ifstream in(root_ + "/log/events.log", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  std::string root_;
};

// 1614928089 seconds formats as 2021-03-05T07:08:09 and 42 ms as ".042". "?" and "" stay as they
// are in the JSON (only ReadableText drops them), and quote, backslash and newline are escaped.
// The data bytes become upper-case hex pairs, e.g. 0xE0 gives "E0".
TEST(EventLogFormat, WholeEntry) {
  const unsigned char raw[] = {0x22, 0x4E, 0x00, 0xE0, 0xFF};
  zx::eventlog::Entry e;
  e.source = "Quilvex";
  e.type = zx::eventlog::kWarning;
  e.category = 3;
  e.event_id = 0xA0004E21;
  e.strings = {"a\"b\\c", "?", "", "x\ny"};
  e.data = raw;
  e.data_size = sizeof raw;
  // 2021-03-05 07:08:09 UTC
  EXPECT_EQ(zx::eventlog::FormatLine(e, 1614928089, 42),
            "{\"time\":\"2021-03-05T07:08:09.042Z\",\"source\":\"Quilvex\",\"type\":\"warning\","
            "\"category\":3,\"event_id\":\"0xA0004E21\",\"strings\":[\"a\\\"b\\\\c\",\"?\",\"\","
            "\"x\\ny\"],\"data\":\"224E00E0FF\"}\n");
}

// With time zero and no strings or data, both arrays print empty and event id 6 is padded to eight
// hex digits.
TEST(EventLogFormat, TypesAndEmptyData) {
  zx::eventlog::Entry e;
  e.type = zx::eventlog::kError;
  e.event_id = 6;
  std::string line = zx::eventlog::FormatLine(e, 0, 0);
  EXPECT_NE(line.find("\"type\":\"error\""), std::string::npos);
  EXPECT_NE(line.find("\"event_id\":\"0x00000006\""), std::string::npos);
  EXPECT_NE(line.find("\"strings\":[],\"data\":\"\"}"), std::string::npos);
  EXPECT_STREQ(zx::eventlog::TypeName(4), "information");
  EXPECT_STREQ(zx::eventlog::TypeName(2), "warning");
}

TEST(EventLogFormat, Windows1252Strings) {
  struct Case {
    std::string in;
    std::string json;
  } cases[] = {
      {"\xE4\xF6\xFC\xDF", "\"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\""},  // umlauts
      {"\x80", "\"\xE2\x82\xAC\""},                                      // euro sign
      {"\x84\x93", "\"\xE2\x80\x9E\xE2\x80\x9C\""},                      // German quotes
      {"\x81", "\"\\u0081\""},                                           // unassigned byte
      {std::string("\x01\x1F\x7F", 3), "\"\\u0001\\u001F\\u007F\""},     // controls
      {"\t\r", "\"\\t\\r\""},
  };
  for (const Case& c : cases) {
    zx::eventlog::Entry e;
    e.strings = {c.in};
    std::string line = zx::eventlog::FormatLine(e, 0, 0);
    EXPECT_NE(line.find("\"strings\":[" + c.json + "]"), std::string::npos) << line;
  }
  EXPECT_EQ(zx::eventlog::Cp1252ToUtf8("Gr\xFC\xDF"), "Gr\xC3\xBC\xC3\x9F");
}

TEST_F(TempRoot, WriteAppendsLines) {
  zx::eventlog::Entry e;
  e.source = "Linvara";
  e.event_id = 0x20004E2D;
  // The second Write must append after the first, not replace it, and the lines keep call order.
  ASSERT_EQ(zx::eventlog::Write(e), 0);
  e.event_id = 0xA0004E2E;
  ASSERT_EQ(zx::eventlog::Write(e), 0);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("0x20004E2D"), std::string::npos);
  EXPECT_NE(lines[1].find("0xA0004E2E"), std::string::npos);
}

// A FIFO planted as the event log holds no writer: the entry goes to the journal only and the
// write says why.
TEST_F(TempRoot, AFifoAsTheLogIsRefusedWithoutWaiting) {
  std::filesystem::create_directories(root_ + "/log");
  ASSERT_EQ(mkfifo((root_ + "/log/events.log").c_str(), 0600), 0);
  zx::eventlog::Entry e;
  e.source = "Linvara";
  e.event_id = 0x20004E2D;
  // OpenLog refuses anything but a regular file with ENXIO, and Write returns that errno. The test
  // finishing at all shows the open did not block on the FIFO.
  EXPECT_EQ(zx::eventlog::Write(e), ENXIO);
}

// Two processes writing long entries at once: every line stays whole and in order per writer.
TEST_F(TempRoot, TwoProcessesKeepLinesWhole) {
  // Each entry carries a 3000-byte string, so every line is over 3 KB and two writers overlap
  // often.
  constexpr int kPerWriter = 400;
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    pids[w] = fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      zx::eventlog::Entry e;
      e.source = w == 0 ? "WriterA" : "WriterB";
      std::string filler(3000, w == 0 ? 'a' : 'b');
      for (int i = 0; i < kPerWriter; ++i) {
        e.event_id = static_cast<uint32_t>(i);
        e.strings = {filler, std::to_string(i)};
        // _exit ends the child at once, skipping atexit handlers and static destructors copied
        // from the parent. A failed Write becomes exit status 1, which the parent's WIFEXITED
        // check catches.
        if (zx::eventlog::Write(e) != 0) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u * kPerWriter);
  std::map<std::string, int> next;
  for (const std::string& line : lines) {
    ASSERT_EQ(line.rfind("{\"time\":", 0), 0u);
    ASSERT_EQ(line.back(), '}');
    std::string source = line.find("\"WriterA\"") != std::string::npos ? "A" : "B";
    char w = source == "A" ? 'a' : 'b';
    ASSERT_NE(line.find(std::string(3000, w)), std::string::npos);
    // A run of eight of the other writer's letter inside a line would mean bytes of two entries
    // mixed.
    ASSERT_EQ(line.find(std::string(8, w == 'a' ? 'b' : 'a')), std::string::npos);
    char id[32];
    // next[source] starts at 0 for each writer, so ids 0, 1, 2, ... must appear in file order for
    // that writer.
    std::snprintf(id, sizeof id, "0x%08X", next[source]);
    ASSERT_NE(line.find(id), std::string::npos);
    ++next[source];
  }
}

}  // namespace

namespace {

// The raw data the service frame writes: code, line, module name.
std::string FrameData(uint32_t code, uint32_t line, const char* module) {
  std::string data(8, '\0');
  std::memcpy(data.data(), &code, 4);
  std::memcpy(data.data() + 4, &line, 4);
  return data + module + std::string(1, '\0');
}

}  // namespace

// The line for people: the table's text with its inserts, the given strings, the module
// and line; the "?" that stand for strings not given are left out.
TEST(EventLogReadable, TextInsertsStringsAndPlace) {
  // The cases cover five results. All "?" leaves only the data suffix. No data means no bracket.
  // Each \x01 takes the next string. An empty table text gives just the id. Otherwise the id leads
  // the one given string.
  const std::string data = FrameData(0xE0004E20, 210, "COM");
  struct Case {
    std::vector<std::string> strings;
    std::string table_text;
    bool with_data;
    std::string expected;
  } cases[] = {
      {{"?", "?", "?", "?"}, "Can't open serial port or TCP/IP port", true,
       "Can't open serial port or TCP/IP port [COM line 210]"},
      {{"n4 127.0.0.1:55004: Address already in use", "?", "?", "?"}, "Can't open serial port or TCP/IP port",
       false, "Can't open serial port or TCP/IP port: n4 127.0.0.1:55004: Address already in use"},
      {{"2", "5"}, "speaker fault: antenna \x01 speakers \x01", false, "speaker fault: antenna 2 speakers 5"},
      {{"?", "?", "?", "?"}, "", false, "event 0xE0004E20"},
      {{"only text", "?"}, "", false, "event 0xE0004E20: only text"},
  };
  for (const auto& c : cases) {
    zx::eventlog::Entry e;
    e.event_id = 0xE0004E20;
    e.strings = c.strings;
    if (c.with_data) {
      e.data = data.data();
      e.data_size = data.size();
    }
    EXPECT_EQ(zx::eventlog::ReadableText(e, c.table_text), c.expected);
  }
}

// Past its size the file is rotated: at most four files, each near the limit, every line
// whole, the newest entries in events.log, also with two processes writing at once.
TEST_F(TempRoot, RotatesBySizeAndKeepsThreeOlderFiles) {
  // Set before fork so both children inherit it; RotateBytes reads the variable on every Write.
  // Each line holds the 200-byte string twice (in strings and in the text field), so 600 lines far
  // exceed four 8192-byte files.
  setenv("ZARIX_EVENTLOG_MAX_BYTES", "8192", 1);
  constexpr int kPerWriter = 300;
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    pids[w] = fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      zx::eventlog::Entry e;
      e.source = w == 0 ? "WriterA" : "WriterB";
      for (int i = 0; i < kPerWriter; ++i) {
        e.event_id = static_cast<uint32_t>(i);
        e.strings = {std::string(200, w == 0 ? 'a' : 'b'), std::to_string(i)};
        if (zx::eventlog::Write(e) != 0) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  unsetenv("ZARIX_EVENTLOG_MAX_BYTES");
  const std::string log = root_ + "/log/events.log";
  EXPECT_FALSE(std::filesystem::exists(log + ".4"));
  size_t lines = 0;
  for (const std::string& path : {log, log + ".1", log + ".2", log + ".3"}) {
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // A file goes past the limit by the entries of the writers that appended before it moved.
    EXPECT_LT(std::filesystem::file_size(path), 8192u + 2 * 1024u) << path;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      ASSERT_EQ(line.rfind("{\"time\":", 0), 0u) << path;
      ASSERT_EQ(line.back(), '}') << path;
    }
  }
  EXPECT_GT(lines, 40u);
  EXPECT_LT(lines, 2u * kPerWriter);  // the oldest were dropped
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 0x12B is 299, the last id of either writer. Write rotates before appending, so the last entry
  // must sit in events.log itself.
  EXPECT_NE(text.find("\"event_id\":\"0x0000012B\""), std::string::npos);  // entry 299
}

// The file's entry carries the readable form as a field of its own.
TEST_F(TempRoot, EntryCarriesItsReadableText) {
  // A captureless lambda converts to the plain function pointer MessageTextLookup. It is reset to
  // nullptr below so later tests see no text.
  zx::eventlog::SetMessageTextLookup([](uint32_t id) {
    return id == 0xE0004E20 ? std::string("Can't open serial port or TCP/IP port") : std::string();
  });
  zx::eventlog::Entry e;
  e.source = "Dorvenna";
  e.type = zx::eventlog::kError;
  e.event_id = 0xE0004E20;
  e.strings = {"n4 127.0.0.1:55004: Address already in use", "?", "?", "?"};
  ASSERT_EQ(zx::eventlog::Write(e), 0);
  zx::eventlog::SetMessageTextLookup(nullptr);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Write inserts the text field just before the closing brace, so it ends the object.
  EXPECT_NE(lines[0].find(",\"text\":\"Can't open serial port or TCP/IP port: n4 127.0.0.1:55004: Address already in use\"}"),
            std::string::npos)
      << lines[0];
}

}  // namespace eventlog_test
