// A short soak of the whole station: the measuring service on the simulator at full speed, the
// communication service with a host polling on n3, the data repeater on n1, the send service
// with lines arriving on n4 and a host on n5. Afterwards every data line the measuring
// service wrote while the repeater was linked is in the archive once and in order, every line
// the send service acknowledged reached its host once, the host's polls were all answered,
// and no program's memory kept growing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/PIPES.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "relay/Linvara/tests/program_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/test_paths.h"

namespace soak_test {

namespace {

namespace fs = std::filesystem;
namespace reg = zx::registry;
using namespace std::chrono_literals;
using test_support::kBin;
using test_support::ReadFile;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const std::string kServices = "SYSTEM\\CurrentControlSet\\Services\\";
const std::string kVandor = kServices + "Vandor\\Parameters";
const char* const kAll[] = {"Vandor", "Dorvenna", "Linvara", "Quilvex"};

// How long the station runs: until this much simulated time is in the archive (and the host
// has been told of a block), or at most the wall time below (a loaded machine measures less;
// the checks hold for whatever ran).
constexpr int64_t kSimulatedSpan = 15 * 60;
constexpr auto kWallLimit = 60s;
// Memory: from the end of the warm-up to the end of the run, a program may grow by this much
// and a tenth of what it held after the warm-up (buffers and caches settling), no more. The
// relays stay flat and the measuring service grows by under 1 MiB in such a run; a leak of
// some tens of kilobytes per block shows.
constexpr long kGrowthAllowanceKb = 4 * 1024;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    if (end > start) lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A block header of the averaged kind: label, 12-digit time, zone, "AVE".
bool IsHeader(const std::string& line) {
  return line.size() > 21 && line[3] == ' ' && line.find(" AVE ") != std::string::npos;
}

// The header's time as seconds (for the span only; the zone does not matter).
int64_t HeaderSeconds(const std::string& line) {
  struct tm f {};
  if (std::sscanf(line.c_str() + 4, "%2d%2d%2d%2d%2d%2d", &f.tm_year, &f.tm_mon, &f.tm_mday, &f.tm_hour, &f.tm_min,
                  &f.tm_sec) != 6) {
    return 0;
  }
  f.tm_year += 100;
  f.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&f));
}

long RssKb(int pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Reads everything a server sends on one connection, on a thread of its own.
class Tap {
 public:
  ~Tap() { Stop(); }
  bool Start(uint16_t port) {
    for (int i = 0; i < 1500 && fd_ < 0; ++i) {
      fd_ = zx::net::Connect("127.0.0.1", port);
      if (fd_ < 0) std::this_thread::sleep_for(20ms);
    }
    if (fd_ < 0) return false;
    thread_ = std::thread([this] {
      char buf[8192];
      while (!stop_) {
        if (zx::net::PollReadable(fd_, 100) != 1) continue;
        const ssize_t n = zx::net::Recv(fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> hold(lock_);
        got_.append(buf, static_cast<size_t>(n));
      }
      ended_ = true;
    });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) zx::net::Close(fd_);
    fd_ = -1;
  }
  std::string Got() {
    std::lock_guard<std::mutex> hold(lock_);
    return got_;
  }
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::mutex lock_;
  std::string got_;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::MakeRoot("zarix-soak-");
    ASSERT_FALSE(root_.empty());
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
    setenv("ZARIX_SIM_SPEED", "0", 1);
    setenv("ZARIX_SCENE", (std::string(ZARIX_SOURCE_DIR) + "/measuring/measure/tests/data/scene_wind.scene").c_str(), 1);
    setenv("ZARIX_REBOOT_COMMAND", "/bin/true", 1);
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C", 1);
    unsetenv("ZarixRoot");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    reg::SetStorePath(root_ + "/registry.db");
    ports_ = test_support::FreePorts(7);
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kVandor + "\\0"), reg::kOk);
    for (int n = 0; n < 7; ++n) {
      ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandor, "protocols[" + std::to_string(n) + "].port",
                                ports_[n]),
                reg::kOk);
    }
    // Ten-second averages with the radial velocities on n1 and n2 (n2 is the test's own
    // copy of what the repeater is sent).
    const std::string slot0 = kVandor + "\\0";
    const uint32_t ave = 10, both = 2 | 4;
    const uint8_t sync = 0;
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, slot0, "ave_time", reg::kRegBinary, &ave, 4), reg::kOk);
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, slot0, "sync", reg::kRegBinary, &sync, 1), reg::kOk);
    ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, slot0, "oflags.height", reg::kRegBinary, &both, 4), reg::kOk);
    for (int a = 0; a < 5; ++a) {
      ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, slot0, "oflags.radial[" + std::to_string(a) + "]",
                              reg::kRegBinary, &both, 4),
                reg::kOk);
    }
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandor, "UseNewEvaluation", 0), reg::kOk);
    for (const char* name : kAll) ASSERT_EQ(Svcctl({"install", name, kBin + "/" + name}), 0) << name;
    for (const char* relay : {"Linvara", "Quilvex"}) {
      ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kServices + relay + "\\Parameters", "Port", "127.0.0.1:",
                                 reg::kRegSz),
                reg::kOk);
    }
    // Archive names with the year: their order is the order of time, across months and years.
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kServices + "Quilvex\\Parameters", "ExtendedDateFormat", 1),
              reg::kOk);
  }

  void TearDown() override {
    for (const char* name : {"Quilvex", "Linvara", "Dorvenna", "Vandor"}) {
      test_support::StopHostedService(root_, name);
      const std::string out = ReadFile(root_ + "/log/" + name + ".out");
      EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << name << ": " << out;
      EXPECT_EQ(out.find("runtime error"), std::string::npos) << name << ": " << out;
    }
    reg::CloseStore();
    if (HasFailure()) std::printf("events:\n%s\n", ReadFile(root_ + "/log/events.log").c_str());
    if (!root_.empty()) fs::remove_all(root_);
  }

  int Svcctl(std::vector<std::string> args) { return test_support::Svcctl(std::move(args)); }
  int Pid(const std::string& name) { return std::atoi(ReadFile(root_ + "/run/" + name + ".pid").c_str()); }

  // The averaged archive, its files in the order of their names (that is, of time).
  std::string Archive() {
    std::vector<fs::path> files;
    std::error_code ec;
    const fs::path top = fs::path(root_) / "drive_c/ZARIX/Daten";
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const fs::path& f : files) all += ReadFile(f.string());
    return all;
  }

  std::string root_;
  std::vector<uint16_t> ports_;
};

TEST_F(Soak, AllServicesAtFullSpeedLoseNothingAndDoNotGrow) {
  ASSERT_EQ(Svcctl({"start", "Dorvenna"}), 0);
  ASSERT_EQ(Svcctl({"start", "Vandor"}), 0);
  Tap n2;  // linked before the repeater starts: it sees every line the repeater can
  ASSERT_TRUE(n2.Start(ports_[2]));
  Tap n5;  // the send service's host; it keeps the connection alive with NUL bytes
  ASSERT_TRUE(n5.Start(ports_[5]));
  ASSERT_TRUE(test_support::WaitUntil([&] { return !n5.Got().empty(); }, 30s, 20ms)) << "n5 never answered";
  ASSERT_EQ(Svcctl({"start", "Linvara"}), 0);
  ASSERT_EQ(Svcctl({"start", "Quilvex"}), 0);
  const auto started = std::chrono::steady_clock::now();

  // A host logged in on n3 that polls all the time.
  linvara_program::HostClient host;
  ASSERT_TRUE(host.Connect(ports_[3]));
  const PipeRecord login = host.Ask(AddrKomm, CmdLogin, 0, ".\\operator");
  ASSERT_EQ(login.status, StatusOk) << login.text;
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0}, unanswered{0}, notices{0};
  std::thread poller([&] {
    while (!stop) {
      const PipeRecord r = host.Ask(AddrKomm, CmdPoll, login.session, "M");
      ++polls;
      if (r.status == 0xFFFF) ++unanswered;
      if (r.type == CmdNewData) ++notices;
      if (r.status == StatusEmpty) std::this_thread::sleep_for(20ms);
    }
  });

  // Lines on n4, one per chunk, each taken once its acknowledgement came back.
  std::vector<std::string> acknowledged;
  std::mutex acknowledged_lock;
  std::thread sender([&] {
    const int fd = zx::net::Connect("127.0.0.1", ports_[4]);
    if (fd < 0) return;
    for (int i = 0; !stop; ++i) {
      const std::string line = "SDR soak line " + std::to_string(i);
      const std::string chunk = line + "\r\n";
      if (zx::net::SendAll(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      char ack = 1;
      if (zx::net::PollReadable(fd, 10000) != 1 || zx::net::Recv(fd, &ack, 1) != 1 || ack != '\0') break;
      {
        std::lock_guard<std::mutex> hold(acknowledged_lock);
        acknowledged.push_back(line);
      }
      std::this_thread::sleep_for(5ms);
    }
    zx::net::Close(fd);
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& a;
    std::thread& b;
    ~Join() {
      stop = true;
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } join{stop, poller, sender};

  // Warm-up: two blocks stored; then the memory each program holds is the reference.
  auto headers = [&](const std::string& text) {
    std::vector<int64_t> times;
    for (const std::string& line : Lines(text)) {
      if (IsHeader(line)) times.push_back(HeaderSeconds(line));
    }
    return times;
  };
  ASSERT_TRUE(test_support::WaitUntil([&] { return headers(Archive()).size() >= 2; }, 60s, 50ms))
      << ReadFile(root_ + "/log/events.log");
  std::map<std::string, long> rss_start;
  for (const char* name : kAll) {
    rss_start[name] = RssKb(Pid(name));
    ASSERT_GT(rss_start[name], 0) << name;
  }

  // The run: until the archive spans the simulated time and the host has heard of a new
  // block, or the wall limit. The repeater tells of a block only once it knows its data rate
  // (a second of wall time after its first line) and only while a host is logged in: at full
  // speed the span can be archived before either holds, on a slow machine above all.
  test_support::WaitUntil(
      [&] {
        const std::vector<int64_t> times = headers(Archive());
        return times.size() >= 2 && times.back() - times.front() >= kSimulatedSpan && notices > 0;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kWallLimit - (std::chrono::steady_clock::now() - started)),
      200ms);
  std::map<std::string, long> rss_end;
  for (const char* name : kAll) rss_end[name] = RssKb(Pid(name));
  stop = true;
  poller.join();
  sender.join();

  // The measuring service stops: what it sent last reaches the archive.
  ASSERT_EQ(Svcctl({"stop", "Vandor"}), 0);
  ASSERT_TRUE(test_support::WaitUntil([&] { return n2.ended(); }, 30s, 20ms));
  const std::vector<std::string> sent = Lines(n2.Got());
  ASSERT_FALSE(sent.empty());
  std::vector<std::string> stored;
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        stored = Lines(Archive());
        return !stored.empty() && stored.back() == sent.back();
      },
      30s, 50ms))
      << "last sent: " << sent.back() << "\nlast stored: " << (stored.empty() ? "" : stored.back());

  // The archive is what was sent from the first block the repeater saw on: each line once,
  // in order, nothing else, nothing in the dump file.
  ASSERT_TRUE(IsHeader(stored.front())) << stored.front();
  const auto first = std::find(sent.begin(), sent.end(), stored.front());
  ASSERT_NE(first, sent.end()) << stored.front();
  const std::vector<std::string> expected(first, sent.end());
  EXPECT_EQ(stored.size(), expected.size());
  for (size_t i = 0; i < std::min(stored.size(), expected.size()); ++i) {
    ASSERT_EQ(stored[i], expected[i]) << "line " << i;
  }
  const std::vector<int64_t> times = headers(Archive());
  EXPECT_GE(times.size(), 5u);
  std::printf("soak: %zu blocks, %lld s simulated, %zu lines archived\n", times.size(),
              static_cast<long long>(times.back() - times.front()), stored.size());
  EXPECT_FALSE(fs::exists(fs::path(root_) / "drive_c/TEMP/DUMP.TXT"));

  // Every line the send service acknowledged reached its host once.
  ASSERT_FALSE(acknowledged.empty());
  std::map<std::string, int> forwarded;
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        std::string got = n5.Got();
        got.erase(std::remove(got.begin(), got.end(), '\0'), got.end());
        forwarded.clear();
        for (const std::string& line : Lines(got)) ++forwarded[line];
        return forwarded.count(acknowledged.back()) == 1;
      },
      30s, 50ms));
  EXPECT_EQ(forwarded.size(), acknowledged.size());
  for (const std::string& line : acknowledged) EXPECT_EQ(forwarded[line], 1) << line;
  std::printf("soak: %zu lines through n4, %d polls, %d block notices\n", acknowledged.size(), polls.load(),
              notices.load());

  // The host was answered every time and heard of new blocks.
  EXPECT_EQ(unanswered, 0);
  EXPECT_GT(notices, 0);

  // No program kept growing.
  for (const char* name : kAll) {
    std::printf("soak: %s RSS %ld kB after the warm-up, %ld kB at the end\n", name, rss_start[name], rss_end[name]);
    if (kSanitized) continue;  // the sanitizer's quarantine grows by design
    EXPECT_LE(rss_end[name], rss_start[name] + rss_start[name] / 10 + kGrowthAllowanceKb) << name;
  }
  // The relays reported no error on the way, and they kept up: the measuring service
  // dropped none of its clients.
  const std::string events = ReadFile(root_ + "/log/events.log");
  EXPECT_EQ(test_support::CountOf(events, "\"0xA0002721\""), 0) << events;
  size_t start = 0;
  for (size_t end; (end = events.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string event = events.substr(start, end - start);
    if (event.find("\"type\":\"error\"") == std::string::npos) continue;
    for (const char* relay : {"Quilvex", "Linvara", "Dorvenna"}) {
      EXPECT_EQ(event.find("\"source\":\"" + std::string(relay) + "\""), std::string::npos) << event;
    }
  }
}

}  // namespace

}  // namespace soak_test
