// The measuring service's interface table `protocols` (n0..n6 and an end record) and the
// threads that serve n0 (command interpreter), n1 and n2 (output-only data lines).
// n3..n6 belong to other services; only their ports, zones and level masks are kept here.
//
// Output to an interface's client: take ProtocolLock (&protocols[n]), ProtocolPrintf ...,
// ProtocolUnlock. Printing without a client sends nothing (-1), callers need not check.
#pragma once
#include <cstdint>

#include "Source/PROTOCOL.h"

constexpr int kProtocolCount = 7;  // n0..n6; protocols[7] is the end record

extern const ProtocolKind kProtocolKindStd;   // "stdprtcl", 0: n0..n2
extern const ProtocolKind kProtocolKindNone;  // "none", 0xFFFF: n3..n6

// Index 0..6 = n0..n6, index 7 has no name. Ports, zones and masks are filled by the settings
// loader before ProtocolStartAll; the port command changes ports through ProtocolRestart.
extern ProtocolRecord protocols[kProtocolCount + 1];

// Set by the command interpreter when it has written a prompt; LogMessage writes "\r\n" first
// when it is set and clears it. Written only under n0's mutex.
extern uint8_t prompt_pending;

// Address on which n0 listens (it takes commands without log-in): the service setting
// `CommandAddress` (REG_SZ under the service's Parameters key), "127.0.0.1" when missing.
// Read by ProtocolStartAll. n1 and n2 listen on all addresses.
extern char command_address[64];

// Starts one ProtocolThread for each named record among n0..n2; waits until each listens.
// Returns 0, or -1 (all stopped again) when one of them cannot listen.
int ProtocolStartAll();
// Ends the threads of n0..n2 and closes their records.
void ProtocolStopAll();
// Moves interface `index` (0..2) to `port`. The new port is bound first: when that fails the
// interface keeps serving its old port, a level-2 message says so, and -1 is returned.
int ProtocolRestart(int index, uint16_t port);
// Ends the thread of interface `index` (0..2 only) and closes its record.
void ProtocolStop(int index);
// Body of an interface thread (listen, then one client after another).
void ProtocolThread(ProtocolRecord* record);
