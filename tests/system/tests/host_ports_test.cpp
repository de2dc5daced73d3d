// Every service's host ports with hosts that misbehave, as real programs over real sockets:
// beside a host that reads, one that connects and never reads, or one that stops reading for
// longer than the send limit (5 s) and then reads again, while lines go out at a rate far
// above a station's. The reading host gets every line in time; the one that never reads is
// dropped, told once; whatever a pausing host gets is lines that were sent, none cut or
// joined, and a gap in them comes with its event; the side that hands the lines on is never
// held. Rows: the send service's n5/n6 (lines from a sender on n4), the measuring service's
// n1 beside n2 (its data lines), the communication service's n3 (a host beside the holder).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/PIPES.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "relay/Linvara/tests/program_fixture.h"
#include "tests/support/run_queue.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_support.h"

namespace host_ports_test {

namespace {

namespace fs = std::filesystem;
namespace reg = zx::registry;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::kBin;
using test_support::ReadFile;

const std::string kServices = "SYSTEM\\CurrentControlSet\\Services\\";
const std::string kVandor = kServices + "Vandor\\Parameters";

constexpr auto kSendLimit = 5s;
// A host that pauses stops reading this long: past the send limit.
constexpr auto kPause = kSendLimit + 1500ms;
// The receive buffer of the hosts that stop reading: small, so that a stop is felt at once.
constexpr int kSmallReceiveBuffer = 4096;
constexpr int64_t kLimitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kSendLimit).count();
// A holder's poll with no answer this long was not answered (a loaded machine left the
// service unrun for 7.9 s of one poll's 10).
constexpr auto kUnansweredAfter = 60s;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// A client on 127.0.0.1:port, its receive buffer made small before it connects (so the
// window stays small) when rcvbuf > 0; -1 when none answers within 30 s.
int ConnectWith(uint16_t port, int rcvbuf) {
  int fd = -1;
  test_support::WaitUntil(
      [&] {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        ::close(fd);
        fd = -1;
        return false;
      },
      30s, 20ms);
  return fd;
}

// What a host got on one connection: whole lines with when each was complete, and what came
// after the last line end (a connection dropped in the middle of a line leaves its start).
struct Connection {
  std::vector<std::string> lines;
  std::vector<int64_t> arrived_ms;
  std::string tail;
  bool ended = false;  // the service ended it
};

enum class Manner { kReads, kNeverReads, kPauses };

// A pausing host reads again: a line reached it after its pause (on whichever connection).
bool ReadAgain(const std::vector<Connection>& connections, int64_t pause_end_ms) {
  for (const Connection& c : connections) {
    for (int64_t at : c.arrived_ms) {
      if (at >= pause_end_ms) return true;
    }
  }
  return false;
}

// A host on one port. It reads as its manner says: all the time; never (until the test
// looks, after the run); or it reads, stops for kPause, and reads again. A pausing host whose
// connection the service ends connects again at once, as a host does. Lines end with CR LF;
// keep-alive NULs are dropped.
class Host {
 public:
  Host(uint16_t port, Manner manner) : port_(port), manner_(manner) {}
  ~Host() { Stop(); }

  bool Start() {
    fd_ = ConnectWith(port_, manner_ == Manner::kReads ? 0 : kSmallReceiveBuffer);
    if (fd_ < 0) return false;
    connections_.emplace_back();
    peers_.push_back(Peer());
    if (manner_ != Manner::kNeverReads) thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Reading pauses from now (a pausing host).
  void PauseNow() { pause_until_ms_ = NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kPause).count(); }
  // Ends the reading; a host that never read takes what reached it now, until the service's
  // end of the connection or a moment of silence.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0 && manner_ == Manner::kNeverReads && !drained_) {
      drained_ = true;
      char buf[65536];
      // Bounded: a service that never ends the connection keeps it alive with NULs.
      const int64_t until = NowMs() + 5000;
      while (NowMs() < until && zx::net::PollReadable(fd_, 1000) == 1) {
        const ssize_t n = zx::net::Recv(fd_, buf, sizeof buf);
        if (n <= 0) {
          connections_.back().ended = true;
          break;
        }
        Take(buf, static_cast<size_t>(n));
      }
    }
    zx::net::Close(fd_);
    fd_ = -1;
  }
  std::vector<Connection> Connections() {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
  }
  size_t Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const Connection& c : connections_) n += c.lines.size();
    return n;
  }
  // The local "address:port" of each connection, as the service's event names it.
  std::vector<std::string> Peers() {
    std::lock_guard<std::mutex> hold(lock_);
    return peers_;
  }

 private:
  std::string Peer() const {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    return "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
  }
  void Run() {
    char buf[65536];
    while (!stop_) {
      if (NowMs() < pause_until_ms_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      if (zx::net::PollReadable(fd_, 50) != 1) continue;
      const ssize_t n = zx::net::Recv(fd_, buf, sizeof buf);
      if (n > 0) {
        Take(buf, static_cast<size_t>(n));
        continue;
      }
      // Ended by the service: a pausing host connects again, another one stays away.
      {
        std::lock_guard<std::mutex> hold(lock_);
        connections_.back().ended = true;
      }
      zx::net::Close(fd_);
      fd_ = -1;
      if (manner_ != Manner::kPauses) break;
      fd_ = ConnectWith(port_, kSmallReceiveBuffer);
      if (fd_ < 0) break;
      std::lock_guard<std::mutex> hold(lock_);
      connections_.emplace_back();
      peers_.push_back(Peer());
    }
  }
  void Take(const char* data, size_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    Connection& c = connections_.back();
    const int64_t now = NowMs();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\0') continue;
      c.tail.push_back(data[i]);
      if (c.tail.size() >= 2 && c.tail.compare(c.tail.size() - 2, 2, "\r\n") == 0) {
        c.tail.resize(c.tail.size() - 2);
        c.lines.push_back(std::move(c.tail));
        c.arrived_ms.push_back(now);
        c.tail.clear();
      }
    }
  }

  uint16_t port_;
  Manner manner_;
  int fd_ = -1;
  bool drained_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> pause_until_ms_{0};
  std::mutex lock_;
  std::vector<Connection> connections_;
  std::vector<std::string> peers_;
};

// One row: a service, the port of the host that misbehaves and of the one that reads.
struct Row {
  const char* name;
  const char* service;
  int odd_port;      // index into the ports
  int reading_port;
  Manner odd;
  const char* odd_interface;
};

// What a row came to, for the table the test prints.
struct Figures {
  size_t sent = 0;
  size_t to_reading = 0;
  size_t to_odd = 0;
  size_t odd_connections = 0;
  size_t cut_or_joined = 0;  // lines at either host that were never sent as they stand
  size_t out_of_order = 0;   // within one connection: a line missing or repeated
  size_t gaps = 0;           // lines a pausing host missed between its connections
  size_t ended_in_line = 0;  // connections the service ended with part of a line last
  int64_t reading_worst_lag_ms = 0;
  // Of the worst lag, the most the machine explains (the service or the test waiting
  // runnable for a processor), and the worst lag less that: the time the service held it.
  int64_t reading_worst_starved_ms = 0;
  int64_t reading_worst_held_ms = 0;
  int64_t sender_worst_block_ms = 0;
  int events = 0;            // drops told
};

class HostPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::MakeRoot("zarix-hostports-");
    ASSERT_FALSE(root_.empty());
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    reg::SetStorePath(root_ + "/registry.db");
    ports_ = test_support::FreePorts(7);
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kVandor), reg::kOk);
    for (int n = 0; n < 7; ++n) {
      ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandor, "protocols[" + std::to_string(n) + "].port",
                                ports_[n]),
                reg::kOk);
    }
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandor, "Support2Hosts", 1), reg::kOk);
  }

  void TearDown() override {
    for (const std::string& name : started_) {
      test_support::StopHostedService(root_, name);
      const std::string out = ReadFile(root_ + "/log/" + name + ".out");
      EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << name << ": " << out;
      EXPECT_EQ(out.find("runtime error"), std::string::npos) << name << ": " << out;
    }
    reg::CloseStore();
    if (HasFailure()) std::printf("events:\n%s\n", ReadFile(root_ + "/log/events.log").c_str());
    if (!root_.empty()) fs::remove_all(root_);
  }

  void StartService(const std::string& name) {
    ASSERT_EQ(test_support::Svcctl({"install", name, kBin + "/" + name}), 0) << name;
    ASSERT_EQ(test_support::Svcctl({"start", name}), 0) << name;
    started_.push_back(name);
  }

  std::string Events() { return ReadFile(root_ + "/log/events.log"); }
  pid_t ServicePid(const std::string& name) {
    return static_cast<pid_t>(std::atoi(ReadFile(root_ + "/run/" + name + ".pid").c_str()));
  }

  static void Print(const Row& row, const Figures& f) {
    const std::string held = f.sender_worst_block_ms < 0 ? "-" : std::to_string(f.sender_worst_block_ms) + " ms";
    std::printf(
        "host ports: %-34s sent %6zu | reading host %6zu, worst lag %5lld ms (held %lld, not run %lld) | other host "
        "%6zu on %zu connection(s), %zu missed between, %zu ended inside a line | cut or joined %zu, out of order %zu "
        "| sender held at most %s | drop events %d\n",
        row.name, f.sent, f.to_reading, static_cast<long long>(f.reading_worst_lag_ms),
        static_cast<long long>(f.reading_worst_held_ms), static_cast<long long>(f.reading_worst_starved_ms), f.to_odd,
        f.odd_connections, f.gaps, f.ended_in_line, f.cut_or_joined, f.out_of_order, held.c_str(), f.events);
    std::fflush(stdout);
  }

  std::string root_;
  std::vector<uint16_t> ports_;
  std::vector<std::string> started_;
};

// ---- The send service: lines from a sender on n4 to the hosts on n5 and n6.

// "SDR host <number> <ms sent> " and a filler: each line tells which it is and when it went.
// What the run sends (some 1 MB) is far more than a host that stops reading can leave unread
// (the service's 256 KiB and its own small receive buffer): it fills them within 4 s.
std::string SendLine(size_t number, int64_t sent_ms) {
  std::string line = "SDR host " + std::to_string(number) + " " + std::to_string(sent_ms) + " ";
  line.append(1000, static_cast<char>('a' + number % 26));
  return line;
}

// The number of a line as sent, or -1 when it is none (cut, or two joined).
int64_t SentNumber(const std::string& line) {
  size_t number = 0;
  long long ms = 0;
  int used = 0;
  if (std::sscanf(line.c_str(), "SDR host %zu %lld %n", &number, &ms, &used) != 2) return -1;
  return line == SendLine(number, ms) ? static_cast<int64_t>(number) : -1;
}

// A sender on n4 at a steady rate far above a station's (a station sends a few lines a
// minute): ten lines every 100 ms (some 100 KB/s), each chunk's acknowledgement read as it
// comes. It notes the longest time one write was held. Ten times this rate left a reading
// host only a quarter of a second of the service's 256 KiB: a sanitizer build on a loaded
// machine held it that long and it was dropped, though it read. Now it may fall 2.5 s
// behind and more (its own receive buffer besides).
class Sender {
  static constexpr auto kChunkEvery = 100ms;

 public:
  explicit Sender(uint16_t port) : port_(port) {}
  ~Sender() { Finish(); }
  bool Start() {
    fd_ = ConnectWith(port_, 0);
    if (fd_ < 0) return false;
    // A write held this long ends the sending (a held sender is what the test looks for).
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Ends the sending as a send client does: the service reads to the end (a close with its
  // acknowledgements unread would reset the connection and drop what it had not read yet).
  void Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_WR);
      char acks[4096];
      while (zx::net::PollReadable(fd_, 30000) == 1 && zx::net::Recv(fd_, acks, sizeof acks) > 0) {
      }
    }
    zx::net::Close(fd_);
    fd_ = -1;
  }
  size_t sent() const { return sent_; }
  int64_t worst_block_ms() const { return worst_block_ms_; }

 private:
  void Run() {
    char acks[4096];
    auto next = Clock::now();
    while (!stop_) {
      std::string chunk;
      for (int i = 0; i < 10; ++i) chunk += SendLine(sent_ + static_cast<size_t>(i), NowMs()) + "\r\n";
      const int64_t before = NowMs();
      const bool whole = zx::net::SendAll(fd_, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
      worst_block_ms_ = std::max<int64_t>(worst_block_ms_, NowMs() - before);
      if (!whole) break;
      sent_ += 10;
      while (zx::net::PollReadable(fd_, 0) == 1 && zx::net::Recv(fd_, acks, sizeof acks) > 0) {
      }
      next += kChunkEvery;
      std::this_thread::sleep_until(next);
    }
  }
  uint16_t port_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::atomic<int64_t> worst_block_ms_{0};
};

// Checks one host's connections against the lines sent: each line whole and sent, in order
// within a connection, nothing missing within one; what a host missed lies between its
// connections. Adds to the figures; `reading` also measures how late its lines came.
void CheckSendHost(const std::vector<Connection>& connections, bool reading, Figures& f,
                   test_support::RunQueueTimeline* not_run = nullptr) {
  for (size_t c = 0; c < connections.size(); ++c) {
    const Connection& con = connections[c];
    int64_t last = -1;
    for (size_t i = 0; i < con.lines.size(); ++i) {
      const int64_t number = SentNumber(con.lines[i]);
      if (number < 0) {
        ++f.cut_or_joined;
        ADD_FAILURE() << "connection " << c << " line " << i << " was never sent: " << con.lines[i].substr(0, 80)
                      << " (" << con.lines[i].size() << " characters)";
        continue;
      }
      if (last >= 0 && number != last + 1) {
        ++f.out_of_order;
        ADD_FAILURE() << "connection " << c << ": line " << number << " after " << last;
      }
      last = number;
      if (reading) {
        long long ms = 0;
        size_t n = 0;
        std::sscanf(con.lines[i].c_str(), "SDR host %zu %lld", &n, &ms);
        const int64_t lag = con.arrived_ms[i] - ms;
        f.reading_worst_lag_ms = std::max<int64_t>(f.reading_worst_lag_ms, lag);
        const int64_t starved =
            lag >= 200 && not_run != nullptr ? std::min(lag, not_run->Starved(ms, con.arrived_ms[i])) : 0;
        f.reading_worst_starved_ms = std::max(f.reading_worst_starved_ms, starved);
        f.reading_worst_held_ms = std::max(f.reading_worst_held_ms, lag - starved);
      }
    }
    // Only a connection the service ended may end inside a line: the kernel hands a host what
    // its window takes, wherever a line ends.
    if (con.ended && !con.tail.empty()) ++f.ended_in_line;
    if (!con.ended && !con.tail.empty()) {
      ++f.cut_or_joined;
      ADD_FAILURE() << "connection " << c << " left part of a line: " << con.tail.substr(0, 80);
    }
    if (c + 1 < connections.size() && !con.lines.empty() && !connections[c + 1].lines.empty()) {
      const int64_t next = SentNumber(connections[c + 1].lines.front());
      const int64_t end = SentNumber(con.lines.back());
      if (next > end && end >= 0) f.gaps += static_cast<size_t>(next - end - 1);
    }
  }
}

TEST_F(HostPorts, SendServiceHostsThatNeverReadOrPauseCostTheOthersNothing) {
  ASSERT_NO_FATAL_FAILURE(StartService("Dorvenna"));
  const Row rows[] = {
      {"Dorvenna: n5 never reads, n6 reads", "Dorvenna", 5, 6, Manner::kNeverReads, "n5"},
      {"Dorvenna: n6 pauses 6.5 s, n5 reads", "Dorvenna", 6, 5, Manner::kPauses, "n6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int events_before = test_support::CountOf(Events(), "\"0xA0002740\"");
    // A line's road: the sender's thread, the service, the reading host's thread.
    test_support::RunQueueTimeline not_run({{ServicePid("Dorvenna"), {}}, {::getpid(), {}}});
    Host reading(ports_[row.reading_port], Manner::kReads);
    Host odd(ports_[row.odd_port], row.odd);
    ASSERT_TRUE(reading.Start());
    ASSERT_TRUE(odd.Start());
    // A line waits for a host that has connected and is being taken: no wait here.
    Sender sender(ports_[4]);
    ASSERT_TRUE(sender.Start());
    std::this_thread::sleep_for(1s);
    if (row.odd == Manner::kPauses) odd.PauseNow();
    const int64_t pause_end_ms = NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kPause).count();
    // Lines go on past the send limit, and past the pause with time to read again.
    std::this_thread::sleep_for(kPause + 2s);
    sender.Finish();
    const size_t sent = sender.sent();
    // The reading host gets the last line.
    EXPECT_TRUE(test_support::WaitUntil(
        [&] {
          const auto c = reading.Connections();
          return !c.back().lines.empty() && SentNumber(c.back().lines.back()) == static_cast<int64_t>(sent - 1);
        },
        20s, 20ms));
    std::this_thread::sleep_for(200ms);
    reading.Stop();
    odd.Stop();

    Figures f;
    f.sent = sent;
    f.sender_worst_block_ms = sender.worst_block_ms();
    const std::vector<Connection> got = reading.Connections();
    const std::vector<Connection> other = odd.Connections();
    ASSERT_EQ(got.size(), 1u);
    f.to_reading = got.front().lines.size();
    for (const Connection& c : other) f.to_odd += c.lines.size();
    f.odd_connections = other.size();
    CheckSendHost(got, true, f, &not_run);
    CheckSendHost(other, false, f);
    const std::string events = Events();
    f.events = test_support::CountOf(events, "\"0xA0002740\"") - events_before;
    Print(row, f);

    // The reading host got every line, in time (sooner than a send could be held, a loaded
    // machine that did not run the service or the test meanwhile aside); the sender was
    // never held that long.
    EXPECT_EQ(f.to_reading, sent);
    EXPECT_FALSE(got.front().ended);
    EXPECT_LT(f.reading_worst_held_ms, kLimitMs);
    EXPECT_LT(f.sender_worst_block_ms, kLimitMs);
    EXPECT_EQ(f.cut_or_joined, 0u);
    EXPECT_EQ(f.out_of_order, 0u);
    // Every connection the service ended was told once, naming its host; none else was.
    size_t ended = 0;
    for (const Connection& c : other) ended += c.ended ? 1 : 0;
    EXPECT_EQ(static_cast<size_t>(f.events), ended);
    for (size_t c = 0; c < other.size(); ++c) {
      if (!other[c].ended) continue;
      const std::string peer = c < odd.Peers().size() ? odd.Peers()[c] : "?";
      EXPECT_EQ(test_support::CountOf(events, "\"0xA0002740\",\"strings\":[\"" + std::string(row.odd_interface) +
                                                  "\",\"" + peer + "\""),
                1)
          << events;
    }
    if (row.odd == Manner::kNeverReads) {
      EXPECT_EQ(ended, 1u);  // dropped, not kept while lines went nowhere
    } else {
      // Lines it missed lie between connections that the service ended, with an event each.
      if (f.gaps > 0) {
        EXPECT_GE(f.events, 1);
      }
      EXPECT_TRUE(ReadAgain(other, pause_end_ms)) << "nothing came after the pause";
    }
  }
  // Afterwards the send client is served at once: its line reaches a host within a moment
  // and it ends with success.
  Host host(ports_[5], Manner::kReads);
  ASSERT_TRUE(host.Start());
  const auto started = Clock::now();
  const pid_t client = test_support::SpawnWithEnv(kBin + "/Pelbrix", {"Pelbrix", "/m=after the hosts"},
                                                  {"ZARIX_ROOT=" + root_, "TZ=UTC", "LANG=C"});
  ASSERT_GT(client, 0);
  EXPECT_EQ(test_support::AwaitExit(client, 30s), 0);
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        const std::vector<Connection> c = host.Connections();
        return !c.back().lines.empty() && c.back().lines.back() == "after the hosts";
      },
      5s, 20ms));
  std::printf("host ports: the send client's run took %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
}

// ---- The measuring service: its data lines on n1 and n2, written by the measurement itself.

// Where a connection's lines stand in the reading host's (which got every line): the start
// at which most of them match, and how many do. Lines of a data block repeat across blocks,
// so each start the first line allows is tried.
size_t BestRun(const std::vector<std::string>& reference, const std::vector<std::string>& lines,
               size_t* at = nullptr) {
  size_t best = 0;
  for (size_t start = 0; start < reference.size() && !lines.empty(); ++start) {
    if (reference[start] != lines.front()) continue;
    size_t match = 0;
    while (match < lines.size() && start + match < reference.size() && reference[start + match] == lines[match]) {
      ++match;
    }
    if (match > best && at != nullptr) *at = start;
    best = std::max(best, match);
    if (best == lines.size()) break;
  }
  return best;
}

TEST_F(HostPorts, MeasuringServiceDataHostsThatNeverReadOrPauseCostTheOthersNothing) {
  // Ten-second averages on the simulator at ten times real time, the radial velocities on n1
  // and n2 alike: a block a second on each, enough to fill what a host may leave unread.
  const std::string slot0 = kVandor + "\\0";
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, slot0), reg::kOk);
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
  setenv("ZARIX_SOUND", "sim", 1);
  setenv("ZARIX_LABJACK", "sim", 1);
  setenv("ZARIX_SIM_SPEED", "40", 1);
  setenv("ZARIX_SCENE", (std::string(ZARIX_SOURCE_DIR) + "/measuring/measure/tests/data/scene_wind.scene").c_str(), 1);
  setenv("ZARIX_REBOOT_COMMAND", "/bin/true", 1);
  setenv("ZARIX_DATA_BACKLOG", "4096", 1);
  ASSERT_NO_FATAL_FAILURE(StartService("Vandor"));

  const Row rows[] = {
      {"Vandor: n1 never reads, n2 reads", "Vandor", 1, 2, Manner::kNeverReads, "n1"},
      {"Vandor: n1 pauses 6.5 s, n2 reads", "Vandor", 1, 2, Manner::kPauses, "n1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int events_before = test_support::CountOf(Events(), "\"0xA0002721\"");
    Host reading(ports_[row.reading_port], Manner::kReads);
    Host odd(ports_[row.odd_port], row.odd);
    ASSERT_TRUE(reading.Start());
    ASSERT_TRUE(odd.Start());
    // Blocks flow: a whole one reached the reading host.
    auto blocks = [&] {
      size_t n = 0;
      const std::vector<Connection> now = reading.Connections();
      for (const std::string& line : now.front().lines) n += line.rfind("VR5", 0) == 0 ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(test_support::WaitUntil([&] { return blocks() >= 1; }, 60s, 20ms));
    if (row.odd == Manner::kPauses) odd.PauseNow();
    const int64_t pause_end_ms = NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kPause).count();
    const size_t at_start = blocks();
    std::this_thread::sleep_for(kPause + 2s);
    // The reading host keeps getting blocks after what the other leaves: one more after the
    // other host is done, so that everything it got lies within the reading host's lines.
    odd.Stop();
    const size_t at_end = blocks();
    ASSERT_TRUE(test_support::WaitUntil([&] { return blocks() > at_end; }, 30s, 20ms));
    reading.Stop();

    Figures f;
    f.sender_worst_block_ms = -1;  // the measurement: its pace shows on the reading host
    const std::vector<Connection> got = reading.Connections();
    const std::vector<Connection> other = odd.Connections();
    ASSERT_EQ(got.size(), 1u);
    const std::vector<std::string>& reference = got.front().lines;
    f.sent = reference.size();
    f.to_reading = reference.size();
    int64_t worst_gap = 0;
    for (size_t i = 1; i < got.front().arrived_ms.size(); ++i) {
      worst_gap = std::max<int64_t>(worst_gap, got.front().arrived_ms[i] - got.front().arrived_ms[i - 1]);
    }
    f.reading_worst_lag_ms = worst_gap;  // here: the longest wait for a line
    f.reading_worst_held_ms = worst_gap;
    size_t previous_end = 0;
    for (size_t i = 0; i < other.size(); ++i) {
      const Connection& c = other[i];
      f.to_odd += c.lines.size();
      // Each connection's lines are a stretch of what was sent, whole and in order.
      size_t at = 0;
      const size_t matched = BestRun(reference, c.lines, &at);
      f.cut_or_joined += c.lines.size() - matched;
      if (i > 0 && matched > 0 && at > previous_end) f.gaps += at - previous_end;
      if (matched > 0) previous_end = at + matched;
      if (c.ended && !c.tail.empty()) ++f.ended_in_line;
      if (!c.ended && !c.tail.empty()) ++f.cut_or_joined;
    }
    f.odd_connections = other.size();
    const std::string events = Events();
    f.events = test_support::CountOf(events, "\"0xA0002721\"") - events_before;
    Print(row, f);

    // The measurement went on meanwhile, at its pace: the reading host had blocks all along.
    EXPECT_GE(blocks() - at_start, 5u);
    EXPECT_LT(f.reading_worst_lag_ms, kLimitMs);
    EXPECT_EQ(f.cut_or_joined, 0u);
    size_t ended = 0;
    for (const Connection& c : other) ended += c.ended ? 1 : 0;
    EXPECT_EQ(static_cast<size_t>(f.events), ended) << events;
    const std::vector<std::string> peers = odd.Peers();
    for (size_t c = 0; c < other.size() && c < peers.size(); ++c) {
      if (!other[c].ended) continue;
      EXPECT_EQ(test_support::CountOf(events, "\"0xA0002721\",\"strings\":[\"" + std::string(row.odd_interface) +
                                                  "\",\"" + peers[c] + "\""),
                1)
          << events;
    }
    if (row.odd == Manner::kNeverReads) {
      EXPECT_EQ(ended, 1u);
    } else {
      EXPECT_TRUE(ReadAgain(other, pause_end_ms)) << "nothing came after the pause";
    }
  }
  // No helper of the measurement was held meanwhile.
  EXPECT_EQ(test_support::CountOf(Events(), "\"0xA0002722\""), 0);
}

// ---- The communication service: replies to hosts on n3, the first host (the holder) and
// those served beside it.

// A host on n3 beside the holder that asks without end (a poll every millisecond) and reads
// the replies as its manner says: never, or with a pause; a pausing one whose connection the
// service ends connects again. Every reply it gets must be whole: a record that decodes.
class AskingHost {
 public:
  AskingHost(uint16_t port, Manner manner) : port_(port), manner_(manner) {}
  ~AskingHost() { Stop(); }
  bool Start() {
    fd_ = ConnectWith(port_, kSmallReceiveBuffer);
    if (fd_ < 0) return false;
    peers_.push_back(Peer());
    ended_.push_back(false);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void PauseNow() { pause_until_ms_ = NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kPause).count(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    zx::net::Close(fd_);
    fd_ = -1;
  }
  size_t replies() const { return replies_; }
  size_t broken() const { return broken_; }
  std::vector<std::string> peers() const { return peers_; }
  std::vector<bool> ended() const { return ended_; }

 private:
  std::string Peer() const {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    return "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
  }
  void Run() {
    PipeRecord poll;
    PipeClearRecord(&poll);
    PipeSetHeader(&poll, AddrHost, AddrKomm, CmdPoll, 0);
    std::snprintf(poll.text, sizeof poll.text, "M");
    char line[kHostLineSize];
    PipeEncodeLine(&poll, line, sizeof line);
    std::string pending;
    char buf[65536];
    while (!stop_) {
      // Its asking never waits: a full socket (the service stopped reading it) skips one.
      ::send(fd_, line, sizeof line, MSG_DONTWAIT | MSG_NOSIGNAL);
      const bool reads = manner_ == Manner::kPauses && NowMs() >= pause_until_ms_;
      if (reads && zx::net::PollReadable(fd_, 0) == 1) {
        const ssize_t n = zx::net::Recv(fd_, buf, sizeof buf);
        if (n <= 0) {
          // Ended by the service: what is left is no whole reply; it connects again.
          ended_.back() = true;
          pending.clear();
          zx::net::Close(fd_);
          fd_ = ConnectWith(port_, kSmallReceiveBuffer);
          if (fd_ < 0) break;
          peers_.push_back(Peer());
          ended_.push_back(false);
          continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] < 0x01 || buf[i] > 0x09) pending.push_back(buf[i]);
        }
        for (; pending.size() >= static_cast<size_t>(kHostLineSize); pending.erase(0, kHostLineSize)) {
          PipeRecord reply;
          const bool whole = PipeDecodeLine(pending.data(), kHostLineSize, &reply) == sizeof reply &&
                             reply.receiver == AddrHost && reply.type == CmdPoll;
          ++(whole ? replies_ : broken_);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    // A host that reads leaves as a host does: it asks no more and takes the replies due
    // before it closes (a close with replies due would be a host that left them unread). The
    // service may end the connection meanwhile, for what piled up while this thread was
    // held on a busy machine: that end is counted as any other.
    while (manner_ == Manner::kPauses && fd_ >= 0 && zx::net::PollReadable(fd_, 1000) == 1) {
      if (zx::net::Recv(fd_, buf, sizeof buf) <= 0) {
        ended_.back() = true;
        break;
      }
    }
  }
  uint16_t port_;
  Manner manner_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> pause_until_ms_{0};
  std::atomic<size_t> replies_{0}, broken_{0};
  std::vector<std::string> peers_;  // read by the test once the thread has ended
  std::vector<bool> ended_;
};

TEST_F(HostPorts, CommunicationServiceHostsThatNeverReadOrPauseCostTheHolderNothing) {
  const std::string linvara = kServices + "Linvara\\Parameters";
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, linvara), reg::kOk);
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, linvara, "Port", "127.0.0.1:", reg::kRegSz), reg::kOk);
  // The least a host may leave unread, so that a host that stops reading fills it at once.
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, linvara, "HostBacklog", 4096), reg::kOk);
  ASSERT_NO_FATAL_FAILURE(StartService("Linvara"));

  // The holder: logged in, polling all the time.
  linvara_program::HostClient holder;
  ASSERT_TRUE(holder.Connect(ports_[3]));
  const PipeRecord login = holder.Ask(AddrKomm, CmdLogin, 0, ".\\operator");
  ASSERT_EQ(login.status, StatusOk) << login.text;

  const Row rows[] = {
      {"Linvara: n3 host never reads", "Linvara", 3, 3, Manner::kNeverReads, "n3"},
      {"Linvara: n3 host pauses 6.5 s", "Linvara", 3, 3, Manner::kPauses, "n3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int events_before = test_support::CountOf(Events(), "\"0xA0002392\"");
    AskingHost odd(ports_[3], row.odd);
    ASSERT_TRUE(odd.Start());
    std::atomic<bool> stop{false};
    std::atomic<size_t> polls{0}, unanswered{0};
    std::atomic<int64_t> worst_ms{0}, worst_held_ms{0}, worst_starved_ms{0};
    const pid_t service = ServicePid("Linvara");
    std::thread poller([&] {
      // The holder's road: this thread, and the service's thread that answers it.
      test_support::RunQueueTimeline not_run({{service, {}}, {0, {test_support::ThisThreadId()}}});
      while (!stop) {
        const int64_t before = NowMs();
        // Its answer is awaited long past the limit: a late answer is judged by how long the
        // service held it, and only one that never came counts as unanswered.
        const PipeRecord r = holder.Ask(AddrKomm, CmdPoll, login.session, "M", kUnansweredAfter);
        const int64_t lag = NowMs() - before;
        worst_ms = std::max<int64_t>(worst_ms, lag);
        const int64_t starved = lag >= 200 ? std::min(lag, not_run.Starved(before, before + lag)) : 0;
        worst_starved_ms = std::max<int64_t>(worst_starved_ms, starved);
        worst_held_ms = std::max<int64_t>(worst_held_ms, lag - starved);
        ++polls;
        if (r.status == 0xFFFF) ++unanswered;
        // Far more often than an operator program polls, and cheap for the test.
        std::this_thread::sleep_for(2ms);
      }
    });
    if (row.odd == Manner::kPauses) odd.PauseNow();
    std::this_thread::sleep_for(kPause + 2s);
    odd.Stop();
    stop = true;
    poller.join();

    Figures f;
    f.sent = polls;
    f.to_reading = polls - unanswered;
    f.reading_worst_lag_ms = worst_ms;
    f.reading_worst_held_ms = worst_held_ms;
    f.reading_worst_starved_ms = worst_starved_ms;
    f.sender_worst_block_ms = -1;
    f.to_odd = odd.replies();
    f.cut_or_joined = odd.broken();
    f.odd_connections = odd.peers().size();
    const std::string events = Events();
    f.events = test_support::CountOf(events, "\"0xA0002392\"") - events_before;
    Print(row, f);

    // The holder had every answer, in time (a loaded machine that did not run the service or
    // the test meanwhile is no hold); what the other host got was whole replies.
    EXPECT_EQ(unanswered, 0u);
    EXPECT_GT(polls, 0u);
    EXPECT_LT(f.reading_worst_held_ms, kLimitMs);
    EXPECT_EQ(f.cut_or_joined, 0u);
    // Each connection the service ended for its unread replies was told once, naming it.
    const std::vector<std::string> peers = odd.peers();
    const std::vector<bool> ended = odd.ended();
    size_t told = 0;
    for (size_t c = 0; c < peers.size(); ++c) {
      told += static_cast<size_t>(test_support::CountOf(
          events, "\"0xA0002392\",\"strings\":[\"n3\",\"" + peers[c] + "\""));
    }
    EXPECT_EQ(told, static_cast<size_t>(f.events)) << events;
    if (row.odd == Manner::kNeverReads) {
      EXPECT_EQ(f.events, 1) << events;  // dropped, and told once
    } else {
      size_t ended_count = 0;
      for (bool e : ended) ended_count += e ? 1 : 0;
      EXPECT_EQ(static_cast<size_t>(f.events), ended_count) << events;
      EXPECT_GT(f.to_odd, 0u);  // it reads again
    }
  }
}

}  // namespace

}  // namespace host_ports_test
