// The session controller: command line, disk reserve, device messages, line classes,
// the dispatch of records by sender, height range lists, and a listing read that finds
// the measuring side's dialect, against a stand-in communication service.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "operator/core/link.h"
#include "operator/core/session.h"
#include "operator/core/strings.h"
#include "operator/tests/fake_komm.h"
#include "operator/tests/recording_ui.h"
#include "platform/registry/registry.h"

namespace session_test {

using fake_komm::WaitFor;

namespace {

// A small dialect table (the rows the session reads) and a model that records.
class TestModel : public pultara::SessionModel {
 public:
  void SetDialectWord(uint16_t d) override { dialect = d; }
  const char* DialectText(int group, uint32_t id, uint16_t d) override {
    static const std::map<std::pair<int, uint32_t>, std::pair<const char*, const char*>> rows = {
        {{1, 0}, {"syntax error", "syntax error"}},
        {{1, 2}, {"Unzulaessiger Wert: \x01", "illegal value: \x01"}},
        {{2, 3}, {"Wartung", "service"}},
        {{2, 32}, {"Schnittstellen", "ports"}},
        {{2, 33}, {"Variable", "variables"}},
        {{2, 34}, {"Status", "status"}},
        {{2, 35}, {"Verzeichnis", "catalog"}},
        {{2, 60}, {"exceptions", "exceptions"}},
        {{3, 1}, {"Prozess gestartet: \x01", "process started: \x01"}},
        {{6, 0}, {"Schnittstellenstatus", "port status"}},
        {{6, 1}, {"Variable:", "variables:"}},
        {{6, 2}, {"Verzeichnis", "catalog"}},
        {{6, 3}, {"Systemstatus:", "system status:"}},
        {{6, 6}, {"exceptions", "exceptions"}},
    };
    auto it = rows.find({group, id});
    if (it == rows.end()) return nullptr;
    return d == 2 ? it->second.second : it->second.first;
  }
  // Every listing ends with "end of listing": its done flag is set, as the real parsers do.
  int ParseReply(char* line, int query) override {
    parsed.push_back(std::to_string(query) + ":" + line);
    parsedOn.push_back(std::this_thread::get_id());
    pultara::CAblauf* session = pultara::TheAblauf.load();
    if (std::strcmp(line, "end of listing") == 0 && session != nullptr) {
      switch (query) {
        case 0: session->portsDone.store(1); break;
        case 1: session->variablesDone.store(1); break;
        case 2: session->catalogDone.store(1); break;
        case 3: session->statusDone.store(1); break;
        case 6: session->exceptionsDone.store(1); break;
        default: break;
      }
    }
    return 1;
  }
  void Reset(int category) override { resets.push_back(category); }
  void ClearCatalog() override {}
  void ClearStateFlags() override { stateCleared = true; }
  void ClearExceptionRules() override {}
  void SetStationLabel(const char* l) override { label = l; }
  void SetServiceMode(int on) override { service = on; }
  int AntennaCount() override { return 3; }
  double TransmitFrequency() override { return 0; }
  double StatusTemperature() override { return 0; }
  int FirstAntennaZenith() override { return 0; }
  void SetAntennaKind(int k) override { kind = k; }

  std::atomic<uint16_t> dialect{0};
  std::vector<std::string> parsed;
  std::vector<std::thread::id> parsedOn;
  std::vector<int> resets;
  bool stateCleared = false;
  std::string label;
  int service = 0;
  int kind = -1;
};

TestModel* g_model = nullptr;

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pultara_sessionXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    zx::registry::SetStorePath(root_ + "/registry.db");
    pultara::SetStringLanguage(pultara::kLanguageEnglish);
    // The session's real-time limits a tenth as long: nothing here waits out a second.
    pultara::SetTimeLimitDivisor(10);
    pultara::SetUi(&ui_);
    // The dialect is the process's, and a test whose listing read found the English one
    // leaves it so: each test starts from the program's own start value (German).
    pultara::DialectWord.store(1);
    pultara::SetSessionModelFactory([] {
      auto m = std::make_unique<TestModel>();
      g_model = m.get();
      return m;
    });
    session_ = std::make_unique<pultara::CAblauf>();
    pultara::TheAblauf.store(session_.get());
  }
  void TearDown() override {
    pultara::TheAblauf.store(nullptr);
    session_.reset();
    pultara::SetSessionModelFactory(nullptr);
    pultara::SetUi(nullptr);
    pultara::SetTimeLimitDivisor(1);
    zx::registry::CloseStore();
    std::filesystem::remove_all(root_);
  }

  // Ends the session (logout included) while the test's server still answers.
  void EndSession() {
    pultara::TheAblauf.store(nullptr);
    session_.reset();
  }

  void Dispatch(uint16_t sender, int16_t type, const std::string& text) {
    PipeRecord r, scratch;
    PipeClearRecord(&r);
    PipeSetHeader(&r, sender, AddrHost, type, 1);
    std::string copy = text;
    pultara::DispatchRequest(copy.data(), static_cast<uint32_t>(copy.size()), &r, &scratch);
  }

  std::string root_;
  RecordingUi ui_;
  std::unique_ptr<pultara::CAblauf> session_;
};

TEST(CommandLine, WordsInTheirOrder) {
  struct Case {
    const char* line;
    bool console, rest, longTimeouts;
    const char* user;
    const char* host;
  } cases[] = {
      {"", false, false, false, "", ""},
      {"/d sodar1", true, true, false, "", "sodar1"},
      {"/d /u op1 sodar1:5003 x /t Set 1", true, true, true, "op1", "sodar1:5003"},
      {"sodar1 /t", false, true, false, "", "sodar1"},   // /t as second word is skipped
      {"sodar1 x /tt", false, true, false, "", "sodar1"},
      {"/u abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrs host", false, true, false,
       "abcdefghijklmnopqrstuvwxyzabcdefghijklm", "host"},  // 45 characters cut to 39
  };
  for (const Case& c : cases) {
    const pultara::CommandLine cl = pultara::ParseCommandLine(c.line);
    EXPECT_EQ(cl.console, c.console) << c.line;
    EXPECT_EQ(cl.hasRest, c.rest) << c.line;
    EXPECT_EQ(cl.longTimeouts, c.longTimeouts) << c.line;
    EXPECT_EQ(cl.user, c.user) << c.line;
    EXPECT_EQ(cl.host, c.host) << c.line;
  }
}

TEST_F(Session, DiskReserveText) {
  struct Case {
    long days;
    const char* text;
  } cases[] = {{1, "one day"}, {42, "42 days"}, {43, "6 weeks"}, {186, "26 weeks"},
               {187, "6 months"}, {1095, "35 months"}, {1096, "3 years"}};
  for (const Case& c : cases) {
    session_->SetDiskReserve(c.days);
    EXPECT_EQ(session_->DiskReserveText(), c.text) << c.days;
  }
}

TEST_F(Session, DeviceMessageListKeepsTwelve) {
  for (int i = 1; i <= 13; ++i) session_->AddDeviceMessage(("m" + std::to_string(i)).c_str());
  const auto list = session_->DeviceMessages();
  ASSERT_EQ(list.size(), 12u);
  EXPECT_NE(list.front().find(":\tm2"), std::string::npos);
  EXPECT_NE(list.back().find(":\tm13"), std::string::npos);
}

TEST_F(Session, LineClasses) {
  struct Case {
    const char* line;
    int cls;
  } cases[] = {
      {"", pultara::kClassNothing},
      {"KVT.3100 >", pultara::kClassEchoOrPrompt},
      {"port status", pultara::kClassHeading},
      {"Systemstatus:", pultara::kClassHeading},
      {"process started: Vandor", pultara::kClassLogText},
      {"Unzulaessiger Wert: 7", pultara::kClassErrorReply},  // German error replies while DialectWord 1
      {"n1   stdprtcl  UTC", pultara::kClassListing},
      {"? ", pultara::kClassNothing},
      {"? does not know this", pultara::kClassErrorReply},
  };
  for (const Case& c : cases) {
    uint32_t code = 0;
    EXPECT_EQ(session_->ClassifyLine(c.line, static_cast<int>(std::strlen(c.line)), &code), c.cls) << c.line;
  }
  EXPECT_TRUE(g_model->stateCleared);
  EXPECT_EQ(session_->currentQuery.load(), 3);
  EXPECT_NE(session_->ErrorText().find("does not know this"), std::string::npos) << session_->ErrorText();
}

TEST_F(Session, TimeStampedLinesSetZoneAndLabel) {
  struct Case {
    const char* line;
    int16_t zone;
    const char* label;
  } cases[] = {{"ABC 240101120000 MESZ n1 listing", 7200, "ABC"},
               {"XYZ 240101120000 UTC+0130 n1", 5400, "XYZ"},
               {"XYZ 240101120000 JST-1 n1", 28800, "XYZ"},
               {"01.02.24 12:00:00 n1 listing", 0, ""}};
  for (const Case& c : cases) {
    session_->ClassifyLine(c.line, static_cast<int>(std::strlen(c.line)), nullptr);
    EXPECT_EQ(session_->zoneOffset.load(), c.zone) << c.line;
    EXPECT_EQ(g_model->label, c.label) << c.line;
  }
}

TEST_F(Session, RecordsByComputerAndUser) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {{"PC1\\op1", "The user OP1 wants to control the SODAR from PC1."},
               {".\\op1", "Another user wants to control the SODAR."},
               {"\\op1", "Another user wants to control the SODAR."},
               {"PC1\\", "Another user wants to control the SODAR."}};
  for (const Case& c : cases) {
    const size_t before = ui_.Boxes().size();
    Dispatch(AddrKomm, CmdUserWaiting, c.text);
    const auto boxes = ui_.Boxes();
    ASSERT_EQ(boxes.size(), before + 1) << c.text;
    EXPECT_EQ(boxes.back().rfind(c.shown, 0), 0u) << boxes.back();
  }
}

TEST_F(Session, NewDataSetsTheReserveAndRefreshes) {
  Dispatch(AddrData, CmdNewData, "R43");
  EXPECT_EQ(session_->DiskReserveText(), "6 weeks");
  EXPECT_EQ(ui_.Refreshes(), std::vector<int>{'R'});
}

TEST_F(Session, LinkLostRecordEndsTheSession) {
  Dispatch(AddrKomm, CmdLinkLost, "");
  EXPECT_EQ(session_->connectionLost.load(), 1u);
  EXPECT_EQ(session_->SendCommand("no echo for this", 1, nullptr, true), 0);
  EXPECT_EQ(session_->CheckConnection(), 0);
  const auto boxes = ui_.Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], pultara::StringText(31));
  EXPECT_EQ(boxes[1], pultara::StringText(1));
}

TEST(RangeList, ExpandsHeights) {
  struct Case {
    const char* text;
    double minimum, gapStart, gapEnd;
    int result;
    const char* out;
  } cases[] = {
      {"", 0, 0, 0, 0, ""},
      {"10 20", 0, 0, 0, 0, "10 20 "},
      {"10 : 40", 0, 0, 0, 0, "10 20 30 40 "},
      {"5 : 40", 20, 0, 0, 0, "5 20 30 40 "},
      {"10 : 70", 0, 25, 50, 0, "10 20 25 50 60 70 "},
      {"10 : 30", 0, 25, 50, 0, "10 20 25 "},
      {"10 x", 0, 0, 0, 1, "10 "},
      {"1234567890123456789012345", 0, 0, 0, 1, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(pultara::ExpandRangeList(c.text, 10, &out, "%.0f ", c.minimum, c.gapStart, c.gapEnd), c.result)
        << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
}

TEST(AntennaKinds, FromWavelengthAndZenith) {
  // 20.05 * sqrt(293.15) / 2000 = 0.1716 m; kind 3's angle is about 17.8, kind 2's about 15.4.
  EXPECT_EQ(pultara::AntennaKind(20, 2000, 18), 3);
  EXPECT_EQ(pultara::AntennaKind(20, 2000, 15), 2);
  EXPECT_EQ(pultara::AntennaKind(20, 2000, 30), 1);
}

// A stand-in measuring side behind the fake communication service: every command is
// echoed and ended by the prompt; the listings commands are answered with their heading, one line and their end,
// and a German listings word is refused.
void AnswerListings(fake_komm::Server& server, bool endEvery = true) {
  server.OnDevice([&server, endEvery](const fake_komm::Request& r) {
    const std::string cmd = r.text.substr(1, r.text.find('\n') - 1);
    server.Queue(AddrDevice, CmdLine, "KVT.3100 > " + cmd + "\r\n");
    const std::map<std::string, std::string> headings = {{"ports", "port status"},
                                                         {"variables", "variables:"},
                                                         {"status", "system status:"},
                                                         {"catalog", "catalog"},
                                                         {"exceptions", "exceptions"}};
    const auto heading = headings.find(cmd);
    if (heading != headings.end()) {
      const std::string line = cmd == "ports" ? "n1 stdprtcl" : cmd + " line";
      server.Queue(AddrDevice, CmdLine, heading->second + "\r\n" + line + "\r\nend of listing\r\nKVT.3100 >\r\n");
    } else if (cmd == "Schnittstellen") {
      server.Queue(AddrDevice, CmdLine, "? syntax error\r\nKVT.3100 >\r\n");
    } else if (endEvery) {
      server.Queue(AddrDevice, CmdLine, "KVT.3100 >\r\n");  // every statement ends with the prompt
    }
  });
}

void StorePort(uint16_t port) {
  ASSERT_EQ(zx::registry::CreateKey(zx::registry::Hive::LocalMachine, pultara::kSettingsKey), 0);
  ASSERT_EQ(zx::registry::WriteDword(zx::registry::Hive::LocalMachine, pultara::kSettingsKey, "Sodar_PortNr", port),
            0);
}

// The ports listing read: the German word is refused, the English one answered; the other
// listings follow in full.
TEST_F(Session, ListingReadFindsTheEnglishDialect) {
  fake_komm::Server server;
  AnswerListings(server);
  // "." is this computer: the short time-outs of a local connection.
  StorePort(server.Port());
  EXPECT_EQ(session_->Login("/u op1 ."), 0);
  EXPECT_EQ(session_->deviceDialect.load(), 2);
  EXPECT_EQ(g_model->dialect.load(), 2);
  EXPECT_EQ(session_->portsDone.load(), 1u);
  ASSERT_FALSE(g_model->parsed.empty());
  EXPECT_EQ(g_model->parsed.front(), "0:n1 stdprtcl");
  // Every listing went to its parser, in the order of the read.
  std::vector<std::string> lines;
  for (const std::string& p : g_model->parsed) {
    if (p.find("line") != std::string::npos) lines.push_back(p);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"1:variables line", "3:status line", "2:catalog line", "6:exceptions line"}));
  EXPECT_EQ(session_->StateText(0), "1Fehlerfreier Betrieb");
  EXPECT_EQ(session_->StateText(3), "127.0.0.1:55000");
  // Service mode goes out in the dialect found.
  EXPECT_EQ(session_->EnterServiceMode(), 1);
  EXPECT_EQ(g_model->service, 1);
  EndSession();
  EXPECT_EQ(server.CountType(CmdLogout), 1);
  EXPECT_FALSE(server.LoggedIn());
}

// A fresh session has no error pending: the first change that the measuring side took shows
// nothing and reads nothing again. A refusal that came back is shown once, then read over.
TEST_F(Session, NoErrorIsPendingUntilTheMeasuringSideRefuses) {
  fake_komm::Server server;
  AnswerListings(server);
  StorePort(server.Port());
  ASSERT_EQ(session_->Login("/u op1 ."), 0);
  EXPECT_EQ(session_->ErrorText(), "");
  const int commands = server.CountType(CmdLine);
  EXPECT_EQ(session_->ReportPendingError(), 0);
  EXPECT_TRUE(ui_.Boxes().empty()) << ui_.Boxes().front();
  EXPECT_EQ(server.CountType(CmdLine), commands);

  Dispatch(AddrDevice, CmdLine, "? does not know this");
  EXPECT_EQ(session_->ReportPendingError(), 1);
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_NE(ui_.Boxes()[0].find("does not know this"), std::string::npos) << ui_.Boxes()[0];
  EXPECT_EQ(session_->ErrorText(), "");
  EXPECT_EQ(session_->ReportPendingError(), 0);
  EXPECT_EQ(ui_.Boxes().size(), 1u);
  EndSession();
}

// A changed setting counts once the measuring side's answer to it ended with the prompt, and
// a refusal on the way is the outcome however late it comes (the store told it only after its
// own time-out, long after the echo and after the wait for pending errors): it is then shown,
// naming the command, and the listings are read again.
TEST_F(Session, AStatementCountsOnlyOnceItsAnswerEnded) {
  struct Case {
    const char* what;
    const char* refusal;  // "" for none
    bool prompt;
    int result;
  } cases[] = {{"accepted", "", true, 1},
               {"refused late", "SDR 261216015228 UTC ? not stored (ave_time): the store is locked", true, 0},
               {"never ended", "", false, 0}};
  fake_komm::Server server;
  AnswerListings(server, false);  // the test's station ends the statement
  StorePort(server.Port());
  ASSERT_EQ(session_->Login("/u op1 ."), 0);
  session_->statementTimeout = 20000;  // 2 s with the divisor
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_.Clear();
    // The station's late end of the answer: a second after the echo, well past the (divided)
    // wait for pending errors.
    std::thread station([&] {
      if (!WaitFor([&] { return session_->echoReceived.load() != 0; })) return;
      const auto echoed = std::chrono::steady_clock::now();
      WaitFor([&] { return std::chrono::steady_clock::now() - echoed >= std::chrono::seconds(1); });
      if (c.refusal[0] != '\0') server.Queue(AddrDevice, CmdLine, std::string(c.refusal) + "\r\n");
      if (c.prompt) server.Queue(AddrDevice, CmdLine, "KVT.3100 > ");
    });
    EXPECT_EQ(session_->SendStatement("averagetime = 120", 2, nullptr, true), c.result);
    station.join();
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(session_->ErrorText(), "");
      continue;
    }
    EXPECT_EQ(session_->ReportPendingError(), 1);
    ASSERT_FALSE(ui_.Boxes().empty());
    const std::string shown = ui_.Boxes().front();
    EXPECT_NE(shown.find("not stored (ave_time): the store is locked"), std::string::npos) << shown;
    EXPECT_NE(shown.find("(caused by \"averagetime = 120\")"), std::string::npos) << shown;
  }
  EndSession();
}

// A line of several statements refused in its second: the measuring side shows it again
// after its prompt with the part it ran in brackets. That prompt ends the statement: the
// refusal is the outcome at once, not after the wait for an end that has come.
TEST_F(Session, ARefusedLineShownAgainInPartEndsAtItsPrompt) {
  fake_komm::Server server;
  AnswerListings(server, false);
  StorePort(server.Port());
  ASSERT_EQ(session_->Login("/u op1 ."), 0);
  session_->statementTimeout = 600000;  // 60 s with the divisor
  std::thread station([&] {
    if (!WaitFor([&] { return session_->echoReceived.load() != 0; })) return;
    server.Queue(AddrDevice, CmdLine, "SDR 261217123703 UTC ? please, enter service mode to do this\r\n");
    server.Queue(AddrDevice, CmdLine, "KVT.3100 > [ synchronize = off ; ] ...  start      \r\n");
  });
  const auto begun = std::chrono::steady_clock::now();
  std::string why;
  EXPECT_EQ(session_->StatementTold("synchronize = off ; start", &why), 0);
  station.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  EXPECT_NE(why.find("please, enter service mode to do this"), std::string::npos) << why;
  EXPECT_EQ(session_->ErrorText(), "");
  EndSession();
}

// A station that stops answering: a statement it never echoed keeps no later statement
// waiting as if it were still busy with it. Each waits for its echo only, so a re-read after
// a failed one tells its failure in seconds, not after the wait for a long answer per try.
TEST_F(Session, AStatementNeverEchoedDoesNotStretchTheWaitOfTheNext) {
  fake_komm::Server server;
  AnswerListings(server);
  StorePort(server.Port());
  ASSERT_EQ(session_->Login("/u op1 ."), 0);
  session_->statementTimeout = 600000;  // 60 s with the divisor
  server.OnDevice([](const fake_komm::Request&) {});  // silent from now on
  EXPECT_EQ(session_->SendCommand("variables", 2, nullptr, true), 0);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(session_->SendCommand("ports", 2, nullptr, true), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  EndSession();
}

// While a command waits for its echo the progress dialog is stepped (so it is drawn) and its
// Cancel ends the wait and the tries at once, rather than after tries x the echo's limit.
TEST_F(Session, CancelInTheProgressDialogEndsTheWaitForAnEcho) {
  class CancelAfter : public pultara::Progress {
   public:
    explicit CancelAfter(int steps) : left_(steps) {}
    void Begin(int, const std::string&) override {}
    int Step(int) override { return --left_ <= 0 ? 1 : 0; }
    void SetStatus(const std::string&) override {}
    void Hide() override {}

   private:
    int left_;
  };
  fake_komm::Server server;
  AnswerListings(server);
  StorePort(server.Port());
  ASSERT_EQ(session_->Login("/u op1 ."), 0);
  const int lines = server.CountType(CmdLine);
  server.OnDevice([](const fake_komm::Request&) {});  // taken, never echoed
  session_->echoTimeout = 600000;  // a minute with the divisor: never waited out here
  CancelAfter progress(3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session_->SendCommand("averagetime = 120", 3, &progress, true), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(server.CountType(CmdLine) - lines, 1);  // the tries ended with the wait
  EndSession();
}

// Lines that the poll thread or the link's reader receive reach the model (and the error
// text) only on the session's own thread, the one that shows the windows: no other thread
// changes the model while a window reads it.
TEST_F(Session, DeviceLinesFromOtherThreadsAreHandledOnTheSessionsThread) {
  std::thread reader([&] {
    Dispatch(AddrDevice, CmdLine, "port status\r\nn1 stdprtcl\r\n");
    Dispatch(AddrDevice, CmdLine, "? refused here");
  });
  reader.join();
  EXPECT_TRUE(g_model->parsed.empty());
  EXPECT_EQ(session_->ErrorText(), "");
  session_->RunDeviceLines();
  ASSERT_EQ(g_model->parsed.size(), 1u);
  EXPECT_EQ(g_model->parsed[0], "0:n1 stdprtcl");
  EXPECT_EQ(g_model->parsedOn[0], std::this_thread::get_id());
  EXPECT_NE(session_->ErrorText().find("refused here"), std::string::npos);
  // On the session's thread a line is handled at once.
  Dispatch(AddrDevice, CmdLine, "n2 stdprtcl");
  EXPECT_EQ(g_model->parsed.size(), 2u);
}

// What the measuring device did last is known to the session: an echo means it answers; a
// line that the communication service could not write means the service is not reachable.
TEST_F(Session, TheDeviceStateFollowsWhatTheLastCommandMet) {
  fake_komm::Server server;
  AnswerListings(server);
  StorePort(server.Port());
  ASSERT_EQ(session_->Login("/u op1 ."), 0);
  EXPECT_EQ(session_->deviceAnswer.load(), pultara::CAblauf::kDeviceAnswers);
  server.DeviceGone();
  EXPECT_EQ(session_->SendCommand("no echo for this", 1, nullptr, true), 0);
  EXPECT_EQ(session_->deviceAnswer.load(), pultara::CAblauf::kDeviceUnreachable);
  // Any line of the device shows it answers again.
  Dispatch(AddrDevice, CmdLine, "KVT.3100 > ");
  EXPECT_EQ(session_->deviceAnswer.load(), pultara::CAblauf::kDeviceAnswers);
  EndSession();
}

// The test host is the communication service of this machine: the link goes there, the
// login names the computer ".", and the listings are the service's test input.
TEST_F(Session, TestHostIsThisMachine) {
  fake_komm::Server server;
  StorePort(server.Port());
  EXPECT_EQ(session_->Login("/u op1 KALB!"), 0);
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].record.type, CmdLogin);
  EXPECT_EQ(requests[0].text, ".\\op1");
  EXPECT_EQ(session_->offline.load(), 1u);
  EXPECT_EQ(server.CountType(CmdTestInput), 1);
  EXPECT_TRUE(ui_.Boxes().empty()) << ui_.Boxes().front();
  EndSession();
  EXPECT_EQ(server.CountType(CmdLogout), 1);
}

}  // namespace

}  // namespace session_test
