// Allocation wrappers in the local heap's calling form, and the owner-keyed memory table.
//
// An owner is the address of the variable in which the caller keeps its block. This
// library form of ZarixAlloc and MemTableFree does not use the table; a program with a
// fuller allocator (the measuring service) installs it as the hooks service_hooks.alloc
// and service_hooks.free (HOOKS.h), which these two then call, and fills g_MemTable.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t kMemZeroInit = 0x40;  // LMEM_ZEROINIT: the block comes zeroed
constexpr int kMemTableRows = 100;

struct MemTableEntry {
  uintptr_t owner;  // 0 in a free row
  void* block;      // null = none
  uint32_t size;    // the largest size asked for by this owner
  uint32_t inUse;   // 1 while the owner holds the block
};

// The table and its row count. Not locked: it belongs to one thread of the program.
extern MemTableEntry g_MemTable[kMemTableRows];
extern int32_t g_MemTableCount;

// The block, or null when the heap is exhausted; flags 0x40 zeroes it. label, line and
// owner are not used by the local heap's form.
void* ZarixAlloc(uint32_t flags, size_t size, const char* label, uint32_t line, uintptr_t owner);
// Frees the block; null (success), as the local heap's free does.
void* MemTableFree(void* block, const char* label, uint32_t line, uintptr_t owner);
// The row of that owner, or null: scans the used rows in order and stops at the first row
// whose owner is that owner or empty.
MemTableEntry* MemTableFind(uintptr_t owner);
// 0, or -1 when the old owner has no row or its row's block is not the block that the old
// owner's variable holds; moves the row to the new owner.
int MemTableRenameOwner(uintptr_t old_owner, uintptr_t new_owner);

// The local heap itself.
void* LocalAlloc(uint32_t flags, size_t size);
void* LocalFree(void* block);
