// The service frame: runs a program as a service of its own process under the service host
// and reports every failure as an event-log entry.
//
// Each service program's main sets its start, stop, pause and continue hooks in
// service_hooks (HOOKS.h) before ServiceRun, and an error hook that calls ServiceReportError.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

// The code of every event and message: bits 31-30 severity, bit 29 customer flag,
// bits 15-0 the number.
using MessageCode = uint32_t;

constexpr MessageCode MessagePortNotOpened = 0xE0004E20;      // serial or TCP/IP port
constexpr MessageCode MessageInstallIncomplete = 0xA0004E21;  // the start hook returned 2
constexpr MessageCode MessageServiceNotStarted = 0xE0004E22;  // the start hook failed
constexpr MessageCode MessageListNotCreated = 0xE0004E23;
constexpr MessageCode MessageBufferNotCreated = 0xE0004E24;
constexpr MessageCode MessagePipeNotCreated = 0xE0004E25;
constexpr MessageCode MessageBufferNotReleased = 0xE0004E26;
constexpr MessageCode MessageListRemoveFailed = 0xE0004E27;
constexpr MessageCode MessageListNotReleased = 0xE0004E28;
constexpr MessageCode MessageInternalError = 0xE0004E2A;
constexpr MessageCode MessageDataNotStored = 0xE0004E2B;
constexpr MessageCode MessageDumpNotWritten = 0xE0004E2C;
constexpr MessageCode MessageServiceRunning = 0x20004E2D;     // information
constexpr MessageCode MessageServiceStopping = 0xA0004E2E;    // warning
constexpr MessageCode MessageStateRootUnusable = 0xE0004E30;  // the state root takes no files
constexpr MessageCode MessageStoreUnusable = 0xE0004E31;      // registry store damaged, locked, read-only
// Warning: a stored value no program can use was replaced (its name, what was stored, what
// was taken); the measuring service tells its own such values with the same code.
constexpr MessageCode MessageStoredValueReplaced = 0xA0002720;

// Small error numbers reported in a code's place (no severity bits).
constexpr MessageCode ErrorUnknownId = 6;
constexpr MessageCode ErrorNotEnoughMemory = 8;
constexpr MessageCode ErrorPathNotCreated = 82;
constexpr MessageCode ErrorBadSerialState = 87;
constexpr MessageCode ErrorBrokenPipe = 109;
constexpr MessageCode ErrorBufferOverflow = 111;

// A program's identity: 0x20000000 plus its pipe address; the low word is the event category.
using ProcessCode = uint32_t;
constexpr ProcessCode ProcessKomm = 0x20000001;     // communication service
constexpr ProcessCode ProcessData = 0x20000003;     // data repeater
constexpr ProcessCode ProcessMeasure = 0x20000005;  // measuring service
constexpr ProcessCode ProcessSend = 0x20000009;     // send service

// Event types.
constexpr uint16_t ServiceEventError = 1;
constexpr uint16_t ServiceEventWarning = 2;
constexpr uint16_t ServiceEventInformation = 4;

// Service states and controls (the service control manager's values).
constexpr uint32_t ServiceStopped = 1;
constexpr uint32_t ServiceStartPending = 2;
constexpr uint32_t ServiceStopPending = 3;
constexpr uint32_t ServiceRunning = 4;
constexpr uint32_t ServicePaused = 7;
constexpr uint32_t ServiceControlStop = 1;
constexpr uint32_t ServiceControlPause = 2;
constexpr uint32_t ServiceControlContinue = 3;
constexpr uint32_t ServiceControlInterrogate = 4;

// The raw data of an event: code, source line, module name (at most 19 characters + NUL).
struct EventData {
  uint32_t code;
  uint32_t line;
  char module[20];
};
static_assert(sizeof(EventData) == 28, "EventData is three packed fields");

// Fills data; returns the bytes the entry carries: 4 without a line, else 8 + length + 1.
uint32_t EventDataFill(EventData& data, const char* module, uint32_t line, MessageCode code);
// The English text of an event of the program with that event source, for the journal and
// for people reading the log: the frame's own events, the programs' routine events, the
// message-text table; "" when there is none.
std::string ServiceEventText(const std::string& source, uint32_t code);

// A manual-reset event. Setting a closed event does nothing.
class ServiceEvent {
 public:
  void Create();  // not signalled, open
  void Close();
  void Set();
  bool IsSet();
  // true when set within timeout_ms (< 0: without limit).
  bool Wait(int timeout_ms = -1);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  bool set_ = false;
};

// Set by the STOP control (and by a failing ServiceSetStatus); ServiceMain waits on it.
extern ServiceEvent ServiceStopEvent;
// The code of the first event written with a line number; the service's final exit code.
extern std::atomic<uint32_t> ServiceExitCode;

// Stores the event source, the service name and the program's ProcessCode and runs the
// service until it has stopped. 1 when the service ran, 0 when it could not be started
// (its state root or store unusable, the service host refused, or the start hook failed): the
// program then exits non-zero. Every such cause is told in an event and on stderr.
int ServiceRun(const char* event_source, const char* service_name, ProcessCode process);
// Checks the state root and the registry store before a program reads its settings (it
// would run on defaults over values it cannot read). 1 when both can be used; else 0 after
// an error event (MessageStateRootUnusable or MessageStoreUnusable with the cause) and a
// line on stderr. event_source names the program when ServiceRun has not yet run.
int ServiceCheckState(const char* event_source);
// The service's entry: argv[0] is the name it was started under, argv[1..] its parameters.
void ServiceMain(int argc, char** argv);
// The control handler.
void ServiceControlHandler(uint32_t control);
// Reports a status (controls accepted: none while START_PENDING, else stop and
// pause/continue). 1 on success; 0 after an error event and setting ServiceStopEvent.
int ServiceSetStatus(uint32_t state, uint32_t exit_code, uint32_t checkpoint, uint32_t wait_hint);
// Writes one event with the text (or "?") and three "?" strings. 1 when written, 0 when
// the entry was lost. A non-zero line makes code the exit code unless one is set.
int ServiceReportEvent(uint16_t type, const char* module, uint32_t line, MessageCode code,
                       const char* text);
// The same with four strings, a null one written as "?".
int ServiceReportEvent4(uint16_t type, const char* module, uint32_t line, MessageCode code,
                        const char* s1, const char* s2, const char* s3, const char* s4);
// The services' form of ReportError: an error event with the file's name without folder and
// extension as module. Returns 0.
int ServiceReportError(const char* file, int line, uint32_t code);
