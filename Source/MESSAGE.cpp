// The message-text module.
#include "MESSAGE.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "STRING.h"

// Escapes are closed with "" so that a following letter is not read as a hex digit.
const MessageText MessageTextTable[MessageTextCount] = {
    {0x0, "OK", "OK"},
    {0xE0004E2B, "Die empfangenen Daten konnten nicht gespeichert werden",
     "An error occured while trying to write the received data to disk"},
    {0xE0004E2C, "Dump-Datei konnte nicht geschrieben werden", "Failed to write to dump file"},
    {0x6F, "Puffer\xFC" "berlauf", "Buffer overflow"},
    {0xE0004E26, "Puffer konnte nicht freigegeben werden", "Unable to remove buffer"},
    {0xE0004E27, "Element konnte nicht aus Liste entfernt werden", "Unable to remove element from list"},
    {0xE0004E28, "Liste konnte nicht freigegeben werden", "Unable to remove chain"},
    {0xE0004E25, "Pipe konnte nicht erzeugt werden", "Can't create pipe"},
    {0xE0004E20, "Serielle Schnittstelle oder TCP/IP Port konnte nicht ge\xF6" "ffnet werden",
     "Can't open serial port or TCP/IP port"},
    {0xA0004E21, "Service unvollst\xE4" "ndig installiert", "Service installation incomplete"},
    {0xE0004E24, "Puffer konnte nicht erzeugt werden", "Can't create buffer"},
    {0xE0004E23, "Liste konnte nicht erzeugt werden", "Can't create chain"},
    {0xE0004E2A, "Interner Fehler (Assertion)", "Assertion failed"},
    {0xE0004E22, "Dienst konnte nicht gestartet werden", "Initialization of service failed"},
    {0xE0000001, "Temperatursensor defekt", "Temperature sensor defective"},
    {0xE0000002, "Lautsprecher defekt: Antenne \x01 Geber \x01", "speaker fault: antenna \x01 speakers \x01"},
    {0xE0000003, "Luefter defekt", "fan fault"},
    {0xE0000004, "Luefter / Heizung defekt", "fan / heater fault"},
    {0xE0000005, "Heizung defekt: Antenne \x01", "heater fault: antenna \x01"},
    {0xE0000006, "Kein Protokoll aktiv auf \x01", "no protocol active on \x01"},
    {0xE0000007, "Unzulaessiger Protokollrahmen empfangen auf \x01", "illegal protocol frame received on \x01"},
    {0xE0000008, "Protokoll Zeitfehler auf \x01", "protocol timeout error on \x01"},
    {0xE0000009, "Protokoll-Pruefsummenfehler auf \x01", "protocol checksum error on \x01"},
    {0xE000000A, "Unerlaubtes Format fuer Datum/Uhrzeit auf \x01", "illegal format for date/time on \x01"},
    {0xE000000B, "\x07" "Datum/Uhrzeit muss gesetzt werden", "\x07" "date/time must be set"},
    {0xE000000C, "\x07" "Spannungsverlust im Parameterspeicher", "\x07" "backup memory lost power"},
    {0xE000000D, "Betriebssystemfehler: \x01", "operating system error: \x01"},
    {0xE000000E, "Messzeit ueberlaufen um \x01 s", "averaging time overrun by \x01 s"},
    {0xE000000F, "ADW Zeitfehler", "ADC timeout"},
    {0xE0000010, "ADW Ueberlauf", "ADC overrun"},
    {0xE0000011, "Ausnahme: vect \x01 lev \x01 pc \x01", "exception: vect \x01 lev \x01 pc \x01"},
    {0xE0000012, "Bus/Adress-Fehler: vect \x01 lev \x01 pc \x01 adr \x01 pid \x01",
     "bus/addr error: vect \x01 lev \x01 pc \x01 addr \x01 pid \x01"},
    {0xE0000013, "Datei ist kein zeichenorientiertes Geraet: \x01", "file is not a tty: \x01"},
    {0xE0000014, "Division durch 0: lev \x01 pc \x01 pid \x01", "zero divide: lev \x01 pc \x01 pid \x01"},
    {0xE0000015, "Division durch 0", "division by 0"},
    {0xE0000016, "Fehler in Programmliste", "program list fault"},
    {0xE0000017, "Fehler beim Setzen der Schnittstellenparameter von \x01",
     "setting terminal parameters of \x01 failed: \x01"},
    {0xE0000018, "Interner Parameter Fehler: \x01", "internal parameter error: \x01"},
    {0xE0000019, "Nicht initialisierte Unterbrechung: lev \x01 pc \x01", "spurious interrupt: lev \x01 pc \x01"},
    {0xE000001A, "Privilegverletzung: lev \x01 pc \x01 pid \x01", "privilege violation: lev \x01 pc \x01 pid \x01"},
    {0xE000001B, "Teilweiser Signifikanzverlust \x01", "partial loss of significance \x01"},
    {0xE000001C, "Singularitaet \x01", "singularity \x01"},
    {0xE000001D, "Ueberlauf Integrationsprozess", "integration process overrun"},
    {0xE000001E, "Ueberlauf Nachrichtenpuffer", "message buffer overflow"},
    {0xE000001F, "Unbekannter Fehler \x01", "unknown error \x01"},
    {0xE0000020, "Unzulaessige Instruktion: \x01 lev \x01 pc \x01 pid \x01",
     "illegal opcode: \x01 lev \x01 pc \x01 pid \x01"},
    {0xE0000021, "Unzulaessiges Argument \x01", "domain error \x01"},
    {0xE0000022, "Unzulaessiges Symbol: \x01", "symbol not allowed here"},
    {0xE0000023, "Vollstaendiger Signifikanzverlust \x01", "total loss of significance \x01"},
    {0xE0000024, "Zahlenbereichsueberlauf \x01", "overflow \x01"},
    {0xE0000025, "Zahlenbereichsunterschreitung \x01", "underflow \x01"},
    {0xE0000026, "Zeitgeber defekt", "no timer response"},
    {0xE0000027, "Antenne \x01 defekt", "antenna \x01 defective"},
    {0xE0000028, "Keine senkrechte Antenne gefunden", "no vertical antenna"},
    {0xE0000029, "Verwendung von \x01 zur Temperaturmessung !!!", "Using \x01 for temperature measuring !!!"},
    {0xE000002A, "Verwendung von \x01 mm als Lautsprecherabstand !!!", "Using \x01 mm for speaker distance !!!"},
    {0xE000002B, "Verwendung von \x01 GHz als RASS Frequenz !!!", "Using \x01 GHz for RASS calculation !!!"},
    {0xE000002C, "Berechnung der Temperatur ohne RASS-Korrektur !!!",
     "Calculating without RASS temperature correction !!!"},
    {0xE000002D, "Unterst\xFC" "tzt QUANCOM PWDOG1/2 Watchdog Karte !!!",
     "Supporting QUANCOM PWDOG1/2 watchdog card !!!"},
    {0xE000002E, "Aktiviere Watchdog Karte !!!", "Activate watchdog card !!!"},
    {0xE000002F, "Deaktiviere Watchdog Karte !!!", "Disable watchdog card !!!"},
};

// Has the same code as MessageTextTable[14] but other texts. MessageTextRow puts it in that row's
// place while the send table is switched on.
const MessageText MessageSendRow = {0xE0000001, "PT 100 defekt", "PT 100 defective"};

// Starts as German. MessageGetCode changes it as a side effect for the whole process.
std::atomic<uint16_t> MessageLanguage{MessageGerman};

namespace {

// Read again on every MessageTextRow call, so switching it affects every later lookup at once.
std::atomic<bool> g_send_table{false};

// The operating system's texts of the error numbers that the system's programs report in
// a code's place (as the system gives them in English, without the line end).
struct SystemText {
  // The bare error number as the system reports it; MessageGetText looks it up before the table.
  uint32_t code;
  // Kept with its system punctuation. SystemMessage trims trailing characters below '!' when
  // copying.
  const char* text;
};

// Only the numbers listed here have a system text; any other code goes on to the message table.
constexpr SystemText kSystemTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {21, "The device is not ready."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {82, "The directory or file cannot be created."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {183, "Cannot create a file when that file already exists."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {487, "Attempt to access invalid address."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1460, "This operation returned because the timeout period expired."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a period "
     "of time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
};

// The system's text of code into buffer, without trailing characters below '!'; false when
// the system has none or it does not fit.
bool SystemMessage(uint32_t code, char* buffer, size_t size) {
  // Linear search; the first entry with that code wins. If nothing matches, the result is false
  // and the caller moves on to the table.
  for (const SystemText& entry : kSystemTexts) {
    if (entry.code != code) continue;
    size_t length = std::strlen(entry.text);
    while (length > 0 && static_cast<unsigned char>(entry.text[length - 1]) < '!') --length;
    // The text plus its NUL must fit. For example, 22 kept characters with size 22 return false
    // and leave buffer untouched, so the caller then tries the table.
    if (length >= size) return false;
    std::memcpy(buffer, entry.text, length);
    buffer[length] = '\0';
    return true;
  }
  return false;
}

}  // namespace

// Only MessageSendRowIndex is affected; every other row is the same in both tables.
void MessageUseSendTable(bool on) { g_send_table.store(on); }

// index must be 0..MessageTextCount-1 and is not checked here. Row 14 is taken from MessageSendRow
// only while the send table is on.
const MessageText& MessageTextRow(int index) {
  if (index == MessageSendRowIndex && g_send_table.load()) return MessageSendRow;
  return MessageTextTable[index];
}

// The order of lookups decides the result for codes found in both sources. The system text is
// tried first, so 0 gives "The operation completed successfully." rather than "OK", and 111 gives
// the file-name text rather than the table's buffer-overflow row.
int MessageGetText(uint32_t code, char* buffer, size_t size) {
  // Without room for even the NUL, the function fails before anything is written.
  if (buffer == nullptr || size == 0) return 1;
  if (SystemMessage(code, buffer, size)) return 0;
  for (int i = 0; i < MessageTextCount; ++i) {
    const MessageText& row = MessageTextRow(i);
    if (row.code != code) continue;
    // Only the table text follows MessageLanguage; the system texts are always English.
    const char* text = MessageLanguage.load() == MessageEnglish ? row.english : row.german;
    // A table text that SafeCopy cannot place ends the search and falls through to the
    // unknown-code text rather than being cut short.
    if (SafeCopy(buffer, text, size)) return 0;
    break;
  }
  // Always in German, and snprintf shortens it to fit while still writing the NUL. For example,
  // 0xE0001234 gives "Unbekannter Fehler hex e0001234". The result is 1 in this case, even after a
  // table row matched but did not fit.
  std::snprintf(buffer, size, "Unbekannter Fehler hex %x", code);
  return 1;
}

// Table rows are tried in order and the first match wins. Within a row the English text is tried
// before the German one, so a text that matches both counts as English.
uint32_t MessageGetCode(const char* text) {
  // A line of the measuring service's message form holds the message text after its '?' word.
  // Matching resumes after that '?' and any blanks that follow it.
  if (StringMatch(text, StringMessagePattern) || StringMatch(text, StringMessagePatternOld)) {
    // Both patterns hold a "?" word, so the text has a '?'.
    text = StringSkipBlanks(std::strchr(text, '?') + 1);
  }
  for (int i = 0; i < MessageTextCount; ++i) {
    const MessageText& row = MessageTextRow(i);
    bool english = StringMatch(text, row.english) != 0;
    if (english || StringMatch(text, row.german)) {
      // The match also sets the process-wide language, so later MessageGetText calls answer in the
      // language of the last text recognised.
      MessageLanguage.store(english ? MessageEnglish : MessageGerman);
      return row.code;
    }
  }
  // Reached when no row matches in either language; MessageLanguage stays as it was.
  return MessageUnknownCode;
}

// Only the first variable that is set and not empty is looked at. For example, LC_ALL="C" gives
// English even when LANG is "de_DE.UTF-8". With LC_ALL empty and LC_MESSAGES unset, LANG
// "de_DE.UTF-8" gives German.
bool MessageLocaleGerman() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::strncmp(value, "de", 2) == 0;
  }
  return false;
}
