// BUFFER: growable byte buffers addressed by integer ids.
#include "BUFFER.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CHAIN.h"
#include "COMMON.h"
#include "UTILITY.h"

namespace {

// The id registry, shared by every thread that creates, deletes or looks up a buffer:
// the list of records (whose current node every lookup moves), its id, the init flag and
// the id counter. g_registry_lock guards them, so a lookup on one thread never leaves the
// current node where another thread's create or delete is about to act.
std::mutex g_registry_lock;
int32_t g_buffer_list = 0;
bool g_initialised = false;
int32_t g_last_id = 0;

constexpr uint32_t kUnknownId = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kBadParameter = 87;
constexpr uint32_t kCannotRemoveChain = 0xE0004E28;
constexpr uint32_t kDumpNotWritten = 0xE0004E2C;
// Lengths stay addressable by the signed position.
constexpr uint64_t kMaxLength = 0x7FFFFFFFu - BufferGrain;

uint32_t GrownCapacity(uint64_t length) {
  return static_cast<uint32_t>((length / BufferGrain + 1) * BufferGrain);
}

// Walks the list from its start and leaves its current node on the match. Lock held.
BufferRecord* FindLocked(int32_t id) {
  if (ChainRewind(g_buffer_list) == nullptr) return nullptr;
  for (auto* record = static_cast<BufferRecord*>(ChainCurrent(g_buffer_list)); record != nullptr;
       record = static_cast<BufferRecord*>(ChainNext(g_buffer_list))) {
    if (record->id == id) return record;
  }
  return nullptr;
}

// The record of id, or null after reporting an unknown id at the caller's line.
BufferRecord* Find(int32_t id, int line) {
  BufferRecord* record;
  {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    record = FindLocked(id);
  }
  if (record == nullptr) ReportError(__FILE__, line, kUnknownId);
  return record;
}

void Empty(BufferRecord* record) {
  std::free(record->data);
  record->data = nullptr;
  record->capacity = 0;
  record->length = 0;
  record->position = 0;
}

}  // namespace

uint16_t BufferInit() {
  std::lock_guard<std::mutex> hold(g_registry_lock);
  if (g_initialised) return 0;
  ChainInit();
  if (ChainCreate(&g_buffer_list) != 0) return 1;
  g_initialised = true;
  return 0;
}

uint16_t BufferExit() {
  uint16_t result = 0;
  {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    if (g_buffer_list != 0 && ChainDestroy(&g_buffer_list) == 0) {
      g_buffer_list = 0;
    } else {
      result = 1;
    }
    g_initialised = false;
  }
  if (result != 0) ReportError(__FILE__, __LINE__, kCannotRemoveChain);
  return result;
}

uint16_t BufferCreate(int32_t* id) {
  *id = -1;
  auto* record = static_cast<BufferRecord*>(std::calloc(1, sizeof(BufferRecord)));
  if (record == nullptr) {
    ReportError(__FILE__, __LINE__, kNotEnoughMemory);
    return 1;
  }
  std::unique_lock<std::mutex> hold(g_registry_lock);
  g_last_id = g_last_id == INT32_MAX ? 1 : g_last_id + 1;
  record->id = g_last_id;
  if (ChainInsertAfter(g_buffer_list, record) != 0) {
    hold.unlock();
    std::free(record);
    ReportError(__FILE__, __LINE__, kNotEnoughMemory);
    return 1;
  }
  *id = record->id;
  return 0;
}

uint16_t BufferDelete(int32_t* id) {
  std::unique_lock<std::mutex> hold(g_registry_lock);
  BufferRecord* record = FindLocked(*id);
  if (record == nullptr) {
    hold.unlock();
    ReportError(__FILE__, __LINE__, kUnknownId);
    return 1;
  }
  Empty(record);
  std::free(record);
  ChainRemove(g_buffer_list, ChainRemoveNext);  // the lookup left the current node on it
  return 0;
}

uint16_t BufferAppend(int32_t id, const void* data, uint32_t length) {
  BufferRecord* record = Find(id, __LINE__);
  if (record == nullptr) return 1;
  if (data == nullptr && length != 0) {
    ReportError(__FILE__, __LINE__, kBadParameter);
    return 1;
  }
  if (record->capacity > BufferLimit) {
    // A buffer that nobody drains: keep its content in the dump file and start afresh.
    const bool dumped = UtilDump(record->data, record->length) == 0;
    Empty(record);
    ReportError(__FILE__, __LINE__, BufferOverflowCode);
    // Its content is lost when the dump file could not take it: said as well.
    if (!dumped) ReportError(__FILE__, __LINE__, kDumpNotWritten);
  }
  uint64_t needed = static_cast<uint64_t>(record->length) + length;
  if (needed > kMaxLength) {
    ReportError(__FILE__, __LINE__, kNotEnoughMemory);
    return 1;
  }
  if (record->capacity < needed) {
    uint32_t capacity = GrownCapacity(needed);
    auto* block = static_cast<uint8_t*>(std::calloc(1, capacity));
    if (block == nullptr) {
      ReportError(__FILE__, __LINE__, kNotEnoughMemory);
      return 1;
    }
    if (record->length != 0) std::memcpy(block, record->data, record->length);
    std::memcpy(block + record->length, data, length);
    std::free(record->data);
    record->data = block;
    record->capacity = capacity;
  } else if (length != 0) {
    std::memcpy(record->data + record->length, data, length);
  }
  record->length = static_cast<uint32_t>(needed);
  record->position = 0;
  return 0;
}

uint16_t BufferClear(int32_t id) {
  BufferRecord* record = Find(id, __LINE__);
  if (record == nullptr) return 1;
  Empty(record);
  return 0;
}

uint16_t BufferFind(int32_t id, uint16_t mask, uint16_t pattern, int mode) {
  BufferRecord* record = Find(id, __LINE__);
  if (record == nullptr) return 0;
  record->position = 0;
  if (record->data == nullptr) return 0;
  const uint8_t* bytes = record->data;
  const uint32_t length = record->length;
  const uint8_t mask_low = mask & 0xFF, mask_high = mask >> 8;
  const uint8_t pattern_low = pattern & 0xFF, pattern_high = pattern >> 8;
  switch (mode) {
    case BufferFindAll:
      if (mask != 0 || pattern != 0) return 0;
      record->position = static_cast<int32_t>(length);
      return 1;
    case BufferFindByte:
      for (uint32_t i = 0; i < length; ++i) {
        if ((bytes[i] & mask_low) == pattern_low) {
          record->position = static_cast<int32_t>(i + 1);
          return 1;
        }
      }
      return 0;
    case BufferFindPair:
      for (uint32_t i = 0; i + 1 < length; ++i) {
        if ((bytes[i] & mask_high) == pattern_high && (bytes[i + 1] & mask_low) == pattern_low) {
          record->position = static_cast<int32_t>(i + 2);
          return 1;
        }
      }
      return 0;
    default:
      return 0;
  }
}

uint8_t* BufferData(int32_t id) {
  BufferRecord* record = Find(id, __LINE__);
  return record != nullptr ? record->data : nullptr;
}

char* BufferText(int32_t id) {
  BufferRecord* record = Find(id, __LINE__);
  return record != nullptr ? reinterpret_cast<char*>(record->data) : nullptr;
}

uint32_t BufferLength(int32_t id) {
  BufferRecord* record = Find(id, __LINE__);
  return record != nullptr ? record->length : 0;
}

int32_t BufferPosition(int32_t id) {
  BufferRecord* record = Find(id, __LINE__);
  return record != nullptr ? record->position : 0;
}

uint32_t BufferConsume(int32_t id) {
  BufferRecord* record = Find(id, __LINE__);
  if (record == nullptr) return 0;
  // The position marks bytes of the current content only; a second consume without a
  // find in between drops nothing.
  uint32_t position = record->position > 0 ? static_cast<uint32_t>(record->position) : 0;
  if (position > record->length) position = record->length;
  const uint32_t remainder = record->length - position;
  const uint32_t capacity = GrownCapacity(remainder);
  uint8_t* block = nullptr;
  if (capacity != record->capacity) block = static_cast<uint8_t*>(std::calloc(1, capacity));
  if (block != nullptr) {
    if (remainder != 0) std::memcpy(block, record->data + position, remainder);
    std::free(record->data);
    record->data = block;
    record->capacity = capacity;
  } else if (remainder != 0 && position != 0) {
    std::memmove(record->data, record->data + position, remainder);
  }
  record->length = remainder;
  record->position = 0;
  return record->capacity;
}

BufferRecord* BufferLookup(int32_t id) {
  std::lock_guard<std::mutex> hold(g_registry_lock);
  return FindLocked(id);
}
