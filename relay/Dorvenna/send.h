// Dorvenna, the send service: lines from the send client on n4 and from the pipe
// TO_ZARIX_SEND_DATA go to the one or two hosts connected to n5 and n6.
//
// Threads: one thread per interface (n4 reads and parses; n5/n6 keep their host alive) and
// the pipe server. The interface table is set up by ServiceInit before any thread starts and
// torn down by ServiceExit after all have ended. The host sockets are shared without a lock:
// each line and each keep-alive byte goes out in one send that never waits (PROTOCOL keeps a
// socket open while a send uses it, and ends a connection that could not take a whole send).
#pragma once
#include <cstdint>

#include "Source/PIPES.h"
#include "Source/PROTOCOL.h"

constexpr int kSendInterfaces = 3;                  // n4, n5, n6
// The measuring service's default port of interface n is this plus n.
constexpr uint32_t kSendDefaultPortBase = 55000;
constexpr int kSendLineMax = 2047;                  // characters of one forwarded line with CR LF
constexpr int kSendChunk = 4096;                    // bytes of one receive on n4
// A line the send client left without line end is taken as ended after this much silence
// (the client pauses 100 ms after each send; split writes of one line follow each other
// far more closely).
constexpr int kSendRestSilenceMs = 50;
constexpr int kSendBlockingMs = 5000;               // a blocking socket call is cancelled after this
constexpr int kSendKeepAliveMs = 100;               // a host gets one NUL byte this often
constexpr int kSendHostTakeMs = 1000;               // a line waits this long at most for a host being taken
// The most a host may leave unread (bytes, the socket's send buffer) before it is dropped: a
// host that stopped reading costs the others nothing. Far more than a station sends in a
// minute.
constexpr size_t kSendHostBacklog = 256 * 1024;
// Warning: a host was dropped because it left its lines unread (interface, host, bytes unsent).
constexpr uint32_t kSendHostDroppedEvent = 0xA0002740;
constexpr const char kSendPipeName[] = "\\\\.\\pipe\\TO_ZARIX_SEND_DATA";
constexpr const char kSendMeasureKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
constexpr const char kSendDefaultPort[] = "127.0.0.1:5003";

// The interface table: n4, n5, n6 and a record without name that ends it.
extern ProtocolRecord send_protocols[kSendInterfaces + 1];

// 1 normal, 2 restricted (serial mode or no pipe), 0 before the start.
extern int send_state;

// The service's display name in the system's language (German unless the locale says
// otherwise): "Datensendedienst" / "data sending service".
const char* SendServiceName(void);

// The port of a measuring-service interface from the measuring service's key; see send.cpp.
int ReadProtocolPort(char* text, int interface_number);

// The hooks main installs in the common library (service_hooks, Source/HOOKS.h): start,
// stop, pause and continue, error events, the pipe's requests and the received lines.
void SendInstallHooks();
uint16_t ServiceInit(const char* parameters);
int ServiceExit(void);
int ServiceOnPause(void);
int ServiceOnContinue(void);
int DispatchRequest(char* text, uint32_t length, PipeRecord* request, PipeRecord* reply);
// Parses what n4 (or the link) received and forwards its complete lines.
void ProcessReceived(int32_t buffer_id);

// Starts one thread per named record; 0 when all listen, else everything stopped and -1.
int ProtocolStartAll(void);
void ProtocolStopAll(void);

// The body of each interface thread.
void SendPortThread(ProtocolRecord* record);

// Sends "%s\r\n" once to every connected host (n5, n6), never waiting for one: a host that
// cannot take the whole line is dropped by its interface thread, with an event. Only a host
// being handed over (the one before gone, the next connected) is waited for, kSendHostTakeMs
// at most.
void SendForward(const char* text);
// One line from the parser: forwarded.
void HandleLine(char* line);
