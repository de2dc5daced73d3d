// What the measuring service hands to the service frame: its start, stop, pause and continue
// hooks, the error report, and the owner-keyed memory table that replaces the frame's plain
// allocation; with main's start-up helpers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Source/HOOKS.h"
#include "Source/MEMORY.h"
#include "Source/SERVICE.h"

// Sets the hooks below in service_hooks (Source/HOOKS.h), with ServiceReportError as the
// error hook. main calls it first; the service's in-process tests install the same.
void ServiceInstallHooks();

// The service frame's hooks (what each does: Source/HOOKS.h).
uint16_t ServiceInit(const char* parameters);
int ServiceExit(void);
int ServiceOnPause(void);
int ServiceOnContinue(void);

// The service's executable as named by the service key's ImagePath (100 characters);
// "C:\Zarix\Kelbrun.exe" when missing or not expandable. Set by main.
extern char ServiceImagePath[100];

// main's start-up helpers, kept apart so tests can run them.
// "SYSTEM\CurrentControlSet\Services\<base name of program_path without extension>".
void ShellServiceKeyFromPath(const char* program_path, char* out, size_t size);
// Reads ImagePath below `service_key` into ServiceImagePath (default when missing).
void ShellReadImagePath(const char* service_key);

// ---- Memory table (used by the measurement thread only; no lock).
// The service's fuller forms of ZarixAlloc and MemTableFree (Source/MEMORY.h), installed as
// their hooks: a block is kept for its owner after MemTableFree and handed back at the
// owner's next ZarixAlloc.
void* MemTableAlloc(uint32_t flags, size_t size, const char* label, uint32_t line, uintptr_t owner);
void* MemTableRelease(void* block, const char* label, uint32_t line, uintptr_t owner);
void MemTableRemove(int index, int32_t* count);
void deFragmentMemTable();

