// Sessions, the dispatcher and the host queue, driven through DispatchRequest and
// HandleHostRecord as the pipe server and the host link call them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "relay/Linvara/tests/unit_fixture.h"

namespace session_test {

namespace {

using linvara_unit::g_now;
using linvara_unit::LinvaraUnit;
using linvara_unit::Writes;

using SessionTest = LinvaraUnit;

TEST_F(SessionTest, FreshLoginOnTcpGetsNAndANewSessionByte) {
  const uint8_t before = HostSessionByte();
  PipeRecord reply = Ask(AddrKomm, CmdLogin, 0, "PC1\\anna");
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_STREQ(reply.text, "N");
  EXPECT_EQ(reply.session, before);
  EXPECT_EQ(reply.sender, AddrKomm);
  EXPECT_EQ(reply.receiver, AddrHost);
  EXPECT_TRUE(HostLoggedIn());
  EXPECT_EQ(HostHolder(), "PC1\\anna");
  EXPECT_EQ(CountEvents("0x20002390"), 2);  // the fixture's reset login and this one
  EXPECT_NE(Events().find("\"PC1\",\"anna\""), std::string::npos) << Events();

  g_settings.baud_rate = 9600;  // a serial link answers "T"
  reply = Ask(AddrKomm, CmdLogin, reply.session, "PC1\\anna");
  EXPECT_STREQ(reply.text, "T");
}

TEST_F(SessionTest, SecondHostIsRefusedWhileTheHolderPollsAndForceAsksTheHolder) {
  const uint8_t session = Login("PC1\\anna");
  Poll(session);
  g_now += 60;
  PipeRecord reply = Ask(AddrKomm, CmdLogin, 0, "PC2\\bert");
  EXPECT_EQ(reply.status, StatusNotLoggedIn);
  EXPECT_EQ(reply.session, 0);
  EXPECT_STREQ(reply.text, "PC1\\anna");

  reply = Ask(AddrKomm, CmdLoginForce, 0, "PC2\\bert");
  EXPECT_EQ(reply.status, StatusNotLoggedIn);
  reply = Poll(session);
  EXPECT_EQ(reply.type, CmdUserWaiting);
  EXPECT_EQ(reply.sender, AddrKomm);
  EXPECT_EQ(reply.receiver, AddrHost);
  EXPECT_EQ(reply.session, session);
  EXPECT_STREQ(reply.text, "PC2\\bert");
  EXPECT_EQ(HostHolder(), "PC1\\anna");
}

// Logins from one address come in stretches: the first three of a stretch are told, the
// rest counted and told once when the stretch ends (a minute without a login from there);
// a login from another address is told by itself. The logout of a login not told is not told
// either.
TEST_F(SessionTest, LoginsFromOneAddressAreToldAFewPerStretch) {
  HostSessionSetPeer("10.0.0.7:40001");
  for (int i = 0; i < 20; ++i) {
    g_now += 1;
    HostSessionSetPeer("10.0.0.7:" + std::to_string(40001 + i));  // a new connection each time
    Login("PC9\\flood" + std::to_string(i));
  }
  EXPECT_EQ(CountEvents("0x20002390"), 1 + 3) << Events();  // the fixture's reset login and three
  EXPECT_EQ(CountEvents("0x20002391"), 0) << Events();
  HostLogoutRequested();  // its login was not told
  EXPECT_EQ(CountEvents("0x20002391"), 0) << Events();
  HostSessionSetPeer("10.0.0.8:50000");
  const uint8_t session = Login("PC1\\anna");
  EXPECT_EQ(CountEvents("0x20002390"), 1 + 4) << Events();
  HostSessionTick();
  EXPECT_EQ(CountEvents("0xA0002396"), 0) << Events();  // the stretch goes on
  g_now += 60;
  HostSessionTick();
  HostSessionTick();
  EXPECT_EQ(CountEvents("0xA0002396"), 1) << Events();
  EXPECT_NE(Events().find("\"strings\":[\"17\",\"logins\",\"10.0.0.7\",\"PC9\\\\flood19\"]"), std::string::npos)
      << Events();
  EXPECT_EQ(Ask(AddrKomm, CmdLogout, session).status, StatusOk);
  EXPECT_EQ(CountEvents("0x20002391"), 1) << Events();
  // A new stretch from the first address is told again.
  HostSessionSetPeer("10.0.0.7:41000");
  Login("PC9\\later");
  EXPECT_EQ(CountEvents("0x20002390"), 1 + 5) << Events();
  HostSessionSetPeer("");
}

// A host that repeats its forced login while its notice waits adds nothing: one notice per
// address waits for the holder, told once per stretch; another address gets its own.
TEST_F(SessionTest, ForcedLoginsLeaveOneNoticePerAddress) {
  const uint8_t session = Login("PC1\\anna");
  Poll(session);
  HostSessionSetPeer("10.0.0.7:40001");
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(Ask(AddrKomm, CmdLoginForce, 0, "PC2\\bert").status, StatusNotLoggedIn);
  }
  HostSessionSetPeer("10.0.0.8:40001");
  Ask(AddrKomm, CmdLoginForce, 0, "PC3\\carl");
  HostSessionSetPeer("");
  EXPECT_EQ(HostQueueLength(), 0u);
  std::vector<std::string> notices;
  for (PipeRecord r = Poll(session); r.status != StatusEmpty; r = Poll(session)) {
    EXPECT_EQ(r.type, CmdUserWaiting);
    EXPECT_EQ(r.session, session);
    notices.push_back(r.text);
  }
  EXPECT_EQ(notices, (std::vector<std::string>{"PC2\\bert", "PC3\\carl"}));
  EXPECT_EQ(CountEvents("0x20002395"), 2) << Events();
  EXPECT_NE(Events().find("\"strings\":[\"PC2\\\\bert\",\"10.0.0.7\",\"PC1\\\\anna\"]"), std::string::npos)
      << Events();
  // Asked again after the holder saw it: a new notice, the same stretch (not told again).
  HostSessionSetPeer("10.0.0.7:40002");
  Ask(AddrKomm, CmdLoginForce, 0, "PC2\\bert");
  HostSessionSetPeer("");
  EXPECT_EQ(Poll(session).type, CmdUserWaiting);
  EXPECT_EQ(Poll(session).status, StatusEmpty);
  EXPECT_EQ(CountEvents("0x20002395"), 2) << Events();
  g_now += 60;
  HostSessionTick();
  EXPECT_EQ(CountEvents("0xA0002396"), 1) << Events();
}

TEST_F(SessionTest, HolderSilentFor90SecondsLosesTheSession) {
  const uint8_t session = Login("PC1\\anna");
  Poll(session);
  g_now += 89;
  EXPECT_EQ(Ask(AddrKomm, CmdLogin, 0, "PC2\\bert").status, StatusNotLoggedIn);
  g_now += 1;
  PipeRecord reply = Ask(AddrKomm, CmdLogin, 0, "PC2\\bert");
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_NE(reply.session, session);  // drawn anew, never 0
  EXPECT_NE(reply.session, 0);
  EXPECT_EQ(Poll(session).status, StatusNotLoggedIn);
}

TEST_F(SessionTest, StaleSessionByteAfterLogoutIsRefused) {
  const uint8_t session = Login("PC1\\anna");
  PipeRecord reply = Ask(AddrKomm, CmdLogout, session);
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_TRUE(g_relisten.exchange(false));
  EXPECT_EQ(CountEvents("0x20002391"), 1);
  reply = Ask(AddrDevice, CmdLine, session, "ports\n\n");
  EXPECT_EQ(reply.status, StatusNotLoggedIn);
  EXPECT_STREQ(reply.text, "");  // nobody holds the session: no former holder is named
  EXPECT_TRUE(Writes().empty());
}

TEST_F(SessionTest, LoginFormsAndBadCharacters) {
  struct Case {
    std::string login, holder;
  } cases[] = {
      {"PC1\\anna", "PC1\\anna"},
      {"PC1", "PC1\\???"},
      {"\\anna", "???\\anna"},
      {"PC\x01" "1\\an\tna", "PC?1\\an?na"},
      {std::string(120, 'c') + "\\u", std::string(99, 'c') + "\\u"},
  };
  for (const Case& c : cases) {
    HostLogout();
    PipeRecord reply = Ask(AddrKomm, CmdLogin, 0, c.login);
    EXPECT_EQ(reply.status, StatusOk) << c.login;
    EXPECT_EQ(HostHolder(), c.holder) << c.login;
  }
  setenv("COMPUTERNAME", "STATION7", 1);
  HostLogout();
  Ask(AddrKomm, CmdLogin, 0, ".\\op");
  EXPECT_EQ(HostHolder(), "STATION7\\op");
  unsetenv("COMPUTERNAME");
}

TEST_F(SessionTest, PollMergesLikeEntriesUpTo148Characters) {
  const uint8_t session = Login("PC1\\anna");
  PipeRecord header = Record(AddrHost, CmdLine, session, "", AddrDevice);
  for (int n : {60, 60, 40}) {
    std::string text(static_cast<size_t>(n), static_cast<char>('a' + n % 26));
    ASSERT_EQ(HostQueuePut(text.data(), static_cast<uint32_t>(text.size()), &header), 1);
  }
  PipeRecord reply = Poll(session, true);
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_EQ(reply.type, CmdLine);
  EXPECT_EQ(reply.sender, AddrDevice);
  EXPECT_EQ(std::strlen(reply.text), 120u);
  reply = Poll(session, true);
  EXPECT_EQ(std::strlen(reply.text), 40u);
  reply = Poll(session, true);
  EXPECT_EQ(reply.status, StatusEmpty);
  EXPECT_EQ(reply.type, 1);
}

TEST_F(SessionTest, LongTextsQueueInPiecesWithoutFFBytes) {
  const uint8_t session = Login("PC1\\anna");
  PipeRecord header = Record(AddrHost, CmdLine, session, "", AddrDevice);
  std::string text = std::string(149, 'x') + "\xFF\xFF" + std::string(10, 'y');
  ASSERT_EQ(HostQueuePut(text.data(), static_cast<uint32_t>(text.size()), &header), 1);
  PipeRecord first = Poll(session, true);  // pieces differ in status: never merged
  EXPECT_EQ(first.status, StatusMore);
  EXPECT_EQ(std::string(first.text), std::string(149, 'x'));
  PipeRecord second = Poll(session, true);
  EXPECT_EQ(second.status, StatusOk);
  EXPECT_EQ(std::string(second.text), std::string(10, 'y'));

  // Headers with FF bytes (a negative type) do not break the entries apart.
  header.type = -1;
  ASSERT_EQ(HostQueuePut("abc", 3, &header), 1);
  PipeRecord odd = Poll(session);
  EXPECT_EQ(odd.type, -1);
  EXPECT_STREQ(odd.text, "abc");
}

TEST_F(SessionTest, NothingIsQueuedWithoutAHost) {
  PipeRecord header = Record(AddrHost, CmdLine, 1, "", AddrDevice);
  EXPECT_EQ(HostQueuePut("abc", 3, &header), 0);
  EXPECT_EQ(HostQueueLength(), 0u);
}

TEST_F(SessionTest, FullQueueWithoutPollsIsDumpedAndTheSessionEnds) {
  const uint8_t session = Login("PC1\\anna");
  Poll(session);
  PipeRecord header = Record(AddrHost, CmdLine, session, "", AddrDevice);
  const std::string text(140, 'q');
  // While the host polls, a full queue keeps what it holds and refuses the new text.
  int queued = 0;
  while (HostQueuePut(text.data(), 140, &header) == 1 && queued < 5000) ++queued;
  ASSERT_LT(queued, 5000);
  EXPECT_TRUE(HostLoggedIn());
  const uint32_t full = HostQueueLength();
  EXPECT_GT(full, 0x1E000u);
  EXPECT_LE(full + 162, kHostQueueLimit);

  g_now += 31;  // no poll for more than 30 s
  EXPECT_EQ(HostQueuePut(text.data(), 140, &header), 1);
  EXPECT_FALSE(HostLoggedIn());
  EXPECT_EQ(HostQueueLength(), 0u);
  const auto dump = std::filesystem::path(root_) / "drive_c" / "TEMP" / "DUMP.TXT";
  ASSERT_TRUE(std::filesystem::exists(dump));
  EXPECT_EQ(std::filesystem::file_size(dump), full);
  // One event names the host, what it left and where it went.
  EXPECT_EQ(CountEvents("0xA0002393"), 1);
  const std::string strings = "\"strings\":[\"PC1\",\"anna\",\"" + std::to_string(full) + "\",\"" + dump.string() + "\"]";
  EXPECT_NE(Events().find(strings), std::string::npos) << strings << "\n" << Events();
  PipeRecord reply = Ask(AddrKomm, CmdLogin, 0, "PC1\\anna");
  EXPECT_NE(reply.session, session);  // drawn anew, never 0
  EXPECT_NE(reply.session, 0);
}

// A FIFO planted at the dump file holds nobody: the queue goes to the dump file's spill file
// (the next dump that can reach the dump file itself brings it over), and the host's next
// login is answered.
TEST_F(SessionTest, AFifoAtTheDumpFileHoldsNeitherTheQueueNorTheNextLogin) {
  const auto folder = std::filesystem::path(root_) / "drive_c" / "TEMP";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(mkfifo((folder / "DUMP.TXT").c_str(), 0600), 0);
  const uint8_t session = Login("PC1\\anna");
  Poll(session);
  PipeRecord header = Record(AddrHost, CmdLine, session, "", AddrDevice);
  const std::string text(140, 'q');
  int queued = 0;
  while (HostQueuePut(text.data(), 140, &header) == 1 && queued < 5000) ++queued;
  const uint32_t full = HostQueueLength();
  g_now += 31;
  EXPECT_EQ(HostQueuePut(text.data(), 140, &header), 1);
  EXPECT_FALSE(HostLoggedIn());
  EXPECT_EQ(std::filesystem::file_size(folder / "DUMP_1.TXT"), full);
  // The event names the file that holds the bytes.
  const std::string strings =
      "\"strings\":[\"PC1\",\"anna\",\"" + std::to_string(full) + "\",\"" + (folder / "DUMP_1.TXT").string() + "\"]";
  EXPECT_NE(Events().find(strings), std::string::npos) << strings << "\n" << Events();
  PipeRecord reply = Ask(AddrKomm, CmdLogin, 0, "PC1\\anna");
  EXPECT_NE(reply.session, 0);
  EXPECT_TRUE(HostLoggedIn());
}

TEST_F(SessionTest, RoutesByReceiver) {
  const uint8_t session = Login("PC1\\anna");

  PipeRecord reply = Ask(AddrDevice, CmdLine, session, "ports\n\n");
  EXPECT_EQ(reply.status, StatusWritten);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0], std::string("ports\n\n", 8));  // with its NUL

  linvara_unit::g_failing_writes = 1;
  EXPECT_EQ(Ask(AddrDevice, CmdLine, session, "x").status, StatusPassedOn);

  reply = Ask(AddrHost, CmdNewData, session, "A12", AddrData);
  EXPECT_EQ(reply.status, StatusPassedOn);
  PipeRecord queued = Poll(session);
  EXPECT_EQ(queued.type, CmdNewData);
  EXPECT_EQ(queued.sender, AddrData);
  EXPECT_EQ(queued.session, session);
  EXPECT_STREQ(queued.text, "A12");

  reply = Ask(7, CmdLine, session, "x");
  EXPECT_EQ(reply.status, StatusRefused);
  EXPECT_STREQ(reply.text, kReplyUnknownReceiver);

  // No data repeater and no error service listen here: the pipe is missing.
  EXPECT_EQ(Ask(AddrData, CmdStatus, session).status, StatusTimeout);
  EXPECT_EQ(Ask(AddrError, CmdLine, session, "x").status, StatusTimeout);
}

TEST_F(SessionTest, LocalCommands) {
  const uint8_t session = Login("PC1\\anna");
  PipeRecord reply = Ask(AddrKomm, CmdStatus, session);
  EXPECT_EQ(reply.status, StatusOk);
  // No link is open here: the status says so (the program tests see it come and go).
  EXPECT_EQ(std::string(reply.text), "1" + std::string(LinvaraText(3)) + ": " + LinvaraText(4));
  g_state = 2;
  g_settings.time_sync = 0;
  EXPECT_EQ(std::string(Ask(AddrKomm, CmdStatus, session).text), "0" + std::string(LinvaraText(3)));

  reply = Ask(AddrKomm, CmdPort, session);
  EXPECT_EQ(reply.status, StatusOk);
  EXPECT_STREQ(reply.text, "127.0.0.1:55000");
  LinvaraSetPort("COM2");
  g_settings.baud_rate = 19200;
  EXPECT_STREQ(Ask(AddrKomm, CmdPort, session).text, "COM2:19200");
  g_no_error_service = false;
  reply = Ask(AddrKomm, CmdPort, session);
  EXPECT_EQ(reply.status, StatusRefused);
  EXPECT_STREQ(reply.text, kReplyNotPossible);

  reply = Ask(AddrKomm, 99, session);
  EXPECT_EQ(reply.status, StatusRefused);
  EXPECT_STREQ(reply.text, kReplyNotPossible);

  // Test input: missing file, then a file whose line reaches the queue.
  EXPECT_EQ(Ask(AddrKomm, CmdTestInput, session).status, StatusMore);
  std::filesystem::create_directories(std::filesystem::path(root_) / "drive_c" / "temp");
  std::ofstream(std::filesystem::path(root_) / "drive_c" / "temp" / "fakeinfo.txt") << "hello\r\n";
  EXPECT_EQ(Ask(AddrKomm, CmdTestInput, session).status, StatusOk);
  reply = Poll(session);
  EXPECT_EQ(reply.type, CmdLine);
  EXPECT_STREQ(reply.text, "hello\r\n");
}

TEST_F(SessionTest, HostTimeSyncIsStoredAndCancelsAPendingSetting) {
  const uint8_t session = Login("PC1\\anna");
  g_settings.time_set_delay = 120;
  Ask(AddrKomm, CmdTimeSync, 0, "", AddrData);
  EXPECT_EQ(TimeSyncPending(), 120u);
  PipeRecord reply = Ask(AddrKomm, CmdTimeSync, session, "0");
  EXPECT_EQ(reply.status, StatusRefused);
  EXPECT_EQ(TimeSyncPending(), 0u);
  EXPECT_EQ(g_settings.time_sync.load(), 0u);
  uint32_t stored = 7;
  EXPECT_EQ(RegistryReadDword("TimeSync", &stored), 4);
  EXPECT_EQ(stored, 0u);
  // TimeSync 0: the data repeater's clock difference changes nothing.
  Ask(AddrKomm, CmdTimeSync, 0, "", AddrData);
  EXPECT_EQ(TimeSyncPending(), 0u);
  EXPECT_TRUE(Writes().empty());
}

// ---- The host link's records.

PipeRecord HostRecord(const PipeRecord& record) {
  int32_t id = -1;
  EXPECT_EQ(BufferCreate(&id), 0);
  BufferAppend(id, &record, sizeof record);
  PipeRecord reply;
  HandleHostRecord(id, sizeof record, &reply);
  BufferDelete(&id);
  return reply;
}

TEST_F(SessionTest, ACommandInThreePiecesReachesTheLinkWhole) {
  const uint8_t session = Login("PC1\\anna");
  std::string command(300, 'c');
  for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<char>('a' + i % 26);
  for (size_t at = 0; at < command.size(); at += kPipePieceMax) {
    PipeRecord piece = Record(AddrDevice, CmdLine, session, command.substr(at, kPipePieceMax));
    const bool last = at + kPipePieceMax >= command.size();
    piece.status = last ? StatusOk : StatusMore;
    PipeRecord reply = HostRecord(piece);
    if (!last) {
      EXPECT_EQ(reply.status, StatusMore);
      EXPECT_STREQ(reply.text, kPipeWaitForMore);
      EXPECT_EQ(reply.receiver, AddrHost);
      EXPECT_EQ(reply.sender, AddrDevice);
    } else {
      EXPECT_EQ(reply.status, StatusWritten);
    }
  }
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0], command + std::string(1, '\0'));
}

TEST_F(SessionTest, HostLinkRecordsCannotSkipTheSessionByNamingAnotherSender) {
  Login("PC1\\anna");
  for (uint16_t sender : {AddrKomm, AddrData, AddrDevice, AddrError}) {
    PipeRecord forged = Record(AddrDevice, CmdLine, 0, "service 1\n\n", sender);
    PipeRecord reply = HostRecord(forged);
    EXPECT_EQ(reply.status, StatusNotLoggedIn) << sender;
  }
  EXPECT_TRUE(Writes().empty());
  // The same through the pipe (a local program) passes as before.
  EXPECT_EQ(Ask(AddrDevice, CmdLine, 0, "x", AddrData).status, StatusWritten);
}

}  // namespace

}  // namespace session_test
