// PIPES: the 160-byte PipeRecord, its text form HostLine for the host TCP links, named-pipe
// servers (one thread per pipe, each complete request handed to the program's
// service_hooks.dispatchRequest, HOOKS.h) and the
// client PipeTransact, which sends a text of any length in pieces and takes the reply.
//
// Threads: each served pipe has its own thread, which alone uses its server's buffer. The
// list of servers is guarded by the module's lock; start, stop and removal run on the
// program's control thread. Every PipeTransact of a process holds PipeClientSemaphore
// for its whole exchange.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <semaphore>
#include <sys/types.h>
#include <thread>

#include "platform/pipe/pipe.h"

struct ProtocolRecord;

constexpr int kPipeTextSize = 150;   // text bytes of a record (NUL-terminated)
constexpr int kPipePieceMax = 149;   // characters of text one record carries
constexpr int kHostLineSize = 174;   // a HostLine with its NUL
constexpr int kHostLineHeader = 23;  // "%04x;%04x;%04x;%04x;%02x;"

// One message of every pipe and host link; little-endian, copied in and out as a value.
struct PipeRecord {
  uint16_t receiver;
  uint16_t sender;
  int16_t type;
  uint16_t status;
  uint8_t session;            // host session 1..255, 0 = none
  char text[kPipeTextSize];   // NUL-terminated
  uint8_t end;                // always 0
};
static_assert(sizeof(PipeRecord) == 160, "a PipeRecord is 160 bytes");
static_assert(offsetof(PipeRecord, session) == 8 && offsetof(PipeRecord, text) == 9 &&
                  offsetof(PipeRecord, end) == 159,
              "PipeRecord layout");

// Addresses.
constexpr uint16_t AddrKomm = 1;
constexpr uint16_t AddrError = 2;
constexpr uint16_t AddrData = 3;
constexpr uint16_t AddrHost = 4;
constexpr uint16_t AddrDevice = 5;
constexpr uint16_t AddrSendPort = 6;
constexpr uint16_t AddrSend = 9;

// Statuses.
constexpr uint16_t StatusOk = 0;
constexpr uint16_t StatusMore = 1;
constexpr uint16_t StatusEmpty = 2;
constexpr uint16_t StatusRefused = 8;
constexpr uint16_t StatusTimeout = 16;
constexpr uint16_t StatusWritten = 32;
constexpr uint16_t StatusPassedOn = 64;
constexpr uint16_t StatusNotLoggedIn = 128;

// Types.
constexpr int16_t CmdLine = 0;
constexpr int16_t CmdNewData = 3;
constexpr int16_t CmdLogin = 4;
constexpr int16_t CmdLoginForce = 5;
constexpr int16_t CmdLogout = 6;
constexpr int16_t CmdUserWaiting = 10;
constexpr int16_t CmdLinkLost = 11;
constexpr int16_t CmdStatus = 12;
constexpr int16_t CmdDeviceMessage = 14;
constexpr int16_t CmdPoll = 15;
constexpr int16_t CmdTestInput = 17;
constexpr int16_t CmdTimeSync = 18;
constexpr int16_t CmdPort = 19;
constexpr int16_t CmdTimeCorrection = 20;
// What a negative type becomes on the host route of PipeTransact.
constexpr int16_t kPipeHostNegativeType = 1234;

// The reply to a piece with StatusMore.
constexpr const char* kPipeWaitForMore = "Warte auf mehr...";

// One served pipe; the node data of the module's pipe list.
struct PipeServer {
  std::thread thread;
  zx::pipe::Listener pipe;        // the listening socket (fd -1 while closed)
  int wake_fd = -1;               // wakes the thread when it is to end
  std::atomic<bool> stop{false};  // the thread is asked to end
  char* name = nullptr;           // a copy of the pipe name
  uint32_t name_size = 0;
  int32_t id = -1;                // -1 until listed
  int32_t buffer_id = -1;         // collects the pieces of one request
  pid_t thread_id = 0;
  volatile uint32_t ready = 0;    // set by the thread when it runs
};

// Serialises every PipeTransact of the process (count 1, maximum 1).
extern std::binary_semaphore PipeClientSemaphore;

// Once per process: buffers, lists, the pipe list; 0 / 1.
int PipeInit(void);
// Removes every server, destroys the pipe list, clears the init flag.
void PipeExit(void);

// Lists, creates and starts a server of the pipe; 0, or 1 (server removed again).
int PipeStartServer(const char* pipe_name);
// A new listed server (zero-filled, with buffer and name copy), or null.
PipeServer* PipeNewServer(const char* pipe_name);
// Creates the server's named pipe; 0 / 1.
int PipeCreate(PipeServer* server);
// Starts the server's thread and waits up to 2000 ms for it to run; 0 / 1.
int PipeStartThread(int32_t id);
// The body of a server's thread.
void PipeServerThread(PipeServer* server);
// Ends the thread and closes the pipe; 0, 1 for a null server.
int PipeStop(PipeServer* server);
int PipeStopId(int32_t id);
void PipeStopAll(void);
// Closes and creates the server's pipe again; PipeCreate's result.
int PipeRecreate(PipeServer* server);
// Creates the pipe and starts the thread again.
void PipeRestart(int32_t id);
void PipeRestartAll(void);
// Stops and frees a server and unlists it; 0 / 1.
int PipeRemove(int32_t id);
void PipeRemoveAll(void);
// The listed server of an id, or null.
PipeServer* PipeLookup(int32_t id);

// "\\" + host + local_name from its fourth character on, in a block of LocalAlloc that the
// caller frees with LocalFree; null for a null argument or too short a name.
char* PipeHostName(const char* host, const char* local_name);

// All fields 0, text empty.
void PipeClearRecord(PipeRecord* record);
// Sets sender, receiver, type and session; status and text stay.
void PipeSetHeader(PipeRecord* record, uint16_t sender, uint16_t receiver, int16_t type,
                   uint8_t session);

// Sends text (length characters) in pieces of up to 149 characters with request's header and
// takes the reply to the last piece. 1 done, 0 failed (reply status StatusTimeout when the
// pipe was busy, missing or silent). Receiver AddrHost: the pieces go as HostLines to the
// client of the host link (PipeSetHostLink) and no reply is read. timeout_ms 0: 4 ms per
// character plus 5600 ms.
int PipeTransact(const char* text, uint32_t length, PipeRecord* request, PipeRecord* reply,
                 const char* pipe_name, uint32_t timeout_ms);
// The record whose client PipeTransact writes host records to (null: none).
void PipeSetHostLink(ProtocolRecord* record);

// The record as HostLine in line (size bytes): 174 (with NUL), 173 (size exactly 173), or 0
// for a smaller size (the part of the header that fits is written).
int PipeEncodeLine(const PipeRecord* record, char* line, size_t size);
// Reads a HostLine of length bytes (bytes beyond length count as 0) into record: 160, or 0
// when the five hexadecimal header fields, each ended by ';', cannot be read. The text is
// the 150 bytes at offset 23 whatever the header's length; the end byte is 0.
int PipeDecodeLine(const char* line, size_t length, PipeRecord* record);
