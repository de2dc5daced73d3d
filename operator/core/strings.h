// The operator program's string table: 118 texts, ids 1 to 118, in German and English,
// and the message formatter that fills their inserts (%1..%9, %1!i!, %1!c!, %n).
//
// The texts are shown to the operator only, so they are kept as UTF-8.
#pragma once
#include <initializer_list>
#include <string>

namespace pultara {

constexpr int kStringCount = 118;

constexpr int kLanguageGerman = 1;
constexpr int kLanguageEnglish = 2;

// The interface language: German when the first set of LC_ALL, LC_MESSAGES and LANG begins
// with "de", else English. Decided once; SetStringLanguage overrides it.
int StringLanguage();
void SetStringLanguage(int language);

// Text id in the interface language; "" for an id outside 1..118.
const char* StringText(int id);
const char* StringTextIn(int id, int language);

// Fills the inserts of a template: %1..%9 take args[0..8] (a "!fmt!" after the number is
// skipped: the caller passes the insert already as text), %n is a line break, %% a '%'.
std::string FormatInserts(const char* text, std::initializer_list<std::string> args);
// FormatInserts of string id.
std::string StringFormat(int id, std::initializer_list<std::string> args = {});

}  // namespace pultara
