// The real send service with fake hosts on n5/n6, a send client on n4 and requests on its
// pipe; once directly, once under the service host through svcctl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Source/PIPES.h"
#include "platform/process/process.h"
#include "relay/Dorvenna/send.h"
#include "relay/Dorvenna/tests/send_fixture.h"

namespace program_test {

namespace {

using namespace send_fixture;

class DorvennaTest : public SendRoot {
 protected:
  // Starts the service and connects hosts to n5 (and n6 when given); each host is known to
  // be served once its first keep-alive byte arrived.
  void StartWithHosts(bool two_hosts) {
    PrepareRoot("dorvenna_", two_hosts);
    StartService();
    ASSERT_TRUE(WaitRunning());
    host5_ = ConnectHost(ports_[1]);
    if (two_hosts) host6_ = ConnectHost(ports_[2]);
  }

  std::unique_ptr<Peer> ConnectHost(uint16_t port) {
    auto host = std::make_unique<Peer>(ConnectRetry(port));
    EXPECT_TRUE(host->connected());
    EXPECT_TRUE(WaitFor([&] { return !host->Got().empty(); })) << "no keep-alive on " << port;
    return host;
  }

  // Sends one chunk on n4 and waits for its acknowledgement: a NUL byte for each receive that
  // took a part of it (one, unless a busy machine splits the chunk), and nothing else.
  void SendChunk(Peer& client, const std::string& chunk) {
    size_t before = client.Got().size();
    ASSERT_TRUE(client.Send(chunk));
    ASSERT_TRUE(WaitFor([&] { return client.Got().size() > before; }));
    const std::string acks = client.Got().substr(before);
    EXPECT_EQ(acks, std::string(acks.size(), '\0'));
  }

  std::unique_ptr<Peer> host5_, host6_;
};

TEST_F(DorvennaTest, ALineOnN4ReachesBothHostsWithCrLfAndIsAcknowledged) {
  StartWithHosts(true);
  Peer client(ConnectRetry(ports_[0]));
  ASSERT_TRUE(client.connected());
  SendChunk(client, "SDR 210305120000 MEZ AVE  1800");
  EXPECT_TRUE(host5_->WaitText("SDR 210305120000 MEZ AVE  1800\r\n"));
  EXPECT_TRUE(host6_->WaitText("SDR 210305120000 MEZ AVE  1800\r\n"));
  EXPECT_EQ(host5_->Text(), "SDR 210305120000 MEZ AVE  1800\r\n");

  // The defaults of the service's own key were written at start.
  std::string port_text;
  EXPECT_EQ(zx::registry::ReadString(Hive::LocalMachine, kSendKey, "MessagePort", port_text), 0);
  EXPECT_EQ(port_text, "127.0.0.1:5003");
  EXPECT_EQ(zx::registry::ReadString(Hive::LocalMachine, kSendKey, "MessageDataExtension", port_text), 0);
  EXPECT_EQ(port_text, ".txt");
}

TEST_F(DorvennaTest, EachChunkBecomesLinesAsTheParserCutsThem) {
  StartWithHosts(false);
  Peer client(ConnectRetry(ports_[0]));
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string chunk;
    std::string forwarded;
  };
  const Case cases[] = {
      {"KWB one" "KWB two", "KWB oneKWB two\r\n"},     // two sends merged: one line
      {std::string("a\x01\x02" "b", 4), "ab\r\n"},     // control bytes removed
      {"x\r\ny\r\n", "x\r\ny\r\n"},                    // own line ends kept, empty lines dropped
      {std::string("\x05\x06", 2), ""},                // nothing left: nothing forwarded
      {"MSG \xE4\xF6\xFC", "MSG \xE4\xF6\xFC\r\n"},    // Windows-1252 bytes pass unchanged
  };
  std::string expected;
  for (const Case& c : cases) {
    // A send without line end is ended by the pause after it, as the send client leaves
    // one: the next is sent once the host has the line.
    SendChunk(client, c.chunk);
    expected += c.forwarded;
    ASSERT_TRUE(host5_->WaitText(expected));
  }
  SendChunk(client, "end");
  expected += "end\r\n";
  ASSERT_TRUE(host5_->WaitText("end\r\n"));
  EXPECT_EQ(host5_->Text(), expected);
}

TEST_F(DorvennaTest, ALongLineIsCutButKeepsItsLineEnd) {
  StartWithHosts(false);
  Peer client(ConnectRetry(ports_[0]));
  // Ended by its CR LF, and ended by the sender's pause.
  SendChunk(client, std::string(3000, 'L') + "\r\nnext\r\n");
  ASSERT_TRUE(host5_->WaitText("next\r\n"));
  SendChunk(client, std::string(5000, 'M'));
  ASSERT_TRUE(host5_->WaitText(std::string(2045, 'M') + "\r\n"));
  // Once the pause has ended the cut line, the next send is a line of its own.
  std::string got;
  for (int i = 0; i < 100 && (got = host5_->Text()).find("after\r\n") == std::string::npos; ++i) {
    SendChunk(client, "after\r\n");
    host5_->WaitText("after\r\n", 200);
  }
  EXPECT_EQ(got.substr(0, got.find("after")),
            std::string(2045, 'L') + "\r\nnext\r\n" + std::string(2045, 'M') + "\r\n");
  // The cut lines of the connection are told once it ends.
  client.Close();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(root_ + "/log/events.log").find("2 lines cut there") != std::string::npos; }))
      << ReadFile(root_ + "/log/events.log");
}

// What a host got of lines sent one after the other, each of one letter, the next of
// another: for each line, the lines the host got of its letter, by length, and what is left.
struct LineParts {
  std::vector<std::vector<size_t>> parts;
  std::string rest;  // from the first line that belongs to none
};

LineParts SplitByLetter(const std::string& text, size_t lines) {
  LineParts out;
  out.parts.resize(lines);
  size_t at = 0;
  size_t line = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string got = text.substr(at, end - at);
    const char letter = got.empty() ? '\0' : got[0];
    if (got.find_first_not_of(letter) != std::string::npos || letter < 'a' || letter > 'z') break;
    while (line < lines && letter != static_cast<char>('a' + line % 26)) ++line;
    if (line == lines) break;
    out.parts[line].push_back(got.size());
    // The next part is of the same line unless its letter changes.
  }
  out.rest = text.substr(at);
  return out;
}

// Lines of 1 byte to 64 KiB, each written in two pieces a little apart: every line reaches
// the host once, whole up to the line limit and cut there, in order. A pause of the
// service's silence rule or longer ends a line, and a busy machine can hold the sender that
// long between (or within) its writes: a line whose writes took that long may have been
// ended early, so it may come in parts, each cut to the limit, and nothing else of it lost.
TEST_F(DorvennaTest, LongLinesWrittenInTwoPiecesArriveWholeOrCut) {
  StartWithHosts(true);
  Peer client(ConnectRetry(ports_[0]));
  ASSERT_TRUE(client.connected());
  std::mt19937 random(1234);
  constexpr int kLines = 200;
  constexpr size_t kLimit = 2045;
  std::vector<size_t> lengths;
  std::vector<bool> paused;  // the writes of the line took the silence rule's time or longer
  for (int i = 0; i < kLines; ++i) {
    const size_t length = 1 + random() % (i % 2 == 0 ? 65536 : 2100);
    const std::string sent = std::string(length, static_cast<char>('a' + i % 26)) + "\r\n";
    const size_t first = random() % sent.size();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(sent.substr(0, first)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the sender's own pace
    ASSERT_TRUE(client.Send(sent.substr(first)));
    lengths.push_back(length);
    paused.push_back(std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(kSendRestSilenceMs));
  }
  // Written at once after a whole line: it arrives last and whole.
  ASSERT_TRUE(client.Send("end\r\n"));
  const int paused_lines = static_cast<int>(std::count(paused.begin(), paused.end(), true));
  std::printf("%d of %d lines written with a pause of %d ms or more\n", paused_lines, kLines, kSendRestSilenceMs);

  uint64_t cut_least = 0, cut_most = 0;
  for (Peer* host : {host5_.get(), host6_.get()}) {
    ASSERT_TRUE(host->WaitText("\r\nend\r\n", 60000)) << host->Text().size() << " bytes";
    const LineParts got = SplitByLetter(host->Text(), kLines);
    EXPECT_EQ(got.rest, "end\r\n");
    cut_least = cut_most = 0;
    for (int i = 0; i < kLines; ++i) {
      SCOPED_TRACE("line " + std::to_string(i) + " of " + std::to_string(lengths[i]) + " bytes");
      const std::vector<size_t>& parts = got.parts[i];
      ASSERT_FALSE(parts.empty());
      if (parts.size() == 1) {
        EXPECT_EQ(parts[0], std::min(lengths[i], kLimit));
        const uint64_t cut = lengths[i] > kLimit ? 1 : 0;
        cut_least += cut;
        cut_most += cut;
        continue;
      }
      // Ended early: only by a pause, each part cut to the limit, nothing lost but what the
      // limit cut (a part of exactly the limit may have been cut or not).
      EXPECT_TRUE(paused[i]) << parts.size() << " parts without a pause";
      size_t sum = 0, at_limit = 0;
      for (size_t part : parts) {
        EXPECT_LE(part, kLimit);
        sum += part;
        if (part == kLimit) ++at_limit;
      }
      EXPECT_LE(sum, lengths[i]);
      if (at_limit == 0) {
        EXPECT_EQ(sum, lengths[i]);
      }
      cut_least += sum < lengths[i] ? 1 : 0;
      cut_most += at_limit;
    }
  }
  EXPECT_TRUE(host5_->Text() == host6_->Text());
  client.Close();
  // The cut lines are told once the sender has gone.
  uint64_t told = 0;
  EXPECT_TRUE(WaitFor([&] {
    const std::string events = ReadFile(root_ + "/log/events.log");
    const size_t at = events.find(" lines cut there");
    if (at == std::string::npos) return false;
    size_t from = at;
    while (from > 0 && std::isdigit(static_cast<unsigned char>(events[from - 1]))) --from;
    told = std::strtoull(events.c_str() + from, nullptr, 10);
    return true;
  })) << ReadFile(root_ + "/log/events.log");
  EXPECT_GE(told, cut_least);
  EXPECT_LE(told, cut_most);
}

// A sender that streams CR LF lines in large writes: the receives end anywhere inside a
// line, and every line still reaches the host whole, once, in order.
TEST_F(DorvennaTest, LinesWrittenAcrossReceiveBoundariesArriveWhole) {
  StartWithHosts(false);
  Peer client(ConnectRetry(ports_[0]));
  ASSERT_TRUE(client.connected());
  constexpr int kLines = 3000;
  std::string stream;
  std::string expected;
  for (int i = 0; i < kLines; ++i) {
    // 40..139 characters: no line length divides the receive size.
    std::string line = "SDR " + std::to_string(100000 + i) + " " + std::string(30 + (i * 37) % 100, 'a' + i % 26);
    stream += line + "\r\n";
    expected += line + "\r\n";
  }
  // Written in pieces of 7,001 bytes, so the service's receives end inside lines.
  for (size_t at = 0; at < stream.size(); at += 7001) {
    ASSERT_TRUE(client.Send(stream.substr(at, 7001)));
  }
  EXPECT_TRUE(WaitFor([&] { return host5_->Text().size() >= expected.size(); }, 60000));
  const std::string got = host5_->Text();
  EXPECT_EQ(got.size(), expected.size()) << ReadFile(root_ + "/log/events.log");
  EXPECT_TRUE(got == expected) << "first difference at byte "
                               << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
                                      got.begin();
  // A rest without line end goes as a line of its own once the sender goes. (Sent without
  // counting its acknowledgement: those of the pieces above may still be on their way.)
  ASSERT_TRUE(client.Send("x\r\nunfinished"));
  client.Close();
  EXPECT_TRUE(host5_->WaitText("x\r\nunfinished\r\n"));
}

// Hosts that leave and are followed at once by new ones, with lines sent as soon as the new
// ones have connected: every new host gets every line (none go to the closed connections, and
// a host that has connected is not passed by while its thread takes it).
TEST_F(DorvennaTest, HostsFollowingClosedOnesGetEveryLine) {
  PrepareRoot("dorvenna_follow_", true);
  StartService();
  ASSERT_TRUE(WaitRunning());
  constexpr int kLines = 2000;
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += "SDR " + std::to_string(100000 + i) + " a line of the burst\r\n";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Peer five(ConnectRetry(ports_[1]));
    Peer six(ConnectRetry(ports_[2]));
    ASSERT_TRUE(five.connected() && six.connected());
    Peer client(ConnectRetry(ports_[0]));
    ASSERT_TRUE(client.Send(burst));
    // The lines go out in order, so once a host has the burst's last line, every line it has
    // not got by then is lost, not late (on a busy machine the burst may take its time).
    const std::string last = burst.substr(burst.rfind("SDR "));
    for (Peer* host : {&five, &six}) {
      EXPECT_TRUE(WaitFor([&] { return host->Text().find(last) != std::string::npos; }, 60000))
          << host->Text().size() << " of " << burst.size();
      EXPECT_EQ(host->Text().size(), burst.size());
      EXPECT_TRUE(host->Text() == burst);
    }
  }
}

TEST_F(DorvennaTest, AnIdleHostGetsKeepAliveBytes) {
  StartWithHosts(false);
  ASSERT_TRUE(WaitFor([&] { return host5_->Got().size() >= 5; }));
  EXPECT_EQ(host5_->Got().substr(0, 5), std::string(5, '\0'));
  EXPECT_EQ(host5_->Text(), "");
}

TEST_F(DorvennaTest, WithoutSupport2HostsNothingListensOnN6) {
  StartWithHosts(false);
  int fd = zx::net::Connect("127.0.0.1", ports_[2]);
  EXPECT_LT(fd, 0);
  zx::net::Close(fd);
  Peer client(ConnectRetry(ports_[0]));
  SendChunk(client, "one host");
  EXPECT_TRUE(host5_->WaitText("one host\r\n"));
}

TEST_F(DorvennaTest, AHostThatGoesAwayNeitherBlocksTheOtherNorItsSuccessor) {
  StartWithHosts(true);
  host5_->Close();
  Peer client(ConnectRetry(ports_[0]));
  SendChunk(client, "while one is away");
  EXPECT_TRUE(host6_->WaitText("while one is away\r\n"));

  // A new host on n5 is taken once the keep-alive has noticed the old one's end.
  auto again = ConnectHost(ports_[1]);
  SendChunk(client, "both again");
  EXPECT_TRUE(again->WaitText("both again\r\n"));
  EXPECT_TRUE(host6_->WaitText("both again\r\n"));
  EXPECT_EQ(again->Text(), "both again\r\n");
}

TEST_F(DorvennaTest, TheNextSendClientIsServedAfterTheFirstLeft) {
  StartWithHosts(false);
  {
    Peer first(ConnectRetry(ports_[0]));
    SendChunk(first, "from the first");
  }
  Peer second(ConnectRetry(ports_[0]));
  SendChunk(second, "from the second");
  EXPECT_TRUE(host5_->WaitText("from the first\r\nfrom the second\r\n"));
}

TEST_F(DorvennaTest, PipeRequestsAreForwardedOrRefusedByReceiver) {
  StartWithHosts(false);
  ASSERT_EQ(PipeInit(), 0);
  struct Case {
    uint16_t receiver;
    int16_t type;
    const char* text;
    bool forwarded;
    uint16_t status;
    const char* reply;
  };
  const Case cases[] = {
      {AddrSend, CmdLine, "MSG over the pipe", true, StatusPassedOn,
       "Schreiben \xFC" "ber Datenverwaltung auf Port nicht erlaubt."},
      {AddrSend, CmdStatus, "not a line", false, StatusPassedOn,
       "Schreiben \xFC" "ber Datenverwaltung auf Port nicht erlaubt."},
      {AddrDevice, CmdLine, "to the device", false, StatusPassedOn,
       "Schreiben \xFC" "ber Datenverwaltung auf Port nicht erlaubt."},
      {AddrData, CmdLine, "elsewhere", false, StatusRefused, "PID 536870921, Unbekannter Empf\xE4nger (3)."},
  };
  for (const Case& c : cases) {
    PipeRecord request{}, reply{};
    PipeSetHeader(&request, AddrKomm, c.receiver, c.type, 0);
    ASSERT_EQ(PipeTransact(c.text, static_cast<uint32_t>(std::strlen(c.text)), &request, &reply, R"(\\.\pipe\TO_ZARIX_SEND_DATA)", 0), 1);
    EXPECT_EQ(reply.status, c.status) << c.text;
    EXPECT_STREQ(reply.text, c.reply);
    EXPECT_EQ(reply.sender, AddrSend);
    EXPECT_EQ(reply.receiver, AddrKomm);
  }
  // Only the line sent to the send service as a command line reached the host.
  Peer client(ConnectRetry(ports_[0]));
  SendChunk(client, "last");
  ASSERT_TRUE(host5_->WaitText("last\r\n"));
  EXPECT_EQ(host5_->Text(), "MSG over the pipe\r\nlast\r\n");
  PipeExit();
}

TEST_F(DorvennaTest, SerialMessagePortOpensNoInterfaceAndRunsRestricted) {
  struct Case {
    std::vector<std::string> parameters;
    const char* message_port;
    uint32_t baud_written;
  };
  const Case cases[] = {
      {{}, "com1", 0},
      {{"com2:19200"}, nullptr, 19200},
  };
  for (const Case& c : cases) {
    PrepareRoot("dorvenna_serial_", true);
    if (c.message_port != nullptr) {
      ASSERT_EQ(zx::registry::WriteString(Hive::LocalMachine, kSendKey, "MessagePort", c.message_port,
                                          zx::registry::kRegSz),
                0);
    }
    StartService(c.parameters);
    ASSERT_TRUE(WaitRunning());
    // The start with restrictions is logged as the warning 0xA0004E21.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(root_ + "/log/events.log").find("0xA0004E21") != std::string::npos; }));
    for (int i = 0; i < 3; ++i) {
      int fd = zx::net::Connect("127.0.0.1", ports_[i]);
      EXPECT_LT(fd, 0) << "n" << 4 + i;
      zx::net::Close(fd);
    }
    // The pipe is served.
    ASSERT_EQ(PipeInit(), 0);
    PipeRecord request{}, reply{};
    PipeSetHeader(&request, AddrKomm, AddrSend, CmdLine, 0);
    EXPECT_EQ(PipeTransact("x", 1, &request, &reply, R"(\\.\pipe\TO_ZARIX_SEND_DATA)", 0), 1);
    EXPECT_EQ(reply.status, StatusPassedOn);
    PipeExit();
    if (c.baud_written != 0) {
      EXPECT_EQ(Dword(kSendKey, "BaudRate"), c.baud_written);
    } else {
      EXPECT_EQ(Dword(kSendKey, "MessageBaudRate"), 9600u);
    }
    TearDown();
    root_.clear();
  }
}

TEST_F(DorvennaTest, RunsUnderTheServiceHostThroughSvcctl) {
  PrepareRoot("dorvenna_svc_", false);
  auto svcctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kBin + "/svcctl");
    int code = -1;
    return zx::process::Run(args, 60000, code) == 0 ? code : -1;
  };
  // Installing creates the service's key itself.
  ASSERT_EQ(zx::registry::DeleteKeyTree(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Dorvenna"), 0);
  ASSERT_EQ(svcctl({"install", "Dorvenna", kBin + "/Dorvenna"}), 0);
  ASSERT_EQ(svcctl({"start", "Dorvenna"}), 0);
  ASSERT_TRUE(WaitRunning());
  {
    auto host = ConnectHost(ports_[1]);
    Peer client(ConnectRetry(ports_[0]));
    SendChunk(client, "hosted");
    EXPECT_TRUE(host->WaitText("hosted\r\n"));
  }
  // PAUSE stops the pipe server only; CONTINUE brings it back.
  ASSERT_EQ(PipeInit(), 0);
  auto pipe_answers = [] {
    PipeRecord request{}, reply{};
    PipeSetHeader(&request, AddrKomm, AddrSend, CmdStatus, 0);
    return PipeTransact("?", 1, &request, &reply, R"(\\.\pipe\TO_ZARIX_SEND_DATA)", 2000) == 1;
  };
  EXPECT_TRUE(pipe_answers());
  ASSERT_EQ(svcctl({"pause", "Dorvenna"}), 0);
  EXPECT_FALSE(pipe_answers());
  {
    auto host = ConnectHost(ports_[1]);
    Peer client(ConnectRetry(ports_[0]));
    SendChunk(client, "while paused");
    EXPECT_TRUE(host->WaitText("while paused\r\n"));
  }
  ASSERT_EQ(svcctl({"continue", "Dorvenna"}), 0);
  EXPECT_TRUE(WaitFor(pipe_answers));
  PipeExit();

  EXPECT_EQ(svcctl({"stop", "Dorvenna"}), 0);
  EXPECT_NE(ReadFile(root_ + "/run/Dorvenna.status").find("state=STOPPED"), std::string::npos);
  EXPECT_NE(ReadFile(root_ + "/run/Dorvenna.status").find("exit_code=0x00000000"), std::string::npos);
}

int Svcctl(std::vector<std::string> args, std::string* output = nullptr, const std::string& root = "") {
  args.insert(args.begin(), kBin + "/svcctl");
  zx::process::SpawnOptions options;
  if (output != nullptr) options.output_path = root + "/svcctl.out";
  pid_t pid = -1;
  int code = -1;
  if (zx::process::Spawn(args, options, pid) != 0 || zx::process::Wait(pid, 60000, code) != 0) return -1;
  if (output != nullptr) *output = ReadFile(root + "/svcctl.out");
  return code;
}

TEST_F(DorvennaTest, OnAFreshStoreTheMeasuringServicesDefaultPortsAreServed) {
  // A station where the measuring service never ran: no port values at all.
  root_ = MakeRoot("dorvenna_fresh_");
  ASSERT_FALSE(root_.empty());
  // The service binds the defaults of all three interfaces; another test process on them
  // waits its turn (in the same order), anything else on them skips.
  for (uint16_t port : {55004, 55005, 55006}) {
    ASSERT_TRUE(test_support::HoldPort(port)) << "port " << port << " held by another test too long";
  }
  for (uint16_t port : {55004, 55005}) {
    const int probe = zx::net::Listen("127.0.0.1", port);
    if (probe < 0) GTEST_SKIP() << "port " << port << " is in use on this machine";
    zx::net::Close(probe);
  }
  ASSERT_EQ(Svcctl({"install", "Dorvenna", kBin + "/Dorvenna"}), 0);
  ASSERT_EQ(Svcctl({"start", "Dorvenna"}), 0);
  auto host = ConnectHost(55005);
  Peer client(ConnectRetry(55004));
  SendChunk(client, "fresh station");
  EXPECT_TRUE(host->WaitText("fresh station\r\n"));
  EXPECT_EQ(Svcctl({"stop", "Dorvenna"}), 0);
}

TEST_F(DorvennaTest, AnInterfaceThatCannotListenStopsTheStartWithAnEventNamingIt) {
  PrepareRoot("dorvenna_busy_", false);
  const int squatter = zx::net::Listen(nullptr, ports_[1]);
  ASSERT_GE(squatter, 0);
  ASSERT_EQ(zx::registry::DeleteKeyTree(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Dorvenna"), 0);
  ASSERT_EQ(Svcctl({"install", "Dorvenna", kBin + "/Dorvenna"}), 0);
  std::string said;
  EXPECT_NE(Svcctl({"start", "Dorvenna"}, &said, root_), 0);
  EXPECT_EQ(said.find("RUNNING"), std::string::npos) << said;
  const std::string events = ReadFile(root_ + "/log/events.log");
  EXPECT_NE(events.find("\"0xE0004E20\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"n5\",\"" + std::to_string(ports_[1]) + "\""), std::string::npos) << events;
  std::string status;
  Svcctl({"status", "Dorvenna"}, &status, root_);
  EXPECT_NE(status.find("STOPPED (exit code 0xE0004E20)"), std::string::npos) << status;
  zx::net::Close(squatter);
}

TEST_F(DorvennaTest, SilentAndTricklingSendClientsAreDroppedAndTheNextIsServed) {
  PrepareRoot("dorvenna_idle_", false);
  ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kSendKey, "IdleLimit", 1), 0);     // 30 s by default
  ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kSendKey, "SessionLimit", 2), 0);  // 900 s
  StartService();
  ASSERT_TRUE(WaitRunning());
  auto host = ConnectHost(ports_[1]);
  for (bool trickle : {false, true}) {
    const int fd = zx::net::Connect("127.0.0.1", ports_[0]);
    ASSERT_GE(fd, 0);
    bool closed = false;
    auto last = std::chrono::steady_clock::now();
    const auto end = last + std::chrono::seconds(10);
    while (!closed && std::chrono::steady_clock::now() < end) {
      if (trickle && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(300)) {
        zx::net::SendAll(fd, "x", 1);
        last = std::chrono::steady_clock::now();
      }
      if (zx::net::PollReadable(fd, 100) != 1) continue;
      char buf[256];
      closed = zx::net::Recv(fd, buf, sizeof buf) <= 0;
    }
    EXPECT_TRUE(closed) << (trickle ? "trickling" : "silent");
    zx::net::Close(fd);
  }
  Peer client(ConnectRetry(ports_[0]));
  SendChunk(client, "served");
  EXPECT_TRUE(host->WaitText("served\r\n"));
}

// A stored port no socket can have is replaced by the measuring service's default, as that
// service does, and said: 0 would be a port the kernel picks, 4294967295 was taken as 65535.
TEST_F(DorvennaTest, StoredPortsOutOfRangeAreReplacedByTheDefaultWithAnEvent) {
  PrepareRoot("dorvenna_range_", true);
  for (uint16_t port : {55004, 55005, 55006}) {
    ASSERT_TRUE(test_support::HoldPort(port)) << "port " << port << " held by another test too long";
  }
  for (uint16_t port : {55005, 55006}) {
    const int probe = zx::net::Listen("127.0.0.1", port);
    if (probe < 0) GTEST_SKIP() << "port " << port << " is in use on this machine";
    zx::net::Close(probe);
  }
  ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kMeasureKey, "protocols[5].port", 0), 0);
  ASSERT_EQ(zx::registry::WriteDword(Hive::LocalMachine, kMeasureKey, "protocols[6].port", 4294967295u), 0);
  StartService();
  ASSERT_TRUE(WaitRunning()) << ReadFile(root_ + "/log/events.log");
  const std::string events = ReadFile(root_ + "/log/events.log");
  EXPECT_NE(events.find("\"0xA0002720\",\"strings\":[\"protocols[5].port\",\"0\",\"55005\""), std::string::npos)
      << events;
  EXPECT_NE(events.find("\"0xA0002720\",\"strings\":[\"protocols[6].port\",\"4294967295\",\"55006\""),
            std::string::npos)
      << events;
  auto five = ConnectHost(55005);
  auto six = ConnectHost(55006);
  Peer client(ConnectRetry(ports_[0]));
  SendChunk(client, "on the defaults\r\n");
  EXPECT_TRUE(five->WaitText("on the defaults\r\n"));
  EXPECT_TRUE(six->WaitText("on the defaults\r\n"));
}

// A FIFO planted as the event log holds no service in its start: it runs and serves, its
// events going to the journal only.
TEST_F(DorvennaTest, AFifoAsTheEventLogHoldsNoStart) {
  PrepareRoot("dorvenna_fifo_", false);
  std::filesystem::create_directories(root_ + "/log");
  ASSERT_EQ(mkfifo((root_ + "/log/events.log").c_str(), 0600), 0);
  ASSERT_EQ(Svcctl({"install", "Dorvenna", kBin + "/Dorvenna"}), 0);
  ASSERT_EQ(Svcctl({"start", "Dorvenna"}), 0);
  auto host = ConnectHost(ports_[1]);
  Peer client(ConnectRetry(ports_[0]));
  SendChunk(client, "past the fifo\r\n");
  EXPECT_TRUE(host->WaitText("past the fifo\r\n"));
  EXPECT_EQ(Svcctl({"stop", "Dorvenna"}), 0);
}

}  // namespace

}  // namespace program_test
