// COM: the program's one link to a measuring system, a serial port ("COM<n>") or a TCP
// client connection ("a.b.c.d[:port]"), chosen by the form of the address text. A reader
// thread appends what arrives to the link's receive buffer and calls the program's
// service_hooks.processReceived (HOOKS.h);
// LinkWrite sends. A TCP link acknowledges every chunk with LinkAck, probes a silent
// connection and reconnects by itself.
//
// Threads: the reader thread owns the socket's connection state; LinkWrite runs on any
// thread under the link's socket lock (the socket is replaced or closed only under that
// lock). The receive buffer is used by the reader thread and that hook only.
#pragma once
#include <cstdint>

#include "Source/SERVICE.h"

// The byte a TCP link sends after every received chunk and as keep-alive probe.
constexpr uint8_t LinkAck = 0;

constexpr int kLinkAddressMax = 28;     // characters of an address text that count
constexpr int kLinkAddressSize = 32;    // room for an address text with its NUL
constexpr uint32_t kLinkChunk = 2048;   // bytes of one receive
constexpr int kLinkSilenceMs = 5000;    // a receive without data ends after this long

constexpr MessageCode MessageLinkLost = 0xA0004E2F;       // warning: reconnecting
constexpr MessageCode MessageLinkConnected = 0x20004E30;  // information: TCP connected
constexpr MessageCode MessageLinkSerialOpen = 0x20004E31; // information: serial port open

// Once per process: buffers and the receive buffer; 0 / 1.
int LinkInit(void);
// LinkClose, then the receive buffer is emptied and deleted.
void LinkExit(void);
// Opens the link named by address (at most 28 characters count): TCP when the part before
// the first ':' is a dotted IPv4 address and the part after it is empty (port 23) or a
// 16-bit number; else the serial port named by the whole text at baud. 0 when the reader
// runs (a TCP link connects later), 1 after reporting the failure.
int LinkOpen(const char* address, uint32_t baud);
// Ends the reader thread and closes port and socket.
void LinkClose(void);
// Sends length bytes on the link: 0 when all were taken, 1 otherwise (also without link).
int LinkWrite(const void* data, uint32_t length);
// One send on socket: 0 when all length bytes were sent, 1 otherwise or for socket -1.
int LinkSend(int socket, const void* data, uint32_t length);
// Reads at most maximum of the bytes waiting at the serial port; 0 when none wait or the
// read fails.
uint32_t LinkReadSerial(void* buffer, uint32_t maximum);
// The reader's wait before it first connects or reads (default 1000) and the silence limit
// (default kLinkSilenceMs), ms, from the next LinkOpen on. Only tests shorten them; values
// below 1 keep the current ones.
void LinkSetTimes(int start_wait_ms, int silence_ms);
// Holds and releases the reader thread (pause and continue of the service).
void LinkSuspend(void);
void LinkResume(void);
// The receive buffer's id.
int32_t LinkBufferId(void);
// True while the link works: a serial port is open, or a TCP connection is up and no
// stretch of failures is open (a connection lost, and none since that brought data or
// answered a probe).
bool LinkIsUp(void);
// True once the link has worked since the program started: a link that never came up yet is
// still starting, one that worked and is not up now is lost.
bool LinkWasUp(void);
// The data repeater's form of the TCP reader: a chunk whose last two bytes are CR and NUL
// gets LF in place of the NUL before the bytes below LF are removed, and a chunk is
// acknowledged only after the receive hook has taken what it completed, so that an
// acknowledged line has been handed on. Set before LinkOpen.
void LinkUseDataReader(bool on);

// The TCP address of a text: true for "a.b.c.d" with an optional ':' and port (empty: 23);
// ip and port in host order.
bool LinkTcpAddress(const char* text, uint32_t* ip, uint16_t* port);
