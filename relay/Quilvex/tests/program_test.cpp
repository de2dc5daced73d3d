// The real Quilvex under the service host against a stand-in measuring service on n1 (raw
// bytes over TCP) and a stand-in communication service on its pipe: blocks to files, the
// requests to the communication service, the commands of its own pipe, reconnection and
// malformed input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <cstring>
#include <ctime>

#include "Source/PIPES.h"
#include "relay/Quilvex/tests/program_fixture.h"

namespace program_test {

namespace {

using namespace quilvex_test;

// A chunk is acknowledged once it is stored, and storing syncs the block file: on two
// processors beside three builds that sync has taken over 10 s. The test waits for the
// acknowledgement, not for the limit.
constexpr int kAckLimitMs = 30000;
// What the service stores, and what it tells, comes after such a sync as well: a wait of 20 s
// for a stored file ran out once there. The tests wait for the outcome, not for the limit.
constexpr int kStoredLimitS = 60;
// A killed service in the middle of such a sync is gone only once the sync returns (and the
// machine runs its exit): beside three builds on two processors one was still there after 10 s.
constexpr int kKilledLimitS = 60;

int test_support_count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Event lines that are not errors of Quilvex's own (start, link, recovery and the like).
int test_support_count_info(const std::string& events) {
  int n = 0;
  size_t start = 0;
  for (size_t end; (end = events.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = events.substr(start, end - start);
    if (line.find("\"error\"") == std::string::npos) ++n;
  }
  return n;
}

// A stand-in for the measuring service's n1: listens on a free port, one client at a time.
class FakeN1 {
 public:
  ~FakeN1() {
    Drop();
    if (listen_ >= 0) close(listen_);
  }
  // On a free port, or on `port`; 0 when it cannot be had.
  uint16_t Listen(uint16_t port = 0) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0) return 0;
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Waits up to limit_s for the repeater to connect.
  bool Accept(int limit_s) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, limit_s * 1000) != 1) return false;
    client_ = accept(listen_, nullptr, nullptr);
    return client_ >= 0;
  }
  bool Send(const std::string& bytes) {
    return client_ >= 0 && send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void Drop() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }
  // Waits up to limit_ms for one acknowledgement byte (NUL); false when none came.
  bool AwaitAck(int limit_ms) {
    pollfd p{client_, POLLIN, 0};
    if (client_ < 0 || poll(&p, 1, limit_ms) != 1) return false;
    char c = 1;
    return recv(client_, &c, 1, 0) == 1 && c == '\0';
  }

 private:
  int listen_ = -1;
  int client_ = -1;
};

class Program : public QuilvexProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareRoot("quilvex_program_"));
    const uint16_t port = n1_.Listen();
    ASSERT_NE(port, 0);
    port_ = port;
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandorKey, "protocols[1].port", port), reg::kOk);
    // The local address: the port comes from the measuring service's n1 setting.
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kQuilvexKey, "Port", "127.0.0.1:1", reg::kRegSz), reg::kOk);
    ASSERT_EQ(Svcctl({"start", "Quilvex"}), 0);
    ASSERT_TRUE(n1_.Accept(20));
  }

  // A PipeRecord exchange with the repeater's own pipe.
  PipeRecord Ask(uint16_t receiver, int16_t type, const char* text) {
    PipeRecord request, reply;
    PipeClearRecord(&request);
    PipeSetHeader(&request, AddrKomm, receiver, type, 0);
    EXPECT_EQ(PipeTransact(text, static_cast<uint32_t>(std::strlen(text)), &request, &reply,
                           "\\\\.\\pipe\\KOMM_TO_DATA", 5000), 1);
    return reply;
  }

  FakeN1 n1_;
  uint16_t port_ = 0;
};

// Now in UTC as the header's time word.
std::string NowWord(int shift_s = 0) {
  time_t t = time(nullptr) + shift_s;
  struct tm f {};
  gmtime_r(&t, &f);
  char text[64];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", f.tm_year % 100, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                f.tm_min, f.tm_sec);
  return text;
}

TEST_F(Program, StoresBlocksAndReportsToTheCommunicationService) {
  const std::string header = "SDR 210305120000 MEZ AVE  1800 MIN    40 MAX   500";
  const std::string block = header + "\r\nH      40    60\r\nVR1  1.00  2.00\r\n";
  ASSERT_TRUE(n1_.Send(block));
  const fs::path archive = Zarix("Daten/202103/0305.SDR");
  const fs::path current = Zarix("AktDaten/Daten.SDR");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(archive) == block; }, kStoredLimitS)) << ReadFile(archive);
  EXPECT_EQ(ReadFile(current), block);
  // A block of 2021 against today's clock: a device time setting is asked for.
  ASSERT_TRUE(komm_.WaitFor(CmdTimeSync, 20));
  PipeRecord sync = komm_.OfType(CmdTimeSync)[0];
  EXPECT_EQ(sync.sender, AddrData);
  EXPECT_EQ(sync.receiver, AddrKomm);

  // A later block: the data rate is known now, so the host hears of the new block.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string next = "SDR 210305123000 MEZ AVE  1800 MIN    40 MAX   500\r\nH      40    60\r\n";
  ASSERT_TRUE(n1_.Send(next));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(current) == next; }, kStoredLimitS)) << ReadFile(current);
  EXPECT_EQ(ReadFile(archive), block + next);
  ASSERT_TRUE(komm_.WaitFor(CmdNewData, 20));
  PipeRecord news = komm_.OfType(CmdNewData)[0];
  EXPECT_EQ(news.receiver, AddrHost);
  EXPECT_EQ(news.text[0], 'G');

  // The stored Port keeps what was set; the link took n1's port.
  std::string stored;
  EXPECT_EQ(reg::ReadString(reg::Hive::LocalMachine, kQuilvexKey, "Port", stored), reg::kOk);
  EXPECT_EQ(stored, "127.0.0.1:1");
}

TEST_F(Program, PipeCommandsAndTimeCorrection) {
  ASSERT_EQ(PipeInit(), 0);
  PipeRecord reply = Ask(AddrData, CmdStatus, "");
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_STREQ(reply.text, "0normal operation");
  EXPECT_EQ(reply.sender, AddrData);
  EXPECT_EQ(reply.receiver, AddrKomm);

  reply = Ask(AddrData, CmdPort, "");
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_EQ(std::string(reply.text), "127.0.0.1:" + std::to_string(port_));

  reply = Ask(AddrDevice, CmdLine, "stat");
  EXPECT_EQ(reply.status, StatusPassedOn);
  EXPECT_STREQ(reply.text, "Schreiben \xFC" "ber Datenverwaltung auf Port nicht erlaubt.");

  reply = Ask(7, CmdLine, "x");
  EXPECT_EQ(reply.status, StatusRefused);
  EXPECT_STREQ(reply.text, "PID 536870915, Unbekannter Empf\xE4nger (7).");

  reply = Ask(AddrData, CmdPoll, "");
  EXPECT_EQ(reply.status, StatusRefused);
  EXPECT_STREQ(reply.text, "Verarbeitung nicht m\xF6glich.");

  // Time correction 2 over the pipe: averaged headers are rounded to the full minute.
  reply = Ask(AddrData, CmdTimeCorrection, "2");
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_STREQ(reply.text, "Das darf nicht zur\xFC" "ckkommen!");
  uint32_t stored = 0;
  EXPECT_EQ(reg::ReadDword(reg::Hive::LocalMachine, kQuilvexKey, "TimeCorrection", stored), reg::kOk);
  EXPECT_EQ(stored, 2u);
  EXPECT_STREQ(Ask(AddrData, CmdStatus, "").text, "2normal operation");

  ASSERT_TRUE(n1_.Send("SDR 210305115930 MEZ AVE  1800 MIN\r\nH      40\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(Zarix("AktDaten/Daten.SDR")) ==
                                     "SDR 210305120000 MEZ AVE  1800 MIN\r\nH      40\r\n"; }, kStoredLimitS))
      << ReadFile(Zarix("AktDaten/Daten.SDR"));

  // Time correction 1: the PC clock replaces the header's time.
  Ask(AddrData, CmdTimeCorrection, "1");
  ASSERT_TRUE(n1_.Send("SDR 200101000000 UTC AVE  1800 MIN\r\n"));
  const std::string before = NowWord(-2), after = NowWord(60);
  std::string line;
  ASSERT_TRUE(WaitUntil([&] {
    line = ReadFile(Zarix("AktDaten/Daten.SDR"));
    return line.rfind("SDR 2001", 0) != 0 && line.find(" UTC AVE") != std::string::npos && line.size() > 16 &&
           line.compare(4, 12, "210305120000") != 0;
  }, kStoredLimitS)) << line;
  const std::string word = line.substr(4, 12);
  EXPECT_GE(word, before);
  EXPECT_LE(word, after);
  PipeExit();
}

TEST_F(Program, ReconnectsAndKeepsBrokenLinesOutOfTheFiles) {
  const std::string first = "SDR 210305120000 UTC AVE  1800 MIN\r\nH      40\r\n";
  ASSERT_TRUE(n1_.Send(first + "VR1  1."));  // the connection breaks inside a line
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(Zarix("AktDaten/Daten.SDR")) == first; }, kStoredLimitS));
  n1_.Drop();
  ASSERT_TRUE(n1_.Accept(30));  // the repeater comes back by itself
  const std::string second = "SDR 210305123000 UTC AVE  1800 MIN\r\nVR1  1.00\r\n";
  ASSERT_TRUE(n1_.Send(second));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(Zarix("AktDaten/Daten.SDR")) == second; }, kStoredLimitS))
      << ReadFile(Zarix("AktDaten/Daten.SDR"));
  EXPECT_EQ(ReadFile(Zarix("Daten/202103/0305.SDR")), first + second);
  EXPECT_EQ(ReadFile(fs::path(root_) / "drive_c/TEMP/DUMP.TXT"), "VR1  1.");
}

TEST_F(Program, MalformedInputNeitherCorruptsFilesNorStopsTheService) {
  const std::string good = "SDR 210305120000 UTC AVE  1800 MIN\r\nH      40\r\n";
  ASSERT_TRUE(n1_.Send(good));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(Zarix("AktDaten/Daten.SDR")) == good; }, kStoredLimitS));
  std::string junk;
  junk += std::string("\x00\x01\x1E\x41\x19\x00\x00\x07\r\n", 10);  // control bytes, a frame: not over TCP
  junk += "../ 210305120500 UTC AVE  1800 MIN\r\n";  // a hostile label: files of station "___"
  junk += "SDR 211399999999 UTC AVE  1800 MIN\r\n";  // an impossible time
  junk += "SDR 2103051 UTC AVE\r\n";                  // a cut-off header: a plain line
  junk += "\r\n\r\n";
  ASSERT_TRUE(n1_.Send(junk));
  const std::string next = "SDR 210305123000 UTC AVE  1800 MIN\r\nH      40\r\n";
  ASSERT_TRUE(n1_.Send(next));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(Zarix("AktDaten/Daten.SDR")) == next; }, kStoredLimitS))
      << ReadFile(Zarix("AktDaten/Daten.SDR"));
  // Every stored line is whole; nothing was written outside the data folders.
  const std::string archived = ReadFile(Zarix("Daten/202103/0305.SDR"));
  EXPECT_EQ(archived.find('\x01'), std::string::npos);
  EXPECT_EQ(archived.find(std::string(1, '\0')), std::string::npos);
  EXPECT_NE(archived.find("SDR 2103051 UTC AVE\r\n"), std::string::npos);
  EXPECT_EQ(archived.substr(archived.size() - next.size()), next);
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(Zarix(""))) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"AktDaten", "Daten"}));
  EXPECT_TRUE(fs::exists(Zarix("Daten/202103/0305.___")));
  const int pid = atoi(ReadFile(root_ + "/run/Quilvex.pid").c_str());
  EXPECT_TRUE(pid > 0 && kill(pid, 0) == 0);
}

// Each line of a text ended by CR LF, and how often each occurs.
std::map<std::string, int> LineCounts(const std::string& text) {
  std::map<std::string, int> counts;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    ++counts[text.substr(start, end - start)];
  }
  return counts;
}

TEST_F(Program, AnArchiveThatCannotBeWrittenIsToldOnceAndNothingIsLost) {
  // A file where the archive folder should be: no month folder can be made below it.
  fs::create_directories(Zarix(""));
  { std::ofstream block(Zarix("Daten")); block << "in the way"; }
  std::string sent = "SDR 210305120000 UTC AVE  1800 MIN\r\n";
  for (int i = 0; i < 300; ++i) sent += "VR1 " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(n1_.Send(sent));
  const fs::path dump = fs::path(root_) / "drive_c/TEMP/DUMP.TXT";
  // The reader does not stall on the failing folder: every line reaches the dump file.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dump).size() >= sent.size(); }, kStoredLimitS)) << ReadFile(dump).size();
  EXPECT_EQ(ReadFile(dump), sent);
  EXPECT_EQ(ReadFile(Zarix("AktDaten/Daten.SDR")), sent);  // the current-block file is apart
  // One event for the episode, naming the folder and the dump file.
  std::string events = Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](char c) { return c == '\n'; }) -
                test_support_count_info(events), 1) << events;
  EXPECT_NE(events.find("DUMP.TXT"), std::string::npos) << events;
  // The state a host reads says so while it lasts.
  ASSERT_EQ(PipeInit(), 0);
  EXPECT_STREQ(Ask(AddrData, CmdStatus, "").text, "0errornous operation");

  // The way is free again: within the retry interval lines reach the archive, and one
  // event says so with the count of lines that went to the dump file.
  fs::remove(Zarix("Daten"));
  std::string later;
  for (int i = 0; i < 200 && !fs::exists(Zarix("Daten/202103/0305.SDR")); ++i) {
    const std::string line = "VR2 " + std::to_string(i) + "\r\n";
    later += line;
    ASSERT_TRUE(n1_.Send(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return Events().find("\"0x20004E2B\"") != std::string::npos;
  }, kStoredLimitS)) << Events();
  // Every line is in exactly one of archive and dump file.
  auto stored = LineCounts(ReadFile(dump));
  for (const auto& [line, n] : LineCounts(ReadFile(Zarix("Daten/202103/0305.SDR")))) stored[line] += n;
  for (const auto& [line, n] : LineCounts(sent + later)) EXPECT_EQ(stored[line], n) << line;
  events = Events();
  EXPECT_EQ(test_support_count(events, "\"0x20004E2B\""), 1) << events;
  EXPECT_STREQ(Ask(AddrData, CmdStatus, "").text, "0normal operation");

  // The service stops at once, and with the failure over it stops without an error code.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Svcctl({"stop", "Quilvex"}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_NE(ReadFile(root_ + "/run/Quilvex.status").find("exit_code=0x00000000"), std::string::npos)
      << ReadFile(root_ + "/run/Quilvex.status");
}

TEST_F(Program, KillDuringAStreamLosesNoAcknowledgedLine) {
  // Blocks go out chunk by chunk; a chunk counts as taken once its acknowledgement came,
  // which the repeater sends only after it stored the chunk's lines.
  std::atomic<bool> stop{false};
  std::vector<std::string> acknowledged;
  std::mutex lock;
  std::thread sender([&] {
    for (int block = 0; !stop.load() && block < 100000; ++block) {
      char header[64];
      std::snprintf(header, sizeof header, "SDR 210305%02d%02d%02d UTC AVE  1800 MIN", 12 + block / 3600,
                    block / 60 % 60, block % 60);
      std::vector<std::string> lines{header};
      for (int i = 0; i < 5; ++i) lines.push_back("VR" + std::to_string(i) + " " + std::to_string(block));
      std::string chunk;
      for (const std::string& line : lines) chunk += line + "\r\n";
      if (!n1_.Send(chunk) || !n1_.AwaitAck(5000)) return;
      std::lock_guard<std::mutex> hold(lock);
      acknowledged.insert(acknowledged.end(), lines.begin(), lines.end());
    }
  });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return acknowledged.size() > 600;
  }, kStoredLimitS));
  const int pid = atoi(ReadFile(root_ + "/run/Quilvex.pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  stop = true;
  sender.join();
  ASSERT_TRUE(WaitUntil([&] { return test_support::ProcessEnded(pid); }, kKilledLimitS));
  const std::vector<std::string> taken = acknowledged;

  // Restarted, the repeater carries on with the next block.
  n1_.Drop();
  ASSERT_EQ(Svcctl({"start", "Quilvex"}), 0);
  ASSERT_TRUE(n1_.Accept(20));
  const std::string next = "SDR 210305235959 UTC AVE  1800 MIN\r\nVR0 last\r\n";
  ASSERT_TRUE(n1_.Send(next));
  const fs::path archive = Zarix("Daten/202103/0305.SDR");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(archive).find("VR0 last") != std::string::npos; }, kStoredLimitS));
  const std::string archived = ReadFile(archive);
  ASSERT_EQ(archived.substr(archived.size() - 2), "\r\n");
  const auto counts = LineCounts(archived);
  for (const std::string& line : taken) {
    auto at = counts.find(line);
    ASSERT_TRUE(at != counts.end()) << "lost: " << line;
  }
  // Nothing twice: every line of the stream is unique.
  for (const auto& [line, n] : counts) EXPECT_EQ(n, 1) << line;
}

// Killed in the middle of a block and started again, the repeater stores the rest of that
// block where its beginning is: in its archive, after it, once; none of it in the dump file.
TEST_F(Program, KillInTheMiddleOfABlockKeepsTheBlockWhole) {
  const std::string header = "SDR 210305120000 UTC AVE  1800 MIN    40 MAX   500";
  const std::string head = header + "\r\nH      40    60\r\nVR1  1.00  2.00\r\n";
  const std::string tail = "VR2  3.00  4.00\r\nVR3  5.00  6.00\r\nV     7.0   8.0\r\n";
  const std::string next = "SDR 210305123000 UTC AVE  1800 MIN    40 MAX   500\r\nH      40    60\r\n";
  const fs::path archive = Zarix("Daten/202103/0305.SDR");
  const fs::path current = Zarix("AktDaten/Daten.SDR");
  ASSERT_TRUE(n1_.Send(head));
  ASSERT_TRUE(n1_.AwaitAck(kAckLimitMs));  // stored: the chunk is acknowledged
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(archive) == head; }, kStoredLimitS)) << ReadFile(archive);

  const int pid = atoi(ReadFile(root_ + "/run/Quilvex.pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return test_support::ProcessEnded(pid); }, kKilledLimitS));
  n1_.Drop();
  ASSERT_EQ(Svcctl({"start", "Quilvex"}), 0);
  ASSERT_TRUE(n1_.Accept(20));
  ASSERT_TRUE(n1_.Send(tail));
  ASSERT_TRUE(n1_.AwaitAck(kAckLimitMs));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(archive).size() >= (head + tail).size(); }, kStoredLimitS)) << ReadFile(archive);
  EXPECT_EQ(ReadFile(archive), head + tail);
  EXPECT_EQ(ReadFile(current), head + tail);

  // The next block begins as always.
  ASSERT_TRUE(n1_.Send(next));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(current) == next; }, kStoredLimitS)) << ReadFile(current);
  EXPECT_EQ(ReadFile(archive), head + tail + next);
  EXPECT_FALSE(fs::exists(fs::path(root_) / "drive_c/TEMP/DUMP.TXT"));
}

TEST_F(Program, AChunkEndingInCrNulEndsItsLine) {
  // The repeater's own reader: CR NUL at a chunk's end reads as CR LF; elsewhere the NUL is
  // only dropped like every byte below LF.
  const std::string header = "SDR 210305120000 UTC AVE  1800 MIN";
  for (const std::string& chunk : {header + "\r" + std::string(1, '\0'), std::string("VR1 a\r\0b\r\n", 11),
                                   std::string("VR2 c\r\0", 7)}) {
    ASSERT_TRUE(n1_.Send(chunk));
    ASSERT_TRUE(n1_.AwaitAck(kAckLimitMs));
  }
  const std::string expected = header + "\r\nVR1 a\rb\r\nVR2 c\r\n";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(Zarix("Daten/202103/0305.SDR")) == expected; }, kStoredLimitS))
      << ReadFile(Zarix("Daten/202103/0305.SDR"));
}

TEST_F(Program, AFullDiskCutsNoLineAndIsSurvived) {
  // The disk fills up: a file size limit on the running repeater makes every write beyond it
  // fail as on a full file system (a partial write first, then none).
  std::string sent = "SDR 210305120000 UTC AVE  1800 MIN\r\n";
  for (int i = 0; i < 2000; ++i) sent += "VR1 " + std::to_string(i) + " 1.00 2.00\r\n";
  ASSERT_TRUE(n1_.Send(sent));
  const fs::path archive = Zarix("Daten/202103/0305.SDR");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(archive).size() == sent.size(); }, kStoredLimitS));
  const int pid = atoi(ReadFile(root_ + "/run/Quilvex.pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_LT(ReadFile(root_ + "/log/events.log").size(), sent.size() / 2);  // the log stays writable
  const rlimit full{static_cast<rlim_t>(sent.size() + 50), RLIM_INFINITY};
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &full, nullptr), 0);

  std::string during;
  for (int i = 0; i < 100; ++i) during += "VR2 " + std::to_string(i) + " 3.00 4.00\r\n";
  ASSERT_TRUE(n1_.Send(during));
  const fs::path dump = fs::path(root_) / "drive_c/TEMP/DUMP.TXT";
  ASSERT_TRUE(WaitUntil([&] {
    auto stored = LineCounts(ReadFile(dump));
    for (const auto& [line, n] : LineCounts(ReadFile(archive))) stored[line] += n;
    return stored.size() == LineCounts(sent + during).size();
  }, kStoredLimitS));
  EXPECT_EQ(test_support_count(Events(), "\"0xE0004E2B\""), 2) << Events();  // archive and current file

  // Space returns: the archive takes lines again, and one event says so.
  const rlimit free{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &free, nullptr), 0);
  std::string after;
  for (int i = 0; i < 100 && test_support_count(Events(), "\"0x20004E2B\"") < 2; ++i) {
    const std::string line = "VR3 " + std::to_string(i) + "\r\n";
    after += line;
    ASSERT_TRUE(n1_.Send(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(test_support_count(Events(), "\"0x20004E2B\""), 2) << Events();
  EXPECT_EQ(test_support_count(Events(), "\"0xE0004E2B\""), 2) << Events();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(archive).find("VR3") != std::string::npos; }, kStoredLimitS));
  // Nothing cut, nothing run together, nothing lost or doubled.
  const std::string archived = ReadFile(archive);
  EXPECT_EQ(archived.compare(0, sent.size(), sent), 0);
  const auto all = LineCounts(sent + during + after);
  auto stored = LineCounts(ReadFile(dump));
  for (const auto& [line, n] : LineCounts(archived)) {
    EXPECT_EQ(all.count(line), 1u) << "not a line that was sent: " << line;
    stored[line] += n;
  }
  for (const auto& [line, n] : LineCounts(sent + during)) EXPECT_EQ(stored[line], n) << line;
  EXPECT_TRUE(kill(pid, 0) == 0);
}

// Nobody reads a FIFO under the archive's name: the repeater neither waits in its open nor
// writes into it; the lines go to the dump file, one event says why, and it stops at once.
TEST_F(Program, AFifoAtTheArchivesNameHoldsNothing) {
  fs::create_directories(Zarix("Daten/202103"));
  ASSERT_EQ(mkfifo(Zarix("Daten/202103/0305.SDR").c_str(), 0600), 0);
  const std::string sent = "SDR 210305120000 UTC AVE  1800 MIN\r\nVR1  1.00\r\nVR2  2.00\r\n";
  ASSERT_TRUE(n1_.Send(sent));
  ASSERT_TRUE(n1_.AwaitAck(kAckLimitMs));
  const fs::path dump = fs::path(root_) / "drive_c/TEMP/DUMP.TXT";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dump) == sent; }, kStoredLimitS)) << ReadFile(dump);
  EXPECT_EQ(ReadFile(Zarix("AktDaten/Daten.SDR")), sent);
  const std::string events = Events();
  EXPECT_EQ(test_support_count(events, "\"0xE0004E2B\""), 1) << events;
  EXPECT_NE(events.find("0305.SDR\",\"not a regular file\""), std::string::npos) << events;
  const int pid = atoi(ReadFile(root_ + "/run/Quilvex.pid").c_str());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Svcctl({"stop", "Quilvex"}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_TRUE(WaitUntil([&] { return test_support::ProcessEnded(pid); }, 5));
  EXPECT_TRUE(fs::is_fifo(Zarix("Daten/202103/0305.SDR")));
}

// A line of 1 MiB: all of it goes to the dump file, none of it to the archive, and the lines
// after it are stored as always.
TEST_F(Program, AnOverLongLineGoesToTheDumpFileWhole) {
  const std::string header = "SDR 210305120000 UTC AVE  1800 MIN\r\n";
  std::string longline;
  for (int i = 0; longline.size() < (1u << 20); ++i) longline += "VR1 " + std::to_string(i) + " ";
  ASSERT_TRUE(n1_.Send(header + longline + "\r\nVR2  2.00\r\n"));
  const fs::path archive = Zarix("Daten/202103/0305.SDR");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(archive).find("VR2") != std::string::npos; }, 30)) << ReadFile(archive).size();
  EXPECT_EQ(ReadFile(archive), header + "VR2  2.00\r\n");
  const fs::path temp = fs::path(root_) / "drive_c/TEMP";
  EXPECT_EQ(ReadFile(temp / "DUMP.OLD") + ReadFile(temp / "DUMP.TXT"), longline + "\r\n");
  const std::string events = Events();
  EXPECT_EQ(test_support_count(events, "\"went to the dump file, not to the archive; "), 1) << events;  // the strings, not the readable text
}

// A sender that resends what was not acknowledged: the repeater took a chunk that ended inside
// a line and was killed; the sender goes on with the next chunk, the rest of that line. The
// rest is no line of its own: it joins the beginning in the dump file, never the archive.
TEST_F(Program, AKillAfterAChunkEndingInsideALineFilesNoFragment) {
  const std::string header = "SDR 210305120000 UTC AVE  1800 MIN\r\n";
  ASSERT_TRUE(n1_.Send(header + "VR1  1.00\r\nVR2  2."));
  ASSERT_TRUE(n1_.AwaitAck(kAckLimitMs));
  const int pid = atoi(ReadFile(root_ + "/run/Quilvex.pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return test_support::ProcessEnded(pid); }, kKilledLimitS));
  n1_.Drop();
  ASSERT_EQ(Svcctl({"start", "Quilvex"}), 0);
  ASSERT_TRUE(n1_.Accept(20));
  ASSERT_TRUE(n1_.Send("00\r\nVR3  3.00\r\n"));
  ASSERT_TRUE(n1_.AwaitAck(kAckLimitMs));
  const fs::path archive = Zarix("Daten/202103/0305.SDR");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(archive).find("VR3") != std::string::npos; }, kStoredLimitS)) << ReadFile(archive);
  EXPECT_EQ(ReadFile(archive), header + "VR1  1.00\r\nVR3  3.00\r\n");
  EXPECT_EQ(ReadFile(Zarix("AktDaten/Daten.SDR")), header + "VR1  1.00\r\nVR3  3.00\r\n");
  EXPECT_EQ(ReadFile(fs::path(root_) / "drive_c/TEMP/DUMP.TXT"), "VR2  2.00\r\n");
}

// The communication service ended in the middle of an exchange and came back: the error is
// told, and a cleanly stopped repeater does not report it as its exit code any more.
TEST_F(Program, AnExchangeThatBrokeAndWorksAgainLeavesNoErrorExitCode) {
  komm_.SetAnswering(false);
  ASSERT_TRUE(n1_.Send("SDR 210305120000 UTC AVE  1800 MIN\r\n"));  // far from the clock: a time sync
  ASSERT_TRUE(WaitUntil([&] { return Events().find("\"0x0000006D\"") != std::string::npos; }, kStoredLimitS)) << Events();
  komm_.SetAnswering(true);
  const size_t asked = komm_.OfType(CmdTimeSync).size();
  ASSERT_TRUE(n1_.Send("SDR 210305123000 UTC AVE  1800 MIN\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return komm_.OfType(CmdTimeSync).size() > asked; }, kStoredLimitS));
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(Zarix("AktDaten/Daten.SDR")) == "SDR 210305123000 UTC AVE  1800 MIN\r\n";
  }, kStoredLimitS));
  EXPECT_EQ(Svcctl({"stop", "Quilvex"}), 0);
  EXPECT_NE(ReadFile(root_ + "/run/Quilvex.status").find("exit_code=0x00000000"), std::string::npos)
      << ReadFile(root_ + "/run/Quilvex.status");
}

// A stored n1 port no socket can have (left by an older measuring service, or typed in) is
// replaced by the measuring service's default with one warning, as the other services do:
// the link went to port 0 for ever while the service showed it was running.
TEST_F(QuilvexProgram, AStoredPortNoSocketCanHaveIsReplacedByTheDefaultWithAnEvent) {
  ASSERT_NO_FATAL_FAILURE(PrepareRoot("quilvex_port_"));
  FakeN1 n1;
  if (n1.Listen(55001) != 55001) GTEST_SKIP() << "port 55001 is in use on this machine";
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandorKey, "protocols[1].port", 70000), reg::kOk);
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kQuilvexKey, "Port", "127.0.0.1:", reg::kRegSz), reg::kOk);
  ASSERT_EQ(Svcctl({"start", "Quilvex"}), 0);
  ASSERT_TRUE(n1.Accept(20)) << Events();
  ASSERT_TRUE(n1.Send("SDR 210305120000 UTC AVE  1800 MIN\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return n1.AwaitAck(100); }, kStoredLimitS));
  const std::string events = Events();
  EXPECT_EQ(test_support_count(events, "\"0xA0002720\""), 1) << events;
  EXPECT_NE(events.find("\"strings\":[\"protocols[1].port\",\"70000\",\"55001\""), std::string::npos) << events;
}

}  // namespace

}  // namespace program_test
