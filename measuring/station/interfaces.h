// The measuring service's interface table `protocols` (n0..n6 and an end record).
// n3..n6 belong to other services; only their ports, zones and level masks are kept here.
// The threads that serve n0..n2 are the command side's (measuring/control/interface_threads.h).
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
