// The shell: message lines, checked math, the memory table, start-up helpers, reboot.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measuring/station/slots.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "platform/registry/registry.h"
#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/control/interface_threads.h"
#include "measuring/control/service_frame.h"
#include "measuring/station/reboot.h"
#include "measuring/station/checked_math.h"

namespace messages_test {

namespace reg = zx::registry;

namespace {

using vandor_fixture::FreePorts;

// Every line handed to the message sink, as (level, formatted line), in arrival order; Sink
// appends only while holding g_lines_lock.
std::mutex g_lines_lock;
std::vector<std::pair<int, std::string>> g_lines;
// Counts calls of the stop action; the fatal-message tests expect exactly one.
int g_stops = 0;

// The line arrives fully formatted, with the "SDR yymmddhhmmss UTC " head that Body strips, and
// ending in "\r\n".
void Sink(int level, const char* line) {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_lines.emplace_back(level, line);
}
// Counts instead of stopping, so a test can check that level 8 triggers the stop action once and
// still go on.
void CountStop() { ++g_stops; }

class Shell : public ::testing::Test {
 protected:
  // The sink, stop action, label and zone are process-wide, so every test sets them again. TZ=UTC
  // with tzset makes the stamps and the " UTC " zone name that Body checks the same on any host.
  void SetUp() override {
    char tmpl[] = "/tmp/vandor_shell_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    g_lines.clear();
    g_stops = 0;
    LogMessageSetSink(Sink);
    LogMessageSetStopAction(CountStop);
    // Four bytes copy "SDR" with its terminator; the label begins every line, which is why Body
    // expects "SDR " at offset 0.
    std::memcpy(parameter_set::systemlabel, "SDR", 4);
    protocols[0].tz = 0;
  }
  // The hooks are reset to null so that later tests in the same process do not write into g_lines
  // or count stops.
  void TearDown() override {
    LogMessageSetSink(nullptr);
    LogMessageSetStopAction(nullptr);
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// "SDR yymmddhhmmss UTC " and the rest of the line.
std::string Body(const std::string& line) {
  // The head is 21 characters: "SDR " (0..3), twelve digits (4..15), " UTC " (16..20). For
  // example, "SDR 700101000000 UTC hello\r\n" gives "hello\r\n".
  EXPECT_EQ(line.compare(0, 4, "SDR "), 0) << line;
  EXPECT_EQ(line.compare(16, 5, " UTC "), 0) << line;
  return line.substr(21);
}

// The time argument is 0, so the stamp is 700101000000. Level 0 gets no "? " mark, levels 5 and 8
// do. Zone 3 moves the stamp to 02:00 and names it MESZ.
TEST_F(Shell, MessageLineFormat) {
  struct Case {
    int level;
    int32_t zone;
    const char* text;
    const char* line;
  } cases[] = {
      {0, 0, "hello", "SDR 700101000000 UTC hello\r\n"},
      {5, 0, "careful", "SDR 700101000000 UTC ? careful\r\n"},
      {8, 3, "end", "SDR 700101020000 MESZ ? end\r\n"},
  };
  for (const Case& c : cases) {
    char out[128];
    // The return value must equal the written length without the terminator.
    int n = MessageLineFormat(out, sizeof out, c.level, c.text, c.zone, 0);
    EXPECT_STREQ(out, c.line);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.line)));
  }
}

// Level 0 is written plain and level 7 with "? "; neither reaches the stop action.
TEST_F(Shell, LevelsUpToSevenDoNotStop) {
  LogMessage(0, "value %d", 42);
  LogMessage(7, "internal");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(Body(g_lines[0].second), "value 42\r\n");
  EXPECT_EQ(Body(g_lines[1].second), "? internal\r\n");
  EXPECT_EQ(g_stops, 0);
}

TEST_F(Shell, FatalMessageIsWrittenThenStops) {
  LogMessage(8, "fatal");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(Body(g_lines[0].second), "? fatal\r\n");
  EXPECT_EQ(g_stops, 1);
}

// ReportOsError adds ": " and the text for errno (ENOENT here) and logs at level 8, so the stop
// action runs as well.
TEST_F(Shell, OperatingSystemErrorIsFatal) {
  errno = ENOENT;
  ReportOsError("open D:\\Data");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].first, 8);
  EXPECT_EQ(Body(g_lines[0].second), "? operating system error: open D:\\Data: No such file or directory\r\n");
  EXPECT_EQ(g_stops, 1);
}

// A 700-character text keeps only its first 512 characters, and the "\r\n" still follows.
TEST_F(Shell, LongTextIsCutAt512) {
  std::string text(700, 'x');
  LogMessage(0, "%s", text.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(Body(g_lines[0].second), std::string(512, 'x') + "\r\n");
}


// Reads from fd until `until` has arrived (or 20 s pass).
std::string ReadUntil(int fd, std::string& got, const std::string& until) {
  // got is extended in place, so a second call continues from what the first one read. The 200 ms
  // poll lets the 20 s deadline be checked even when nothing arrives. A closed or failed socket
  // ends the loop early.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(Shell, MessageToTheCommandClientAfterAPrompt) {
  // Before ProtocolStartAll there is no interface to send to; the call must return quietly.
  LogMessage(5, "nobody listens");  // no interface yet: nothing sent, nothing breaks
  std::vector<uint16_t> ports = FreePorts(3);
  // Only n0..n2 get free ports; the test connects to n0 alone.
  for (int n = 0; n < 3; ++n) protocols[n].port = ports[n];
  ASSERT_EQ(ProtocolStartAll(), 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ports[0]);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string got;
  ReadUntil(fd, got, parameter_set::promptstring);
  size_t prompt_end = got.find(parameter_set::promptstring);
  ASSERT_NE(prompt_end, std::string::npos) << got;
  prompt_end += std::strlen(parameter_set::promptstring);
  // The message is sent only after the prompt has been seen, so the test can check how a pending
  // prompt line is closed before the message.
  LogMessage(5, "hello %s", "n0");
  ReadUntil(fd, got, "hello n0\r\n");
  close(fd);
  // The interfaces are stopped before the checks, so that a failing assertion does not leave
  // protocol threads running.
  ProtocolStopAll();
  std::string after = got.substr(prompt_end);
  ASSERT_GE(after.size(), 2u) << got;
  EXPECT_EQ(after.substr(0, 2), "\r\n") << after;  // the prompt's line is closed first
  EXPECT_EQ(Body(after.substr(2)), "? hello n0\r\n");
}

// Each checked function turns a domain error, a singularity or an overflow into MISSING_VALUE. It
// writes exactly one level-5 message naming the kind of failure and the function.
TEST_F(Shell, MathFailuresGiveMissingValue) {
  struct Case {
    double (*call)();
    const char* message;  // null: no message, result kept
  } cases[] = {
      {[] { return MathSqrt(-1.0); }, "domain error in function sqrt"},
      {[] { return MathLog(0.0); }, "singularity in function log"},
      {[] { return MathLog10(-5.0); }, "domain error in function log10"},
      {[] { return MathExp(1000.0); }, "overflow in function exp"},
      {[] { return MathPow(0.0, -1.0); }, "singularity in function pow"},
      {[] { return MathAsin(2.0); }, "domain error in function asin"},
      {[] { return MathAcos(-1.5); }, "domain error in function acos"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the count of one message belongs to this call alone.
    g_lines.clear();
    EXPECT_EQ(c.call(), MISSING_VALUE) << c.message;
    ASSERT_EQ(g_lines.size(), 1u) << c.message;
    EXPECT_EQ(g_lines[0].first, 5);
    EXPECT_EQ(Body(g_lines[0].second), std::string("? ") + c.message + "\r\n");
  }
  g_lines.clear();
  EXPECT_EQ(MathExp(-1000.0), 0.0);  // underflow keeps its result
  EXPECT_DOUBLE_EQ(MathSqrt(4.0), 2.0);
  EXPECT_DOUBLE_EQ(MathAtan2(1.0, 1.0), std::atan(1.0));
  EXPECT_TRUE(g_lines.empty());

  // Called directly on a record for exp (kind 4), the hook returns 1 and puts MISSING_VALUE into
  // retval without writing a message.
  MathErrorRecord silent{4, "exp", -1000.0, 0.0, 0.0};
  EXPECT_EQ(MathErrorHook(&silent), 1);
  EXPECT_EQ(silent.retval, MISSING_VALUE);
  EXPECT_TRUE(g_lines.empty());
}

// The memory table is process-wide: each test leaves it empty.
void FreeAll() {
  // Only the first g_MemTableCount rows can hold blocks; after those are freed, the whole table is
  // zeroed so no stale row is left behind.
  for (int i = 0; i < g_MemTableCount; ++i) {
    if (g_MemTable[i].block) LocalFree(g_MemTable[i].block);
  }
  std::memset(g_MemTable, 0, sizeof g_MemTable);
  g_MemTableCount = 0;
}

// A row records owner, block, size and inUse. Freeing keeps the block in the row, and a later
// request from the same owner that fits reuses it.
TEST_F(Shell, MemoryBlocksStayWithTheirOwner) {
  FreeAll();
  void* owner_var = nullptr;
  // The address of a local variable serves as a unique, non-zero owner value.
  auto owner = reinterpret_cast<uintptr_t>(&owner_var);
  auto* block = static_cast<unsigned char*>(ZarixAlloc(0, 64, "t", 1, owner));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 64);
  MemTableFree(block, "t", 2, owner);
  EXPECT_EQ(g_MemTable[0].inUse, 0u);
  // Smaller again: the same block, zeroed on request.
  auto* again = static_cast<unsigned char*>(ZarixAlloc(kMemZeroInit, 32, "t", 3, owner));
  EXPECT_EQ(again, block);
  // kMemZeroInit zeroes only the 32 bytes requested, so byte 40 still holds the 0xAB written
  // before.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(again[i], 0) << i;
  EXPECT_EQ(again[40], 0xAB);
  EXPECT_EQ(g_MemTable[0].inUse, 1u);
  // Larger: a new block, the size remembered.
  void* larger = ZarixAlloc(0, 128, "t", 4, owner);
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(g_MemTable[0].block, larger);
  EXPECT_EQ(g_MemTable[0].size, 128u);
  // The larger block replaced the row's block; no second row was added.
  EXPECT_EQ(g_MemTableCount, 1);
  // Owner 0: freed at once, no row.
  void* plain = ZarixAlloc(0, 16, "t", 5, 0);
  MemTableFree(plain, "t", 6, 0);
  EXPECT_EQ(g_MemTableCount, 1);
  FreeAll();
}

// 99 rows are filled, and every tenth one (0, 10, ..., 90: ten rows) is released. The next owner's
// allocation defragments the table, which drops the released rows and appends the new one: 99 - 10
// + 1 = 90.
TEST_F(Shell, HundredthOwnerDefragmentsTheTable) {
  FreeAll();
  static char owners[200];
  std::vector<void*> blocks;
  for (int i = 0; i < 99; ++i) blocks.push_back(ZarixAlloc(0, 8, "t", 1, reinterpret_cast<uintptr_t>(&owners[i])));
  EXPECT_EQ(g_MemTableCount, 99);
  for (int i = 0; i < 99; i += 10) MemTableFree(blocks[i], "t", 2, reinterpret_cast<uintptr_t>(&owners[i]));
  void* next = ZarixAlloc(0, 8, "t", 3, reinterpret_cast<uintptr_t>(&owners[99]));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(g_MemTableCount, 99 - 10 + 1);  // the ten released rows were freed and removed
  for (int i = 0; i < g_MemTableCount; ++i) EXPECT_EQ(g_MemTable[i].inUse, 1u) << i;
  EXPECT_EQ(g_MemTable[g_MemTableCount - 1].owner, reinterpret_cast<uintptr_t>(&owners[99]));
  FreeAll();
}

// With 99 rows in use and none released, defragmenting frees nothing. The extra block is handed
// out without a row, and the existing rows are left as they were.
TEST_F(Shell, FullTableStillHandsOutBlocks) {
  FreeAll();
  static char owners[120];
  for (int i = 0; i < 99; ++i) ZarixAlloc(0, 8, "t", 1, reinterpret_cast<uintptr_t>(&owners[i]));
  std::vector<MemTableEntry> before(g_MemTable, g_MemTable + 99);
  void* extra = ZarixAlloc(0, 8, "t", 2, reinterpret_cast<uintptr_t>(&owners[110]));
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(g_MemTableCount, 99);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(g_MemTable[i].block, before[i].block) << i;
  MemTableFree(extra, "t", 3, reinterpret_cast<uintptr_t>(&owners[110]));  // freed at once
  FreeAll();
}

TEST_F(Shell, RemoveShiftsRowsDown) {
  FreeAll();
  g_MemTableCount = 3;
  // Three rows with owners 1..3 and no blocks; removing row 0 moves rows 1 and 2 down and zeroes
  // the vacated last row.
  for (int i = 0; i < 3; ++i) g_MemTable[i] = MemTableEntry{static_cast<uintptr_t>(i + 1), nullptr, 1, 1};
  MemTableRemove(0, &g_MemTableCount);
  EXPECT_EQ(g_MemTableCount, 2);
  EXPECT_EQ(g_MemTable[0].owner, 2u);
  EXPECT_EQ(g_MemTable[1].owner, 3u);
  EXPECT_EQ(g_MemTable[2].owner, 0u);
  deFragmentMemTable();  // rows without blocks go
  EXPECT_EQ(g_MemTableCount, 0);
  FreeAll();
}

// The key is the services path plus the program's base name. A backslash, a slash or a drive colon
// ends the directory, and only a trailing ".exe" is dropped, so "a.b.exe" gives "a.b".
TEST_F(Shell, ServiceKeyFromProgramPath) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"C:\\Zarix\\Vandor.exe", "SYSTEM\\CurrentControlSet\\Services\\Vandor"},
      {"Vandor", "SYSTEM\\CurrentControlSet\\Services\\Vandor"},
      {"/usr/lib/zarix/Vandor", "SYSTEM\\CurrentControlSet\\Services\\Vandor"},
      {"D:Vandor.exe", "SYSTEM\\CurrentControlSet\\Services\\Vandor"},
      {"a.b.exe", "SYSTEM\\CurrentControlSet\\Services\\a.b"},
  };
  for (const Case& c : cases) {
    char key[300];
    ShellServiceKeyFromPath(c.path, key, sizeof key);
    EXPECT_STREQ(key, c.key) << c.path;
  }
}

// A missing ImagePath gives the default program path. Type 1 text is kept as stored, and type 2
// text has %NAME% expanded. An unset variable is left in the text unexpanded.
TEST_F(Shell, ImagePath) {
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\Vandor";
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, key), reg::kOk);
  setenv("VANDOR_TEST_BIN", "/opt/bin", 1);
  unsetenv("VANDOR_TEST_NONE");
  struct Case {
    const char* stored;  // null: missing
    uint32_t type;
    const char* path;
  } cases[] = {
      {nullptr, 1, "C:\\Zarix\\Kelbrun.exe"},
      {"%VANDOR_TEST_BIN%/Vandor", 1, "%VANDOR_TEST_BIN%/Vandor"},
      {"%VANDOR_TEST_BIN%/Vandor", 2, "/opt/bin/Vandor"},
      {"%VANDOR_TEST_NONE%/Vandor", 2, "%VANDOR_TEST_NONE%/Vandor"},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      KeyWriteString(key, "ImagePath", c.stored, c.type);
    } else {
      KeyDeleteValue(key, "ImagePath");
    }
    ShellReadImagePath(key);
    EXPECT_STREQ(ServiceImagePath, c.path);
  }
  // An expansion that does not fit into 100 characters gives the default.
  setenv("VANDOR_TEST_BIN", std::string(120, 'a').c_str(), 1);
  KeyWriteString(key, "ImagePath", "%VANDOR_TEST_BIN%", 2);
  ShellReadImagePath(key);
  EXPECT_STREQ(ServiceImagePath, "C:\\Zarix\\Kelbrun.exe");
}

// SysDailyRebootDue returns 1 only when the day of the month differs from the previous call's.
// After a reset the first day seen (14) is not due, and a wrap to 1 counts as a new day. The final
// reset keeps this state from leaking into other tests.
TEST_F(Shell, DailyRebootOnlyOnANewDay) {
  SysDailyRebootReset();
  struct Step {
    int mday;
    int due;
  } steps[] = {{14, 0}, {14, 0}, {15, 1}, {15, 0}, {1, 1}};
  for (const Step& s : steps) EXPECT_EQ(SysDailyRebootDue(s.mday), s.due) << s.mday;
  SysDailyRebootReset();
}

// ZARIX_REBOOT_COMMAND names the command run on shutdown; here it touches a marker file, so its
// running can be observed. Neither call may log a message.
TEST_F(Shell, RebootRunsTheConfiguredCommand) {
  std::string mark = root_ + "/rebooted";
  setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + mark).c_str(), 1);
  service_settings::RestartFlag = 0;
  SysDailyReboot();  // RestartFlag 0: nothing happens
  EXPECT_FALSE(std::filesystem::exists(mark));
  SysShutdown(1);
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_TRUE(g_lines.empty());
  unsetenv("ZARIX_REBOOT_COMMAND");
}

// Pause and continue change ave_stop both in memory and as a one-byte value in slot 0, so the
// stored value must follow each call.
TEST_F(Shell, PauseAndContinueStopAveraging) {
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kSlot0Key), reg::kOk);
  ServiceOnPause();
  EXPECT_EQ(parameter_set::ave_stop.load(), 1);
  uint8_t stored = 0;
  EXPECT_EQ(KeyReadBinary(kSlot0Key, "ave_stop", &stored, 1), 3);
  EXPECT_EQ(stored, 1);
  ServiceOnContinue();
  EXPECT_EQ(parameter_set::ave_stop.load(), 0);
  EXPECT_EQ(KeyReadBinary(kSlot0Key, "ave_stop", &stored, 1), 3);
  EXPECT_EQ(stored, 0);
}

}  // namespace

}  // namespace messages_test
