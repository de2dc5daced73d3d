// The real Linvara under the service host with a stand-in for the measuring service's n0:
// a host logs in on n3, its command reaches the device, the device's lines and messages
// reach the host's queue, a local program's pipe requests are answered, the device time is
// set on a clock difference, and the service stops cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Source/PIPES.h"
#include "platform/pipe/pipe.h"
#include "relay/Linvara/tests/program_fixture.h"

namespace program_test {

namespace {

using namespace linvara_program;

// One request as the data repeater sends it (its form of the client has no host route):
// the whole record through the pipe, the reply read back. Status 0xFFFF when that failed.
PipeRecord PipeAsk(const PipeRecord& request) {
  PipeRecord reply;
  PipeClearRecord(&reply);
  reply.status = 0xFFFF;
  zx::pipe::ConnectError error;
  int fd = zx::pipe::Connect("\\\\.\\pipe\\DATA_TO_KOMM", error);
  if (fd < 0) return reply;
  if (zx::pipe::Send(fd, &request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
    zx::pipe::Receive(fd, &reply, sizeof reply, 5000);
  }
  zx::pipe::Close(fd);
  return reply;
}

class LinvaraProgram : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramTest::SetUp());
    ASSERT_TRUE(device_.Start());
    n3_ = FreePorts(1)[0];
    ASSERT_NO_FATAL_FAILURE(WritePort(0, device_.port()));
    ASSERT_NO_FATAL_FAILURE(WritePort(3, n3_));
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
              reg::kOk);
    ASSERT_NO_FATAL_FAILURE(WriteLinvara("TimeSetDelay", 0));
    ASSERT_EQ(Start("Linvara"), 0);
    ASSERT_TRUE(WaitFor([&] { return device_.connected(); })) << Events();
    ASSERT_TRUE(host_.Connect(n3_));
  }

  FakeDevice device_;
  HostClient host_;
  uint16_t n3_ = 0;
};

TEST_F(LinvaraProgram, HostSessionCommandsLinesAndMessages) {
  // The link address was completed with n0's port and stored.
  std::string port;
  reg::ReadString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", port);
  EXPECT_EQ(port, "127.0.0.1:" + std::to_string(device_.port()));

  PipeRecord reply = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna");
  ASSERT_EQ(reply.status, StatusOk) << reply.text;
  EXPECT_STREQ(reply.text, "N");
  const uint8_t session = reply.session;
  ASSERT_NE(session, 0);

  // A command line reaches the device with its NUL.
  reply = host_.Ask(AddrDevice, CmdLine, session, "status\n\n");
  EXPECT_EQ(reply.status, StatusWritten);
  ASSERT_TRUE(WaitFor([&] { return device_.received().find(std::string("status\n\n", 9)) != std::string::npos; }))
      << device_.received();

  // A wrong session byte and a second login while the holder polls are refused.
  EXPECT_EQ(host_.Ask(AddrDevice, CmdLine, static_cast<uint8_t>(session + 1), "x\n\n").status, StatusNotLoggedIn);
  host_.Ask(AddrKomm, CmdPoll, session, "M");
  reply = host_.Ask(AddrKomm, CmdLogin, 0, "PC2\\bert");
  EXPECT_EQ(reply.status, StatusNotLoggedIn);
  EXPECT_STREQ(reply.text, "PC1\\anna");

  // The device answers with a line and repeats a message five times.
  ASSERT_TRUE(device_.Send("Systemstatus ok\r\n"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(device_.Send("SDR 231114221320 UTC ? fan fault\r\n"));
  std::vector<PipeRecord> records;
  // Polls with "M" join like records: the five messages may come in fewer replies.
  auto count = [](const std::string& all, const std::string& what) {
    int n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  };
  host_.PollUntil(session, [&](const std::string& all) { return count(all, "fan fault") == 5; }, &records);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].type, CmdLine);
  EXPECT_EQ(records[0].sender, AddrDevice);
  EXPECT_STREQ(records[0].text, "Systemstatus ok\r\n");
  int messages = 0;
  for (const PipeRecord& r : records) {
    if (r.type != CmdDeviceMessage) continue;
    EXPECT_EQ(r.sender, AddrError);
    messages += count(r.text, "fan fault");
  }
  EXPECT_EQ(messages, 5);
  EXPECT_TRUE(WaitFor([&] { return CountEvents("0xE000238D") == 1; })) << Events();
  EXPECT_EQ(CountEvents("0xE000238C"), 4);

  // Logout; the old session byte is refused afterwards.
  EXPECT_EQ(host_.Ask(AddrKomm, CmdLogout, session, "").status, StatusOk);
  EXPECT_EQ(host_.Ask(AddrKomm, CmdPoll, session, "M").status, StatusNotLoggedIn);
  EXPECT_EQ(CountEvents("0x20002390"), 1);
  EXPECT_EQ(CountEvents("0x20002391"), 1);

  // After the client has gone the host link listens anew; a new login gets the next byte.
  host_.Close();
  ASSERT_TRUE(host_.Connect(n3_));
  reply = host_.Ask(AddrKomm, CmdLogin, 0, "PC2\\bert");
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_NE(reply.session, session);  // drawn anew, never 0
  EXPECT_NE(reply.session, 0);

  ASSERT_EQ(Svcctl({"stop", "Linvara"}), 0);
  const std::string events = Events();
  EXPECT_NE(events.find("\"0x20004E2D\""), std::string::npos) << events;  // running
  EXPECT_NE(events.find("\"0xA0004E2E\""), std::string::npos) << events;  // stopping
}

TEST_F(LinvaraProgram, PipeRequestsOfALocalProgram) {
  ASSERT_EQ(PipeInit(), 0);
  PipeRecord request, reply;
  PipeClearRecord(&request);
  PipeSetHeader(&request, AddrData, AddrKomm, CmdStatus, 0);
  ASSERT_EQ(PipeTransact("", 0, &request, &reply, "\\\\.\\pipe\\DATA_TO_KOMM", 5000), 1);
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_EQ(reply.sender, AddrKomm);
  EXPECT_EQ(reply.receiver, AddrData);
  EXPECT_STREQ(reply.text, "1normal operation");

  PipeSetHeader(&request, AddrData, AddrKomm, CmdPort, 0);
  ASSERT_EQ(PipeTransact("", 0, &request, &reply, "\\\\.\\pipe\\DATA_TO_KOMM", 5000), 1);
  EXPECT_EQ(std::string(reply.text), "127.0.0.1:" + std::to_string(device_.port()));

  // A clock difference: answered at once whatever the delay, and over TCP (the measuring
  // service keeps this computer's clock) nothing is written to the device.
  PipeSetHeader(&request, AddrData, AddrKomm, CmdTimeSync, 0);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(PipeTransact("", 0, &request, &reply, "\\\\.\\pipe\\DATA_TO_KOMM", 5000), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_EQ(reply.status, StatusRefused);

  // New data reported by the data repeater waits in the queue of the logged-in host.
  const uint8_t session = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").session;
  PipeSetHeader(&request, AddrData, AddrHost, CmdNewData, 0);
  std::snprintf(request.text, sizeof request.text, "%s", "A42");
  reply = PipeAsk(request);
  EXPECT_EQ(reply.status, StatusPassedOn);
  std::vector<PipeRecord> records;
  host_.PollUntil(session, [&](const std::string& all) { return all.find("A42") != std::string::npos; }, &records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, CmdNewData);
  EXPECT_EQ(records[0].sender, AddrData);
  // The TimeSetDelay of 0 has passed long since: still nothing reached the device.
  EXPECT_EQ(device_.received().find("Dat"), std::string::npos) << device_.received();
  EXPECT_EQ(CountEvents("0x2000238F"), 0);
  PipeExit();
}

TEST_F(LinvaraProgram, MergedPollsKeepMessagesAndNoticesApart) {
  const uint8_t session = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").session;
  ASSERT_NE(session, 0);
  ASSERT_TRUE(device_.Send("SDR 231114221320 UTC ? antenna 3 defective\r\n"
                           "SDR 231114221321 UTC ? no vertical antenna\r\n"));
  PipeRecord notice;
  PipeClearRecord(&notice);
  PipeSetHeader(&notice, AddrData, AddrHost, CmdNewData, 0);
  for (const char* text : {"G120", "R119"}) {
    std::snprintf(notice.text, sizeof notice.text, "%s", text);
    ASSERT_EQ(PipeAsk(notice).status, StatusPassedOn);
  }
  std::vector<PipeRecord> records;
  host_.PollUntil(session, [&](const std::string& all) {
    return all.find("R119") != std::string::npos && all.find("no vertical antenna") != std::string::npos;
  }, &records);
  std::vector<std::string> texts;
  for (const PipeRecord& r : records) texts.emplace_back(r.text);
  // Each item by itself, in the order queued (device lines and notices may interleave).
  std::vector<std::string> messages, notices;
  for (const PipeRecord& r : records) {
    (r.type == CmdDeviceMessage ? messages : notices).emplace_back(r.text);
    EXPECT_TRUE(r.type == CmdDeviceMessage || r.type == CmdNewData) << r.type;
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"antenna 3 defective", "no vertical antenna"}));
  EXPECT_EQ(notices, (std::vector<std::string>{"G120", "R119"}));
  EXPECT_EQ(records.size(), 4u);
}

TEST_F(LinvaraProgram, AnIdleSessionExchangesOnlyProbes) {
  const uint8_t session = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").session;
  ASSERT_NE(session, 0);
  // A peer that answers every chunk it gets, bare acknowledgements too, and starts with a
  // probe of its own: the service must not answer the probe, or the two never fall silent.
  const int fd = host_.fd();
  const char ack = 0x06;
  ASSERT_EQ(zx::net::SendAll(fd, &ack, 1), 1);
  size_t bytes = 0;
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    if (zx::net::PollReadable(fd, 50) != 1) continue;
    char buf[4096];
    const ssize_t n = zx::net::Recv(fd, buf, sizeof buf);
    if (n <= 0) break;
    bytes += static_cast<size_t>(n);
    seen.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 16)));
    zx::net::SendAll(fd, &ack, 1);
  }
  // At most the service's own probe after silence (one byte per 5 s of it).
  EXPECT_LE(bytes, 1u) << "bytes: " << bytes;
  EXPECT_EQ(seen.find_first_not_of('\x06'), std::string::npos);
  // The session still works.
  EXPECT_EQ(host_.Ask(AddrKomm, CmdPoll, session, "M").status, StatusEmpty);
}

TEST_F(ProgramTest, ABusyHostPortStopsTheStartWithAnEventNamingIt) {
  FakeDevice device;
  ASSERT_TRUE(device.Start());
  // Something else holds the host port.
  const int squatter = zx::net::Listen(nullptr, 0);
  ASSERT_GE(squatter, 0);
  const uint16_t busy = static_cast<uint16_t>(zx::net::LocalPort(squatter));
  ASSERT_NO_FATAL_FAILURE(WritePort(0, device.port()));
  ASSERT_NO_FATAL_FAILURE(WritePort(3, busy));
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
            reg::kOk);
  EXPECT_NE(Start("Linvara"), 0);  // never reported RUNNING
  const std::string events = Events();
  EXPECT_NE(events.find("\"0xE0004E20\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"n3\",\"" + std::to_string(busy) + "\""), std::string::npos) << events;
  EXPECT_EQ(events.find("\"0x20004E2D\""), std::string::npos) << events;  // no "running"
  zx::process::SpawnOptions options;
  options.output_path = root_ + "/status.txt";
  pid_t pid = -1;
  int code = -1;
  ASSERT_EQ(zx::process::Spawn({kBin + "/svcctl", "status", "Linvara"}, options, pid), 0);
  ASSERT_EQ(zx::process::Wait(pid, 10000, code), 0);
  const std::string status = ReadFile(root_ + "/status.txt");
  EXPECT_NE(status.find("STOPPED (exit code 0xE0004E20)"), std::string::npos) << status;
  zx::net::Close(squatter);
}

// A stored host port no socket can have is replaced by the measuring service's default with
// an event, as that service does: 70000 was a port the kernel picked, on all addresses.
TEST_F(ProgramTest, AStoredHostPortOutOfRangeIsReplacedByTheDefaultWithAnEvent) {
  const int probe = zx::net::Listen(nullptr, 55003);
  if (probe < 0) GTEST_SKIP() << "port 55003 is in use on this machine";
  zx::net::Close(probe);
  FakeDevice device;
  ASSERT_TRUE(device.Start());
  ASSERT_NO_FATAL_FAILURE(WritePort(0, device.port()));
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandorParameters, "protocols[3].port", 70000), reg::kOk);
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
            reg::kOk);
  ASSERT_EQ(Start("Linvara"), 0) << Events();
  const std::string events = Events();
  EXPECT_NE(events.find("\"0xA0002720\",\"strings\":[\"protocols[3].port\",\"70000\",\"55003\""),
            std::string::npos)
      << events;
  EXPECT_EQ(CountEvents("0xA0002720"), 1) << events;
  HostClient host;
  EXPECT_TRUE(host.Connect(55003));
}

// A host that never logged in may gather little: continuation pieces past a login's room
// end its connection, with one event, no error events and nothing in the dump file. A host
// that holds the session gets a refusal for a request past its limit and keeps its session.
TEST_F(LinvaraProgram, PiecesOfAConnectionWithoutSessionAreBounded) {
  auto piece = [](uint8_t session) {
    PipeRecord r;
    PipeClearRecord(&r);
    PipeSetHeader(&r, AddrHost, AddrDevice, CmdLine, session);
    std::memset(r.text, 'p', 140);
    r.status = StatusMore;
    return r;
  };
  int answered = 0;
  for (; answered < 1000; ++answered) {
    if (host_.Exchange(piece(0)).status == 0xFFFF) break;
  }
  EXPECT_LE(answered, 5);
  EXPECT_EQ(CountEvents("0xA0002394"), 1) << Events();
  // The connection is gone: a new one logs in, and a long request of its own is refused.
  host_.Close();
  ASSERT_TRUE(host_.Connect(n3_));
  PipeRecord reply = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna");
  ASSERT_EQ(reply.status, StatusOk) << reply.text;
  const uint8_t session = reply.session;
  PipeRecord last;
  int pieces = 0;
  for (; pieces < 1000; ++pieces) {
    last = host_.Exchange(piece(session));
    if (last.status != StatusMore) break;
  }
  EXPECT_EQ(last.status, StatusRefused);
  EXPECT_EQ(pieces, 0x8000 / 140);  // as much as a request of the session holder may hold
  EXPECT_EQ(host_.Ask(AddrKomm, CmdPoll, session, "M").status, StatusEmpty);
  const std::string events = Events();
  EXPECT_EQ(events.find("\"type\":\"error\""), std::string::npos) << events;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/drive_c/TEMP/DUMP.TXT"));
}

TEST_F(LinvaraProgram, ChunksThatAreNoHostLineAreDroppedAndTheLinkStays) {
  for (const std::string& junk : {std::string("GET / HTTP/1.0\r\n\r\n"), std::string(2048, '\xFF'),
                                  std::string("zzzz;0001;0004;0000;00;x")}) {
    ASSERT_TRUE(host_.SendAwaitAck(junk));
  }
  PipeRecord reply = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna");
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_STREQ(reply.text, "N");
}

// A host that sends its next records before it reads the answers has every record answered:
// five in one send, and twenty in one send, which the service receives in pieces that end
// inside a line (only the first record of each piece was answered, the others were lost).
TEST_F(LinvaraProgram, RecordsSentTogetherAreEachAnswered) {
  const PipeRecord login = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna");
  ASSERT_EQ(login.status, StatusOk);
  PipeRecord poll;
  PipeClearRecord(&poll);
  PipeSetHeader(&poll, AddrHost, AddrKomm, CmdPoll, login.session);
  std::snprintf(poll.text, sizeof poll.text, "M");
  char line[kHostLineSize];
  ASSERT_EQ(PipeEncodeLine(&poll, line, sizeof line), kHostLineSize);
  for (const int count : {5, 20}) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines.append(line, sizeof line);
    ASSERT_EQ(zx::net::SendAll(host_.fd(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(host_.ReadReply().status, StatusEmpty) << "answer " << i << " of " << count << " records sent";
    }
  }
}

TEST_F(LinvaraProgram, ASessionBelongsToTheConnectionThatLoggedIn) {
  PipeRecord reply = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna");
  ASSERT_EQ(reply.status, StatusOk);
  const uint8_t session = reply.session;
  EXPECT_EQ(host_.Ask(AddrKomm, CmdPoll, session, "M").status, StatusEmpty);
  host_.Close();  // the holder's connection ends: so does its session
  ASSERT_TRUE(WaitFor([&] { return CountEvents("0x20002391") == 1; })) << Events();

  // Another client that knows (or guesses) the byte gets nowhere, with no byte of 1..255.
  HostClient other;
  ASSERT_TRUE(other.Connect(n3_));
  for (int b = 1; b <= 255; ++b) {
    ASSERT_EQ(other.Ask(AddrDevice, CmdLine, static_cast<uint8_t>(b), "systemlabel = x\n\n").status,
              StatusNotLoggedIn) << b;
  }
  EXPECT_EQ(device_.received().find("systemlabel"), std::string::npos);
  // Logging in as the peers do still works, with a new byte.
  reply = other.Ask(AddrKomm, CmdLogin, 0, "PC2\\bert");
  ASSERT_EQ(reply.status, StatusOk);
  EXPECT_NE(reply.session, 0);
  EXPECT_EQ(other.Ask(AddrDevice, CmdLine, reply.session, "status\n\n").status, StatusWritten);
}

class LinvaraIdle : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramTest::SetUp());
    ASSERT_TRUE(device_.Start());
    n3_ = FreePorts(1)[0];
    ASSERT_NO_FATAL_FAILURE(WritePort(0, device_.port()));
    ASSERT_NO_FATAL_FAILURE(WritePort(3, n3_));
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
              reg::kOk);
    ASSERT_NO_FATAL_FAILURE(WriteLinvara("HostIdleLimit", 1));  // seconds; 120 by default
    ASSERT_EQ(Start("Linvara"), 0);
  }

  // True when the service closed the connection within `seconds`.
  static bool ClosedWithin(int fd, int seconds, const std::function<void()>& meanwhile) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      meanwhile();
      if (zx::net::PollReadable(fd, 200) != 1) continue;
      char buf[256];
      if (zx::net::Recv(fd, buf, sizeof buf) <= 0) return true;
    }
    return false;
  }

  FakeDevice device_;
  uint16_t n3_ = 0;
};

TEST_F(LinvaraIdle, SilentAndTricklingClientsAreDroppedAndTheNextHostIsServed) {
  for (bool trickle : {false, true}) {
    const int fd = zx::net::Connect("127.0.0.1", n3_);
    ASSERT_GE(fd, 0);
    auto last = std::chrono::steady_clock::now();
    const bool closed = ClosedWithin(fd, 10, [&] {
      if (trickle && std::chrono::steady_clock::now() - last > 300ms) {
        zx::net::SendAll(fd, "0", 1);  // a byte now and then, never a whole line
        last = std::chrono::steady_clock::now();
      }
    });
    EXPECT_TRUE(closed) << (trickle ? "trickling" : "silent");
    zx::net::Close(fd);
  }
  HostClient host;
  ASSERT_TRUE(host.Connect(n3_));
  EXPECT_EQ(host.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").status, StatusOk);
}

// Hosts that arrive while another is connected are answered at once, not left waiting behind
// it: a login is told who holds the session, a forced one asks the holder, and a visitor that
// leaves does not disturb the holder's session.
TEST_F(LinvaraProgram, HostsArrivingWhileTheHolderIsConnectedAreAnsweredAtOnce) {
  const uint8_t session = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").session;
  ASSERT_NE(session, 0);
  host_.Ask(AddrKomm, CmdPoll, session, "M");

  HostClient second, third;
  ASSERT_TRUE(second.Connect(n3_));
  ASSERT_TRUE(third.Connect(n3_));
  for (HostClient* visitor : {&second, &third}) {
    const PipeRecord refused = visitor->Ask(AddrKomm, CmdLogin, 0, "PC2\\bert");
    EXPECT_EQ(refused.status, StatusNotLoggedIn);
    EXPECT_EQ(refused.session, 0);
    EXPECT_STREQ(refused.text, "PC1\\anna");
  }
  // Commands of a visitor never reach the device under the holder's session.
  EXPECT_EQ(second.Ask(AddrDevice, CmdLine, session, "status\n\n").status, StatusNotLoggedIn);

  EXPECT_EQ(second.Ask(AddrKomm, CmdLoginForce, 0, "PC2\\bert").status, StatusNotLoggedIn);
  std::vector<PipeRecord> records;
  host_.PollUntil(session, [](const std::string& all) { return all.find("PC2\\bert") != std::string::npos; },
                  &records, 10);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().type, CmdUserWaiting);
  EXPECT_STREQ(records.back().text, "PC2\\bert");

  // The visitors leave; the holder's session goes on, and after its logout a visitor that
  // is still connected may log in.
  second.Close();
  EXPECT_EQ(host_.Ask(AddrKomm, CmdPoll, session, "M").status, StatusEmpty);
  EXPECT_EQ(host_.Ask(AddrKomm, CmdLogout, session, "").status, StatusOk);
  const PipeRecord granted = third.Ask(AddrKomm, CmdLogin, 0, "PC3\\carl");
  EXPECT_EQ(granted.status, StatusOk);
  EXPECT_NE(granted.session, 0);
  EXPECT_EQ(third.Ask(AddrDevice, CmdLine, granted.session, "status\n\n").status, StatusWritten);
}

TEST_F(LinvaraProgram, AHostPortThatCannotBeTakenAfterALogoutStopsTheServiceWithItsCause) {
  // The host port was changed to one that something else holds; the logout makes the host
  // link listen anew on it once the client has gone.
  const int squatter = zx::net::Listen(nullptr, 0);
  ASSERT_GE(squatter, 0);
  const uint16_t busy = static_cast<uint16_t>(zx::net::LocalPort(squatter));
  const uint8_t session = host_.Ask(AddrKomm, CmdLogin, 0, "PC1\\anna").session;
  ASSERT_NO_FATAL_FAILURE(WritePort(3, busy));
  EXPECT_EQ(host_.Ask(AddrKomm, CmdLogout, session, "").status, StatusOk);
  host_.Close();
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(root_ + "/run/Linvara.status").find("state=STOPPED") != std::string::npos;
  })) << Events();
  const std::string events = Events();
  EXPECT_NE(events.find("\"n3\",\"" + std::to_string(busy) + "\""), std::string::npos) << events;
  EXPECT_NE(ReadFile(root_ + "/run/Linvara.status").find("exit_code=0xE0004E20"), std::string::npos)
      << ReadFile(root_ + "/run/Linvara.status");
  zx::net::Close(squatter);
}

}  // namespace

}  // namespace program_test
