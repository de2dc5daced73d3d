// The command language's words, listing headings and line templates in the German and the
// English form of the measuring side, and the lookup of the form in force.
#pragma once
#include <cstdint>

struct DialectRow {
  uint32_t id;
  const char* german;
  const char* english;
};

// 2: English forms; any other value: German. Set by the session when it learns the
// language of the measuring side.
extern uint16_t DialectWord;

// Rows and row count of group 0..11; no rows and 0 for any other group.
const DialectRow* DialectGroup(int group, int* count);
// Text of row id of the group in the dialect in force; "" when absent.
const char* KeywordText(uint32_t id, int group);
// The same lookup in a fixed column.
const char* GermanText(uint32_t id, int group);
const char* EnglishText(uint32_t id, int group);
// Id of the first row whose text in the dialect in force equals text; 65535 when none.
uint16_t KeywordId(const char* text, int group);
