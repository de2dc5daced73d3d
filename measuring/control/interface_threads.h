// The threads that serve the measuring service's interfaces n0 (command interpreter), n1 and
// n2 (output-only data lines); the table they serve is measuring/station/interfaces.h.
#pragma once
#include <cstdint>

#include "measuring/station/interfaces.h"

// Warning event when a client of n0..n2 is dropped because it left its backlog full (the
// measurement's lines and the interpreter's replies never wait for a client): strings
// interface, client address:port, bytes it left unsent.
constexpr uint32_t kDataClientDroppedEvent = 0xA0002721;
// Warning event when n0's client is ended for not finishing a statement within the limit
// of its first byte, or for having begun none that long while another client waits:
// strings interface, client address:port, the limit in ms.
constexpr uint32_t kCommandClientIdleEvent = 0xA0002723;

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
