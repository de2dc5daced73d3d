// CAblauf, the operator program's one session controller: login (command line, connection
// settings), the poll thread, logout, command lines with echo detection and retries, the
// listing reads into the parameter model, the classification of every line from the
// measuring side, the services' state texts, service mode, the device-message list, the
// disk reserve, the lost connection and the console mode.
//
// Threads: the UI thread runs the login, reads, sends and the console loop; the poll thread
// fetches queued records and runs DispatchRequest; the link's reader thread may run it too.
// The flags below are written by those threads and polled by the UI thread (atomics); the
// texts are guarded by texts_lock_. RequestSemaphore keeps the poll thread's exchanges and
// the command sends apart.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "Source/PIPES.h"
#include "operator/core/session_model.h"
#include "operator/core/ui.h"

namespace pultara {

constexpr const char* kTestHostName = "KALB!";
constexpr const char* kSettingsKey = "SOFTWARE\\Zarix\\Pultara";
constexpr const char* kControlPipe = "\\\\.\\pipe\\CONTROL_TO_KOMM";
constexpr int kUserNameMax = 39;
constexpr int kAddressTextMax = 49;
constexpr int kConsoleLineMax = 511;
constexpr size_t kDeviceMessagesMax = 12;
constexpr char kNak = 0x15;

// Line classes of ClassifyLine.
constexpr int kClassListing = 1;
constexpr int kClassErrorReply = 2;
constexpr int kClassMessage = 3;
constexpr int kClassHeading = 4;
constexpr int kClassLogText = 5;
constexpr int kClassEchoOrPrompt = 6;
constexpr int kClassNothing = 7;

// The dialect in which command words go out: 1 German, 2 English (module-level).
extern std::atomic<uint16_t> DialectWord;
// Set after each command send; wakes the poll thread from its wait.
extern std::atomic<uint32_t> PollWakeFlag;

class CAblauf {
 public:
  CAblauf();
  ~CAblauf();
  CAblauf(const CAblauf&) = delete;
  CAblauf& operator=(const CAblauf&) = delete;

  // Connects and logs in, then reads everything; 1 means "end the program".
  int16_t Login(const char* commandLine);
  // How the last Login ended: a session was made (and, in console mode, ended by its
  // operator), the operator cancelled the connection dialog, no host was given in console
  // mode, no connection or no answer, the session is held by another user, or the link
  // was lost during the console session, or in console mode a command went unanswered
  // (no echo, or its answer did not end with the prompt in time).
  enum class LoginEnd { kSession, kCancelled, kNoHost, kNoConnection, kHeld, kLost, kUnanswered };
  LoginEnd LoginResult() const { return loginEnd_; }
  void Logout();
  // Stops the poll thread, logs out, and joins the poll thread once it has ended, waiting up
  // to two seconds (a poll thread that shows a message box is left running): a process that
  // ends right after the logout leaves no ended thread unjoined. From any thread.
  void StopPolling();
  int SendCommand(const char* command, int tries, Progress* progress, bool prefix);
  // How the measuring side answered one statement. Each statement sent is kept in the order
  // sent, and every line that comes back is tied to its own statement: its echo (or, for a
  // line refused at a word, the refusal that stands in for the rest of the echo), a refusal,
  // and the prompt that ends it. An earlier statement that is still running keeps the wait
  // for a later one going.
  enum class Outcome { kAccepted, kRefused, kNoEcho, kNoEnd, kCancelled, kLost };
  struct Answer {
    Outcome outcome = Outcome::kNoEcho;
    std::string refusal;  // the refusal as the operator is shown it (string 32), when refused
  };
  // The statements sent and not yet done with, oldest first (texts_lock_).
  struct Sent {
    uint64_t id = 0;
    std::string text;
    bool echoed = false;   // its echo came (or the refusal that cut it short)
    bool ended = false;    // its prompt came: the measuring side is done with it
    bool refused = false;
    std::string refusal;
    bool watched = false;  // its sender shows its refusal
    bool kept = true;      // its sender still looks at it (until Release)
  };
  // Sends a statement and waits for its end. Without a progress dialog one of its own is
  // shown once the wait takes longer than a moment (drawn, with Cancel). The refusal is the
  // caller's to show: it is not left for a later change.
  Answer Statement(const char* command, int tries, Progress* progress, bool prefix);
  // A statement whose outcome matters (a changed setting): sent as SendCommand sends it, then
  // its answer is awaited to its end, the measuring side's prompt, however late that comes
  // (a store that refuses the write says so only after its own time-out). 1 accepted; 0 no
  // echo, refused (the refusal is in the error text), no prompt within statementTimeout, or
  // cancelled in the progress dialog. Without a progress dialog one of its own is shown.
  int SendStatement(const char* command, int tries, Progress* progress, bool prefix);
  // Statement with two tries: 1 accepted; else 0 and why holds what the operator is to be
  // told (the refusal, which is then no longer pending, or that no answer came).
  int StatementTold(const char* command, std::string* why);
  int16_t ReadAll(int query);
  // quiet: without the progress dialog (a dialog's periodic re-read).
  void ReadServiceStates(bool quiet = false);
  int EnterServiceMode();
  int CheckConnection();
  int ReportPendingError();
  int ClassifyLine(const char* line, int length, uint32_t* code);
  // The echo of the command last sent (alone or after a prompt): marks it received; true
  // when the line was that echo. The console mode prints every line and only looks for this.
  bool TakeEcho(const std::string& line);
  // Console mode: the echo, a refusal and the prompt of each statement, tied to it (what
  // ClassifyLine does for them, without the rest); true when the line was an echo.
  bool TakeConsoleAnswer(const std::string& line);
  void ParseListingLine(char* line);
  // A line from the measuring device, as DispatchRequest gets it on any thread. The line
  // is classified (and parsed into the model) on the thread that made the session, which
  // owns the model and the windows: at once when that is the caller, else it is queued and
  // the UI thread runs it soon, or at the latest in its next wait.
  void ReceiveDeviceLine(const std::string& line);
  // Runs the queued device lines; does nothing on other threads than the session's own.
  void RunDeviceLines();
  void SetErrorText(const char* text);
  void AddDeviceMessage(const char* text);
  void SetDiskReserve(long days);
  void ConnectionLost();

  // The console loop of console mode (after the login).
  void ConsoleLoop();

  SessionModel* Model() { return model_.get(); }
  // Copies of the guarded texts.
  std::string ErrorText();
  // The pending error text, which is then cleared.
  std::string TakeErrorText();
  std::string DiskReserveText();
  std::deque<std::string> DeviceMessages();
  std::string LastCommand();
  std::string StateText(int which);  // 0 komm, 1 device, 2 data, 3 kommPort, 4 devicePort, 5 dataPort
  bool ConsoleMode() const { return consoleMode_; }

  // Flags (32-bit, polled in 25 ms steps by the UI thread).
  std::atomic<uint32_t> replyActivity{0};
  std::atomic<uint32_t> dialectProbed{0};
  std::atomic<uint32_t> dialectProbing{0};
  std::atomic<uint32_t> catalogDone{0};
  std::atomic<uint32_t> statusDone{0};
  std::atomic<uint32_t> portsDone{0};
  std::atomic<uint32_t> variablesDone{0};
  std::atomic<uint32_t> echoReceived{0};
  std::atomic<uint32_t> promptReceived{0};
  std::atomic<uint32_t> exceptionsDone{0};
  std::atomic<uint32_t> connectionLost{0};
  std::atomic<uint32_t> offline{0};
  std::atomic<uint16_t> deviceDialect{0};
  std::atomic<int16_t> zoneOffset{0};
  std::atomic<uint16_t> linkKind{0};
  std::atomic<uint16_t> currentQuery{7};

  // Time-outs in ms.
  uint32_t transactionTimeout = 0;
  uint32_t forceTimeoutA = 30000;
  uint32_t forceTimeoutB = 5000;
  uint32_t pollInterval = 2000;
  uint32_t echoTimeout = 10000;
  // Console mode, at the end of its input: how long the answer to the last command may take
  // to end with the measuring side's prompt (a refused store write comes after some seconds).
  uint32_t answerTimeout = 30000;
  // How long a statement's answer may take to end with the prompt (SendStatement).
  uint32_t statementTimeout = 60000;
  // Counts the measuring side's refusals (error texts set); SendStatement compares it.
  std::atomic<uint32_t> refusals{0};
  uint32_t replyTimeout = 12000;
  uint32_t stepWait = 500;

  // A real-time limit of the session (ms) shortened by the time-limit divisor.
  uint32_t Limit(uint32_t ms) const;

  // What the measuring device did last: not known yet, answered (an echo or any line came),
  // gave no echo to a command, or could not be reached (the communication service could
  // not pass the command on: the measuring service is stopped or its link is down).
  static constexpr int kDeviceUnknown = 0;
  static constexpr int kDeviceAnswers = 1;
  static constexpr int kDeviceSilent = 2;
  static constexpr int kDeviceUnreachable = 3;
  std::atomic<int> deviceAnswer{kDeviceUnknown};

  std::atomic<uint32_t> sessionByte{0};
  std::atomic<uint32_t> loggedIn{0};

 private:
  void PollThread();
  void SetDialect(uint16_t dialect);
  std::string Keyword(int group, uint32_t id);
  bool MatchGroup(const char* line, int group, int rows, uint16_t dialect, int* id);
  void DetermineAntennaKind();
  uint32_t WaitFlag(const std::atomic<uint32_t>& flag, uint32_t ms);
  void HandleDeviceLine(const std::string& line);
  bool LinkOpenNow() const { return !linkName_.empty(); }

  // Registers a statement about to go out; its id.
  uint64_t Register(const std::string& text, bool watched);
  // Sends a registered statement; 1 when the communication service took it.
  int Transmit(const std::string& text, bool prefix, bool* unreachable);
  // What is known of statement id (a copy); false when it is no longer kept.
  bool Find(uint64_t id, Sent* out);
  // The sender no longer waits: an ended statement is dropped, a running one's late refusal
  // goes to the device messages.
  void Release(uint64_t id);
  // Waits until done(statement) or its time is out; the time counts from the last answer
  // of any statement, and is replyLimit while an earlier statement still runs, else
  // echoLimit. A progress dialog (or null) is stepped and its Cancel heard.
  enum class Wait { kDone, kTimedOut, kCancelled, kGone };
  Wait AwaitStatement(uint64_t id, bool (*done)(const Sent&), uint32_t echoLimit, uint32_t replyLimit,
                      Progress* progress, bool ownProgress);
  // The bookkeeping for one line from the measuring side: 1 echo, 2 prompt, 3 refusal, 0 none.
  int TieLine(const std::string& line, const char* refusalText);
  void Refuse(Sent* statement, const char* text);

  // The time-out of a transaction of length bytes (transactionTimeout, divided).
  uint32_t Transaction(uint32_t length) const;

  const uint32_t divisor_;  // the time-limit divisor when the session was made
  LoginEnd loginEnd_ = LoginEnd::kSession;  // UI thread only
  std::unique_ptr<SessionModel> model_;
  std::mutex texts_lock_;
  std::string lastCommand_;
  std::string lastEcho_;
  std::string errorText_;
  std::deque<std::string> deviceMessages_;
  std::string diskReserveText_;
  std::string kommState_, deviceState_, dataState_, kommPort_, devicePort_, dataPort_;

  const std::thread::id owner_;  // the thread that made the session (UI thread)
  std::mutex lines_lock_;        // deviceLines_
  std::deque<std::string> deviceLines_;
  bool runningLines_ = false;    // owner thread only: RunDeviceLines is active

  std::deque<Sent> sent_;
  uint64_t nextStatement_ = 1;
  std::atomic<uint64_t> lastAnswerTick_{0};  // when a statement last got an answer line

  std::string linkName_;  // set once by the login before the poll thread starts
  bool consoleMode_ = false;
  std::binary_semaphore requestSemaphore_{1};
  std::mutex pollThreadLock_;  // pollThread_ between the login and another thread's StopPolling
  std::thread pollThread_;
  std::atomic<bool> pollStop_{false};
  std::atomic<bool> pollEnded_{true};  // the poll thread has returned (or never ran)
  int32_t pollBuffer_ = -1;  // poll thread only
};

// Every real-time limit of a session made from now on (the login's pause, the time-outs of
// transactions, echoes, replies and the forced login, the poll interval, the waits for the
// test input and for a pending error) is divided by this number (1: as specified). Tests
// shorten the limits so that nothing waits seconds; the program takes it from the
// environment variable PULTARA_TIME_DIVISOR.
void SetTimeLimitDivisor(uint32_t divisor);
uint32_t TimeLimitDivisor();

// The one session controller (null until the program creates it).
extern std::atomic<CAblauf*> TheAblauf;
// Held while TheAblauf is set or cleared (the session is deleted only after it was cleared
// under the lock) and while another thread uses it through LogoutTheAblauf.
std::mutex& TheAblaufLock();
// Logs TheAblauf out, if there is one; from any thread.
void LogoutTheAblauf();

// Lists of heights with ranges "a : b" in steps; 0 done, 1 at a bad word.
int ExpandRangeList(const char* text, double step, std::string* out, const char* format,
                    double minimum, double gapStart, double gapEnd);
// The progress wait; 1 when cancelled.
int WaitWithProgress(uint32_t milliseconds, const std::string& title);
// The antenna kind (1..3) from wavelength terms and the first antenna's zenith angle.
int AntennaKind(double temperature, double frequency, int zenith);

// The program's registry settings under HKLM "SOFTWARE\Zarix\Pultara".
void ConnectionSettingsKeyCreate();
void ConnectionSettingsRead(ConnectionFields* fields);
void ConnectionSettingsWrite(const ConnectionFields& fields);

// What the login reads from the command line.
struct CommandLine {
  bool console = false;
  std::string user;        // "/u" name (at most 39 characters), "" when none
  bool hasRest = false;    // a host (and more) was given
  std::string host;
  bool longTimeouts = false;
};
CommandLine ParseCommandLine(const char* line);

}  // namespace pultara
