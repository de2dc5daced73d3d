/*
 * Tests the message table in both directions. MessageGetCode maps a text to its code and, on a
 * match, sets the global MessageLanguage to the language whose text matched. MessageGetText turns
 * a code into text in the current language, prefers system texts, and falls back to an
 * unknown-code text. The fixture resets the language to German and turns the send table off before
 * and after each test, because both are globals that later lookups read. TearDown also requires
 * that no lookup reported an error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Source/MESSAGE.h"
#include "report_double.h"

namespace message_test {

namespace {

class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLanguage = MessageGerman;
    MessageUseSendTable(false);
    ClearReportedErrors();
  }
  void TearDown() override {
    EXPECT_TRUE(ReportedErrors().empty());  // unknown codes and texts are answers, not failures
    MessageLanguage = MessageGerman;
    MessageUseSendTable(false);
  }
};

// One recognition case: the text, the code expected for it, and the language MessageLanguage must
// hold afterwards.
struct CodeCase {
  std::string text;
  uint32_t code;
  uint16_t language;
};

class MessageCode : public MessageTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(MessageCode, RecognisesTextInEitherLanguage) {
  const CodeCase& c = GetParam();
  EXPECT_EQ(MessageGetCode(c.text.c_str()), c.code) << c.text;
  // The matched language is visible only through the atomic global, so it is read back after each
  // lookup.
  EXPECT_EQ(MessageLanguage.load(), c.language) << c.text;
}

// The cases show the matcher's rules. A prefix ending in "? " is skipped, and a leading control
// byte is ignored. Inserts take any words or none, but words after the row's text must match.
// Accented bytes must match exactly, so a transliterated spelling is unknown. A text with more
// after the division message matches the row that has those inserts, not the shorter row.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageCode,
    ::testing::Values(
        CodeCase{"Pipe konnte nicht erzeugt werden", 0xE0004E25, MessageGerman},
        CodeCase{"Can't create pipe", 0xE0004E25, MessageEnglish},
        CodeCase{"Antenne 3 defekt", 0xE0000027, MessageGerman},
        CodeCase{"antenna 3 defective", 0xE0000027, MessageEnglish},
        CodeCase{"STA 202401011230 UTC ? antenna 3 defective", 0xE0000027, MessageEnglish},
        CodeCase{"01.01.24 12:30:00 ? Antenne 3 defekt", 0xE0000027, MessageGerman},
        CodeCase{"speaker fault: antenna 2 speakers 1 3", 0xE0000002, MessageEnglish},
        CodeCase{"Lautsprecher defekt: Antenne 2 Geber 1 3", 0xE0000002, MessageGerman},
        CodeCase{"\x07" "date/time must be set", 0xE000000B, MessageEnglish},
        CodeCase{"Messzeit ueberlaufen um 12 s", 0xE000000E, MessageGerman},
        CodeCase{"Puffer\xFC" "berlauf", 0x6F, MessageGerman},
        CodeCase{"Service unvollst\xE4" "ndig installiert", 0xA0004E21, MessageGerman},
        CodeCase{"Division durch 0", 0xE0000015, MessageGerman},
        CodeCase{"Division durch 0: lev 1 pc 2 pid 3", 0xE0000014, MessageGerman},
        CodeCase{"setting terminal parameters of COM1 failed: busy", 0xE0000017, MessageEnglish},
        CodeCase{"antenna defective", 0xE0000027, MessageEnglish},  // an insert may be empty
        CodeCase{"OK", 0x0, MessageEnglish},  // both texts match; the English one decides
        // not messages of the table: the language stays as it was (German here)
        CodeCase{"antenna 3 broken", MessageUnknownCode, MessageGerman},
        CodeCase{"STA 202401011230 UTC ?", MessageUnknownCode, MessageGerman},
        CodeCase{"Pufferueberlauf", MessageUnknownCode, MessageGerman},
        CodeCase{"", MessageUnknownCode, MessageGerman}));

TEST_F(MessageTest, UnknownTextKeepsLanguage) {
  MessageLanguage = MessageEnglish;
  EXPECT_EQ(MessageGetCode("nothing like it"), MessageUnknownCode);
  EXPECT_EQ(MessageLanguage.load(), MessageEnglish);
}

// Every row's text with words in its inserts is recognised as that row, in both languages.
TEST_F(MessageTest, EveryRowRoundTrips) {
  // Each \x01 in a row's text marks an insert; replacing it with "7" turns the row into a concrete
  // message for that row.
  for (int i = 0; i < MessageTextCount; ++i) {
    const MessageText& row = MessageTextRow(i);
    for (uint16_t language : {MessageGerman, MessageEnglish}) {
      std::string text = language == MessageEnglish ? row.english : row.german;
      for (size_t at; (at = text.find('\x01')) != std::string::npos;) text.replace(at, 1, "7");
      // Starting from the other language makes the language check below prove that the lookup
      // switched it.
      MessageLanguage = language == MessageEnglish ? MessageGerman : MessageEnglish;
      EXPECT_EQ(MessageGetCode(text.c_str()), row.code) << "row " << i << ": " << text;
      // Rows whose German and English texts are identical always end up English, as the OK case
      // above also shows.
      uint16_t expected = std::strcmp(row.german, row.english) == 0 ? MessageEnglish : language;
      EXPECT_EQ(MessageLanguage.load(), expected) << "row " << i;
    }
  }
}

// MessageUseSendTable switches to texts where the temperature row differs. While it is on, only
// the send-table text is recognised, and MessageGetText returns it too; MessageTextTable itself is
// left unchanged.
TEST_F(MessageTest, SendProgramsRow14) {
  EXPECT_EQ(MessageGetCode("Temperature sensor defective"), 0xE0000001u);
  EXPECT_EQ(MessageGetCode("PT 100 defective"), MessageUnknownCode);
  MessageUseSendTable(true);
  EXPECT_EQ(MessageGetCode("PT 100 defekt"), 0xE0000001u);
  EXPECT_EQ(MessageLanguage.load(), MessageGerman);
  EXPECT_EQ(MessageGetCode("Temperature sensor defective"), MessageUnknownCode);
  char text[64];
  MessageLanguage = MessageEnglish;
  EXPECT_EQ(MessageGetText(0xE0000001, text, sizeof text), 0);
  EXPECT_STREQ(text, "PT 100 defective");
  EXPECT_STREQ(MessageTextTable[14].english, "Temperature sensor defective");
}

// One text case: the code, the language set first, the exact text expected, and the return value,
// 0 for a found text and 1 for the unknown-code fallback.
struct TextCase {
  uint32_t code;
  uint16_t language;
  std::string expected;
  int result;
};

class MessageTextOf : public MessageTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(MessageTextOf, GivesTheText) {
  const TextCase& c = GetParam();
  MessageLanguage = c.language;
  char text[200];
  // The '#' fill shows whether the result was terminated, since std::string stops at the first
  // NUL.
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(MessageGetText(c.code, text, sizeof text), c.result);
  EXPECT_EQ(std::string(text), c.expected);
}

// Table texts come back with their \x01 insert markers. An unknown code gives a German text with
// all 32 bits in lowercase hex, even when English is set.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageTextOf,
    ::testing::Values(
        TextCase{0xE0004E25, MessageGerman, "Pipe konnte nicht erzeugt werden", 0},
        TextCase{0xE0004E25, MessageEnglish, "Can't create pipe", 0},
        TextCase{0xE0004E20, MessageGerman,
                 "Serielle Schnittstelle oder TCP/IP Port konnte nicht ge\xF6" "ffnet werden", 0},
        TextCase{0xE0000027, MessageGerman, "Antenne \x01 defekt", 0},
        TextCase{0xE000002D, MessageGerman, "Unterst\xFC" "tzt QUANCOM PWDOG1/2 Watchdog Karte !!!", 0},
        // the system's texts win over the table
        TextCase{0x6F, MessageGerman, "The file name is too long.", 0},
        TextCase{0x0, MessageEnglish, "The operation completed successfully.", 0},
        TextCase{6, MessageGerman, "The handle is invalid.", 0},
        TextCase{109, MessageGerman, "The pipe has been ended.", 0},
        // the whole code counts, severity too: the data repeater's information that it stores
        // again shares its number with the error row, not its text
        TextCase{0x20004E2B, MessageGerman, "Unbekannter Fehler hex 20004e2b", 1},
        TextCase{0xE0001234, MessageGerman, "Unbekannter Fehler hex e0001234", 1},
        TextCase{0xE000FFFF, MessageEnglish, "Unbekannter Fehler hex e000ffff", 1}));

// A table text that does not fit is replaced by the unknown-code text, cut to size-1 characters
// plus NUL; a size of 1 gives the empty string, and a size of 0 still returns 1.
TEST_F(MessageTest, SmallBuffersStayBoundedAndFilled) {
  char text[16];
  std::memset(text, '#', sizeof text);
  // The table text does not fit: the unknown-code text, cut to the buffer.
  EXPECT_EQ(MessageGetText(0xE0004E25, text, 11), 1);
  EXPECT_STREQ(text, "Unbekannte");
  // With size 11, "Unbekannte" is ten characters plus the NUL, so byte 11 keeps its fill.
  EXPECT_EQ(text[11], '#');
  EXPECT_EQ(MessageGetText(0xE0004E25, text, 1), 1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(MessageGetText(0xE0004E25, text, 0), 1);
  // A system text that does not fit falls back to the table.
  char ok[3];
  // The system text for code 0 needs more than three bytes, so the table's "OK" is used and the
  // result is still 0.
  EXPECT_EQ(MessageGetText(0, ok, sizeof ok), 0);
  EXPECT_STREQ(ok, "OK");
}

}  // namespace

}  // namespace message_test
