// The real Pultara in console mode against a stand-in communication service over TCP:
// login, polling, commands typed at the console, lines coming back, a refused login, no
// answer, and the server going away and coming back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "operator/tests/fake_komm.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/test_paths.h"

namespace console_test {

using fake_komm::WaitFor;
namespace reg = zx::registry;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PultaraConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pultara_consoleXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    reg::SetStorePath(root_ + "/registry.db");
  }
  void TearDown() override {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    pultara_.Kill();
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }

  // The port the program finds in its own settings.
  void StorePort(uint16_t port) {
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, "SOFTWARE\\Zarix\\Pultara"), 0);
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, "SOFTWARE\\Zarix\\Pultara", "Sodar_PortNr", port), 0);
    reg::CloseStore();
  }

  void Start(const std::vector<std::string>& args, const std::vector<std::string>& moreEnv = {}) {
    const std::string program = std::string(ZARIX_BIN_DIR) + "/Pultara";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    stdin_fd_ = in[1];
    // The session's real-time limits a tenth as long, so that no case waits out seconds.
    std::vector<std::string> env = {"ZARIX_ROOT=" + root_, "LANG=C", "COMPUTERNAME=TESTPC", "PATH=/usr/bin:/bin",
                                    "PULTARA_TIME_DIVISOR=10"};
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    std::vector<std::string> argv = {"Pultara"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ChildProcess::Streams streams;
    streams.stdin_fd = in[0];
    streams.stdout_path = root_ + "/out.txt";
    streams.stderr_path = root_ + "/err.txt";
    const bool started = pultara_.Start(program, argv, env, streams);
    close(in[0]);
    ASSERT_TRUE(started);
  }

  void Type(const std::string& text) { ASSERT_EQ(write(stdin_fd_, text.data(), text.size()), (ssize_t)text.size()); }

  // Waits for the program's end: its exit code (128 + the signal that ended it); -1 when it
  // still ran (then killed, and the test fails).
  int WaitExit(int ms = 20000) { return pultara_.Wait(std::chrono::milliseconds(ms)); }

  std::string Out() { return ReadFile(root_ + "/out.txt"); }
  std::string Err() { return ReadFile(root_ + "/err.txt"); }

  std::string root_;
  test_support::ChildProcess pultara_;
  int stdin_fd_ = -1;
};

// The device commands the server received.
std::vector<std::string> DeviceTexts(fake_komm::Server& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) {
    if (r.record.receiver == AddrDevice) out.push_back(r.text);
  }
  return out;
}

TEST_F(PultaraConsole, LogsInPollsSendsCommandsAndPrintsWhatComesBack) {
  fake_komm::Server server;
  StorePort(server.Port());
  server.OnDevice([&](const fake_komm::Request& r) {
    if (r.text.find("status") != std::string::npos) {
      server.Queue(AddrDevice, CmdLine, "KVT.3100 > status\r\n");
      server.Queue(AddrDevice, CmdLine, "system status:\r\nservice mode: off\r\n");
      server.Queue(AddrDevice, CmdLine, "KVT.3100 > ");
    }
  });
  Start({"/d", "/u", "op1", "."});
  ASSERT_TRUE(WaitFor([&] { return server.CountType(CmdPoll) >= 2; }));
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].record.type, CmdLogin);
  EXPECT_EQ(requests[0].text, "LOCALHOST\\op1");  // "." is this computer

  // Backspace and NAK edit the line before it goes out.
  Type("stx\x08" "at\x15status\n");
  ASSERT_TRUE(WaitFor([&] { return Out().find("service mode: off\n") != std::string::npos; })) << Out();
  EXPECT_NE(Out().find("KVT.3100 > status\nsystem status:\n"), std::string::npos) << Out();
  const auto texts = DeviceTexts(server);
  ASSERT_EQ(texts.size(), 1u);
  // A NAK before the empty line: a line the measuring side refused is not run again.
  EXPECT_EQ(texts[0], "\x15status\n\x15\n");

  Type("\n");  // an empty line is ignored
  Type("exit\n");
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(DeviceTexts(server).size(), 1u);
  EXPECT_EQ(server.CountType(CmdLogout), 1);
  EXPECT_FALSE(server.LoggedIn());
  // The stored settings: the host as the login used it and the port.
  uint32_t port = 0;
  ASSERT_EQ(reg::ReadDword(reg::Hive::LocalMachine, "SOFTWARE\\Zarix\\Pultara", "Sodar_PortNr", port), 0);
  EXPECT_EQ(port, server.Port());
}

TEST_F(PultaraConsole, HostWordWithPortWinsOverTheStoredPort) {
  fake_komm::Server server;
  StorePort(1);
  Start({"/d", "127.0.0.1:" + std::to_string(server.Port())});
  ASSERT_TRUE(WaitFor([&] { return server.CountType(CmdLogin) == 1; }));
  EXPECT_EQ(server.Requests()[0].text.substr(0, 7), "TESTPC\\");
  Type("quit\n");
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(PultaraConsole, SessionHeldByAnotherHost) {
  struct Case {
    const char* answer;
    int forced;
    const char* shown;
  } cases[] = {{"n\n", 0, "Another user (op9) is currently logged on."},
               {"y\n", 1, "A message has been sent to the other user."}};
  for (const Case& c : cases) {
    fake_komm::Server server;
    server.SetHolder("PC9\\op9");
    StorePort(server.Port());
    Start({"/d", "."});
    Type(c.answer);
    EXPECT_EQ(WaitExit(), 1);  // no session: a script must not take it for one
    EXPECT_NE(Err().find(c.shown), std::string::npos) << Err();
    EXPECT_EQ(server.CountType(CmdLoginForce), c.forced);
    EXPECT_EQ(server.CountType(CmdPoll), 0);
  }
}

// A session that could not be made ends with 1 and says why; without a host the program
// says how to start it and ends with 2.
TEST_F(PultaraConsole, FailedConnectionsExitNonZeroWithTheReason) {
  const uint16_t port = [] {
    fake_komm::Server probe;
    return probe.Port();
  }();  // a port nobody listens on any more
  const std::string refused = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> shown;
  } cases[] = {
      {{"/d", refused}, 1, {"No response. Connection not possible.", "(" + refused + ": Connection refused)"}},
      {{"/d", "no-such-host.invalid:" + std::to_string(port)}, 1,
       {"No response. Connection not possible.", "(no-such-host.invalid:" + std::to_string(port) + ": unknown host)"}},
      {{"/d"}, 2, {"usage: Pultara /d [/u user] host[:port]"}},
      {{"/d", "no-such-host.invalid:abc"}, 1, {"(no-such-host.invalid:abc: the port is not a number)"}},
      {{"/d", "/u", "op1"}, 2, {"usage: Pultara /d"}},
      {{"/d", "--bogus"}, 2, {"Pultara: unknown argument '--bogus'", "usage: Pultara "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Start(c.args);
    EXPECT_EQ(WaitExit(), c.code);
    for (const std::string& text : c.shown) EXPECT_NE(Err().find(text), std::string::npos) << Err();
    EXPECT_EQ(Out(), "");
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

// A port that is no number and a host that is not known are known before anything is sent:
// told at once with the real limits, not after the login's time-out (about 6 s before).
TEST_F(PultaraConsole, AnAddressThatCannotBeOpenedIsToldAtOnce) {
  for (const std::string& address : {std::string("127.0.0.1:abc"), std::string("no-such-host.invalid")}) {
    SCOPED_TRACE(address);
    const auto start = std::chrono::steady_clock::now();
    Start({"/d", address}, {"PULTARA_TIME_DIVISOR=1"});
    EXPECT_EQ(WaitExit(), 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 3000) << Err();
    EXPECT_NE(Err().find("No response. Connection not possible."), std::string::npos) << Err();
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

// Lines typed (or pasted) one after the other go out as soon as the echo of the one before
// came back: console mode never waits out the echo's time limit.
TEST_F(PultaraConsole, EachCommandGoesOutWhenTheEchoOfTheOneBeforeCame) {
  fake_komm::Server server;
  StorePort(server.Port());
  server.OnDevice([&](const fake_komm::Request& r) {
    // "\x15<command>\n\x15\n" on the wire.
    const std::string command = r.text.substr(1, r.text.find('\n') - 1);
    server.Queue(AddrDevice, CmdLine, "KVT.3100 > " + command + "\r\n");
    server.Queue(AddrDevice, CmdLine, "answer to " + command + "\r\n");
    server.Queue(AddrDevice, CmdLine, "KVT.3100 > ");
  });
  // The real limits: an echo not recognised costs 2 s per line here (local host).
  Start({"/d", "."}, {"PULTARA_TIME_DIVISOR=1"});
  ASSERT_TRUE(WaitFor([&] { return server.CountType(CmdPoll) >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  Type("one\ntwo\nthree\n");
  ASSERT_TRUE(WaitFor([&] { return Out().find("answer to three\n") != std::string::npos; })) << Out();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Waiting out the limit would cost 6 s for the three.
  EXPECT_LT(took.count(), 4000) << "three echoed commands took " << took.count() << " ms";
  EXPECT_NE(Out().find("KVT.3100 > one\nanswer to one\nKVT.3100 > \nKVT.3100 > two\nanswer to two\n"),
            std::string::npos)
      << Out();
  Type("exit\n");
  EXPECT_EQ(WaitExit(), 0);
}

// At the end of its input (a script's pipe) the console waits for the answer to the last
// command, which ends with the measuring side's prompt however late that comes, and ends
// with 1 naming the command when an echo or that prompt did not come. Data notices of the
// data repeater are not printed among the answers.
TEST_F(PultaraConsole, EndOfInputWaitsForTheLastAnswer) {
  struct Case {
    const char* what;
    bool echo;
    bool prompt;  // the answer ends with the prompt (queued once the echo was printed)
    int code;
  } cases[] = {{"answered", true, true, 0}, {"no prompt", true, false, 1}, {"no echo", false, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_komm::Server server;
    StorePort(server.Port());
    server.OnDevice([&](const fake_komm::Request& r) {
      if (!c.echo || r.text.find("ports") == std::string::npos) return;
      server.Queue(AddrDevice, CmdLine, "KVT.3100 > ports\r\n");
      server.Queue(AddrData, CmdNewData, "R41");
      server.Queue(AddrDevice, CmdLine, "SDR 261216015217 UTC port status\r\n");
    });
    Start({"/d", "."});
    ASSERT_TRUE(WaitFor([&] { return server.CountType(CmdPoll) >= 1; }));
    Type("ports\n");
    close(stdin_fd_);
    stdin_fd_ = -1;
    if (c.echo) {
      ASSERT_TRUE(WaitFor([&] { return Out().find("port status") != std::string::npos; })) << Out();
      // The answer is still open: the program waits for its end.
      EXPECT_TRUE(pultara_.Running());
      if (c.prompt) {
        server.Queue(AddrDevice, CmdLine, "SDR 261216015228 UTC ? not stored (ave_time): the store is locked\r\n");
        server.Queue(AddrDevice, CmdLine, "KVT.3100 > ");
      }
    }
    EXPECT_EQ(WaitExit(), c.code) << Err();
    EXPECT_EQ(Out().find("R41"), std::string::npos) << Out();
    if (c.code == 0) {
      EXPECT_EQ(Out(), "KVT.3100 > ports\nSDR 261216015217 UTC port status\n"
                       "SDR 261216015228 UTC ? not stored (ave_time): the store is locked\nKVT.3100 > \n");
      EXPECT_EQ(Err(), "");
    } else {
      EXPECT_NE(Err().find("no answer from the measuring side to \"ports\""), std::string::npos) << Err();
    }
    EXPECT_EQ(server.CountType(CmdLogout), 1);
  }
}

TEST_F(PultaraConsole, ServerGoneEndsTheSessionAndTheLinkComesBack) {
  auto server = std::make_unique<fake_komm::Server>();
  const uint16_t port = server->Port();
  StorePort(port);
  Start({"/d", "."});
  ASSERT_TRUE(WaitFor([&] { return server->CountType(CmdPoll) >= 1; }));
  server.reset();
  ASSERT_TRUE(WaitFor([&] { return Err().find("We lost the connection to the server.") != std::string::npos; }))
      << Err();
  fake_komm::Server again(port);
  ASSERT_TRUE(WaitFor([&] { return again.Connections() >= 1; }));  // the link reconnects by itself
  Type("status\n");  // a lost session sends nothing more
  Type("exit\n");
  EXPECT_EQ(WaitExit(), 1);  // the session failed
  EXPECT_TRUE(DeviceTexts(again).empty());
  EXPECT_EQ(again.CountType(CmdPoll), 0);
}

// Ended by a signal, or by its terminal going away, the program gives the session back as
// on "exit": the next login is not refused as held by another user.
TEST_F(PultaraConsole, SignalsAndAClosedTerminalLogOut) {
  struct Case {
    const char* what;
    int signal;  // 0: the input closes
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}, {"input closed", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_komm::Server server;
    StorePort(server.Port());
    Start({"/d", "/u", "op1", "."});
    ASSERT_TRUE(WaitFor([&] { return server.CountType(CmdPoll) >= 1; }));
    if (c.signal != 0) {
      ASSERT_EQ(kill(pultara_.pid(), c.signal), 0);
    } else {
      close(stdin_fd_);
      stdin_fd_ = -1;
    }
    const int code = WaitExit();
    EXPECT_EQ(code, c.signal != 0 ? 128 + c.signal : 0);
    EXPECT_EQ(server.CountType(CmdLogout), 1);
    EXPECT_FALSE(server.LoggedIn());
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

// The windowed program logs out on a signal too, also while a message box is open.
TEST_F(PultaraConsole, WindowsLogOutOnASignal) {
  fake_komm::Server server;  // answers no command: the read ends in a message box
  StorePort(server.Port());
  Start({"/u", "op1", "."}, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(WaitFor([&] { return server.CountType(CmdPoll) >= 1 || !pultara_.Running(); }));
  if (server.CountType(CmdPoll) == 0) GTEST_SKIP() << "a build without windows: " << Err();
  ASSERT_TRUE(WaitFor([&] { return server.CountType(CmdLine) >= 3; }));  // three tries of "ports"
  ASSERT_EQ(kill(pultara_.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 128 + SIGTERM);
  EXPECT_EQ(server.CountType(CmdLogout), 1);
  EXPECT_FALSE(server.LoggedIn());
}

// A SIGTERM while the windows wait for the echo of a command gives the session back at
// once, not after the command's tries ran out.
TEST_F(PultaraConsole, WindowsLogOutAtOnceWhileACommandWaitsForItsEcho) {
  fake_komm::Server server;  // answers no command
  StorePort(server.Port());
  // The real limits: each of the three tries of "ports" waits 10 s for its echo.
  Start({"/u", "op1", "127.0.0.1:" + std::to_string(server.Port())},
        {"QT_QPA_PLATFORM=offscreen", "PULTARA_TIME_DIVISOR=1"});
  ASSERT_TRUE(WaitFor([&] { return server.CountType(CmdLine) >= 1 || !pultara_.Running(); }));
  if (server.CountType(CmdLine) == 0) GTEST_SKIP() << "a build without windows: " << Err();
  ASSERT_EQ(kill(pultara_.pid(), SIGTERM), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return server.CountType(CmdLogout) == 1; }));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The command's tries would hold it for 30 s (and did for 17).
  EXPECT_LT(took.count(), 5000) << "the logout came " << took.count() << " ms after the signal";
  EXPECT_EQ(WaitExit(), 128 + SIGTERM);
  EXPECT_FALSE(server.LoggedIn());
}

// A station that runs one statement at a time, as the measuring service does: the next
// statement's echo comes only after the prompt that ends the one before. What it answers to
// each statement is a script of lines, each after a pause of its own.
class SequentialStation {
 public:
  struct Step {
    int pauseMs;
    std::string line;
  };
  using Script = std::function<std::vector<Step>(const std::string& statement)>;

  SequentialStation(fake_komm::Server& server, Script script) : server_(server), script_(std::move(script)) {
    server_.OnDevice([this](const fake_komm::Request& r) {
      std::string statement = r.text;
      if (!statement.empty() && statement[0] == '\x15') statement.erase(0, 1);
      statement = statement.substr(0, statement.find('\n'));
      std::lock_guard<std::mutex> hold(lock_);
      waiting_.push_back(statement);
      wake_.notify_one();
    });
    worker_ = std::thread([this] { Run(); });
  }
  ~SequentialStation() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return stop_ || !waiting_.empty(); });
      if (stop_) return;
      const std::string statement = waiting_.front();
      waiting_.pop_front();
      hold.unlock();
      for (const Step& step : script_(statement)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
        server_.Queue(AddrDevice, CmdLine, step.line + "\r\n");
      }
      hold.lock();
    }
  }

  fake_komm::Server& server_;
  Script script_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> waiting_;
  bool stop_ = false;
  std::thread worker_;
};

// Each answer is tied to its own statement (the limits are a tenth: an echo may take
// 200 ms, an answer 3 s from its last line): an earlier statement's late end keeps the wait
// for the next one's echo going, a slow listing is printed whole, a last line without its
// LF is sent, a statement nobody answers ends the program with 1 naming it, and a refused
// one is the station's answer, printed once.
TEST_F(PultaraConsole, EachAnswerIsTiedToItsOwnStatement) {
  using Step = SequentialStation::Step;
  const std::string prompt = "KVT.3100 >";
  auto listing = [&](const std::string& s, int pause) {
    std::vector<Step> out = {{0, prompt + " " + s}, {0, s + " listing:"}};
    for (int row = 1; row <= 4; ++row) out.push_back({pause, s + " row " + std::to_string(row)});
    out.push_back({0, prompt});
    return out;
  };
  struct Case {
    const char* name;
    std::string input;
    SequentialStation::Script script;
    int code;
    std::vector<std::string> shown;  // in this order on standard output
    std::string error;               // on standard error ("" none)
    int sent;                        // statements the station received
  } const cases[] = {
      {"late prompt of the one before",
       "save 'Day2'\nvariables\n",
       [&](const std::string& s) {
         if (s == "save 'Day2'")
           return std::vector<Step>{{0, prompt + " " + s}, {700, "? Day2 not saved: the store cannot be written"},
                                    {0, prompt}};
         return listing(s, 0);
       },
       0,
       {"> save 'Day2'", "? Day2 not saved", "> variables", "variables row 4", prompt + "\n"},
       "",
       2},
      {"late echo behind a slow listing",
       "ports\nvariables\n",
       [&](const std::string& s) { return listing(s, 250); },
       0,
       {"ports row 4", "> variables", "variables row 4", prompt + "\n"},
       "",
       2},
      {"last line without a newline", "ports\nvariables", [&](const std::string& s) { return listing(s, 0); }, 0,
       {"ports row 4", "variables row 4"}, "", 2},
      {"no answer", "ports\n", [](const std::string&) { return std::vector<Step>{}; }, 1, {},
       "no answer from the measuring side to \"ports\"", 1},
      {"a refusal",
       "no such word\nports\n",
       [&](const std::string& s) {
         if (s == "ports") return listing(s, 0);
         return std::vector<Step>{{0, prompt + " no"}, {0, "? illegal symbol: no"}, {0, prompt}};
       },
       0,
       {"? illegal symbol: no", "ports row 4"},
       "",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_komm::Server server;
    SequentialStation station(server, c.script);
    StorePort(server.Port());
    Start({"/d", "."});
    Type(c.input);
    close(stdin_fd_);
    stdin_fd_ = -1;
    EXPECT_EQ(WaitExit(), c.code) << Err();
    const std::string out = Out();
    size_t at = 0;
    for (const std::string& want : c.shown) {
      const size_t found = out.find(want, at);
      EXPECT_NE(found, std::string::npos) << want << " in\n" << out;
      if (found != std::string::npos) at = found + want.size();
    }
    if (c.error.empty()) {
      EXPECT_EQ(Err(), "");
    } else {
      EXPECT_NE(Err().find(c.error), std::string::npos) << Err();
    }
    EXPECT_EQ(static_cast<int>(DeviceTexts(server).size()), c.sent) << "each statement is sent once";
  }
}

// Without a display the windowed program says so and ends with 1 (Qt alone would abort).
TEST_F(PultaraConsole, WindowsWithoutADisplayEndWithOne) {
  Start({"/u", "op1", "127.0.0.1:1"}, {"DISPLAY=", "QT_QPA_PLATFORM=xcb"});
  const int code = WaitExit();
  if (Err().find("this build has no windows") != std::string::npos) GTEST_SKIP() << Err();
  EXPECT_EQ(code, 1) << Err();
  EXPECT_NE(Err().find("Pultara: no display for the windows"), std::string::npos) << Err();
  EXPECT_NE(Err().find("use /d for the console mode"), std::string::npos) << Err();
}

}  // namespace

}  // namespace console_test
