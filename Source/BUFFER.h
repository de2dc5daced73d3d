// BUFFER: growable byte buffers addressed by integer ids, with a two-byte pattern search
// and a step that drops what was read.
//
// The buffer records hang in one CHAIN list of this module. The id registry (that list,
// its current node and the id counter) is guarded, so threads may create, delete and look
// up buffers at the same time; one buffer's contents belong to the threads that use its
// id, which guard it themselves when they share it.
#pragma once
#include <cstdint>

struct BufferRecord {
  int32_t id;
  uint8_t* data;      // block of capacity bytes, null when there is none
  uint32_t capacity;  // a multiple of 4096
  uint32_t length;    // bytes used
  int32_t position;   // just past the last match of BufferFind, 0 when none
};

constexpr uint32_t BufferGrain = 4096;
// A buffer whose capacity exceeds this when data is appended is dumped and emptied first.
constexpr uint32_t BufferLimit = 0x1FFFF;
constexpr uint32_t BufferOverflowCode = 111;

// Modes of BufferFind.
constexpr int BufferFindAll = 0;   // mask and pattern 0: found at once, position = length
constexpr int BufferFindByte = 1;  // (b & mask low) == pattern low
constexpr int BufferFindPair = 2;  // (b1 & mask high) == pattern high, (b2 & mask low) == pattern low

// Once per process: the list of buffers; 0 / 1.
uint16_t BufferInit();
// Destroys the (empty) list of buffers and clears the init flag; 0 / 1 when buffers remain.
uint16_t BufferExit();
// A new empty buffer; its id is stored (-1 first); 0 / 1.
uint16_t BufferCreate(int32_t* id);
// Empties the buffer and frees its record; 0 / 1. The id variable keeps its value.
uint16_t BufferDelete(int32_t* id);
// Appends length bytes (after the size guard), growing the block as needed; position = 0.
// 0 / 1 (the buffer unchanged when memory is short).
uint16_t BufferAppend(int32_t id, const void* data, uint32_t length);
// Frees the block; capacity, length and position 0; 0 / 1.
uint16_t BufferClear(int32_t id);
// Searches from the first byte; 1 found (position set past the match) / 0 (position 0).
uint16_t BufferFind(int32_t id, uint16_t mask, uint16_t pattern, int mode);
// The first byte, null when the buffer has no block or the id is unknown.
uint8_t* BufferData(int32_t id);
// The same pointer, for line readers. The bytes are not NUL-terminated: use BufferLength.
char* BufferText(int32_t id);
// Bytes used; 0 for an unknown id.
uint32_t BufferLength(int32_t id);
// Position of the last BufferFind; 0 for an unknown id.
int32_t BufferPosition(int32_t id);
// Drops the bytes before the position; gives the new capacity (0 for an unknown id).
uint32_t BufferConsume(int32_t id);
// The record of an id, or null.
BufferRecord* BufferLookup(int32_t id);
