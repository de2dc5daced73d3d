// The send service's input parser: cuts the received bytes into lines (CR LF lines, or
// HostFrames answered with a FrameReceipts frame) and hands each line on.
//
// Pure logic over one buffer id; the caller supplies where lines and receipts go. Runs on
// the n4 interface thread only, which alone owns the buffer and the frame state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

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

// Every byte below LF removed in place, nothing appended; returns the new length.
size_t SendStripChunk(char* data, size_t length);

// Lines across receives. A line ends with CR LF; what follows the last CR LF of a receive
// waits for the rest of its line, however many receives it takes. A sender that ends each
// line by its send and a pause (the send client) is served by the caller: after a short
// silence it flushes what waits as a line of its own. A line longer than `limit` characters
// is handed on cut to its first `limit` characters, the moment the limit is passed; what
// follows up to its line end is dropped and counted.
struct SendCarry {
  std::string pending;      // the unfinished line, without line end
  bool dropping = false;    // inside the rest of a cut line: bytes are dropped up to CR LF
  bool dropped_cr = false;  // the last dropped byte was a CR (a CR LF may span receives)
  bool flushed_cr = false;  // silence ended a line at its CR: an LF next is that line's end
  uint64_t cut_lines = 0;   // lines cut so far
  uint64_t dropped_bytes = 0;
};
// Takes one stripped receive; returns the bytes for the parser, every line ended by CR LF
// (empty when the receive only continued an unfinished line).
std::string SendJoinChunk(SendCarry& carry, const char* data, size_t length, size_t limit);
// The unfinished line with CR LF (empty when none waits; a CR it ended with is left out);
// nothing waits afterwards, and the rest of a cut line is no longer waited for. When it
// ended with a CR, an LF that comes next is taken as the rest of that line end.
std::string SendFlushCarry(SendCarry& carry);
// True while something of a line waits (its beginning, or the rest of a cut line).
bool SendCarryWaits(const SendCarry& carry);
