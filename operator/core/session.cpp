#include "operator/core/session.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Source/BUFFER.h"
#include "Source/CHAIN.h"
#include "Source/COMMON.h"
#include "Source/MEMORY.h"
#include "Source/MESSAGE.h"
#include "Source/REGISTRY.h"
#include "Source/STRING.h"
#include "Source/UTILITY.h"
#include "operator/core/link.h"
#include "operator/core/strings.h"
#include "platform/registry/registry.h"

namespace pultara {

std::atomic<uint16_t> DialectWord{1};
std::atomic<uint32_t> PollWakeFlag{0};
std::atomic<CAblauf*> TheAblauf{nullptr};

std::mutex& TheAblaufLock() {
  static std::mutex lock;
  return lock;
}

void LogoutTheAblauf() {
  std::lock_guard<std::mutex> hold(TheAblaufLock());
  CAblauf* session = TheAblauf.load();
  if (session == nullptr) return;
  session->StopPolling();
}

namespace {
std::atomic<uint32_t> g_time_limit_divisor{1};
}  // namespace

void SetTimeLimitDivisor(uint32_t divisor) { g_time_limit_divisor.store(divisor > 0 ? divisor : 1); }
uint32_t TimeLimitDivisor() { return g_time_limit_divisor.load(); }

uint32_t CAblauf::Limit(uint32_t ms) const {
  if (divisor_ <= 1) return ms;
  const uint32_t shorter = ms / divisor_;
  return shorter > 0 ? shorter : 1;
}

uint32_t CAblauf::Transaction(uint32_t length) const {
  // Undivided, 0 keeps the transaction's own formula.
  if (divisor_ <= 1) return transactionTimeout;
  return Limit(TransactTimeout(length, transactionTimeout));
}

namespace {

constexpr uint32_t kCodeBufferNotCreated = 0xE0004E24;
constexpr int16_t kCmdLineOffline = 16;

// Pattern words of the line classes (Part of the word patterns of STRING).
constexpr const char* kEchoPattern = "\x03\x01 > \x01";
constexpr const char* kPromptPattern = "\x03\x01 >";
constexpr const char* kTimeStampPattern = "\x02\x03 \x04\x0c \x01";
constexpr const char* kDateTimePattern = "\x04\x02.\x04\x02.\x04\x02 \x04\x02:\x04\x02:\x04\x02 \x01";

// DialectTable groups the session reads.
constexpr int kGroupErrorReplies = 1;
constexpr int kGroupWords = 2;
constexpr int kGroupLogTexts = 3;
constexpr int kGroupHeadings = 6;

SessionModelFactory& Factory() {
  static SessionModelFactory factory;
  return factory;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t TickMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string FirstWord(const char* p) { return std::string(p, static_cast<size_t>(StringWordLength(p))); }

// The computer name: COMPUTERNAME, else the host name of this machine.
std::string ComputerName() {
  const char* env = std::getenv("COMPUTERNAME");
  if (env != nullptr) return env;
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string LoginUserName() {
  const passwd* pw = getpwuid(geteuid());
  if (pw == nullptr || pw->pw_name == nullptr) return "";
  return std::string(pw->pw_name).substr(0, kUserNameMax);
}

class NullProgress : public Progress {
 public:
  void Begin(int, const std::string&) override {}
  int Step(int) override { return 0; }
  void SetStatus(const std::string&) override {}
  void Hide() override {}
};

std::unique_ptr<Progress> NewProgress() {
  Ui* ui = GetUi();
  if (ui != nullptr) return ui->NewProgress();
  return std::make_unique<NullProgress>();
}

// Zone offsets of the zone word of a time-stamped line, in seconds.
int ZoneSeconds(const std::string& zone) {
  if (zone == "MEZ" || zone == "CET") return 3600;
  if (zone == "MESZ" || zone == "CEST") return 7200;
  if (zone == "KST") return 28800;
  if (zone == "JST") return 32400;
  return 0;
}

bool Echoed(const CAblauf::Sent& s) { return s.echoed || s.ended; }
bool Ended(const CAblauf::Sent& s) { return s.ended; }

// The communication service's state text says that it has no link to the measuring service
// (which is then stopped, or its interface is down).
bool NoLinkToDevice(const std::string& state) {
  return state.find("no link to the measuring system") != std::string::npos ||
         state.find("keine Verbindung zum Messsystem") != std::string::npos;
}

}  // namespace

void SetSessionModelFactory(SessionModelFactory factory) { Factory() = std::move(factory); }

CommandLine ParseCommandLine(const char* line) {
  CommandLine out;
  const char* p = StringSkipBlanks(line != nullptr ? line : "");
  if (FirstWord(p) == "/d") {
    out.console = true;
    p = StringNextWord(p);
  }
  if (FirstWord(p) == "/u") {
    p = StringNextWord(p);
    out.user = FirstWord(p).substr(0, kUserNameMax);
    p = StringNextWord(p);
  }
  if (*p != '\0') {
    out.hasRest = true;
    out.host = FirstWord(p);
    p = StringNextWord(p);                      // past the host
    p = StringNextWord(p);                      // the second word is skipped
    if (FirstWord(p) == "/t") out.longTimeouts = true;
  }
  return out;
}

CAblauf::CAblauf() : divisor_(TimeLimitDivisor()), owner_(std::this_thread::get_id()) {
  // No error is pending before the first change: a first Apply that the service stored must
  // not report "no reply" and re-read everything.
  errorText_.clear();
  kommState_ = StringText(22);
  deviceState_ = StringText(22);
  dataState_ = StringText(22);
  diskReserveText_ = StringFormat(87, {"???"});
  if (Factory()) model_ = Factory()();
  ChainInit();
  PipeReadyInit();
  if (BufferCreate(&pollBuffer_) != 0) ReportError(__FILE__, __LINE__, kCodeBufferNotCreated);
}

CAblauf::~CAblauf() {
  // The poll thread ends first: a poll after the logout would only be refused.
  pollStop_.store(true);
  if (pollThread_.joinable()) pollThread_.join();
  Logout();
  if (pollBuffer_ >= 0) BufferDelete(&pollBuffer_);
  model_.reset();
  LinkExit();
  PipeReadyExit();
}

void CAblauf::SetDialect(uint16_t dialect) {
  DialectWord.store(dialect);
  if (model_) model_->SetDialectWord(dialect);
}

std::string CAblauf::Keyword(int group, uint32_t id) {
  if (!model_) return "";
  const char* text = model_->DialectText(group, id, DialectWord.load());
  return text != nullptr ? text : "";
}

bool CAblauf::MatchGroup(const char* line, int group, int rows, uint16_t dialect, int* id) {
  if (!model_) return false;
  for (int i = 0; i < rows; ++i) {
    const char* text = model_->DialectText(group, static_cast<uint32_t>(i), dialect);
    if (text != nullptr && *text != '\0' && StringMatch(line, text)) {
      if (id != nullptr) *id = i;
      return true;
    }
  }
  return false;
}

uint32_t CAblauf::WaitFlag(const std::atomic<uint32_t>& flag, uint32_t ms) {
  for (uint32_t i = 0; i <= ms / 25; ++i) {
    RunDeviceLines();  // the lines that set the flags are handled on this thread
    if (flag.load() != 0) return 1;
    SleepMs(25);
  }
  RunDeviceLines();
  return flag.load() != 0 ? 1 : 0;
}

void CAblauf::ReceiveDeviceLine(const std::string& line) {
  deviceAnswer.store(kDeviceAnswers);
  if (std::this_thread::get_id() == owner_) {
    RunDeviceLines();  // earlier lines first
    HandleDeviceLine(line);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lines_lock_);
    deviceLines_.push_back(line);
  }
  if (Ui* ui = GetUi()) {
    // Run on the UI thread, by whatever session is in force then (this one may be gone).
    ui->PostWork([] {
      if (CAblauf* session = TheAblauf.load()) session->RunDeviceLines();
    });
  }
}

void CAblauf::RunDeviceLines() {
  if (std::this_thread::get_id() != owner_ || runningLines_) return;
  runningLines_ = true;
  while (true) {
    std::string line;
    {
      std::lock_guard<std::mutex> hold(lines_lock_);
      if (deviceLines_.empty()) break;
      line = std::move(deviceLines_.front());
      deviceLines_.pop_front();
    }
    HandleDeviceLine(line);
  }
  runningLines_ = false;
}

void CAblauf::HandleDeviceLine(const std::string& line) {
  uint32_t code = 0;
  const int cls = ClassifyLine(line.c_str(), static_cast<int>(line.size()), &code);
  if (cls == kClassListing) {
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    ParseListingLine(text.data());
  } else if (cls == kClassMessage) {
    AddDeviceMessage(line.c_str());
  }
}

int16_t CAblauf::Login(const char* commandLine) {
  ConnectionFields dlg;
  dlg.computer = ComputerName();
  SetDialect(1);
  dlg.host.clear();
  dlg.user.clear();
  dlg.longTimeouts = 0;
  dlg.port = 0;
  ConnectionSettingsRead(&dlg);

  const CommandLine cl = ParseCommandLine(commandLine);
  consoleMode_ = cl.console;
  dlg.user = cl.user.empty() ? LoginUserName() : cl.user;
  if (cl.hasRest) {
    dlg.host = cl.host;
    if (cl.longTimeouts) dlg.longTimeouts = 1;
  } else {
    Ui* ui = GetUi();
    if (ui == nullptr || !ui->ConnectionDialog(dlg)) {
      loginEnd_ = consoleMode_ ? LoginEnd::kNoHost : LoginEnd::kCancelled;
      return 1;
    }
  }

  LinkInit();
  bool local = false;
  if (dlg.host == kTestHostName) {
    // The test host is the communication service on this machine: "." names no host that
    // a Linux resolver knows, so the link goes to the loopback name while the login text
    // keeps "." as the computer.
    dlg.host = "LOCALHOST";
    dlg.computer = ".";
    linkKind.store(0);
    offline.store(1);
    local = true;
  } else if (dlg.host.empty() || dlg.host == "." || dlg.host == dlg.computer) {
    dlg.host = "LOCALHOST";
    dlg.computer = "LOCALHOST";
  }
  if (local || dlg.host == dlg.computer) {
    forceTimeoutA /= 5;
    forceTimeoutB /= 5;
    pollInterval /= 5;
    echoTimeout /= 5;
    replyTimeout /= 5;
  } else if (dlg.longTimeouts != 0) {
    transactionTimeout = 90000;
    forceTimeoutA = 120000;
    forceTimeoutB = 60000;
    echoTimeout = 180000;
    replyTimeout = 400000;
    pollInterval = 6000;
  }
  forceTimeoutA = Limit(forceTimeoutA);
  forceTimeoutB = Limit(forceTimeoutB);
  pollInterval = Limit(pollInterval);
  echoTimeout = Limit(echoTimeout);
  replyTimeout = Limit(replyTimeout);

  PipeRecord record;
  PipeClearRecord(&record);
  PipeSetHeader(&record, AddrHost, AddrKomm, CmdLogin, static_cast<uint8_t>(sessionByte.load()));

  char address[kAddressTextMax + 1];
  const int n = std::snprintf(address, sizeof address, "%s:%u", dlg.host.c_str(), dlg.port);
  // A longer address is not opened: the login then ends by its time-out.
  const bool addressFits = n > 0 && n <= kAddressTextMax;
  bool opened = false;
  if (addressFits && LinkOpen(address) == 0) {
    opened = true;
    SleepMs(Limit(1000));
    char* name = PipeHostName(dlg.host.c_str(), kControlPipe);
    if (name != nullptr) {
      linkName_ = name;
      LocalFree(name);
    }
  }

  const std::string loginText = dlg.computer + "\\" + dlg.user;
  PipeRecord reply;
  // Nobody listens on that port: every connect of the link's first second was refused. The
  // login is not sent into its time-out; the operator learns it at once.
  const bool refused = opened && LinkConnectError() == ECONNREFUSED;
  // An address that names no host, or a port that is no number, is known before anything is
  // sent: the operator learns it at once rather than after the login's time-out.
  if (!opened || refused || pultara::PipeTransact(loginText.c_str(), static_cast<uint32_t>(loginText.size()), &record, &reply,
                   linkName_.c_str(), Transaction(static_cast<uint32_t>(loginText.size()))) == 0) {
    // The operator (and a script) learns why: the address, and what the link found.
    std::string reason;
    if (!addressFits) {
      reason = "the address is longer than " + std::to_string(kAddressTextMax) + " characters";
    } else if (!opened) {
      const int failure = LinkOpenFailure();
      reason = failure == kLinkOpenUnknownHost ? "unknown host"
               : failure == kLinkOpenBadPort   ? "the port is not a number"
                                               : "no socket";
    } else if (LinkConnectError() != 0) {
      reason = std::strerror(LinkConnectError());
    } else {
      // Something took the connection but never answered: not the communication service,
      // or one too busy with other hosts to serve another.
      reason = "connected, but the login was not answered";
    }
    std::string where = dlg.host;
    uint16_t port = kLinkDefaultPort;
    if (addressFits && LinkSplitAddress(address, &where, &port)) where += ":" + std::to_string(port);
    ShowMessage(std::string(StringText(26)) + "\n(" + where + ": " + reason + ")", kBoxOk | kIconError);
    loginEnd_ = LoginEnd::kNoConnection;
    return 1;
  }
  ConnectionSettingsWrite(dlg);
  loggedIn.store(1);
  sessionByte.store(reply.session);

  if (reply.session == 0) {
    reply.text[kPipeTextSize - 1] = '\0';
    const std::string holder = reply.text;
    std::string detail;
    const size_t slash = holder.find('\\');
    if (slash != std::string::npos && slash + 1 < holder.size()) detail = " (" + holder.substr(slash + 1) + ")";
    if (ShowMessage(StringFormat(27, {detail}), kBoxYesNo | kIconQuestion) == kIdYes) {
      PipeRecord force;
      PipeClearRecord(&force);
      PipeSetHeader(&force, AddrHost, AddrKomm, CmdLoginForce, 0);
      PipeRecord forceReply;
      pultara::PipeTransact(loginText.c_str(), static_cast<uint32_t>(loginText.size()), &force, &forceReply,
                   linkName_.c_str(), forceTimeoutA + forceTimeoutB + Limit(500));
      sessionByte.store(forceReply.session);
      ShowMessage(StringText(28), kBoxOk);
    }
    loginEnd_ = LoginEnd::kHeld;
    return 1;
  }

  linkKind.store(reply.text[0] == 'N' ? 1 : reply.text[0] == 'T' ? 2 : 0);
  try {
    pollStop_.store(false);
    pollEnded_.store(false);
    std::lock_guard<std::mutex> hold(pollThreadLock_);
    pollThread_ = std::thread(&CAblauf::PollThread, this);
  } catch (const std::system_error& e) {
    ReportError(__FILE__, __LINE__, static_cast<uint32_t>(e.code().value()));
    return 1;
  }

  if (consoleMode_) {
    ConsoleLoop();
    if (connectionLost.load() != 0) loginEnd_ = LoginEnd::kLost;
    return 1;
  }
  ReadServiceStates();
  return ReadAll(-1);
}

void CAblauf::ConsoleLoop() {
  Ui* ui = GetUi();
  if (ui == nullptr) return;
  ui->AllocConsole();
  std::string line;
  bool overlong = false;  // a line past 511 characters is dropped up to its LF
  // Whether every command sent was answered: its echo came, and its answer ended with its
  // own prompt. A script reads the answers and trusts the exit code, so the console does not
  // end with its input while an answer is still on its way.
  std::string unanswered;
  std::vector<uint64_t> statements;
  char c;
  bool input = true;
  while (input) {
    if (ui->ConsoleRead(&c) == 1) {
      if (c == '\b' || c == 0x7F) {
        if (line.empty()) {
          line.push_back(c);
        } else {
          line.pop_back();
        }
      } else if (c == kNak) {
        line.clear();
      } else {
        line.push_back(c);
      }
      if (line.empty() || line.back() != '\n') {
        if (line.size() >= static_cast<size_t>(kConsoleLineMax)) {
          line.clear();
          overlong = true;
        }
        continue;
      }
    } else {
      // The end of the input: a last line without its LF (as shells and editors leave it)
      // is a line all the same.
      input = false;
      if (line.empty() || overlong) break;
      line.push_back('\n');
    }
    const size_t raw = line.size();
    line.pop_back();                                   // LF
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool skip = overlong || raw < 2;
    overlong = false;
    if (skip) {
      line.clear();
      continue;
    }
    if (line == "exit" || line == "EXIT" || line == "Exit" || line == "quit" || line == "QUIT" ||
        line == "Quit") {
      break;
    }
    if (connectionLost.load() != 0) break;
    // The next line goes out once this one is echoed; its echo comes after the prompt that
    // ends the one before, however late that is.
    const uint64_t id = Register(line, true);
    statements.push_back(id);
    if (Transmit(line, true, nullptr) == 0 ||
        AwaitStatement(id, Echoed, echoTimeout, Limit(answerTimeout), nullptr, false) != Wait::kDone) {
      if (unanswered.empty()) unanswered = line;
    }
    line.clear();
  }
  // Each command's answer ends with its own prompt; the wait goes on while answers come.
  for (uint64_t id : statements) {
    if (connectionLost.load() != 0) break;
    Sent s;
    if (!Find(id, &s) || s.ended) continue;
    if (AwaitStatement(id, Ended, Limit(answerTimeout), Limit(answerTimeout), nullptr, false) != Wait::kDone &&
        unanswered.empty()) {
      unanswered = s.text;
    }
  }
  for (uint64_t id : statements) Release(id);
  ui->FreeConsole();
  if (!unanswered.empty() && connectionLost.load() == 0) {
    std::fprintf(stderr, "Pultara: no answer from the measuring side to \"%s\"\n", unanswered.c_str());
    loginEnd_ = LoginEnd::kUnanswered;
  }
}

void CAblauf::StopPolling() {
  // Stopped before the logout: the poll under way then ends without taking the logout's
  // refusal for a lost connection (whose message box would hold the thread).
  pollStop_.store(true);
  Logout();
  std::lock_guard<std::mutex> hold(pollThreadLock_);
  if (!pollThread_.joinable() || pollThread_.get_id() == std::this_thread::get_id()) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!pollEnded_.load() && std::chrono::steady_clock::now() < until) SleepMs(10);
  if (pollEnded_.load()) pollThread_.join();
}

void CAblauf::PollThread() {
  struct Ended {
    std::atomic<bool>& flag;
    ~Ended() { flag.store(true); }
  } ended{pollEnded_};
  while (!pollStop_.load()) {
    if (!LinkOpenNow()) {
      SleepMs(pollInterval);
      continue;
    }
    PipeRecord record;
    PipeRecord reply;
    PipeClearRecord(&record);
    PipeSetHeader(&record, AddrHost, AddrKomm, CmdPoll, static_cast<uint8_t>(sessionByte.load()));
    requestSemaphore_.acquire();
    const int ok = pultara::PipeTransact("M", 1, &record, &reply, linkName_.c_str(), Transaction(1));
    if (pollStop_.load()) {
      requestSemaphore_.release();
      break;
    }
    if (ok == 0 || reply.status == StatusNotLoggedIn) {
      requestSemaphore_.release();
      ConnectionLost();
      return;
    }
    if (reply.status == StatusEmpty) {
      requestSemaphore_.release();
      for (uint32_t i = 0; i <= pollInterval / 25 && PollWakeFlag.load() == 0 && !pollStop_.load(); ++i) {
        SleepMs(25);
      }
      PollWakeFlag.store(0);
    } else {
      reply.text[kPipeTextSize - 1] = '\0';
      BufferAppend(pollBuffer_, reply.text, static_cast<uint32_t>(std::strlen(reply.text)));
      if (reply.status == StatusOk) {
        const uint32_t length = BufferLength(pollBuffer_);
        std::vector<char> text(length + 1, '\0');
        if (length > 0) std::memcpy(text.data(), BufferData(pollBuffer_), length);
        pultara::DispatchRequest(text.data(), length, &reply, &record);
        BufferClear(pollBuffer_);
      }
      requestSemaphore_.release();
    }
    SleepMs(Limit(30));
  }
}

void CAblauf::Logout() {
  if (loggedIn.load() != 1) return;
  PipeRecord record;
  PipeRecord reply;
  PipeClearRecord(&record);
  PipeSetHeader(&record, AddrHost, AddrKomm, CmdLogout, static_cast<uint8_t>(sessionByte.load()));
  // The link ignores the pipe name; a signal's thread may log out as well, so nothing else
  // of the session is read here.
  pultara::PipeTransact("", 0, &record, &reply, "", Transaction(1));
  loggedIn.store(0);
}

int CAblauf::Transmit(const std::string& command, bool prefix, bool* unreachable) {
  PipeRecord record;
  PipeRecord reply;
  PipeClearRecord(&record);
  PipeSetHeader(&record, AddrHost, AddrDevice, offline.load() != 0 ? kCmdLineOffline : CmdLine,
                static_cast<uint8_t>(sessionByte.load()));
  std::string text;
  if (prefix) text.push_back(kNak);
  text += command;
  text += "\n";
  // The measuring side keeps a refused line for correction, and the empty line that follows
  // every statement would run it again (and leave it waiting for its end until the next
  // statement's NAK): a NAK before that line clears what was kept.
  if (prefix) text.push_back(kNak);
  text += "\n";
  requestSemaphore_.acquire();
  {
    std::lock_guard<std::mutex> hold(texts_lock_);
    lastCommand_ = command;
  }
  // The NUL travels too.
  const int ok = pultara::PipeTransact(text.c_str(), static_cast<uint32_t>(text.size() + 1), &record, &reply,
                                       linkName_.c_str(), Transaction(static_cast<uint32_t>(text.size() + 1)));
  // The communication service passes a line on that it could not write to the device.
  if (ok != 0 && unreachable != nullptr) *unreachable = reply.status == StatusPassedOn;
  SleepMs(static_cast<uint32_t>(text.size() + 1));
  PollWakeFlag.store(1);
  requestSemaphore_.release();
  return ok;
}

CAblauf::Wait CAblauf::AwaitStatement(uint64_t id, bool (*done)(const Sent&), uint32_t echoLimit,
                                      uint32_t replyLimit, Progress* progress, bool ownProgress) {
  std::unique_ptr<Progress> own;
  const uint64_t begun = TickMs();
  // A wait of a moment shows nothing; a longer one the progress dialog, drawn and with Cancel.
  const uint64_t quiet = 200;
  bool ownTried = false;
  Wait result = Wait::kTimedOut;
  for (;;) {
    RunDeviceLines();
    bool earlierRunning = false;
    Sent s;
    bool found = false;
    {
      std::lock_guard<std::mutex> hold(texts_lock_);
      for (const Sent& x : sent_) {
        if (x.id == id) {
          s = x;
          found = true;
          break;
        }
        // Only a statement the measuring side took (its echo came) can hold it busy; one it
        // never echoed (a station that stopped answering) must not stretch every later wait.
        if (!x.ended && x.echoed) earlierRunning = true;
      }
    }
    if (!found) {
      result = Wait::kGone;
      break;
    }
    if (done(s)) {
      result = Wait::kDone;
      break;
    }
    if (connectionLost.load() != 0) {
      result = Wait::kGone;
      break;
    }
    const uint64_t now = TickMs();
    const uint64_t since = std::max<uint64_t>(lastAnswerTick_.load(), begun);
    const uint64_t limit = earlierRunning || s.echoed ? replyLimit : echoLimit;
    if (now - since >= limit) {
      result = Wait::kTimedOut;
      break;
    }
    Progress* shown = progress != nullptr ? progress : own.get();
    if (shown == nullptr && ownProgress && !ownTried && now - begun >= quiet) {
      ownTried = true;
      own = NewProgress();
      if (own) {
        own->Begin(100, StringText(3));
        own->SetStatus(StringText(s.echoed ? 13 : 20));
        shown = own.get();
      }
    }
    if (shown != nullptr && shown->Step(0) != 0) {
      result = Wait::kCancelled;
      break;
    }
    SleepMs(25);
  }
  if (own) own->Hide();
  return result;
}

int CAblauf::SendCommand(const char* command, int tries, Progress* progress, bool prefix) {
  if (connectionLost.load() != 0) return 0;
  const std::string text = command != nullptr ? command : "";
  const uint64_t id = Register(text, false);
  echoReceived.store(0);
  if (progress != nullptr) progress->SetStatus(StringText(18));
  bool unreachable = false;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (progress != nullptr) progress->SetStatus(StringText(19));
    if (Transmit(text, prefix, &unreachable) != 0) {
      if (progress != nullptr) progress->SetStatus(StringText(20));
      // An earlier statement still running keeps the wait for this echo going.
      const Wait w = AwaitStatement(id, Echoed, echoTimeout, Limit(statementTimeout), progress, !consoleMode_);
      if (w == Wait::kDone) {
        deviceAnswer.store(kDeviceAnswers);
        Release(id);
        return 1;
      }
      if (w == Wait::kCancelled || w == Wait::kGone) break;
    }
    if (attempt < tries && progress != nullptr) {
      progress->SetStatus(StringFormat(30, {std::to_string(attempt)}));
      progress->Step(1);
    }
  }
  Release(id);
  deviceAnswer.store(unreachable ? kDeviceUnreachable : kDeviceSilent);
  echoReceived.store(1);
  std::lock_guard<std::mutex> hold(texts_lock_);
  lastCommand_.clear();
  return 0;
}

CAblauf::Answer CAblauf::Statement(const char* command, int tries, Progress* progress, bool prefix) {
  Answer answer;
  if (connectionLost.load() != 0) {
    answer.outcome = Outcome::kLost;
    return answer;
  }
  const std::string text = command != nullptr ? command : "";
  const uint64_t id = Register(text, true);
  echoReceived.store(0);
  bool unreachable = false;
  Wait w = Wait::kTimedOut;
  for (int attempt = 1; attempt <= tries && w != Wait::kDone; ++attempt) {
    if (progress != nullptr) progress->SetStatus(StringText(19));
    if (Transmit(text, prefix, &unreachable) == 0) continue;
    if (progress != nullptr) progress->SetStatus(StringText(20));
    w = AwaitStatement(id, Echoed, echoTimeout, Limit(statementTimeout), progress, true);
    if (w == Wait::kCancelled || w == Wait::kGone) break;
    if (w != Wait::kDone && attempt < tries && progress != nullptr) {
      progress->SetStatus(StringFormat(30, {std::to_string(attempt)}));
      progress->Step(1);
    }
  }
  if (w == Wait::kDone) {
    deviceAnswer.store(kDeviceAnswers);
    // Without a measuring device (the test host) no prompt ends an answer.
    if (offline.load() == 0) {
      if (progress != nullptr) progress->SetStatus(StringText(13));
      w = AwaitStatement(id, Ended, Limit(statementTimeout), Limit(statementTimeout), progress, true);
    }
  } else if (w == Wait::kTimedOut) {
    deviceAnswer.store(unreachable ? kDeviceUnreachable : kDeviceSilent);
  }
  Sent s;
  const bool known = Find(id, &s);
  if (known && s.refused) {
    answer.outcome = Outcome::kRefused;
    answer.refusal = s.refusal;
  } else if (connectionLost.load() != 0) {
    answer.outcome = Outcome::kLost;
  } else if (w == Wait::kCancelled) {
    answer.outcome = Outcome::kCancelled;
  } else if (!known || !s.echoed) {
    answer.outcome = Outcome::kNoEcho;
  } else if (w != Wait::kDone) {
    answer.outcome = Outcome::kNoEnd;
  } else {
    answer.outcome = Outcome::kAccepted;
  }
  Release(id);
  {
    std::lock_guard<std::mutex> hold(texts_lock_);
    if (lastCommand_ == text) lastCommand_.clear();
  }
  echoReceived.store(1);
  return answer;
}

int CAblauf::SendStatement(const char* command, int tries, Progress* progress, bool prefix) {
  // The refusal stays in the error text: the series of changes this belongs to shows all of
  // them together once it is sent (ReportPendingError).
  return Statement(command, tries, progress, prefix).outcome == Outcome::kAccepted ? 1 : 0;
}

namespace {

// What the operator is told of a statement that was not accepted.
std::string AnswerText(const CAblauf::Answer& a) {
  switch (a.outcome) {
    case CAblauf::Outcome::kRefused: return a.refusal;
    case CAblauf::Outcome::kNoEcho: return StringText(21);
    case CAblauf::Outcome::kNoEnd: return StringText(22);
    case CAblauf::Outcome::kLost: return StringText(1);
    default: return "";
  }
}

}  // namespace

int CAblauf::StatementTold(const char* command, std::string* why) {
  const Answer a = Statement(command, 2, nullptr, true);
  if (a.outcome == Outcome::kAccepted) return 1;
  if (a.outcome == Outcome::kRefused) {
    // The caller shows it, over the dialog that sent it: not again after a later change.
    std::lock_guard<std::mutex> hold(texts_lock_);
    const size_t at = errorText_.find(a.refusal);
    if (at != std::string::npos) {
      size_t from = at, count = a.refusal.size();
      if (from > 0 && errorText_[from - 1] == '\n') {
        --from;
        ++count;
      } else if (from + count < errorText_.size() && errorText_[from + count] == '\n') {
        ++count;
      }
      errorText_.erase(from, count);
    }
  }
  if (why != nullptr) *why = AnswerText(a);
  return 0;
}

int16_t CAblauf::ReadAll(int query) {
  if (offline.load() != 0) {
    PipeRecord record;
    PipeRecord reply;
    PipeClearRecord(&record);
    PipeSetHeader(&record, AddrHost, AddrKomm, CmdTestInput, static_cast<uint8_t>(sessionByte.load()));
    deviceDialect.store(2);
    SetDialect(2);
    requestSemaphore_.acquire();
    pultara::PipeTransact("", 0, &record, &reply, linkName_.c_str(), Transaction(1));
    PollWakeFlag.store(1);
    requestSemaphore_.release();
    return static_cast<int16_t>(WaitWithProgress(Limit(3000), StringText(2)));
  }
  if (!model_) return 1;  // nothing to read into

  struct Block {
    int query;
    int range;
    int title;
    uint32_t word;
    std::atomic<uint32_t>* done;
    int doneRounds;
    int promptRounds;
    double factor;
  };
  const Block blocks[] = {
      {kCategoryPorts, 13, 17, 32, &portsDone, 2, 2, 1.5},
      {kCategoryVariables, 11, 14, 33, &variablesDone, 4, 5, 1.5},
      {kCategoryStatus, 10, 15, 34, &statusDone, 3, 2, 1.5},
      {kCategoryCatalog, 7, 16, 35, &catalogDone, 4, 0, 1.8},
      {kCategoryExceptions, 7, 81, 60, &exceptionsDone, 2, 2, 2.0},
  };

  std::unique_ptr<Progress> progress = NewProgress();
  if (query == -1) model_->Reset(kCategoryAll);
  for (const Block& b : blocks) {
    if (query != -1 && query != b.query) continue;
    progress->Begin(b.range, StringText(b.title));
    progress->SetStatus(StringText(12));
    if (progress->Step(1)) return 1;
    b.done->store(0);
    if (query != -1) model_->Reset(b.query);
    const bool ports = b.query == kCategoryPorts;
    if (ports && deviceDialect.load() == 0) {
      deviceDialect.store(1);
      SetDialect(1);
      dialectProbing.store(1);
    } else {
      dialectProbing.store(0);
    }
    uint64_t before = TickMs();
    if (SendCommand(Keyword(kGroupWords, b.word).c_str(), 3, progress.get(), true) == 0) {
      ShowMessage(StringText(21), kBoxOk);
      return 1;
    }
    stepWait = static_cast<uint32_t>(static_cast<double>(TickMs() - before) * b.factor);
    progress->SetStatus(StringText(13));
    if (ports) {
      if (progress->Step(1)) return 1;
      WaitFlag(replyActivity, replyTimeout);
      if (progress->Step(1)) return 1;
      if (dialectProbing.load() == 0 && dialectProbed.load() == 0) {
        // The German word was refused: try the English one.
        deviceDialect.store(2);
        SetDialect(2);
        replyActivity.store(0);
        dialectProbing.store(1);
        if (SendCommand(Keyword(kGroupWords, b.word).c_str(), 3, progress.get(), true) == 0) {
          ShowMessage(StringText(21), kBoxOk);
          return 1;
        }
        if (progress->Step(1)) return 1;
        WaitFlag(replyActivity, replyTimeout);
        dialectProbed.store(1);
        if (progress->Step(1)) return 1;
        if (dialectProbing.load() == 0) {
          ShowMessage(StringText(25), kBoxOk);
          return 1;
        }
        dialectProbing.store(0);
      } else {
        dialectProbed.store(1);
        dialectProbing.store(0);
        if (progress->Step(1)) return 1;
      }
    }
    for (int i = 0; i < b.doneRounds; ++i) {
      if (progress->Step(1)) return 1;
      WaitFlag(*b.done, stepWait);
    }
    for (int i = 0; i < b.promptRounds; ++i) {
      if (progress->Step(1)) return 1;
      WaitFlag(promptReceived, stepWait);
    }
  }
  progress->Hide();
  model_->SetAntennaKind(0);
  if (query == -1) DetermineAntennaKind();
  return 0;
}

int AntennaKind(double temperature, double frequency, int zenith) {
  const double degrees = 57.29577951308232;
  const double lambda = 20.05 * std::sqrt(temperature + 273.15) / frequency;
  const double x = lambda > 0.1 ? lambda : 0.1;
  const double a3 =
      std::asin(lambda / (1.3176092 - 5.8254647 * x + 30.894926 * x * x - 28.820009 * x * x * x) * 0.25 / 0.13) *
      degrees;
  if (std::fabs(zenith - a3) < 0.6) return 3;
  const double a2 = std::asin(lambda / (1.42 - 7.687 * lambda + 38.66 * lambda * lambda) * 0.25 / 0.13) * degrees;
  return std::fabs(zenith - a2) < 0.6 ? 2 : 1;
}

void CAblauf::DetermineAntennaKind() {
  if (model_->AntennaCount() <= 4 || model_->TransmitFrequency() <= 0) return;
  model_->SetAntennaKind(
      AntennaKind(model_->StatusTemperature(), model_->TransmitFrequency(), model_->FirstAntennaZenith()));
}

bool CAblauf::TakeEcho(const std::string& line) { return TieLine(line, nullptr) == 1; }

namespace {

// The refusal in a line from the measuring side ("? ...", after the time stamp when there
// is one), or null.
const char* RefusalIn(const char* line) {
  const char* rest = line;
  if (StringMatch(rest, kTimeStampPattern)) rest = StringNextWord(StringWordAt(rest, 3));
  if (std::strncmp(rest, "? ", 2) != 0) return nullptr;
  if (MessageGetCode(rest) != MessageUnknownCode) return nullptr;  // a device message
  const char* text = StringSkipBlanks(rest + 1);
  return StringWordCount(text) > 0 ? text : nullptr;
}

}  // namespace

bool CAblauf::TakeConsoleAnswer(const std::string& line) {
  return TieLine(line, RefusalIn(line.c_str())) == 1;
}

uint64_t CAblauf::Register(const std::string& text, bool watched) {
  std::lock_guard<std::mutex> hold(texts_lock_);
  Sent sent;
  sent.id = nextStatement_++;
  sent.text = text;
  sent.watched = watched;
  sent_.push_back(sent);
  // A station that never ends its statements must not grow the list without bound.
  while (sent_.size() > 64) sent_.pop_front();
  lastCommand_ = text;
  return sent.id;
}

bool CAblauf::Find(uint64_t id, Sent* out) {
  std::lock_guard<std::mutex> hold(texts_lock_);
  for (const Sent& s : sent_) {
    if (s.id == id) {
      *out = s;
      return true;
    }
  }
  return false;
}

void CAblauf::Release(uint64_t id) {
  std::lock_guard<std::mutex> hold(texts_lock_);
  for (auto it = sent_.begin(); it != sent_.end(); ++it) {
    if (it->id != id) continue;
    if (it->ended) {
      sent_.erase(it);
    } else {
      it->watched = false;
      it->kept = false;
    }
    break;
  }
  while (!sent_.empty() && sent_.front().ended && !sent_.front().kept) sent_.pop_front();
}

void CAblauf::Refuse(Sent* statement, const char* text) {
  // texts_lock_ held.
  if (statement->refused && statement->refusal.find(text) != std::string::npos) return;  // told already
  statement->refused = true;
  std::string refusal = StringFormat(32, {text, statement->text, ""});
  const size_t at = refusal.rfind(" or \"\")");
  const size_t oder = refusal.rfind(" oder \"\")");
  if (at != std::string::npos && at + 7 == refusal.size()) {
    refusal.erase(at, 6);
  } else if (oder != std::string::npos && oder + 9 == refusal.size()) {
    refusal.erase(oder, 8);
  }
  statement->refusal = refusal;
  if (statement->watched) {
    // Its sender shows it; a series of changes shows all of them together.
    if (!errorText_.empty() && errorText_.size() < 2000) {
      errorText_ += "\n";
      errorText_ += refusal;
    } else {
      errorText_ = refusal;
    }
  } else {
    // Nobody waits for it any more: it is not left for a later change to show.
    std::string entry = UtilTimeText(3);
    entry += ":\t";
    entry += refusal;
    deviceMessages_.push_back(entry);
    while (deviceMessages_.size() > kDeviceMessagesMax) deviceMessages_.pop_front();
  }
  refusals.fetch_add(1);
}

int CAblauf::TieLine(const std::string& line, const char* refusalText) {
  std::lock_guard<std::mutex> hold(texts_lock_);
  const bool echoForm = StringMatch(line.c_str(), kEchoPattern);
  if (echoForm) {
    // A refused line that the measuring side shows again after its prompt (to be corrected;
    // the NAK that follows every statement erases it, leaving blanks): it is done with it.
    // Of a line with several statements it shows the ones it ran in brackets and the rest
    // ("[ synchronize = off ; ] ...  start"): the prompt in front ends the refused line
    // whatever part of it follows.
    std::string shown = StringWordAt(line.c_str(), 3);
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    for (Sent& s : sent_) {
      if (s.ended) continue;
      if (s.refused) {
        s.ended = true;
        lastAnswerTick_.store(TickMs());
        while (!sent_.empty() && sent_.front().ended && !sent_.front().kept) sent_.pop_front();
        // The same line may be the echo of the statement sent after it.
        bool next = false;
        for (const Sent& later : sent_) {
          if (!later.echoed && !later.ended && later.text == shown) next = true;
        }
        if (!next) return 2;
      }
      break;
    }
  }
  // The echo of the oldest statement not yet echoed (a retry's twin may be echoed later).
  for (Sent& s : sent_) {
    if (s.echoed || s.ended) continue;
    if (line == s.text || (echoForm && s.text == StringWordAt(line.c_str(), 3))) {
      // The measuring side runs one statement at a time: the one before is done with, also
      // when its prompt came together with this echo on one line.
      for (Sent& earlier : sent_) {
        if (&earlier == &s) break;
        earlier.ended = true;
      }
      s.echoed = true;
      lastEcho_ = s.text;
      if (lastCommand_ == s.text) lastCommand_.clear();
      echoReceived.store(1);
      promptReceived.store(0);
      lastAnswerTick_.store(TickMs());
      return 1;
    }
  }
  if (StringMatch(line.c_str(), kPromptPattern)) {
    promptReceived.store(1);
    // The prompt ends the statement the measuring side was running: the oldest one echoed.
    // A prompt before any echo (an empty line's) ends nothing.
    for (Sent& s : sent_) {
      if (s.ended) continue;
      if (!s.echoed) break;
      s.ended = true;
      lastAnswerTick_.store(TickMs());
      break;
    }
    while (!sent_.empty() && sent_.front().ended && !sent_.front().kept) sent_.pop_front();
    return 2;
  }
  if (refusalText == nullptr) return 0;
  // A refusal belongs to the statement being run: the oldest echoed one still running, or,
  // when none is, the oldest one sent (a line refused at a word is echoed only up to it).
  Sent* target = nullptr;
  for (Sent& s : sent_) {
    if (s.ended) continue;
    if (s.echoed || target == nullptr) target = &s;
    if (s.echoed) break;
  }
  if (target == nullptr) return 0;
  if (!target->echoed) {
    target->echoed = true;
    lastEcho_ = target->text;
    if (lastCommand_ == target->text) lastCommand_.clear();
    echoReceived.store(1);
  }
  lastAnswerTick_.store(TickMs());
  Refuse(target, refusalText);
  return 3;
}

int CAblauf::ClassifyLine(const char* line, int length, uint32_t* code) {
  std::string s(line, static_cast<size_t>(length > 0 ? length : 0));
  s = s.c_str();  // up to a NUL
  if (s.empty()) return kClassNothing;
  if (TieLine(s, nullptr) != 0) return kClassEchoOrPrompt;

  const char* rest = s.c_str();
  if (StringMatch(rest, kTimeStampPattern)) {
    const std::string label = FirstWord(rest);
    if (label.size() == 3 && model_) model_->SetStationLabel(label.c_str());
    const char* zoneWord = StringWordAt(rest, 3);
    const std::string word = FirstWord(zoneWord);
    size_t letters = 0;
    while (letters < word.size() && word[letters] != '+' && word[letters] != '-') ++letters;
    int seconds = ZoneSeconds(word.substr(0, letters));
    if (letters < word.size()) {
      int value = 0;
      if (std::sscanf(word.c_str() + letters + 1, "%d", &value) == 1) {
        const int sign = word[letters] == '-' ? -1 : 1;
        if (value >= 100 || value <= -100) {
          seconds += sign * ((value / 100) * 3600 + (value % 100) * 60);
        } else {
          seconds += sign * value * 3600;
        }
      }
    }
    zoneOffset.store(static_cast<int16_t>(seconds));
    rest = StringNextWord(zoneWord);
  } else if (StringMatch(rest, kDateTimePattern)) {
    if (model_) model_->SetStationLabel("");
    rest = StringWordAt(rest, 3);
    zoneOffset.store(0);
  }

  if (std::strncmp(rest, "? ", 2) != 0) {
    int id = -1;
    if (MatchGroup(rest, kGroupHeadings, 7, 1, &id) || MatchGroup(rest, kGroupHeadings, 7, 2, &id)) {
      if (code != nullptr) *code = static_cast<uint32_t>(id);
      switch (id) {
        case 0: portsDone.store(0); break;
        case 1: variablesDone.store(0); break;
        case 2:
          model_->ClearCatalog();
          catalogDone.store(0);
          break;
        case 3:
          statusDone.store(0);
          model_->ClearStateFlags();
          break;
        case 6:
          model_->ClearExceptionRules();
          exceptionsDone.store(0);
          break;
        default: break;
      }
      replyActivity.store(1);
      currentQuery.store(static_cast<uint16_t>(id));
      return kClassHeading;
    }
    if (MatchGroup(rest, kGroupLogTexts, 5, 1, nullptr) || MatchGroup(rest, kGroupLogTexts, 5, 2, nullptr)) {
      return kClassLogText;
    }
    if (MatchGroup(rest, kGroupErrorReplies, 6, DialectWord.load(), nullptr)) {
      if (TieLine(s, rest) != 3) SetErrorText(rest);
      return kClassErrorReply;
    }
    return kClassListing;
  }

  const uint32_t c = MessageGetCode(rest);
  const char* text = StringSkipBlanks(rest + 1);
  if (c != MessageUnknownCode) {
    if (code != nullptr) *code = c;
    return kClassMessage;
  }
  if (StringWordCount(text) == 0) return kClassNothing;
  // The measuring side did not accept a command: the refusal answers the statement it
  // belongs to (a refused listings word while the dialect is probed is no fault).
  if (dialectProbing.load() == 0) {
    if (TieLine(s, text) != 3) SetErrorText(text);
  } else {
    dialectProbing.store(0);
    TieLine(s, nullptr);
    std::lock_guard<std::mutex> hold(texts_lock_);
    for (Sent& sent : sent_) {
      if (sent.ended) continue;
      sent.echoed = true;  // its answer came; the prompt ends it
      echoReceived.store(1);
      break;
    }
  }
  replyActivity.store(1);
  return kClassErrorReply;
}

void CAblauf::ParseListingLine(char* line) {
  if (model_) model_->ParseReply(line, currentQuery.load());
}

void CAblauf::SetErrorText(const char* text) {
  if (StringWordCount(text) < 1) return;
  std::lock_guard<std::mutex> hold(texts_lock_);
  // The command the refusal may belong to: the one echoed last, and the one still awaiting
  // its echo when there is one (an empty second candidate is not named).
  const std::string second = lastCommand_ == lastEcho_ ? std::string() : lastCommand_;
  std::string refusal = StringFormat(32, {text, lastEcho_, second});
  if (second.empty()) {
    const size_t at = refusal.rfind(" or \"\")");
    const size_t oder = refusal.rfind(" oder \"\")");
    if (at != std::string::npos && at + 7 == refusal.size()) {
      refusal.erase(at, 6);
    } else if (oder != std::string::npos && oder + 9 == refusal.size()) {
      refusal.erase(oder, 8);
    }
  }
  // Every refusal since the text was last taken is shown, not only the last one.
  if (!errorText_.empty() && errorText_.size() < 2000) {
    errorText_ += "\n";
    errorText_ += refusal;
  } else {
    errorText_ = refusal;
  }
  refusals.fetch_add(1);
}

void CAblauf::AddDeviceMessage(const char* text) {
  std::string entry = UtilTimeText(3);
  entry += ":\t";
  entry += text;
  std::lock_guard<std::mutex> hold(texts_lock_);
  deviceMessages_.push_back(entry);
  while (deviceMessages_.size() > kDeviceMessagesMax) deviceMessages_.pop_front();
}

void CAblauf::SetDiskReserve(long days) {
  std::string text;
  if (days >= 1096) {
    text = StringFormat(90, {std::to_string(days / 365)});
  } else if (days >= 187) {
    text = StringFormat(89, {std::to_string(days / 31)});
  } else if (days >= 43) {
    text = StringFormat(88, {std::to_string(days / 7)});
  } else if (days == 1) {
    text = StringText(29);
  } else {
    text = StringFormat(87, {std::to_string(days)});
  }
  std::lock_guard<std::mutex> hold(texts_lock_);
  diskReserveText_ = text;
}

void CAblauf::ConnectionLost() {
  connectionLost.store(1);
  offline.store(1);
  pollStop_.store(true);
  if (Ui* ui = GetUi()) ui->ConnectionLost();
  ShowMessage(StringText(31), kBoxOk);
}

int CAblauf::CheckConnection() {
  if (connectionLost.load() != 0) {
    ShowMessage(StringText(1), kBoxOk | kIconError);
    return 0;
  }
  return 1;
}

int CAblauf::EnterServiceMode() {
  // The wait for the answer goes through the progress dialog like every other (drawn, with
  // Cancel); a refusal or no answer is told with the reason.
  const Answer a = Statement(Keyword(kGroupWords, 3).c_str(), 2, nullptr, true);
  if (a.outcome != Outcome::kAccepted) {
    std::string text = StringText(7);
    if (a.outcome == Outcome::kRefused) {
      text += "\n\n" + a.refusal;
      std::lock_guard<std::mutex> hold(texts_lock_);
      errorText_.clear();
    } else if (a.outcome == Outcome::kNoEcho || a.outcome == Outcome::kNoEnd) {
      text += "\n\n" + std::string(StringText(a.outcome == Outcome::kNoEcho ? 21 : 22));
    }
    ShowMessage(text, kBoxOk);
    return 0;
  }
  if (model_) model_->SetServiceMode(1);
  return 1;
}

void CAblauf::ReadServiceStates(bool quiet) {
  std::unique_ptr<Progress> progress = quiet ? std::make_unique<NullProgress>() : NewProgress();
  progress->Begin(7, StringText(4));
  struct Query {
    uint16_t receiver;
    int16_t type;
  };
  const Query queries[] = {{AddrData, CmdStatus}, {AddrData, CmdPort}, {AddrKomm, CmdStatus}, {AddrKomm, CmdPort}};
  for (int i = 0; i < 4; ++i) {
    PipeRecord record;
    PipeRecord reply;
    PipeClearRecord(&record);
    PipeSetHeader(&record, AddrHost, queries[i].receiver, queries[i].type, static_cast<uint8_t>(sessionByte.load()));
    const int ok = pultara::PipeTransact("", 0, &record, &reply, linkName_.c_str(), Transaction(1));
    reply.text[kPipeTextSize - 1] = '\0';
    const bool good = ok != 0 && reply.status == StatusOk;
    {
      std::lock_guard<std::mutex> hold(texts_lock_);
      switch (i) {
        case 0:
          if (good) dataState_ = reply.text;
          break;
        case 1: dataPort_ = good ? reply.text : ""; break;
        case 2:
          if (good) {
            kommState_ = reply.text;
            // What is known of the measuring service now, not the outcome of the last
            // command: without a link it cannot answer; with one, an old "not reachable" is
            // no longer known.
            if (NoLinkToDevice(kommState_)) {
              deviceAnswer.store(kDeviceUnreachable);
            } else if (deviceAnswer.load() == kDeviceUnreachable) {
              deviceAnswer.store(kDeviceUnknown);
            }
          } else {
            deviceAnswer.store(kDeviceUnknown);
          }
          break;
        default:
          if (good) {
            kommPort_ = devicePort_ = reply.text;
            deviceState_ = kommState_;
          } else {
            kommPort_.clear();
            devicePort_.clear();
          }
          break;
      }
    }
    progress->Step(1);
  }
  progress->Hide();
}

int CAblauf::ReportPendingError() {
  WaitWithProgress(Limit(4000), StringText(3));
  std::string text = ErrorText();
  if (text.empty()) return 0;
  ShowMessage(text + StringText(24), kBoxOk);
  ReadAll(-1);
  std::lock_guard<std::mutex> hold(texts_lock_);
  errorText_.clear();
  return 1;
}

std::string CAblauf::ErrorText() {
  std::lock_guard<std::mutex> hold(texts_lock_);
  return errorText_;
}

std::string CAblauf::TakeErrorText() {
  std::lock_guard<std::mutex> hold(texts_lock_);
  std::string text;
  text.swap(errorText_);
  return text;
}

std::string CAblauf::DiskReserveText() {
  std::lock_guard<std::mutex> hold(texts_lock_);
  return diskReserveText_;
}

std::deque<std::string> CAblauf::DeviceMessages() {
  std::lock_guard<std::mutex> hold(texts_lock_);
  return deviceMessages_;
}

std::string CAblauf::LastCommand() {
  std::lock_guard<std::mutex> hold(texts_lock_);
  return lastCommand_;
}

std::string CAblauf::StateText(int which) {
  std::lock_guard<std::mutex> hold(texts_lock_);
  switch (which) {
    case 0: return kommState_;
    case 1: return deviceState_;
    case 2: return dataState_;
    case 3: return kommPort_;
    case 4: return devicePort_;
    default: return dataPort_;
  }
}

int WaitWithProgress(uint32_t milliseconds, const std::string& title) {
  std::unique_ptr<Progress> progress = NewProgress();
  const int range = static_cast<int>(milliseconds / 50 + 1);
  progress->Begin(range, title);
  for (int i = 0; i < range; ++i) {
    if (progress->Step(1)) {
      progress->Hide();
      return 1;
    }
    // A refusal that arrives meanwhile is classified on the session's own thread.
    if (CAblauf* session = TheAblauf.load()) session->RunDeviceLines();
    SleepMs(50);
  }
  progress->Hide();
  return 0;
}

namespace {

// One number word (at most 24 characters) as a value; false when too long or no number.
bool NumberWord(const char* p, double* value) {
  const int length = StringWordLength(p);
  if (length > 24) return false;
  char word[25];
  std::memcpy(word, p, static_cast<size_t>(length));
  word[length] = '\0';
  *value = std::atof(word);
  return !(*value == 0 && !StringIsNumber(word));
}

void AppendValue(std::string* out, const char* format, double value) {
  char text[25];
  std::snprintf(text, sizeof text, format, value);
  *out += text;
}

}  // namespace

int ExpandRangeList(const char* text, double step, std::string* out, const char* format, double minimum,
                    double gapStart, double gapEnd) {
  out->clear();
  const char* p = StringSkipBlanks(text);
  if (*p == '\0') return 0;
  char fmt[25];
  std::snprintf(fmt, sizeof fmt, "%s", format);
  while (*p != '\0') {
    double start = 0;
    if (!NumberWord(p, &start)) return 1;
    const char* next = StringNextWord(p);
    if (StringWordLength(next) == 1 && *next == ':') {
      const char* endWord = StringNextWord(next);
      double end = 0;
      if (*endWord == '\0' || !NumberWord(endWord, &end)) return 1;
      if (step <= 0) return 1;  // a range needs a step forward
      double v = start;
      if (v < minimum && minimum > 0) {
        AppendValue(out, fmt, v);
        v = minimum;
      }
      while (v <= end + 1e-9) {
        if (gapStart <= v && v < gapEnd) {
          AppendValue(out, fmt, gapStart);
          v = gapEnd;
          if (end < gapEnd) break;
          continue;
        }
        AppendValue(out, fmt, v);
        v += step;
      }
      p = StringNextWord(endWord);
    } else {
      AppendValue(out, fmt, start);
      p = next;
    }
  }
  return 0;
}

void ConnectionSettingsKeyCreate() {
  namespace reg = zx::registry;
  if (reg::KeyExists(reg::Hive::LocalMachine, kSettingsKey) == reg::kOk) return;
  if (reg::KeyExists(reg::Hive::LocalMachine, "SOFTWARE") != reg::kOk &&
      reg::CreateKey(reg::Hive::LocalMachine, "SOFTWARE") != reg::kOk) {
    return;
  }
  reg::CreateKey(reg::Hive::LocalMachine, "SOFTWARE\\Zarix");
  reg::CreateKey(reg::Hive::LocalMachine, kSettingsKey);
}

void ConnectionSettingsRead(ConnectionFields* fields) {
  RegistryScopedBaseKey key(kSettingsKey);
  char host[256] = {0};
  if (RegistryReadString("Sodar_IP_Name", host, sizeof host) != 0) fields->host = host;
  uint32_t value = 0;
  if (RegistryReadDword("Sodar_PortNr", &value) == 4) fields->port = value;
  if (RegistryReadDword("Increase_TimeOuts", &value) == 4) fields->longTimeouts = value != 0 ? 1 : 0;
}

void ConnectionSettingsWrite(const ConnectionFields& fields) {
  ConnectionSettingsKeyCreate();
  RegistryScopedBaseKey key(kSettingsKey);
  RegistryWriteString("Sodar_IP_Name", fields.host.substr(0, 99).c_str(), REGISTRY_SZ);
  RegistryWriteDword("Sodar_PortNr", fields.port);
  RegistryWriteDword("Increase_TimeOuts", fields.longTimeouts == 1 ? 1 : 0);
}

}  // namespace pultara
