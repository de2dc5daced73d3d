// The operator program's link to the communication service: one TCP client socket to its
// host link (n3) with a reader thread, PipeTransact carrying PipeRecords as HostLines over
// that socket, and the hand-over of each received record either to the waiting transaction
// or to DispatchRequest.
//
// Threads: the UI thread and the poll thread call PipeTransact (serialised by
// PipeClientSemaphore); the reader thread owns the socket's connection state, fills the
// reply slot (guarded by its own lock) or calls DispatchRequest. The socket is replaced or
// closed only under the socket lock, which LinkWrite holds while it sends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Source/PIPES.h"

namespace pultara {

constexpr uint8_t HostAck = 0x06;
constexpr int kLinkAddressMax = 28;   // characters of an address that count
constexpr int kLinkPortTextMax = 7;   // characters of the port text that count
constexpr uint16_t kLinkDefaultPort = 23;
constexpr uint32_t kLinkChunk = 2048;
constexpr int64_t kLinkBlockingLimitMs = 5000;  // a blocked connect or receive ends after this
constexpr int kLinkHookStepMs = 100;

// PipeInit of the library, remembered so that PipeTransact refuses to run before it; 0 / 1.
int PipeReadyInit();
// PipeExit of the library; PipeTransact refuses again.
void PipeReadyExit();

// Once: buffers and the receive buffer; 0 / 1.
int LinkInit();
// Connects to "host[:port]" (at most 28 characters; port 23 when none): 0 when the reader
// runs (it connects by itself and keeps reconnecting), 1 when no socket could be made.
int LinkOpen(const char* address);
// Why the last LinkOpen gave 1.
constexpr int kLinkOpenOk = 0;
constexpr int kLinkOpenUnknownHost = 1;
constexpr int kLinkOpenBadPort = 2;
constexpr int kLinkOpenNoSocket = 3;
int LinkOpenFailure();
// The error (errno) of the reader's last failed connect; 0 once a connect succeeded.
int LinkConnectError();
// Ends the reader thread and closes the socket.
void LinkClose();
// LinkClose, then the receive buffer is deleted.
void LinkExit();
int32_t LinkBufferId();
// One send: 0 when all length bytes went out, 1 when fewer, -1 without a socket.
int32_t LinkWrite(const void* data, uint32_t length);
// One step of the blocking emulation: adds a step to the elapsed time of the current
// blocking call; true when the call is to be cancelled (more than 5000 ms blocked).
bool LinkBlockingHook();

// Splits an address into host text and port: the address is cut to 28 characters, the
// host is the part before the first ':', the port the text after it (at most 7 characters)
// read as "%hu" (23 when there is no ':'). false when a port text is there but is no number.
bool LinkSplitAddress(const char* address, std::string* host, uint16_t* port);

// The time-out of a transaction: timeout_ms, or for 0 (length + 150) * 20000 / 5000 + 5000.
uint32_t TransactTimeout(uint32_t length, uint32_t timeout_ms);

// Drops the bytes 0x01..0x09 of a chunk in place, closing the gaps; the new length.
size_t LinkStripControl(char* chunk, size_t length);

// One request and its answer over the link, piece by piece (the library's arguments;
// pipe_name is not used): 1 done, 0 failed (reply status StatusTimeout after no answer).
int PipeTransact(const char* text, uint32_t length, PipeRecord* request, PipeRecord* reply,
                 const char* pipe_name, uint32_t timeout_ms);

// Called by the reader with the receive buffer and the bytes just decoded: hands each
// record to the waiting transaction, or else to DispatchRequest.
void SendingDeliver(int32_t buffer_id, int32_t length);

// Handles one received message: its lines go to the console in console mode, else to the
// session by sender and type.
int DispatchRequest(char* text, uint32_t length, PipeRecord* record, PipeRecord* scratch);

// The program's error hook (service_hooks.reportError, set by main): the text of the code
// in a plain message box.
int ReportErrorBox(const char* file, int line, uint32_t code);

}  // namespace pultara
