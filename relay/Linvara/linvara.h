// Linvara, the communication service: host sessions on n3, the link to the measuring
// system, the pipe DATA_TO_KOMM, device messages and the device time.
//
// Modules: settings.cpp (settings, texts, clock, events, the service hooks), session.cpp
// (host session and host queue), dispatch.cpp (DispatchRequest and the local commands),
// hostlink.cpp (the host link n3), received.cpp (the link's lines), repeat.cpp (repeated
// device messages), devtime.cpp (device time and the timer thread).
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "Source/PIPES.h"
#include "Source/PROTOCOL.h"

// ---- Names and keys.
constexpr const char* kLinvaraSource = "Linvara";
constexpr const char* kMeasureServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
constexpr const char* kErrorServiceKey = "System\\CurrentControlSet\\Services\\KelbrunE";
constexpr const char* kPipeFromData = "\\\\.\\pipe\\DATA_TO_KOMM";
constexpr const char* kPipeToData = "\\\\.\\pipe\\KOMM_TO_DATA";
constexpr const char* kPipeToError = "\\\\.\\pipe\\KOMM_TO_ERROR";
constexpr const char* kTestInputFile = "c:\\temp\\fakeinfo.txt";

// ---- Event codes.
constexpr uint32_t EventRepeatFirst = 0xE000238C;   // a device message (counts 1..4)
constexpr uint32_t EventRepeatSeries = 0xE000238D;  // count 5 and every 1000th
constexpr uint32_t EventRepeatEnded = 0x2000238E;   // a series of 5 or more has ended
constexpr uint32_t EventDeviceTimeSet = 0x2000238F;
constexpr uint32_t EventHostLogin = 0x20002390;
constexpr uint32_t EventHostLogout = 0x20002391;
// A host on n3 dropped because it left its replies unread (strings: interface, address:port,
// bytes left unsent); sends to a host never wait.
constexpr uint32_t EventHostDropped = 0xA0002392;
// A session ended because its host stopped polling while its queue was full; the queue went
// to the dump file (strings: computer, user, bytes, dump file).
constexpr uint32_t EventHostQueueDumped = 0xA0002393;
constexpr uint16_t kCategoryService = 1;
constexpr uint16_t kCategoryRepeat = 5;

// ---- The hooks main installs in the common library (service_hooks, Source/HOOKS.h): the
// service frame's (settings.cpp), the pipe requests (dispatch.cpp) and the link's lines
// (received.cpp); the error hook writes error events. Sets them all.
void LinvaraInstallHooks();
uint16_t ServiceInit(const char* parameters);
int ServiceExit(void);
int ServiceOnPause(void);
int ServiceOnContinue(void);
// One complete request of a pipe or a host (text NUL-terminated, length counting the NUL);
// fills all of reply.
int DispatchRequest(char* text, uint32_t length, PipeRecord* request, PipeRecord* reply);
// Takes the link's complete lines out of the receive buffer.
void ProcessReceived(int32_t buffer_id);
// The port of the measuring service's interface n<interface_number> (-1: n0), also written
// into text after its ':' when text is not null. Where none is stored, the measuring
// service's default 55000 + n; a stored one no socket can have (0, above 65535) is replaced
// by that default with an event.
int ReadProtocolPort(char* text, int interface_number);

// ---- Settings (settings.cpp). Read by ServiceInit; TimeSync also changes at run time.
// Shared by every thread of the service: atomics, the address under its own lock.
struct LinvaraSettings {
  std::atomic<uint32_t> baud_rate{0};
  std::atomic<uint32_t> time_sync{1};
  std::atomic<uint32_t> time_set_delay{30};
  std::atomic<uint32_t> set_device_time{0};
  std::atomic<uint32_t> tarnel_mode{0};
  std::atomic<uint32_t> qlm_mode{0};
  // Seconds a host on n3 may go without sending a whole record before it is dropped.
  std::atomic<uint32_t> host_idle_limit{120};
  // Bytes of replies a host on n3 may leave unread before it is dropped.
  std::atomic<uint32_t> host_backlog{64 * 1024};
};
extern LinvaraSettings g_settings;
// 1 normal operation, 2 restricted operation.
extern std::atomic<uint16_t> g_state;
// Set unless the error service's key exists at start.
extern std::atomic<bool> g_no_error_service;

// The link address in use (at most 29 characters).
std::string LinvaraPort();
void LinvaraSetPort(const char* address);

// The link address and baud rate from the start parameters or the settings (stores what the
// settings rules store). Fills address (kLinkAddressSize bytes).
void LinvaraReadAddress(const char* parameters, char* address);
// BaudRate, TimeSync, TimeSetDelay, SetDeviceTime, TarnelSpecialMode, QLMSpecialMode.
void LinvaraReadSettings(const char* address);

// Service texts: 1 service name, 2 normal operation, 3 restricted operation, 4 why: no link
// to the measuring system. German when the locale's language is German, else English.
const char* LinvaraText(int id);
void LinvaraChooseLanguage();

// Seconds since 1970; tests may replace the clock.
time_t LinvaraNow();
void LinvaraSetClock(time_t (*clock)());

// Writes the link (tests may replace it); 0 when all bytes were taken.
int LinvaraLinkWrite(const void* data, uint32_t length);
void LinvaraSetLinkWriter(int (*writer)(const void* data, uint32_t length));

// Waits ms milliseconds unless the service stops; false when it stops. Tests may replace it.
bool LinvaraPause(int ms);
void LinvaraSetPause(bool (*pause)(int ms));
// Wakes every pause; set once when the service stops.
void LinvaraStopWaits();

// An event of source Linvara with the given strings and raw data.
void LinvaraEvent(uint16_t type, uint16_t category, uint32_t code,
                  const std::vector<std::string>& strings, const void* data = nullptr,
                  size_t data_size = 0);

// ---- Host session and queue (session.cpp).
constexpr uint32_t kHostQueueLimit = 0x20000;
constexpr int kHostNameSize = 100;

int HostQueueInit();
void HostQueueExit();
// 1 pass / 0 refused (the reply then says why).
int HostSessionCheck(const PipeRecord* request, PipeRecord* reply);
void HostLogin(const char* login);
void HostLogout();
// 1 when the last poll lies less than 90 s back.
int HostPollRecent();
// Queues text (length bytes) in pieces with the header's receiver, sender, type and session.
// 1 queued (or the queue was dumped), 0 nothing queued.
int HostQueuePut(const char* text, uint32_t length, const PipeRecord* header);
// The CmdPoll answer: the oldest entry (merged with like entries when merge is set).
void HostQueuePoll(bool merge, PipeRecord* reply);
uint8_t HostSessionByte();
// The n3 connection whose records this thread handles (0: none, e.g. the pipe). A session
// belongs to the connection that logged in: host records of another connection are refused.
void HostSessionSetConnection(uint64_t connection);
// The connection has gone: a session it held ends.
void HostConnectionClosed(uint64_t connection);
bool HostLoggedIn();
// Whether the connection of this thread (HostSessionSetConnection) holds the session.
bool HostConnectionHoldsSession();
// What one request gathered from its pieces may hold: a connection that holds the session,
// and one that does not (a login's text fits one piece). A request past its limit is
// refused; a connection without the session that goes past it is dropped.
constexpr uint32_t kHostRequestMax = 0x8000;
constexpr uint32_t kHostRequestMaxUnknown = 4 * 150;
// A host sent more pieces than a request may hold (strings: interface, the limit, what
// became of it, how many so far); told at most once a minute.
constexpr uint32_t EventHostRequestTooLong = 0xA0002394;
// A host asks the holder to hand over the session (strings: the requester's computer\user,
// its address, the holder); one notice waits per requesting address.
constexpr uint32_t EventHostAsksForSession = 0x20002395;
// Logins or requests for the session from one address came faster than they are told one
// by one (strings: how many were not told, what they were, the address, the latest one's
// computer\user); told when such a stretch ends, or every ten minutes while it goes on.
constexpr uint32_t EventHostEventsNotTold = 0xA0002396;
// The address ("a.b.c.d:port") of the host whose records this thread handles: logins and
// requests for the session are counted per address (without the port).
void HostSessionSetPeer(const std::string& peer);
// Tells the counts of stretches of logins and requests that have ended (the timer thread).
void HostSessionTick();
// Forgets every stretch (tests).
void HostSessionResetStretches();
// A CmdLogout: the session ends, told when its login was.
void HostLogoutRequested();
// "computer\user" of the session holder.
std::string HostHolder();
// Bytes waiting in the host queue (tests).
uint32_t HostQueueLength();
// Set by a logout: the host link listens anew once its client has gone.
extern std::atomic<bool> g_relisten;

// ---- Requests (dispatch.cpp).
void LocalCommand(const PipeRecord* request, PipeRecord* reply);
// The texts of the replies.
constexpr const char* kReplyPrefill = "Das darf nicht zur\xFC" "ckkommen!";
constexpr const char* kReplyUnknownReceiver = "Unbekannter Empf\xE4" "nger.";
constexpr const char* kReplyNotPossible = "Verarbeitung nicht m\xF6" "glich.";

// ---- Host link n3 (hostlink.cpp).
extern ProtocolRecord g_host_protocols[2];
int ProtocolStartAll();
void ProtocolStopAll();
// Handles one decoded host record held in buffer_id; returns the reply to send.
void HandleHostRecord(int32_t buffer_id, uint32_t length, PipeRecord* reply);
// An error event naming the interface n3, its port and why it cannot be listened on.
void HostLinkReportListenFailure();
// Empties the collecting buffer of pieces (tests and client changes).
void HostLinkResetPieces();

// ---- Link lines (received.cpp).
constexpr size_t kPendingPrefixMax = 511;
// Handles the complete lines of a buffer (the link's or the test input's).
void ReceivedLines(int32_t buffer_id);
// Plays the test input file as link input; 0, or 1 when it cannot be opened.
int ReceivedTestInput();
// Starts waiting for the device's status ("stat" was sent).
void ReceivedWaitForStatus();
// Clears the pending prefix and the status wait (tests).
void ReceivedReset();

// ---- Repeated device messages (repeat.cpp).
constexpr size_t kRepeatTextMax = 99;
void RepeatCount(const char* text);
void RepeatWatchTimer();
void RepeatClear();
struct RepeatEntry {
  char text[kRepeatTextMax + 1];
  uint32_t first;
  uint32_t last;
  uint32_t count;
};
std::vector<RepeatEntry> RepeatSnapshot();

// ---- Device time (devtime.cpp).
void WriteDeviceTime();
void TimeSetTimer(uint32_t timer_id);
// A clock difference reported by the data repeater.
void TimeSyncFromData();
// A host changed TimeSync: a pending delayed setting is cancelled.
void TimeSyncCancel();
// The pending delay in seconds (0 none) and the armed timer's id, for tests.
uint32_t TimeSyncPending();
uint32_t TimeSyncTimerId();
// The timer thread: the 10 s repeat watch and the one-shot device-time timer.
void TimerStart();
void TimerStop();
