// The store of the data repeater: block headers, time corrections, archives and current-block
// files, the drop list, frames and lines of the link, the data-rate statistic.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Source/BUFFER.h"
#include "Source/UTILITY.h"
#include "relay/Quilvex/quilvex.h"
#include "relay/Quilvex/tests/fake_komm.h"
#include "tests/support/test_support.h"

namespace store_test {

namespace fs = std::filesystem;

namespace {

time_t g_fake_now = 0;
time_t FakeNow() { return g_fake_now; }

std::vector<uint8_t> g_receipts;
void RecordReceipt(const uint8_t* bytes, size_t length) { g_receipts.assign(bytes, bytes + length); }

// 2021-03-05 hh:mm:ss UTC.
time_t March5(int hour, int minute, int second) {
  struct tm f {};
  f.tm_year = 121;
  f.tm_mon = 2;
  f.tm_mday = 5;
  f.tm_hour = hour;
  f.tm_min = minute;
  f.tm_sec = second;
  return timegm(&f);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char kAveraged[] = "SDR 210305120000 MEZ AVE  1800 MIN    40 MAX   500 NOI     0 STP    20";

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quilvex_store_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    unsetenv("ZarixRoot");
    std::snprintf(g_data.averaged_path, sizeof g_data.averaged_path, "%s", "C:\\ZARIX\\Daten");
    std::snprintf(g_data.instantaneous_path, sizeof g_data.instantaneous_path, "%s", "C:\\ZARIX\\Rohdaten");
    std::snprintf(g_data.averaged_file, sizeof g_data.averaged_file, "%s", "C:\\ZARIX\\AktDaten\\Daten%s");
    std::snprintf(g_data.instantaneous_file, sizeof g_data.instantaneous_file, "%s",
                  "C:\\ZARIX\\AktDaten\\Rohdaten%s");
    g_data.second_instance = 0;
    g_data.time_correction = 0;
    g_data.max_time_diff = 15;
    g_data.extended_date = 0;
    g_data.file_switching_offset = 0;
    DataStoreReset();
    g_fake_now = March5(11, 0, 0);
    DataSetClock(FakeNow);
    g_receipts.clear();
    DataSetReceiptWriter(RecordReceipt);
  }

  void TearDown() override {
    komm_.Stop();
    DataSetClock(nullptr);
    DataSetReceiptWriter(nullptr);
    fs::remove_all(root_);
  }

  void Handle(const std::string& line) {
    std::string copy = line;
    HandleLine(copy.data());
  }

  fs::path Archive(const std::string& rel) { return fs::path(root_) / "drive_c/ZARIX" / rel; }

  std::string root_;
  FakeKomm komm_;
};

TEST_F(Store, AveragedHeaderGoesToArchiveAndCurrentBlockFile) {
  Handle(kAveraged);
  Handle("H      40    60");
  EXPECT_EQ(DataBlockKind(), 'G');
  EXPECT_STREQ(DataStationId(), ".SDR");
  EXPECT_EQ(DataBlockTime(), March5(12, 0, 0));
  const std::string expected = std::string(kAveraged) + "\r\nH      40    60\r\n";
  EXPECT_EQ(ReadFile(Archive("Daten/202103/0305.SDR")), expected);
  EXPECT_EQ(ReadFile(Archive("AktDaten/Daten.SDR")), expected);
}

TEST_F(Store, HeaderKinds) {
  struct Case {
    const char* line;
    char kind;
    const char* archive;
  } cases[] = {
      {"SDR 210305120000 UTC XMT  2000  4000", 'R', "Rohdaten/202103/0305.SDR"},
      {"SDR 210305120000 UTC AVE     0 MIN    40", 'R', "Rohdaten/202103/0305.SDR"},
      {"SDR 210305120000 UTC", 'R', "Rohdaten/202103/0305.SDR"},
      {"SDR 210305120000 UTC AVE  1800 MIN    40", 'G', "Daten/202103/0305.SDR"},
  };
  for (const Case& c : cases) {
    DataStoreReset();
    fs::remove_all(Archive(""));
    Handle(c.line);
    EXPECT_EQ(DataBlockKind(), c.kind) << c.line;
    EXPECT_EQ(ReadFile(Archive(c.archive)), std::string(c.line) + "\r\n") << c.line;
    const char* current = c.kind == 'G' ? "AktDaten/Daten.SDR" : "AktDaten/Rohdaten.SDR";
    EXPECT_EQ(ReadFile(Archive(current)), std::string(c.line) + "\r\n") << c.line;
  }
}

TEST_F(Store, LinesBeforeAnyHeaderAreNotArchived) {
  Handle("VR1  1.00  2.00");
  EXPECT_EQ(DataBlockKind(), 0);
  EXPECT_FALSE(fs::exists(Archive("Daten/202103")));
  EXPECT_FALSE(fs::exists(Archive("AktDaten")));
}

TEST_F(Store, ArchiveNameWithYear) {
  g_data.extended_date = 1;
  Handle(kAveraged);
  EXPECT_EQ(ReadFile(Archive("Daten/202103/20210305.SDR")), std::string(kAveraged) + "\r\n");
}

TEST_F(Store, FileSwitchingOffsetShiftsOnlyTheArchiveDate) {
  g_data.file_switching_offset = 3600;
  g_fake_now = March5(0, 30, 0);
  Handle("SDR 210305003000 UTC AVE  1800 MIN    40");
  EXPECT_EQ(DataBlockTime(), March5(0, 30, 0));
  EXPECT_TRUE(fs::exists(Archive("Daten/202103/0304.SDR")));
  EXPECT_FALSE(fs::exists(Archive("Daten/202103/0305.SDR")));
}

TEST_F(Store, TimeCorrectionToTheFullMinute) {
  g_data.time_correction = 2;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SDR 210305115930 MEZ AVE  1800 MIN", "SDR 210305120000 MEZ AVE  1800 MIN"},
      {"SDR 210305115929 MEZ AVE  1800 MIN", "SDR 210305115900 MEZ AVE  1800 MIN"},
      {"SDR 211231235945 MEZ AVE  1800 MIN", "SDR 220101000000 MEZ AVE  1800 MIN"},
      // Instantaneous blocks keep their time.
      {"SDR 210305115930 MEZ XMT  2000  4000", "SDR 210305115930 MEZ XMT  2000  4000"},
  };
  for (const Case& c : cases) {
    std::string line = c.in;
    HandleLine(line.data());
    EXPECT_EQ(line, c.out);
  }
  EXPECT_NE(ReadFile(Archive("Daten/202103/0305.SDR")).find("SDR 210305120000 MEZ"), std::string::npos);
}

TEST_F(Store, TimeCorrectionToThePcClock) {
  g_fake_now = March5(10, 0, 7);
  g_data.time_correction = 1;
  std::string line = "SDR 200101000000 MEZ AVE  1800 MIN";
  HandleLine(line.data());
  EXPECT_EQ(line, "SDR 210305110007 MEZ AVE  1800 MIN");  // the PC clock in the header's zone
  EXPECT_EQ(DataBlockTime(), March5(11, 0, 7));
  EXPECT_EQ(ReadFile(Archive("AktDaten/Daten.SDR")), line + "\r\n");

  g_data.time_correction = 3;
  line = "SDR 200101000000 MEZ AVE  1800 MIN";
  HandleLine(line.data());
  EXPECT_EQ(line, "SDR 210305110000 MEZ AVE  1800 MIN");
  line = "SDR 200101000000 UTC XMT  2000";
  HandleLine(line.data());
  EXPECT_EQ(line, "SDR 210305100007 UTC XMT  2000");
}

TEST_F(Store, ClockDifferenceAsksForADeviceTimeSetting) {
  ASSERT_TRUE(komm_.Start());
  g_fake_now = March5(11, 0, 0);
  struct Case {
    const char* time_and_zone;
    bool sync;
  } cases[] = {
      {"210305120000 MEZ", false},      {"210305130000 MESZ", false}, {"210305130000 CEST", false},
      {"210305110000 UTC", false},      {"210305120000 UTC", true},   {"210305123000 UTC+0130", false},
      {"210305100000 UTC-1", false},    {"210305190000 KST", false},  {"210305200000 JST", false},
      {"210305110014 UTC", false},      {"210305110015 UTC", true},   {"210305105945 GMT", true},
      {"210305130000 MEZ+1", false},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    Handle(std::string("SDR ") + c.time_and_zone + " AVE  1800 MIN");
    auto syncs = komm_.OfType(CmdTimeSync);
    EXPECT_EQ(syncs.size() - before, c.sync ? 1u : 0u) << c.time_and_zone;
    before = syncs.size();
  }
  for (const PipeRecord& r : komm_.OfType(CmdTimeSync)) {
    EXPECT_EQ(r.sender, AddrData);
    EXPECT_EQ(r.receiver, AddrKomm);
    EXPECT_EQ(r.session, 0);
    EXPECT_STREQ(r.text, "");
  }
}

TEST_F(Store, SecondInstanceNeitherChecksTheClockNorReportsBlocks) {
  ASSERT_TRUE(komm_.Start());
  g_data.second_instance = 1;
  Handle("SDR 210305120000 UTC AVE  1800 MIN");
  g_fake_now += 60;
  Handle("SDR 210305120100 UTC AVE  1800 MIN");
  EXPECT_TRUE(komm_.Records().empty());
}

TEST_F(Store, NewBlocksAreReportedWithTheDaysOfDiskLeft) {
  ASSERT_TRUE(komm_.Start());
  Handle("SDR 210305110000 UTC AVE  1800 MIN");  // the statistic starts: no rate known yet
  EXPECT_TRUE(komm_.OfType(CmdNewData).empty());
  g_fake_now += 1800;
  Handle("SDR 210305113000 UTC XMT  2000");
  auto news = komm_.OfType(CmdNewData);
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].sender, AddrData);
  EXPECT_EQ(news[0].receiver, AddrHost);
  EXPECT_EQ(news[0].text[0], 'R');
  EXPECT_GT(std::strlen(news[0].text), 1u);
  for (const char* p = news[0].text + 1; *p != '\0'; ++p) EXPECT_TRUE(*p >= '0' && *p <= '9') << news[0].text;
}

TEST_F(Store, CurrentBlockFileHoldsOnlyTheLatestBlock) {
  Handle(kAveraged);
  Handle("H      40");
  // The second header of a block with two frequencies carries the same time: appended.
  Handle(kAveraged);
  Handle("H      40");
  const std::string one = std::string(kAveraged) + "\r\nH      40\r\n";
  EXPECT_EQ(ReadFile(Archive("AktDaten/Daten.SDR")), one + one);
  const std::string next = "SDR 210305123000 MEZ AVE  1800 MIN";
  Handle(next);
  Handle("H      50");
  EXPECT_EQ(ReadFile(Archive("AktDaten/Daten.SDR")), next + "\r\nH      50\r\n");
  EXPECT_EQ(ReadFile(Archive("Daten/202103/0305.SDR")), one + one + next + "\r\nH      50\r\n");
}

TEST_F(Store, DropListLinesAreNotStored) {
  Handle(kAveraged);
  const char* dropped[] = {
      "Z A R I X   S O D A R - S y s t e m   KVT.3100",
      "SDR 210305120000 MEZ Prozess gestartet: Faultra",
      "SDR 210305120000 MEZ module initialized: sdrdrv",
      "05.03.21 12:00:00 network user bob",
      "Datei C:\\x.txt geoeffnet durch Vandor",
  };
  for (const char* line : dropped) Handle(line);
  Handle("SDR 210305120000 MEZ ? Netzteil gestoert");
  EXPECT_EQ(ReadFile(Archive("Daten/202103/0305.SDR")),
            std::string(kAveraged) + "\r\nSDR 210305120000 MEZ ? Netzteil gestoert\r\n");
}

TEST_F(Store, StationIdsNeverLeaveTheirFolder) {
  Handle("../ 210305120000 UTC AVE  1800 MIN");
  EXPECT_STREQ(DataStationId(), ".___");
  EXPECT_TRUE(fs::exists(Archive("Daten/202103/0305.___")));
  EXPECT_TRUE(fs::exists(Archive("AktDaten/Daten.___")));
  Handle("a\\b 210305120000 UTC AVE  1800 MIN");
  EXPECT_STREQ(DataStationId(), ".a_b");
  Handle("X%s 210305120000 UTC AVE  1800 MIN");
  EXPECT_STREQ(DataStationId(), ".X_s");
  EXPECT_TRUE(fs::exists(Archive("AktDaten/Daten.X_s")));
  // Everything stayed below the two roots.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(Archive(""))) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"AktDaten", "Daten"}));
}

TEST_F(Store, HeaderWithImpossibleTimeKeepsTheBlockTime) {
  Handle(kAveraged);
  for (const char* bad : {"SDR 211305120000 UTC AVE  1800 MIN", "SDR 210230120000 UTC AVE  1800 MIN",
                          "SDR 210305246000 UTC AVE  1800 MIN", "SDR 210229120000 UTC AVE  1800 MIN"}) {
    std::string line = bad;
    EXPECT_EQ(ParseBlockHeader(line.data()), 1) << bad;
    EXPECT_EQ(DataBlockTime(), March5(12, 0, 0)) << bad;
  }
}

TEST_F(Store, LinesArriveInPieces) {
  int32_t id = -1;
  ASSERT_EQ(BufferInit(), 0);
  ASSERT_EQ(BufferCreate(&id), 0);
  auto feed = [&](const std::string& bytes) {
    BufferAppend(id, bytes.data(), static_cast<uint32_t>(bytes.size()));
    DataProcessReceived(id);
  };
  feed(std::string(kAveraged) + "\r\nH     ");
  feed(" 40\r\n\r\nVR1  1.");
  EXPECT_EQ(BufferLength(id), 7u);  // the unfinished line waits
  feed("00\r\n");
  EXPECT_EQ(BufferLength(id), 0u);
  EXPECT_EQ(ReadFile(Archive("Daten/202103/0305.SDR")),
            std::string(kAveraged) + "\r\nH      40\r\nVR1  1.00\r\n");
  BufferDelete(&id);
}

TEST_F(Store, UnfinishedLineOfABrokenConnectionIsNotJoinedToTheNext) {
  int32_t id = -1;
  ASSERT_EQ(BufferInit(), 0);
  ASSERT_EQ(BufferCreate(&id), 0);
  auto feed = [&](const std::string& bytes) {
    BufferAppend(id, bytes.data(), static_cast<uint32_t>(bytes.size()));
    DataProcessReceived(id);
  };
  feed(std::string(kAveraged) + "\r\nVR1  1.0");
  DataLinkInterrupted();
  const std::string next = "SDR 210305123000 MEZ AVE  1800 MIN";
  feed(next + "\r\nVR1  2.00\r\n");
  EXPECT_EQ(ReadFile(Archive("Daten/202103/0305.SDR")),
            std::string(kAveraged) + "\r\n" + next + "\r\nVR1  2.00\r\n");
  EXPECT_EQ(ReadFile(Archive("AktDaten/Daten.SDR")), next + "\r\nVR1  2.00\r\n");
  EXPECT_EQ(ReadFile(fs::path(root_) / "drive_c/TEMP/DUMP.TXT"), "VR1  1.0");
  BufferDelete(&id);
}

// A line longer than the store takes goes to the dump file whole, however the link cuts it;
// none of it reaches the archive, and the lines around it are stored as always.
TEST_F(Store, AnOverLongLineGoesToTheDumpFileWhole) {
  int32_t id = -1;
  ASSERT_EQ(BufferInit(), 0);
  ASSERT_EQ(BufferCreate(&id), 0);
  auto feed = [&](const std::string& bytes) {
    BufferAppend(id, bytes.data(), static_cast<uint32_t>(bytes.size()));
    DataProcessReceived(id);
  };
  std::string longline;
  for (int i = 0; longline.size() < (1u << 20); ++i) longline += "VR1 " + std::to_string(i) + " ";
  const std::string sent = std::string(kAveraged) + "\r\nH      40\r\n" + longline + "\r\nVR2  2.00\r\n";
  // Cut as a TCP reader gets it, with one cut between the CR and the LF of the long line's end.
  const size_t crlf = sent.find("\r\n", sent.find(longline));
  for (size_t at = 0; at < sent.size();) {
    size_t n = std::min<size_t>(2048, sent.size() - at);
    if (at < crlf + 1 && at + n > crlf + 1) n = crlf + 1 - at;
    feed(sent.substr(at, n));
    at += n;
  }
  EXPECT_EQ(BufferLength(id), 0u);
  const std::string archived = ReadFile(Archive("Daten/202103/0305.SDR"));
  EXPECT_EQ(archived, std::string(kAveraged) + "\r\nH      40\r\nVR2  2.00\r\n");
  EXPECT_EQ(ReadFile(Archive("AktDaten/Daten.SDR")), archived);
  EXPECT_EQ(ReadFile(fs::path(root_) / "drive_c/TEMP/DUMP.OLD") + ReadFile(fs::path(root_) / "drive_c/TEMP/DUMP.TXT"),
            longline + "\r\n");
  BufferDelete(&id);
}

// After a connection that ended inside a line, the next one's first line may be the rest of
// that line (a sender that resends from the unacknowledged chunk on): it joins the
// beginning in the dump file, unless it is a block header. The same after a restart: what the
// killed run held of the line was kept beside the block.
TEST_F(Store, TheRestOfALineCutByABreakOrARestartIsNotFiledAsALine) {
  const std::string kept = root_ + "/run/Quilvex.block";
  fs::create_directories(root_ + "/run");
  int32_t id = -1;
  ASSERT_EQ(BufferInit(), 0);
  ASSERT_EQ(BufferCreate(&id), 0);
  auto feed = [&](const std::string& bytes) {
    BufferAppend(id, bytes.data(), static_cast<uint32_t>(bytes.size()));
    DataProcessReceived(id);
  };
  const fs::path dump = fs::path(root_) / "drive_c/TEMP/DUMP.TXT";
  for (const bool restart : {false, true}) {
    DataStoreReset();
    fs::remove_all(Archive(""));
    fs::remove_all(fs::path(root_) / "drive_c/TEMP");
    fs::remove(kept);
    BufferClear(id);
    EXPECT_FALSE(DataStoreKeepBlockIn(kept.c_str()));
    feed(std::string(kAveraged) + "\r\nVR1  1.00\r\nVR2  2.");
    EXPECT_EQ(ReadFile(root_ + "/run/Quilvex.line"), "LVR2  2.") << restart;
    if (restart) {
      DataStoreReset();  // what a killed and restarted service knows
      BufferClear(id);
      EXPECT_TRUE(DataStoreKeepBlockIn(kept.c_str()));
    } else {
      DataLinkInterrupted();
    }
    feed("00\r\nVR3  3.00\r\n");
    EXPECT_EQ(ReadFile(Archive("Daten/202103/0305.SDR")), std::string(kAveraged) + "\r\nVR1  1.00\r\nVR3  3.00\r\n")
        << restart;
    EXPECT_EQ(ReadFile(dump), "VR2  2.00\r\n") << restart;
    EXPECT_FALSE(fs::exists(root_ + "/run/Quilvex.line")) << restart;  // between lines again
  }
  // A header as the first line is a line of its own.
  feed("VR4  4.");
  DataStoreReset();
  BufferClear(id);
  EXPECT_TRUE(DataStoreKeepBlockIn(kept.c_str()));
  feed("SDR 210305123000 MEZ AVE  1800 MIN\r\nVR5  5.00\r\n");
  EXPECT_EQ(ReadFile(Archive("AktDaten/Daten.SDR")), "SDR 210305123000 MEZ AVE  1800 MIN\r\nVR5  5.00\r\n");
  EXPECT_EQ(ReadFile(dump), "VR2  2.00\r\nVR4  4.");
  BufferDelete(&id);
}

// Frames as a serial device sends them.
class Frames : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    ASSERT_EQ(BufferInit(), 0);
    ASSERT_EQ(BufferCreate(&id_), 0);
    Handle(kAveraged);  // a block to store into
  }
  void TearDown() override {
    BufferDelete(&id_);
    Store::TearDown();
  }
  void Feed(const std::vector<uint8_t>& bytes) {
    BufferAppend(id_, bytes.data(), static_cast<uint32_t>(bytes.size()));
    DataProcessReceived(id_);
  }
  std::string Stored() {
    std::string all = ReadFile(Archive("Daten/202103/0305.SDR"));
    return all.substr(std::strlen(kAveraged) + 2);
  }
  int32_t id_ = -1;
};

TEST_F(Frames, ReceiptTableIsMadeOfFrames) {
  for (uint32_t state = 0; state < 8; ++state) {
    const FrameReceipt& r = kFrameReceipts[state];
    EXPECT_EQ(r.bytes[0], 0x1C + (state & 3));
    EXPECT_EQ(r.bytes[r.length - 2], 0x19);
    EXPECT_EQ(r.bytes[r.length - 1], FrameCheck(r.bytes, r.length - 1)) << state;
  }
}

TEST_F(Frames, NewFrameIsStoredAndAnswered) {
  Feed({0x1E, 0x41, 0x42, 0x19, 0x5C, 0x00, 0x00});
  EXPECT_EQ(Stored(), "AB\r\n");
  EXPECT_EQ(DataFrameState(), 0u);
  EXPECT_EQ(g_receipts, (std::vector<uint8_t>{0x1C, 0x52, 0x19, 0x29}));
  EXPECT_EQ(BufferLength(id_), 0u);
}

TEST_F(Frames, WrongCheckStoresNothing) {
  Feed({0x1E, 0x41, 0x42, 0x19, 0x5D, 0x00, 0x00});
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(DataFrameState(), 2u);
  EXPECT_EQ(g_receipts, (std::vector<uint8_t>{0x1E, 0x52, 0x19, 0x2B}));
}

TEST_F(Frames, RepeatedFrameIsAnsweredButNotStoredTwice) {
  const std::vector<uint8_t> frame = {0x1E, 0x41, 0x42, 0x19, 0x5C, 0x00, 0x00};
  Feed(frame);
  Feed(frame);  // bit 1 of the start no longer matches the state: a repetition
  EXPECT_EQ(Stored(), "AB\r\n");
  // Start byte 0x1E has bit 0 clear like state 0: state (0 | 4) ^ 1 = 5.
  EXPECT_EQ(DataFrameState(), 5u);
  EXPECT_EQ(g_receipts, (std::vector<uint8_t>{0x1D, 0x19, 0x56}));
}

TEST_F(Frames, EscapedAtSigns) {
  // "a@@b@xc": a doubled @ is one @, an @ with another byte stands for nothing.
  std::vector<uint8_t> frame = {0x1E, 'a', 0x40, 0x40, 'b', 0x40, 'x', 'c', 0x19};
  frame.push_back(FrameCheck(frame.data(), frame.size()));
  frame.push_back(0);
  frame.push_back(0);
  Feed(frame);
  EXPECT_EQ(Stored(), "a@bc\r\n");
}

TEST_F(Frames, TruncatedFrameDoesNotReachTheFiles) {
  Feed({0x1E, 0x41, 0x42, 0x00, 0x00});  // cut off before end byte and check
  Feed({0x1E, 0x00, 0x00});
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(DataFrameState(), 2u);
  EXPECT_EQ(BufferLength(id_), 0u);
}

TEST(Statistic, AverageAndRing) {
  DataStoreReset();
  const time_t hour = 1000000 * 3600LL;  // an hour's start
  DataStatisticAdd(hour + 600, 0);
  DataStatisticAdd(hour + 600 + 1800, 3600);
  EXPECT_EQ(DataAverageBytesPerHour(), 7200u);
  DataStatisticAdd(hour + 2 * 3600, 1000);  // a new hour: 4600 bytes in 7200 - 600 s
  EXPECT_EQ(DataAverageBytesPerHour(), static_cast<uint32_t>(std::lround(4600.0 * 3600 / 6600)));
  // A day later the start's hour comes round: its bytes are gone and the start moves on.
  DataStatisticAdd(hour + 24 * 3600 + 60, 500);
  const double span = 24 * 3600 + 60 - 3600;
  EXPECT_EQ(DataAverageBytesPerHour(), static_cast<uint32_t>(std::lround((1000.0 + 500) * 3600 / span)));
}

TEST_F(Store, AFailingArchiveFolderIsToldOnceAndTheCappedDumpKeepsTheLines) {
  fs::create_directories(Archive(""));
  { std::ofstream(Archive("Daten")) << "in the way"; }
  Handle(kAveraged);
  std::string expected = std::string(kAveraged) + "\r\n";
  // More than the dump file's limit: it rotates once on the way.
  for (int i = 0; expected.size() < kUtilDumpLimit + 4096; ++i) {
    const std::string line = "VR1 " + std::to_string(i) + "  1.00  2.00  3.00  4.00  5.00  6.00";
    Handle(line);
    expected += line + "\r\n";
  }
  const fs::path temp = fs::path(root_) / "drive_c/TEMP";
  EXPECT_EQ(ReadFile(temp / "DUMP.OLD") + ReadFile(temp / "DUMP.TXT"), expected);
  EXPECT_LT(fs::file_size(temp / "DUMP.TXT"), 8192u);
  const std::string events = ReadFile(fs::path(root_) / "log/events.log");
  size_t n = 0;
  for (size_t at = events.find("\"error\""); at != std::string::npos; at = events.find("\"error\"", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << events;  // the episode's one event
  EXPECT_NE(events.find("Daten"), std::string::npos) << events;
}

TEST_F(Store, AFileRemovedUnderTheStoreIsOpenedAnew) {
  // The store keeps its files open; one removed (or replaced) by someone else must not
  // swallow the lines that follow.
  Handle(kAveraged);
  Handle("VR1 first");
  fs::remove(Archive("Daten/202103/0305.SDR"));
  fs::remove(Archive("AktDaten/Daten.SDR"));
  DataStoreCheckFilesNow();
  Handle("VR1 second");
  EXPECT_EQ(ReadFile(Archive("Daten/202103/0305.SDR")), "VR1 second\r\n");
  EXPECT_EQ(ReadFile(Archive("AktDaten/Daten.SDR")), "VR1 second\r\n");
}

// A restart in the middle of a block: the block it belonged to is taken up again, so the rest
// of its lines land in its archive and its current-block file, not nowhere.
TEST_F(Store, ARestartCarriesOnWithTheInterruptedBlock) {
  const std::string kept = root_ + "/Quilvex.block";
  EXPECT_FALSE(DataStoreKeepBlockIn(kept.c_str()));  // a first start: nothing to take up
  Handle("VR1 before any header");
  Handle(kAveraged);
  Handle("H      40");

  DataStoreReset();  // what a killed and restarted service knows
  ASSERT_TRUE(DataStoreKeepBlockIn(kept.c_str()));
  EXPECT_EQ(DataBlockKind(), 'G');
  EXPECT_STREQ(DataStationId(), ".SDR");
  EXPECT_EQ(DataBlockTime(), March5(12, 0, 0));
  Handle("VR1  1.00");
  // The block's second header (a second frequency, same time) still belongs to it.
  Handle(kAveraged);
  const std::string block = std::string(kAveraged) + "\r\nH      40\r\nVR1  1.00\r\n" + kAveraged + "\r\n";
  EXPECT_EQ(ReadFile(Archive("Daten/202103/0305.SDR")), block);
  EXPECT_EQ(ReadFile(Archive("AktDaten/Daten.SDR")), block);

  // A later instantaneous block of another station is what the next restart takes up.
  Handle("ABC 210305121500 UTC XMT  2000");
  DataStoreReset();
  ASSERT_TRUE(DataStoreKeepBlockIn(kept.c_str()));
  EXPECT_EQ(DataBlockKind(), 'R');
  EXPECT_STREQ(DataStationId(), ".ABC");
  Handle("VR1  2.00");
  EXPECT_EQ(ReadFile(Archive("Rohdaten/202103/0305.ABC")), "ABC 210305121500 UTC XMT  2000\r\nVR1  2.00\r\n");
  EXPECT_EQ(ReadFile(Archive("AktDaten/Rohdaten.ABC")), "ABC 210305121500 UTC XMT  2000\r\nVR1  2.00\r\n");
  EXPECT_FALSE(fs::exists(fs::path(root_) / "drive_c/TEMP/DUMP.TXT"));
}

// What was kept is read like any outside input: a damaged text takes up no block, so no line
// goes to an archive it names.
TEST_F(Store, ADamagedKeptBlockIsNotTakenUp) {
  const std::string kept = root_ + "/Quilvex.block";
  const std::string cases[] = {
      "",
      "G\n",
      "G 1614945600 .SDR - -",                 // cut before its end
      "G 1614945600 .SDR - - more\n",
      "X 1614945600 .SDR - -\n",
      "G 1614945600 ../ - -\n",
      "G 1614945600 .S/R - -\n",
      "G 1614945600 SDR. - -\n",
      "G 99999999999999999 .SDR - -\n",
      "G -100000000000 .SDR - -\n",               // years far before and after any header's
      "G 16227849600 .SDR - -\n",
      "G 1614945600 .SDR -3791779200 -\n",
      "G 1614945600 .SDR - 4102444801\n",
      "G 1e9 .SDR - -\n",
      "G - .SDR - -\n",
      "G 1614945600 .SDR x -\n",
      "G  1614945600 .SDR - -\n",
      std::string("G 1614945600 .SDR - -\n") + std::string(300, 'x'),
  };
  const fs::path events = fs::path(root_) / "log/events.log";
  for (const std::string& text : cases) {
    DataStoreReset();
    fs::remove_all(Archive(""));
    fs::remove(events);
    { std::ofstream(kept, std::ios::binary | std::ios::trunc) << text; }
    EXPECT_FALSE(DataStoreKeepBlockIn(kept.c_str())) << text;
    EXPECT_EQ(DataBlockKind(), 0) << text;
    Handle("VR1  1.00");
    Handle("VR1  2.00");
    // No month folder of any year, and no current-block file.
    for (const char* root : {"Daten", "Rohdaten"}) {
      EXPECT_TRUE(!fs::exists(Archive(root)) || fs::is_empty(Archive(root))) << text << root;
    }
    EXPECT_FALSE(fs::exists(Archive("AktDaten"))) << text;
    // Told once, naming the file.
    const std::string told = ReadFile(events);
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << text << told;
    EXPECT_NE(told.find("Quilvex.block\",\"damaged"), std::string::npos) << text << told;
  }
  // Something other than a file under that name is not read (a FIFO would hold the start).
  DataStoreReset();
  fs::remove(kept);
  ASSERT_EQ(mkfifo(kept.c_str(), 0600), 0);
  EXPECT_FALSE(DataStoreKeepBlockIn(kept.c_str()));
  fs::remove(kept);
  // A first start (no file) is no damage.
  DataStoreReset();
  fs::remove(events);
  EXPECT_FALSE(DataStoreKeepBlockIn(kept.c_str()));
  EXPECT_FALSE(fs::exists(events)) << ReadFile(events);
  // The same text whole is taken up.
  DataStoreReset();
  { std::ofstream(kept, std::ios::binary | std::ios::trunc) << "G 1614945600 .SDR - 1614945600\n"; }
  EXPECT_TRUE(DataStoreKeepBlockIn(kept.c_str()));
}

// A block that cannot be kept is told once, and the stale one is removed: a restart must not
// send the next block's lines to an ended one.
TEST_F(Store, ABlockThatCannotBeKeptIsToldOnceAndTheOldOneRemoved) {
  const std::string kept = root_ + "/Quilvex.block";
  { std::ofstream(kept) << "G 1614945600 .SDR - -\n"; }
  ASSERT_TRUE(DataStoreKeepBlockIn(kept.c_str()));
  fs::create_directory(kept + ".new");  // the new text cannot be made
  Handle("SDR 210305123000 MEZ AVE  1800 MIN");
  EXPECT_FALSE(fs::exists(kept));
  // Moved aside, not removed: on a full disk its room would let the next save through.
  EXPECT_EQ(ReadFile(kept + ".stale"), "G 1614945600 .SDR - -\n");
  Handle("SDR 210305130000 MEZ AVE  1800 MIN");
  const std::string events = ReadFile(fs::path(root_) / "log/events.log");
  size_t n = 0;
  for (size_t at = events.find("\"0xE0004E2B\""); at != std::string::npos; at = events.find("\"0xE0004E2B\"", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << events;
  EXPECT_NE(events.find("Quilvex.block"), std::string::npos) << events;
  // The lines themselves are stored as always.
  EXPECT_NE(ReadFile(Archive("Daten/202103/0305.SDR")).find("130000"), std::string::npos);
}

size_t CountIn(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// At the edge of a full disk saving the block fails and works by turns: its failure is told
// once, its end only once saving has worked three times in a row, and a block header never
// looks like a block out of order because saving failed.
TEST_F(Store, ABlockFileFailingByTurnsIsToldOnceAndItsEndWhenItHolds) {
  const std::string kept = root_ + "/Quilvex.block";
  ASSERT_FALSE(DataStoreKeepBlockIn(kept.c_str()));
  auto events = [&] { return ReadFile(fs::path(root_) / "log/events.log"); };
  int minute = 0;
  // Each block: its header and a few lines, its save tried at once (blocks come far apart,
  // the retry interval has passed).
  auto block = [&](bool saving_works, bool due = true) {
    if (due) DataStoreRetryNow();
    if (saving_works) {
      fs::remove(kept + ".new");
    } else {
      fs::create_directory(kept + ".new");
    }
    char header[64];
    std::snprintf(header, sizeof header, "SDR 210305%02d%02d00 MEZ AVE  1800 MIN", 10 + minute / 60, minute % 60);
    ++minute;
    Handle(header);
    for (int i = 0; i < 5; ++i) Handle("VR1  1.00  2.00");
  };
  block(false);
  ASSERT_EQ(CountIn(events(), "\"0xE0004E2B\""), 1u) << events();
  // Blocks within the retry interval: their saves wait, and their lines are no new blocks.
  for (int i = 0; i < 5; ++i) block(false, false);
  for (int i = 0; i < 8; ++i) block(i % 2 == 0);  // ends with one that fails
  EXPECT_EQ(CountIn(events(), "\"0xE0004E2B\""), 1u) << events();
  EXPECT_EQ(CountIn(events(), "\"0x20004E2B\""), 0u) << events();
  EXPECT_EQ(CountIn(events(), "\"0xA0004E2B\""), 0u) << events();
  // Three saves that work in a row end it, told once.
  for (int i = 0; i < 3; ++i) {
    block(true);
    EXPECT_EQ(CountIn(events(), "\"0x20004E2B\""), i == 2 ? 1u : 0u) << i << events();
  }
  EXPECT_NE(events().find("a restart takes up the current block again"), std::string::npos) << events();
  EXPECT_EQ(ReadFile(kept).substr(0, 2), "G ");
  EXPECT_FALSE(fs::exists(kept + ".stale"));
  EXPECT_EQ(CountIn(events(), "\"0xA0004E2B\""), 0u) << events();
}

// A clock that steps back makes a block of the same or an earlier time than the last one of
// its kind: told once, until the times have passed that one again.
TEST_F(Store, ABlockTimeNotAfterTheLastIsToldOncePerStretch) {
  g_data.time_correction = 1;  // the block time is the PC clock's
  auto header = [&](time_t now) {
    g_fake_now = now;
    std::string line = "SDR 200101000000 UTC AVE  1800 MIN";
    HandleLine(line.data());
  };
  auto told = [&] { return CountIn(ReadFile(fs::path(root_) / "log/events.log"), "\"0xA0004E2B\""); };
  header(March5(11, 0, 0));
  header(March5(11, 30, 0));
  EXPECT_EQ(told(), 0u);
  header(March5(11, 30, 0));  // the same time again
  EXPECT_EQ(told(), 1u);
  header(March5(11, 10, 0));  // still not after 11:30: the same stretch
  header(March5(11, 20, 0));
  EXPECT_EQ(told(), 1u);
  const std::string events = ReadFile(fs::path(root_) / "log/events.log");
  EXPECT_NE(events.find("an averaged block of 2021-03-05 11:30:00"), std::string::npos) << events;
  EXPECT_NE(events.find("not after the last one filed (2021-03-05 11:30:00)"), std::string::npos) << events;
  header(March5(12, 0, 0));  // past it: the stretch ends
  header(March5(11, 0, 0));  // and a new one begins
  EXPECT_EQ(told(), 2u);
  // Instantaneous blocks have their own account.
  g_fake_now = March5(9, 0, 0);
  std::string line = "SDR 200101000000 UTC XMT  2000";
  HandleLine(line.data());
  EXPECT_EQ(told(), 2u);
}

// The kept block holds the time of the last block filed: after a restart a block that comes
// again, or one of an earlier time (a clock stepped back across the restart), is told as out
// of order, as it is without a restart.
TEST_F(Store, ARestartKnowsTheLastBlockFiled) {
  const std::string kept = root_ + "/Quilvex.block";
  ASSERT_FALSE(DataStoreKeepBlockIn(kept.c_str()));
  auto told = [&] { return CountIn(ReadFile(fs::path(root_) / "log/events.log"), "\"0xA0004E2B\""); };
  Handle("SDR 210305120000 MEZ AVE  1800 MIN");
  Handle("SDR 210305121500 UTC XMT  2000");
  Handle("SDR 210305123000 MEZ AVE  1800 MIN");
  Handle("VR1  1.00");
  ASSERT_EQ(told(), 0u);
  struct Case {
    const char* header;
    size_t told;
  };
  const Case cases[] = {
      {"SDR 210305123000 MEZ AVE  1800 MIN", 1},  // the interrupted block sent again
      {"SDR 210305120000 MEZ AVE  1800 MIN", 1},  // an earlier one
      {"SDR 210305121500 UTC XMT  2000", 1},      // the instantaneous block's own account
      {"SDR 210305124500 MEZ AVE  1800 MIN", 0},  // the next one
  };
  for (const Case& c : cases) {
    DataStoreReset();
    fs::remove(fs::path(root_) / "log/events.log");
    // What the run before the restart kept.
    { std::ofstream(kept, std::ios::binary | std::ios::trunc) << "G " << March5(12, 30, 0) << " .SDR "
                                                               << March5(12, 30, 0) << " " << March5(12, 15, 0) << "\n"; }
    ASSERT_TRUE(DataStoreKeepBlockIn(kept.c_str()));
    Handle(c.header);
    Handle("VR1  2.00");
    EXPECT_EQ(told(), c.told) << c.header << ReadFile(fs::path(root_) / "log/events.log");
  }
}

// While the archive fails the lines go to the dump file; when that fails too they are lost,
// and the end of the failure says how many of each, not all of them as dumped.
TEST_F(Store, TheEndOfAFailureCountsOnlyWhatTheDumpFileTook) {
  fs::create_directories(Archive(""));
  { std::ofstream(Archive("Daten")) << "in the way"; }
  Handle(kAveraged);
  for (int i = 0; i < 4; ++i) Handle("VR1 " + std::to_string(i));
  const fs::path dump = fs::path(root_) / "drive_c/TEMP/DUMP.TXT";
  fs::remove(dump);
  fs::create_directories(dump);  // a folder: the dump file cannot be written either
  DataStoreCheckFilesNow();
  DataStoreRetryNow();
  for (int i = 0; i < 3; ++i) Handle("VR2 " + std::to_string(i));
  fs::remove(dump);
  fs::remove(Archive("Daten"));
  DataStoreRetryNow();
  Handle("VR3 0");
  const std::string events = ReadFile(fs::path(root_) / "log/events.log");
  EXPECT_NE(events.find("5 lines went to the dump file meanwhile, 3 lines were lost (the dump file failed too)"),
            std::string::npos) << events;
  EXPECT_EQ(ReadFile(Archive("Daten/202103/0305.SDR")), "VR3 0\r\n");
}

// An over-long line that the dump file does not take either is told as lost, not as dumped.
TEST_F(Store, AnOverLongLineTheDumpFileCannotTakeIsToldAsLost) {
  fs::create_directories(fs::path(root_) / "drive_c/TEMP/DUMP.TXT");  // a folder: no file there
  int32_t id = -1;
  ASSERT_EQ(BufferInit(), 0);
  ASSERT_EQ(BufferCreate(&id), 0);
  const std::string sent = std::string(kAveraged) + "\r\n" + std::string(BufferLimit, 'x');
  for (size_t at = 0; at < sent.size(); at += 2048) {
    const std::string piece = sent.substr(at, 2048);
    BufferAppend(id, piece.data(), static_cast<uint32_t>(piece.size()));
    DataProcessReceived(id);
  }
  const std::string events = ReadFile(fs::path(root_) / "log/events.log");
  EXPECT_NE(events.find("is lost: neither the archive nor the dump file took it"), std::string::npos) << events;
  EXPECT_EQ(events.find("went to the dump file"), std::string::npos) << events;
  BufferDelete(&id);
}

}  // namespace

}  // namespace store_test
