// The message-text module: the bilingual table of every library, service and device
// message; codes to texts and texts back to codes.
//
// Texts are bytes in the system's code page (Windows-1252). 0x01 in a table text stands
// for one inserted word or more and matches as in a STRING pattern.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct MessageText {
  uint32_t code;  // a MessageCode, or the bare numbers 0 and 111
  const char* german;
  const char* english;
};

constexpr int MessageTextCount = 61;
// The table as the communication service, the data repeater and the operator program hold it.
extern const MessageText MessageTextTable[MessageTextCount];
// The send service and the send client hold a copy that differs only in this row.
constexpr int MessageSendRowIndex = 14;
extern const MessageText MessageSendRow;

// Makes every lookup of this process use the send programs' copy of the table (on) or the
// common one (off, the initial state). Set once by the send programs at start.
void MessageUseSendTable(bool on);
// Row index (0..MessageTextCount-1) of the table in use.
const MessageText& MessageTextRow(int index);

constexpr uint16_t MessageGerman = 1;
constexpr uint16_t MessageEnglish = 2;
// Language of MessageGetText: German initially; MessageGetCode sets it to the language of
// the text it recognised. One per process; atomic only so that threads never tear it.
extern std::atomic<uint16_t> MessageLanguage;

constexpr uint32_t MessageUnknownCode = 0xE000FFFF;

// Text of code into buffer (size bytes with the NUL): the operating system's text of the
// code, else the table's text in MessageLanguage, else "Unbekannter Fehler hex <code>".
// 0 found, 1 unknown. Any buffer of at least one byte is always filled.
int MessageGetText(uint32_t code, char* buffer, size_t size);
// Code of a message text in either language (also inside a message line of the measuring
// service); MessageUnknownCode when no row matches.
uint32_t MessageGetCode(const char* text);

// The language of a program's own texts, one rule for every program: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty decides; German when it begins with "de",
// English otherwise and when none is set.
bool MessageLocaleGerman();
