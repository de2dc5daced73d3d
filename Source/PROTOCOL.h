// PROTOCOL: named TCP interfaces ("n0".."n9"), each with one listening socket, at most one
// client at a time, a push-back buffer for character input, formatted output and a mutex
// that serialises the output of several threads to the client.
//
// Threads: one thread serves a record (started with ProtocolThreadStart). Other threads
// only print to the client under the record's mutex. The socket fields are guarded by the
// record's internal lock; a socket is closed only when no thread can be blocked on it
// (stoppers shut it down, wait for the users to leave, then close).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/mutex/mutex.h"

struct ProtocolKind {
  const char* name;
  uint32_t code;
};

// Push-back capacity: 512 bytes of which 511 are used.
constexpr int kProtocolPushBackSize = 512;

// Internal state of a record; only PROTOCOL touches it.
struct ProtocolInternals {
  std::mutex lock;                     // guards the socket fields and `users`
  std::condition_variable idle;        // signalled when `users` drops
  std::thread thread;                  // the serving thread (joinable while one runs)
  std::atomic<bool> stop{false};       // the serving thread is asked to end
  std::atomic<bool> alive{false};      // the serving thread runs (cleared by itself at the end)
  std::atomic<int> listen_state{0};    // 0 pending, 1 listening, -1 listen failed
  std::condition_variable listened;    // signalled when listen_state changes
  bool has_mutex = false;              // ProtocolListen "creates" the mutex, ProtocolClose drops it
  int client_users = 0;                // threads inside a send/recv on the client socket
  int listen_users = 0;                // threads inside accept on the listening socket
  int prepared_listen = -1;            // a socket bound ahead of a restart, taken by ProtocolListen
  int64_t line_deadline_ms = 0;        // steady clock: end of the statement begun, or of the idle time
  bool statement_begun = false;        // a byte of a statement came and its line has not ended
  bool line_timed_out = false;         // the session was ended by the line limit
  std::thread::id serving_id;          // the serving thread (set by itself, under lock)
  bool launched = false;               // `thread` holds the serving thread (set under lock)
  bool output_dropped = false;         // the client was dropped for the output it left unsent
  size_t dropped_unsent = 0;           // bytes it left unsent then
};

struct ProtocolRecord {
  const char* name = nullptr;          // "n0".."n9"; a record without name ends a table
  const ProtocolKind* kind = nullptr;
  int32_t tz = 0;                      // time-zone index (the measuring service's stamps)
  int listen_socket = -1;
  int client_socket = -1;
  unsigned char pushback[kProtocolPushBackSize] = {};
  int pushback_count = 0;
  uint16_t port = 0;
  uint8_t hset[7] = {};                // height levels written here (measuring service)
  const char* bind_address = nullptr;  // null or "" = all addresses
  int print_limit = 511;               // most characters one ProtocolPrintf sends
  // bind_address, print_limit, output_backlog and line_limit_ms are set before the serving
  // thread starts and stay as they are while it runs: other threads read them unguarded.
  // 0: a send waits until the client has taken the bytes. Above 0: sends never wait; the
  // client's socket holds at most about this many bytes, and a client that leaves it full
  // (it does not read) is dropped (see ProtocolTakeOutputDrop). Set before the client is
  // accepted.
  size_t output_backlog = 0;
  // 0: ProtocolGetc waits for input without limit. Above 0: a statement must be ended (LF)
  // within this many ms of its first byte (NUL, CR and LF begin none), and a client that has
  // begun none for this long gives way to the next one as soon as one waits; else
  // ProtocolGetc gives -1 as if it had gone (see ProtocolTakeLineTimeout). So a silent or
  // trickling client cannot hold the interface, and an idle one keeps it while nobody else
  // asks for it. Set before the thread starts; constant while it runs.
  int line_limit_ms = 0;
  zx::OwnedMutex mutex;                // kept for the record's lifetime (waiters may sleep on it)
  ProtocolInternals in;

  // A thread still serving the record is ended first (ProtocolThreadStop).
  ~ProtocolRecord();
};

// Body of a serving thread.
using ProtocolThreadBody = void (*)(ProtocolRecord* record);

// Listening socket on the record's address and port (backlog 5), or -1 when the name is not
// "n" and one digit or the socket cannot listen. Gives the record its mutex.
int ProtocolListen(ProtocolRecord* record);
// Empties the push-back buffer, drops a previous client, releases the record's mutex (when
// the caller still holds it), accepts one client. Returns the client socket or -1 (also when
// the record is being stopped).
int ProtocolAccept(ProtocolRecord* record);
// Hands ProtocolListen a socket already listening on the record's new port (restart).
void ProtocolSetPreparedListen(ProtocolRecord* record, int listen_fd);
// Moves the record's listening to `listen_fd` (already listening on `port`) in place: the old
// listening socket is closed and the current client dropped. Only for the serving thread
// itself (it is not blocked in accept then), e.g. when its own client changes the port.
void ProtocolMoveListen(ProtocolRecord* record, int listen_fd, uint16_t port);
// Ends the current client (shutdown, wait for users, close); the listening socket stays.
void ProtocolDropClient(ProtocolRecord* record);
// Closes listening socket, mutex and client socket.
void ProtocolClose(ProtocolRecord* record);

// Next character: the last pushed-back one, else one byte from the client. Returns 0..255,
// so the byte 0xFF is told apart from -1 (failure: no client, receive error or peer gone).
int ProtocolGetc(ProtocolRecord* record);
// Pushes c back (its low 8 bits); returns c, or -1 when 511 characters are already pushed back.
int ProtocolUngetc(int c, ProtocolRecord* record);
// Reads up to size-1 characters: CR skipped, stops at LF, NUL, failure or full buffer.
// Returns buffer (NUL-terminated), or null when size is 0.
char* ProtocolReadLine(char* buffer, size_t size, ProtocolRecord* record);
// Formats at most record->print_limit characters (cut beyond) and sends them in one send.
// Returns the bytes sent, -1 without client.
int ProtocolPrintf(ProtocolRecord* record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Sends raw bytes with one send (bytes sent or -1). With an output backlog, a send the
// client's full socket cannot take drops the client and gives -1.
int ProtocolWrite(ProtocolRecord* record, const void* data, size_t size);
// For the serving thread, once its client is gone: true when it was dropped for a full
// output backlog, with the bytes it left unsent; the mark is cleared.
bool ProtocolTakeOutputDrop(ProtocolRecord* record, size_t* unsent);
// For the serving thread, once its client is gone: true when the line limit ended it; the
// mark is cleared.
bool ProtocolTakeLineTimeout(ProtocolRecord* record);
// Sends one byte; returns the character (0..255) or -1.
int ProtocolPutc(int c, ProtocolRecord* record);
// Waits for the record's mutex without time-out: 0, or -1 without mutex.
int ProtocolLock(ProtocolRecord* record);
// Releases the record's mutex: 0 without mutex, else 1 released / 0 not the owner.
int ProtocolUnlock(ProtocolRecord* record);

// Starts `body` on a new thread for the record (after ending any thread still recorded).
// Returns 0, or -1 when no thread could be created.
int ProtocolThreadStart(ProtocolRecord* record, ProtocolThreadBody body);
// Waits until the serving thread has listened or failed (at most timeout_ms); true when it
// listens and still runs.
bool ProtocolThreadWaitListening(ProtocolRecord* record, int timeout_ms);
// The same wait, telling the three outcomes apart: 1 the thread listens, -1 its listen
// failed or it ended, 0 it did not report within timeout_ms (it never ran).
int ProtocolThreadAwaitListen(ProtocolRecord* record, int timeout_ms);
// How long a service's start waits for an interface thread's first report. The thread's
// listen is a few system calls; the wait guards only against a thread that never runs. At
// 5 s, starts failed on two loaded processors with no reason told: the new thread had not
// yet run.
inline constexpr int kProtocolListenWaitMs = 60000;
// The reason an event gives for a start that waited out kProtocolListenWaitMs.
inline constexpr const char kProtocolThreadDidNotRun[] = "its thread did not run within 60 s";
// Ends the serving thread: asks it to stop, shuts its sockets down, joins it, then closes
// the record (ProtocolClose). Safe when no thread runs.
void ProtocolThreadStop(ProtocolRecord* record);
// True while a thread serves the record.
bool ProtocolThreadAlive(const ProtocolRecord* record);
// For the serving thread: true once it is asked to end.
bool ProtocolStopRequested(const ProtocolRecord* record);
// True when the calling thread is the one serving the record.
bool ProtocolIsServingThread(ProtocolRecord* record);
// For the serving thread: reports the result of its listen (1 listening, -1 failed).
void ProtocolReportListen(ProtocolRecord* record, int state);
