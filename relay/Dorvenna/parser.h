// The send service's input parser: cuts the received bytes into lines (CR LF lines, or
// HostFrames answered with a FrameReceipts frame) and hands each line on.
//
// Pure logic over one buffer id; the caller supplies where lines and receipts go. Runs on
// the n4 interface thread only, which alone owns the buffer and the frame state.
#pragma once
#include <cstddef>
#include <cstdint>

// Where the parser delivers: `line` gets each NUL-terminated line (it may change the text in
// place); `write` sends a receipt (its result is not looked at).
struct SendParserHooks {
  void (*line)(char* text, void* context);
  int (*write)(const void* data, uint32_t length, void* context);
  void* context;
};

// The receipt frame of each parser state 0..7 (length in the first byte's place of kReceiptLength).
extern const uint8_t kFrameReceipts[8][4];
extern const uint8_t kFrameReceiptLength[8];

// The frame state a parser starts with.
constexpr int32_t kFrameStateInitial = 2;

// The check character of a frame from its start byte to its end byte inclusive.
uint8_t FrameCheck(const uint8_t* bytes, size_t count);

// Frame pass, then line pass over the buffer (what is used is consumed, the rest stays).
void SendParse(int32_t buffer_id, int32_t* state, const SendParserHooks& hooks);

// What the n4 thread makes of one received chunk in place: every byte below LF removed and,
// when bytes remain, CR LF appended (data needs room for two more bytes). Returns the new
// length (0 when nothing remained).
size_t SendFilterChunk(char* data, size_t length);
