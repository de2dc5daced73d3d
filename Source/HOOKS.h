// The calls the common library makes into the program that links it: the service frame's
// start, stop, pause and continue, the error report, the pipe servers' and the link's
// handlers, and a fuller allocator. The program's main (or a test) sets the hooks it has
// before the library's first use and before any of its threads start; afterwards they are
// only read. A hook left null has the fallback named beside it.
#pragma once
#include <cstddef>
#include <cstdint>

struct PipeRecord;

struct ServiceHooks {
  // ---- Service frame (SERVICE.h).
  // Starts the program's work; parameters are the start parameters upper-cased and joined by
  // blanks, or null. 0 running, 2 running with restrictions, 1 failed (the service stops),
  // any other value is reported like 1 but the service runs on. Null: the start fails.
  uint16_t (*serviceInit)(const char* parameters) = nullptr;
  // Called once after the stop; returns 0. Null: nothing to do.
  int (*serviceExit)() = nullptr;
  // PAUSE while running / CONTINUE while paused; return 0. Null: nothing to do.
  int (*serviceOnPause)() = nullptr;
  int (*serviceOnContinue)() = nullptr;

  // ---- Every failure a library function reports (COMMON.h); services pass
  // ServiceReportError. Null: a line on standard error.
  int (*reportError)(const char* file, int line, uint32_t code) = nullptr;

  // ---- Pipe servers (PIPES.h): handles one complete request (text NUL-terminated, length
  // counting the NUL) and fills all of reply, which is sent back. Null: an empty reply.
  int (*dispatchRequest)(char* text, uint32_t length, PipeRecord* request, PipeRecord* reply) = nullptr;

  // ---- The link (COM.h).
  // Called by the reader thread after new bytes were appended to the receive buffer;
  // consumes what it used (BufferConsume) and leaves the rest. Null: the bytes stay.
  void (*processReceived)(int32_t buffer_id) = nullptr;
  // The port of a measuring-service interface (-1: n0), also written into text (room for
  // kLinkAddressSize bytes) after its ':'; 0 when unknown. Null: the address stays as stored.
  int (*readProtocolPort)(char* text, int interface_number) = nullptr;

  // ---- Memory (MEMORY.h): a program's fuller ZarixAlloc and MemTableFree, set together.
  // Null: the local heap.
  void* (*alloc)(uint32_t flags, size_t size, const char* label, uint32_t line, uintptr_t owner) = nullptr;
  void* (*free)(void* block, const char* label, uint32_t line, uintptr_t owner) = nullptr;
};

// The program's hooks; every field null until its main sets them.
extern ServiceHooks service_hooks;
