/*
 * Tests the buffer module, with the dump file under a temporary state root named by ZARIX_ROOT.
 * Each test gets a fresh buffer from BufferInit and BufferCreate and gives it back through
 * BufferDelete and BufferExit. Tables check that capacity grows in 4096-byte blocks and that
 * BufferFind marks a position just past the match, which BufferConsume then drops. Further tests
 * cover the guard that dumps an oversized buffer with report 111, unknown ids, exit with buffers
 * left, and many threads sharing the id registry. The report double collects reported errors so
 * each test can check exactly what was reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Source/BUFFER.h"
#include "report_double.h"

namespace buffer_test {

namespace {

namespace fs = std::filesystem;

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarix-buffer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The dump file's Windows path lands under this root, where DumpFile and the FIFO test look
    // for it.
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    ASSERT_EQ(BufferInit(), 0);
    ASSERT_EQ(BufferCreate(&id_), 0);
    // Reports from setup are dropped so each test sees only its own.
    ClearReportedErrors();
  }
  void TearDown() override {
    BufferDelete(&id_);
    EXPECT_EQ(BufferExit(), 0);
    fs::remove_all(root_);
  }

  void Append(const std::string& bytes) {
    ASSERT_EQ(BufferAppend(id_, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  }
  std::string Content() {
    const char* text = BufferText(id_);
    return text != nullptr ? std::string(text, BufferLength(id_)) : std::string();
  }
  uint32_t Capacity() { return BufferLookup(id_)->capacity; }

  // Content of the first regular file found anywhere under the root, which in these tests is the
  // dump file; empty when none exists.
  std::string DumpFile() {
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) {
        std::ifstream in(entry.path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return {};
  }

  std::string root_;
  int32_t id_ = -1;
};

TEST_F(BufferTest, NewBufferIsEmptyWithoutBlock) {
  EXPECT_GT(id_, 0);
  EXPECT_EQ(BufferData(id_), nullptr);
  EXPECT_EQ(BufferLength(id_), 0u);
  EXPECT_EQ(Capacity(), 0u);
  EXPECT_EQ(BufferFind(id_, 0, 0, BufferFindAll), 0);  // no block: nothing found
}

struct GrowthCase {
  std::vector<uint32_t> appends;
  uint32_t capacity;
};

class BufferGrowth : public BufferTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(BufferGrowth, CapacityIsTheNextMultipleOf4096WithRoomToSpare) {
  std::string all;
  char fill = 'a';
  for (uint32_t n : GetParam().appends) {
    std::string bytes(n, fill++);
    Append(bytes);
    all += bytes;
  }
  EXPECT_EQ(Capacity(), GetParam().capacity);
  EXPECT_EQ(Content(), all);
  EXPECT_TRUE(ReportedErrors().empty());
}

// When the bytes do not fit, capacity becomes length / 4096 + 1 blocks: 1 or 4095 bytes give 4096,
// 4096 gives 8192, 5000 + 3193 = 8193 gives 12288. An append that exactly fills the block keeps it
// (5000 + 3192 = 8192), and a zero-length append allocates nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferGrowth,
    ::testing::Values(GrowthCase{{1}, 4096}, GrowthCase{{4095}, 4096}, GrowthCase{{4096}, 8192},
                      GrowthCase{{5000}, 8192}, GrowthCase{{5000, 3096}, 8192},
                      GrowthCase{{5000, 3192}, 8192},        // exactly full: no growth
                      GrowthCase{{5000, 3193}, 12288},       // length 8193
                      GrowthCase{{4000, 96, 1}, 8192},
                      GrowthCase{{0}, 0}));

TEST_F(BufferTest, FindLineEndThenConsume) {
  Append("AB\r\nCD");
  EXPECT_EQ(BufferFind(id_, 0xFFFF, 0x0D0A, BufferFindPair), 1);
  EXPECT_EQ(BufferPosition(id_), 4);
  // "AB\r\n" up to the position is dropped; the returned 4096 equals the one block the buffer
  // keeps afterwards.
  EXPECT_EQ(BufferConsume(id_), 4096u);
  EXPECT_EQ(Content(), "CD");
  EXPECT_EQ(Capacity(), 4096u);
  // The position marked bytes that are gone; consuming again drops nothing.
  EXPECT_EQ(BufferConsume(id_), 4096u);
  EXPECT_EQ(Content(), "CD");
}

struct FindCase {
  std::string bytes;
  uint16_t mask;
  uint16_t pattern;
  int mode;
  int found;
  int32_t position;
};

class BufferFindModes : public BufferTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(BufferFindModes, FromTheFirstByte) {
  const FindCase& c = GetParam();
  Append(c.bytes);
  // A search for FF FF runs first, so each row also shows that the second search starts again at
  // the first byte rather than where the first search left off.
  EXPECT_EQ(BufferFind(id_, 0xFFFF, 0xFFFF, BufferFindPair), c.bytes.find("\xFF\xFF") != std::string::npos);
  EXPECT_EQ(BufferFind(id_, c.mask, c.pattern, c.mode), c.found);
  EXPECT_EQ(BufferPosition(id_), c.position);
}

// Position is the offset just past the first match ("AB\r\nCD\r\n" gives 4), or 0 when nothing
// matches. Mask 0x00DF folds 'a' (0x61) to 0x41, so "abcA" matches at its first byte.
// BufferFindAll with mask 0 takes the whole content (6), while a non-zero mask or unknown mode 7
// finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferFindModes,
    ::testing::Values(FindCase{"AB\r\nCD\r\n", 0xFFFF, 0x0D0A, BufferFindPair, 1, 4},
                      FindCase{"AB\rCD\n", 0xFFFF, 0x0D0A, BufferFindPair, 0, 0},
                      FindCase{"\r\n", 0xFFFF, 0x0D0A, BufferFindPair, 1, 2},
                      FindCase{"ABC\r", 0xFFFF, 0x0D0A, BufferFindPair, 0, 0},  // pair cut at the end
                      FindCase{std::string("x\xFF\xFFy", 4), 0xFFFF, 0xFFFF, BufferFindPair, 1, 3},
                      FindCase{"abc\n", 0x00FF, 0x000A, BufferFindByte, 1, 4},
                      FindCase{"abc", 0x00FF, 0x000A, BufferFindByte, 0, 0},
                      FindCase{"abcA", 0x00DF, 0x0041, BufferFindByte, 1, 1},  // masked: a or A
                      FindCase{"abcdef", 0, 0, BufferFindAll, 1, 6},
                      FindCase{"abcdef", 0xFF, 0, BufferFindAll, 0, 0},
                      FindCase{"abcdef", 0xFFFF, 0x6162, 7, 0, 0}));

TEST_F(BufferTest, AppendResetsPositionAndConsumeShrinks) {
  Append(std::string(10000, 'x') + "\r\n" + "tail");
  // 10006 bytes: 10006 / 4096 = 2, plus one gives 3 blocks = 12288.
  EXPECT_EQ(Capacity(), 12288u);
  ASSERT_EQ(BufferFind(id_, 0xFFFF, 0x0D0A, BufferFindPair), 1);
  EXPECT_EQ(BufferPosition(id_), 10002);
  Append("!");
  // Any append resets the position, so a consume needs a new find first.
  EXPECT_EQ(BufferPosition(id_), 0);
  ASSERT_EQ(BufferFind(id_, 0xFFFF, 0x0D0A, BufferFindPair), 1);
  // The 10002 bytes up to and including the pair go, and the capacity falls back to one block for
  // the 5 bytes left.
  EXPECT_EQ(BufferConsume(id_), 4096u);
  EXPECT_EQ(Content(), "tail!");
}

TEST_F(BufferTest, ConsumeOfAFullBlockGrowsIt) {
  Append(std::string(4095, 'x'));
  ASSERT_EQ(Capacity(), 4096u);
  Append("y");  // fills the block exactly
  ASSERT_EQ(Capacity(), 4096u);
  ASSERT_EQ(BufferFind(id_, 0, 0, BufferFindAll), 1);
  // The find marked all 4096 bytes, so everything is consumed.
  EXPECT_EQ(BufferConsume(id_), 4096u);  // nothing left
  EXPECT_EQ(BufferLength(id_), 0u);
}

TEST_F(BufferTest, ClearFreesTheBlock) {
  Append("abc");
  ASSERT_EQ(BufferFind(id_, 0xFF, 'c', BufferFindByte), 1);
  EXPECT_EQ(BufferClear(id_), 0);
  EXPECT_EQ(BufferData(id_), nullptr);
  EXPECT_EQ(BufferLength(id_), 0u);
  EXPECT_EQ(BufferPosition(id_), 0);
  EXPECT_EQ(Capacity(), 0u);
}

// The guard looks at the capacity before each append.
struct GuardCase {
  uint32_t first;      // bytes appended first
  uint32_t capacity;   // capacity after them
  bool dumped;         // the next append dumps and empties the buffer
};

class BufferSizeGuard : public BufferTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(BufferSizeGuard, DumpsAndEmptiesAnOversizedBuffer) {
  const GuardCase& c = GetParam();
  std::string first(c.first, 'o');
  first[0] = 'S';
  Append(first);
  ASSERT_EQ(Capacity(), c.capacity);
  ClearReportedErrors();
  Append("new");
  if (c.dumped) {
    EXPECT_EQ(Content(), "new");
    EXPECT_EQ(Capacity(), 4096u);
    ASSERT_EQ(ReportedErrors().size(), 1u);
    EXPECT_EQ(ReportedErrors()[0].code, 111u);
    // The dump file holds exactly the content the buffer had before the guard emptied it.
    EXPECT_EQ(DumpFile(), first);
  } else {
    EXPECT_EQ(Content(), first + "new");
    EXPECT_TRUE(ReportedErrors().empty());
    EXPECT_EQ(DumpFile(), "");
  }
}

// 126975 bytes give 30 + 1 = 31 blocks = 126976, not above 0x1FFFF, so the buffer keeps growing.
// 126976 bytes give 32 blocks = 0x20000, so the next append dumps the content first and starts
// again from one block.
INSTANTIATE_TEST_SUITE_P(Table, BufferSizeGuard,
                         ::testing::Values(GuardCase{126975, 126976, false},
                                           GuardCase{126976, 131072, true},   // 0x20000 > 0x1FFFF
                                           GuardCase{131072, 135168, true},
                                           GuardCase{300000, 303104, true}));  // one append may pass the limit

// When the dump file cannot take an oversized buffer's content, that loss is reported too.
TEST_F(BufferTest, AGuardDumpThatFailsIsReported) {
  // FIFOs where the dump file and all its spill files belong: none takes anything.
  const fs::path folder = fs::path(root_) / "drive_c/TEMP";
  fs::create_directories(folder);
  // With a FIFO under the dump file's name and under each spill name, no write can reach a file.
  ASSERT_EQ(mkfifo((folder / "DUMP.TXT").c_str(), 0600), 0);
  for (int n = 1; n <= 9; ++n) {
    ASSERT_EQ(mkfifo((folder / ("DUMP_" + std::to_string(n) + ".TXT")).c_str(), 0600), 0);
  }
  Append(std::string(131072, 'o'));
  ClearReportedErrors();
  Append("new");
  // The buffer is emptied even though its old content reached no file.
  EXPECT_EQ(Content(), "new");
  ASSERT_EQ(ReportedErrors().size(), 2u);
  EXPECT_EQ(ReportedErrors()[0].code, 111u);
  // The loss is reported after the 111 of the guard itself.
  EXPECT_EQ(ReportedErrors()[1].code, 0xE0004E2Cu);
}

TEST_F(BufferTest, UnknownIdsAreReported) {
  const int32_t unknown = id_ + 1000;
  char byte = 'x';
  EXPECT_EQ(BufferAppend(unknown, &byte, 1), 1);
  EXPECT_EQ(BufferClear(unknown), 1);
  EXPECT_EQ(BufferFind(unknown, 0, 0, BufferFindAll), 0);
  EXPECT_EQ(BufferData(unknown), nullptr);
  EXPECT_EQ(BufferText(unknown), nullptr);
  EXPECT_EQ(BufferLength(unknown), 0u);
  EXPECT_EQ(BufferPosition(unknown), 0);
  EXPECT_EQ(BufferConsume(unknown), 0u);
  int32_t id = unknown;
  EXPECT_EQ(BufferDelete(&id), 1);
  EXPECT_EQ(id, unknown);
  // One code 6 for each of the nine calls above, including the Delete.
  ASSERT_EQ(ReportedErrors().size(), 9u);
  for (const ReportedError& e : ReportedErrors()) EXPECT_EQ(e.code, 6u);
  EXPECT_EQ(BufferLookup(unknown), nullptr);
}

TEST_F(BufferTest, DeleteRemovesOnlyThatBuffer) {
  int32_t ids[3];
  for (int32_t& id : ids) ASSERT_EQ(BufferCreate(&id), 0);
  ASSERT_EQ(BufferAppend(ids[0], "zero", 4), 0);
  ASSERT_EQ(BufferAppend(ids[2], "two", 3), 0);
  int32_t middle = ids[1];
  ASSERT_EQ(BufferDelete(&middle), 0);
  // A successful delete leaves the caller's variable holding the old id.
  EXPECT_EQ(middle, ids[1]);
  EXPECT_EQ(BufferLookup(ids[1]), nullptr);
  EXPECT_EQ(std::string(BufferText(ids[0]), BufferLength(ids[0])), "zero");
  EXPECT_EQ(std::string(BufferText(ids[2]), BufferLength(ids[2])), "two");
  ASSERT_EQ(BufferDelete(&ids[0]), 0);
  ASSERT_EQ(BufferDelete(&ids[2]), 0);
  EXPECT_NE(BufferLookup(id_), nullptr);
}

TEST_F(BufferTest, ExitWithBuffersLeftIsReported) {
  int32_t extra = -1;
  ASSERT_EQ(BufferCreate(&extra), 0);
  // Two buffers are still open (id_ and extra), so exit returns 1 with one report.
  EXPECT_EQ(BufferExit(), 1);
  ASSERT_EQ(ReportedErrors().size(), 1u);
  EXPECT_EQ(ReportedErrors()[0].code, 0xE0004E28u);
  // Still initialised lists: clean up and close properly.
  ASSERT_EQ(BufferDelete(&extra), 0);
}

// Threads create, fill, look up and delete their own buffers at the same time; every
// buffer must keep exactly what its own thread wrote.
TEST_F(BufferTest, IdRegistryIsSharedSafelyBetweenThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      int32_t keep = -1;
      if (BufferCreate(&keep) != 0) ++failures[t];
      std::string kept;
      for (int round = 0; round < kRounds; ++round) {
        int32_t id = -1;
        if (BufferCreate(&id) != 0) {
          ++failures[t];
          continue;
        }
        std::string mine = std::to_string(t) + ":" + std::to_string(round);
        if (BufferAppend(id, mine.data(), static_cast<uint32_t>(mine.size())) != 0) ++failures[t];
        BufferRecord* record = BufferLookup(id);
        if (record == nullptr || record->id != id ||
            std::string(reinterpret_cast<char*>(record->data), record->length) != mine) {
          ++failures[t];
        }
        std::string piece(1, static_cast<char>('a' + round % 26));
        if (BufferAppend(keep, piece.data(), 1) != 0) ++failures[t];
        kept += piece;
        if (BufferDelete(&id) != 0) ++failures[t];
        // Once deleted, the id no longer resolves, even while other threads create new ids.
        if (BufferLookup(id) != nullptr) ++failures[t];
      }
      // The long-lived buffer must hold its 400 single bytes in order despite the other threads'
      // creates and deletes.
      if (std::string(BufferText(keep), BufferLength(keep)) != kept) ++failures[t];
      if (BufferDelete(&keep) != 0) ++failures[t];
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_TRUE(ReportedErrors().empty());
  EXPECT_NE(BufferLookup(id_), nullptr);
}

}  // namespace

}  // namespace buffer_test
