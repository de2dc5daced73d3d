// The real Vandor on the simulator under a fast simulated clock: what it reports is stamped
// by that clock, like the data blocks around it. The error tool is the real Faultra, started
// by the service; a recorder stands in for the send client and keeps the line it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "tests/support/text_patterns.h"

namespace message_clock_program_test {

namespace {

namespace reg = zx::registry;
namespace fs = std::filesystem;
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;
constexpr int64_t kStart = 1704888000;  // 2024-01-10 12:00:00 UTC, far from the wall clock
constexpr int64_t kAverage = 10;        // seconds of one interval

// "yymmddhhmmss" (UTC) as seconds since 1970; -1 when it is no such text.
int64_t StampSeconds(const std::string& text) {
  std::tm t{};
  if (text.size() != 12 || std::sscanf(text.c_str(), "%2d%2d%2d%2d%2d%2d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                                       &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
    return -1;
  t.tm_year += 100;
  t.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&t));
}

struct Stamped {
  int64_t time;
  bool block;  // a data block's header, else a message line
  std::string line;
};

// The block headers and message lines of n0's output, in order.
std::vector<Stamped> StampedLines(const std::string& output) {
  std::vector<Stamped> found;
  for (const test_patterns::Match& m : test_patterns::FindAll(output, R"(SDR (\d{12}) UTC (AVE|\?) [^\r\n]*)"))
    found.push_back({StampSeconds(m.groups[1]), m.groups[2] == "AVE", m.groups[0]});
  return found;
}

class MessageClock : public vandor_fixture::SpawnedVandor {
 protected:
  void SetUp() override {
    if (!fs::exists(vandor_fixture::kBin + "/Vandor") || !fs::exists(vandor_fixture::kBin + "/Faultra"))
      GTEST_SKIP() << "Vandor or Faultra is not built";
    ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-message-clock-", kSlot0Key));
    fs::create_directories(root_ + "/bin");
    client_path_ = root_ + "/bin/Pelbrix";
    std::ofstream(client_path_) << "#!/bin/sh\necho \"$*\" >> '" << client_path_ << ".runs'\nexit 0\n";
    fs::permissions(client_path_, fs::perms::owner_all);
    ASSERT_EQ(reg::WriteDword(kHklm, kServiceKey, "SupportMessaging", 1), reg::kOk);
    ASSERT_EQ(reg::WriteDword(kHklm, kServiceKey, "HeartBeatInterval", 3600), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, kServiceKey, "errMessageProc", vandor_fixture::kBin + "/Faultra"), reg::kOk);
    ASSERT_EQ(reg::WriteString(kHklm, kServiceKey, "sendMessageProc", client_path_), reg::kOk);
    // Ten-second intervals without alignment, wind heights on n0, out of service mode so
    // that entering it is reported through the error tool.
    const uint32_t ave = kAverage;
    const uint8_t sync = 0, off = 0;
    const uint32_t on_n0 = 1;
    ASSERT_EQ(reg::SetValue(kHklm, kSlot0Key, "ave_time", reg::kRegBinary, &ave, 4), reg::kOk);
    ASSERT_EQ(reg::SetValue(kHklm, kSlot0Key, "sync", reg::kRegBinary, &sync, 1), reg::kOk);
    ASSERT_EQ(reg::SetValue(kHklm, kSlot0Key, "service", reg::kRegBinary, &off, 1), reg::kOk);
    ASSERT_EQ(reg::SetValue(kHklm, kSlot0Key, "oflags.height", reg::kRegBinary, &on_n0, 4), reg::kOk);
    ASSERT_NO_FATAL_FAILURE(Spawn({"ZARIX_SIM_SPEED=0", "ZARIX_SIM_START=" + std::to_string(kStart)}));
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
  }

  void Say(const std::string& keys) {
    ASSERT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  static int Blocks(const std::string& output) {
    int n = 0;
    for (const Stamped& s : StampedLines(output)) n += s.block ? 1 : 0;
    return n;
  }

  // The send client's line of the error tool's report ("WRN yymmddhhmmss ..."), at most 20 s.
  std::string ReportLine() {
    static const std::string report_re(R"(/m=(WRN|ERR) \d{12} .*)");
    std::string found;
    test_support::WaitUntil(
        [&] {
          std::ifstream in(client_path_ + ".runs");
          // (whole lines only: the recorder may be writing the last one)
          for (std::string line; std::getline(in, line) && !in.eof();) {
            if (test_patterns::Matches(line, report_re)) {
              found = line;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    return found;
  }

  std::string client_path_;
};

TEST_F(MessageClock, MessagesAndReportsFollowTheSimulatedClock) {
  // Some intervals first, so that the simulated clock stands well away from where it began.
  std::string out = ReadN0([](const std::string& got) { return Blocks(got) >= 3; });
  ASSERT_GE(Blocks(out), 3) << out;
  // A report through the error tool (service mode) and a message line (a refused word).
  ASSERT_NO_FATAL_FAILURE(Say("service\n"));
  const std::string report = ReportLine();
  ASSERT_FALSE(report.empty()) << "the error tool's report never reached the send client";
  ASSERT_NO_FATAL_FAILURE(Say("n0: xyzzy\n"));
  // Until the message line and a block after it have come.
  out += ReadN0([](const std::string& got) {
    const size_t message = got.find(" UTC ? ");
    return message != std::string::npos && Blocks(got.substr(message)) >= 1;
  });

  const std::vector<Stamped> lines = StampedLines(out);
  int64_t first_block = -1, last_block = -1;
  for (const Stamped& s : lines) {
    if (!s.block) continue;
    if (first_block < 0) first_block = s.time;
    last_block = s.time;
  }
  ASSERT_GE(first_block, kStart) << out;
  ASSERT_LE(last_block - kStart, 3600) << "the blocks are not on the simulated clock: " << out;

  // Each message line lies within one interval of the blocks written before and after it.
  int messages = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].block) continue;
    ++messages;
    int64_t previous = -1, next = -1;
    for (size_t j = i; j-- > 0;) {
      if (lines[j].block) {
        previous = lines[j].time;
        break;
      }
    }
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].block) {
        next = lines[j].time;
        break;
      }
    }
    ASSERT_GE(previous, 0) << lines[i].line;
    ASSERT_GE(next, 0) << lines[i].line;
    EXPECT_GE(lines[i].time, previous - kAverage) << lines[i].line << "\n" << out;
    EXPECT_LE(lines[i].time, next + kAverage) << lines[i].line << "\n" << out;
  }
  EXPECT_GE(messages, 1) << out;

  // The error tool's line: written while the blocks went on, stamped among them, not with
  // the wall clock nor where the simulated clock began.
  const int64_t reported = StampSeconds(report.substr(7, 12));
  EXPECT_GE(reported, first_block + kAverage) << report << "\n" << out;
  EXPECT_LE(reported, last_block + kAverage) << report << "\n" << out;
  EXPECT_NE(report.find("6000271D"), std::string::npos) << report;
}

}  // namespace

}  // namespace message_clock_program_test
