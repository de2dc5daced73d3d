/*
 * Passes each allocation and free to the program's hooks when they are installed, and to the C
 * heap otherwise. It also searches the owner-keyed table that a fuller allocator fills.
 */
#include "MEMORY.h"

#include <cstdlib>

#include "Source/HOOKS.h"

MemTableEntry g_MemTable[kMemTableRows];
int32_t g_MemTableCount = 0;

void* LocalAlloc(uint32_t flags, size_t size) {
  if (size == 0) size = 1;  // a zero-size request still yields a distinct block
  return (flags & kMemZeroInit) ? std::calloc(1, size) : std::malloc(size);
}

void* LocalFree(void* block) {
  std::free(block);
  return nullptr;
}

void* ZarixAlloc(uint32_t flags, size_t size, const char* label, uint32_t line, uintptr_t owner) {
  if (service_hooks.alloc != nullptr) return service_hooks.alloc(flags, size, label, line, owner);
  return LocalAlloc(flags, size);
}

void* MemTableFree(void* block, const char* label, uint32_t line, uintptr_t owner) {
  if (service_hooks.free != nullptr) return service_hooks.free(block, label, line, owner);
  return LocalFree(block);
}

// Rows fill from the front, so the first free row ends the search. A count above kMemTableRows is
// capped to the size of the array.
MemTableEntry* MemTableFind(uintptr_t owner) {
  int32_t count = g_MemTableCount;
  if (count > kMemTableRows) count = kMemTableRows;
  for (int32_t i = 0; i < count; ++i) {
    MemTableEntry& row = g_MemTable[i];
    if (row.owner == owner) return &row;
    if (row.owner == 0) return nullptr;
  }
  return nullptr;
}

int MemTableRenameOwner(uintptr_t old_owner, uintptr_t new_owner) {
  MemTableEntry* row = old_owner == 0 ? nullptr : MemTableFind(old_owner);
  if (row == nullptr) return -1;
  // old_owner is the address of the caller's variable, so reading through it gives the block that
  // variable holds now. A mismatch means the row no longer matches the variable.
  if (*reinterpret_cast<void* const*>(old_owner) != row->block) return -1;
  row->owner = new_owner;
  return 0;
}
