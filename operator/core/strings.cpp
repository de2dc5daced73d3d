/*
 * Holds each operator text as a German and English pair, picks the interface language once from
 * the locale variables, and expands message templates. StringText maps an id to a row through
 * StringTextIn, using the language from StringLanguage. The first call to StringLanguage reads the
 * environment and caches the answer in an atomic, and SetStringLanguage can replace that value at
 * any time. StringFormat passes the chosen text to FormatInserts, which copies the template
 * character by character and swaps each %-sequence for its argument, a line break or a literal
 * percent sign. The table is read-only, so only the language value is shared between threads.
 */
#include "operator/core/strings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace pultara {
namespace {

// One text in both languages. StringTextIn returns one of these two pointers and never a copy;
// they point at string literals, so a caller may keep them for the whole run.
struct StringRow {
  const char* german;
  const char* english;
};

// Row id-1 holds text id, so the order of rows is the id numbering that callers pass; inserting or
// removing a row shifts every later id. The array is sized by kStringCount, which is also the
// upper bound StringTextIn checks.
const StringRow kStrings[kStringCount] = {
    {"Die Verbindung zum SODAR ist unterbrochen. Bitte beenden Sie das Programm.",
     "We lost the connection to the SODAR. Please close this application."},
    {"Daten des Meßgeräts werden gelesen",
     "Reading data from measuring equipment"},
    {"Warte auf das OK vom SODAR",
     "Waiting for SODAR acknowledge"},
    {"Lese Programmstatus der Dienste.",
     "Reading state of services"},
    {"Nur zum Besetzen der Position",
     "Just for occupying this slot (position)"},
    {"Änderungen werden übertragen...",
     "Changes will be updated..."},
    {"Das Umschalten in den Wartungsmodus ist fehlgeschlagen.. Änderungen können nicht durchgeführt werden.",
     "It was not possible to change to the service mode. All changes will be discarded."},
    {"Änderungen können nur im Wartungsbetrieb getätigt werden. Soll automatisch umgeschaltet werden?",
     "Changes can be made only in service mode. Do want to activate this mode automatically?"},
    {"Bitte wählen Sie eine Baudrate.",
     "Please select a valid baudrate."},
    {"Bitte wählen Sie die Wortlänge.",
     "Please select the number of bits/word."},
    {"Bitte wählen Sie eine Parität.",
     "Please select a parity."},
    {"Fordere Daten an...",
     "Requesting data..."},
    {"Empfange Daten...",
     "Receiving data..."},
    {"Lese Variablen.",
     "Reading variables."},
    {"Lese Geräteparameter.",
     "Reading device status.."},
    {"Lese Verzeichnis.",
     "Reading catalog."},
    {"Lese Schnittstellenstatus.",
     "Reading port status."},
    {"Bitte warten...",
     "Please wait..."},
    {"Senden...",
     "Sending..."},
    {"Warte auf Echo...",
     "Waiting for echo..."},
    {"Kein Echo vom Meßgerät erhalten.",
     "Timeout while waiting for echo."},
    {"Keine Antwort.",
     "No reply."},
    {"Die Schnittstelleninformationen konnten (eventuell durch einen Übertragungsfehler) nicht korrekt gelesen und ausgewertet werden.",
     "Errors occured while reading the port status."},
    {"\nBitte überprüfen Sie eventuell gemachte Änderungen!",
     "\nPlease check your last changes!"},
    {"Die Verbindung zum Meßgerät scheint gestört zu sein. Bitte überprüfen Sie die Verbindung.",
     "Errors occured while communicating with measuring equipment. Please check the cables/port settings."},
    {"Keine Antwort erhalten. Verbindung nicht möglich.",
     "No response. Connection not possible."},
    {"Ein anderer Benutzer%1 ist noch angemeldet. Möchten Sie versuchen, Ihn zum Beenden zu bewegen ?",
     "Another user%1 is currently logged on. Do you want to ask him to stop his job ?"},
    {"Dem Benutzer ist eine Nachricht zugesendet worden. Versuchen Sie in Kürze erneut einen Verbindungsaufbau.",
     "A message has been sent to the other user. Please wait a while  and try to connect later."},
    {"einem Tag",
     "one day"},
    {"Probleme bei Übertragung (%1!i!. Versuch) ...",
     "Problems on communication (try #%1!i!) ..."},
    {"Die Verbindung wurde vom Server abgebrochen. Versuchen Sie es später erneut.",
     "We lost the connection to the server. Wait a while and try to connect again."},
    {"%1%n (verursacht durch \"%2\" oder \"%3\")",
     "%1%n (caused by \"%2\" or \"%3\")"},
    {"Der Azimutwinkel muß zwischen 0 und 360° liegen.",
     "The azimuth must be in the range of 0 to 360°."},
    {"Der Zenitwinkel muß zwischen 0 und 89° liegen.",
     "The zenith must be in the range of 0 to 89°."},
    {"Die Lautstärke muß zwischen 1 und 100% liegen.",
     "The volume must be in the range of 1 to 100%."},
    {"Die Sendefrequenz muß zwischen 1000 und 6000 Hz liegen.",
     "The transmit frequency must be in the range of 1000 to 6000 Hz."},
    {"Das Meßintervall muß 0 sein oder zwischen 60 und 3600 Sekunden liegen.",
     "The averaging interval must be 0 or in range of 60 to 3600 seconds."},
    {"Der Testwert muß zwischen 0 und 100% liegen.",
     "The test value must be in the range of 0 to 100%"},
    {"Die Rauschhöhe muß größer als die Maximalhöhe sein.",
     "The noise height must be greater than the maximum measuring height."},
    {"Der DAC-Offset muß zwischen 0 und 50% liegen.",
     "The DAC-offset must be in the range of 0 to 50%."},
    {"Die maximale Höhe muß mindestens eine Stufe größer als die minimale sein.",
     "The maximum measuring height must be at least one height step higher than the minimum measuring height."},
    {"Die Stufung muß zwischen 5 und 50 Metern liegen.",
     "The height resolution must be in the range of 5 to 50 meters."},
    {"Die Stufung muß in dieser Konstellation zwischen 5 und %1!i! Metern liegen.",
     "For this constellation the height resolution must be in the range of 5 to %1!i! meters."},
    {"Die Stufung muß in dieser Konstellation bei 5 Metern liegen.",
     "For this constellation the height resolution must be 5 meters."},
    {"Die minimale Hoehe muß größer als %1!i! Meter sein.",
     "The minimum measuring height must be greater than %1!i! meters."},
    {"Die maximale Höhe darf %1!i! Meter nicht übersteigen.",
     "The maximum measuring height must not be greater  than %1!i! meters."},
    {"Bei 8 Bit ist nur 'keine' Parität zulässig.",
     "Only 'none' parity is allowed for a word length of 8 bits."},
    {"Die Pulslänge muß zwischen 25 und 900 ms liegen..",
     "The pulslength must be in the range of 25 to 900 ms."},
    {"Bei 7 Bit sind nur gerade oder ungerade Parität zulässig.",
     "'None' parity is not allowed for a word length of 7 bits."},
    {"Die Liste der auszugebenden Höhen darf nicht leer sein.",
     "The list of selected output heights must not be empty."},
    {"Die Uhrzeit des Meßgeräts weicht um mehr als 15 Sekunden von der Zeit Ihres Computers ab. Soll die Uhrzeit des Meßgeräts angepaßt werden?",
     "The offset of the date/time of the measuring equipment and the date/time of your computer is greater than 15 seconds. Do you want to set the time of the measuring equipment?"},
    {"Ein anderer Benutzer möchte das SODAR bedienen. Bitte beenden Sie Ihre Arbeit.",
     "Another user wants to control the SODAR. Please finish your job as soon as possible."},
    {"Zuviele Antennen. Dieses Programm unterstützt nur Geräte mit max. 6 Antennen.",
     "Too much antennas. Currently this program supports settings for max. 6 antennas."},
    {"Zuwenig Antennen. Geräte mit weniger als 3 Antennen werden nicht unterstützt.",
     "There must be at least 3 antennas. Devices with less antennas are not supported."},
    {"Antenne %1!c!",
     "antenna %1!c!"},
    {"Der Meßbetrieb wurde angehalten.\n\nMöchten Sie ihn fortsetzen?",
     "The measuring operation is currently stopped.\n\nWould you like to continue the operation before leaving this program?"},
    {"Da soeben ein Meßzyklus beendet wurde und eine Programmliste aktiv ist, wurde ein anderer Parametersatz geladen.\n\nDrücken Sie \"Wiederholen\" um die geänderten Einstellungen zu aktualisieren.\n\"Ignorieren\" deaktiviert weitere Meldungen dieser Art.",
     "The actual averaging interval has finished and another parameter set has been loaded due to the currently active program list.\n\nPlease press \"Retry\" to refresh the possibly changed contents of the dialog box.\n\"Ignore\" will disable further warnings."},
    {"Da soeben ein Meßzyklus beendet wurde, haben sich ggf. einige Einstellungen (auto) geändert.\n\nDrücken Sie \"Wiederholen\" um die geänderten Einstellungen zu aktualisieren.\n\"Ignorieren\" deaktiviert weitere Meldungen dieser Art.",
     "The actual averaging interval has finished and some settings (auto) may have changed.\n\nPlease press \"Retry\" to refresh the possibly changed contents of the dialog box.\n\"Ignore\" will disable further warnings."},
    {"Das Meßgerät ist noch im Wartungsmodus.\n\nMöchten Sie das Programm dennoch beenden?",
     "The measuring system is still in service mode.\n\nAre you sure you want to quit?"},
    {"Der Meßbetrieb wurde angehalten.\n\nMöchten Sie ihn fortsetzen?",
     "The measuring operation is currently stopped.\n\nAre you sure you want to quit?"},
    {"Anmeldung - ",
     "Connection Settings - "},
    {"Sie können insgesamt nur %1!i! Höhenstufen auswählen, d.h. Sie müssen eine Markierung wieder entfernen.",
     "Please remove one height from the output set. The maximum number of height steps is %1!i!."},
    {"Sie können insgesamt nur %1!i! Höhenstufen auswählen, d.h. Sie müssen %2!i! Markierungen wieder entfernen.",
     "Please remove %2!i! heights from the output set. The maximum number of height steps is %1!i!."},
    {"Bisher wurde keiner Schnittstelle, die Daten ausgeben kann, ein Protokoll zugeordnet. Bitte wählen Sie daher zunächste den Dialog \"Schnittstellenparameter\".",
     "Til now there was no protocol assigned to any data output port. Please select first the dialog \"Port Parameters\"."},
    {"Die Gerätekennung muß aus drei alphanumerischen Zeichen bestehen, von denen das erste ein Buchstabe ist.",
     "The device identifier must consist of three alpha numerical characters. The first character must be a letter."},
    {"angehalten.",
     "stopped."},
    {"läuft.",
     "running."},
    {"Wartungsbetrieb, ",
     "service mode, "},
    {"Normalbetrieb, ",
     "normal mode, "},
    {"Wenn Sie Änderungen gemacht haben, die noch nicht in einem Parametersatz gespeichert wurden, gehen sie verloren. Möchten sie fortfahren?",
     "All changes you made to the current settings will be lost if they are not saved to a parameter set. Do you want to continue?"},
    {"Meßbetrieb konnte nicht angehalten werden.",
     "It was not possible to stop the measuring operation."},
    {"Rücksetzen konnte nicht ausgeführt werden.",
     "The reset command was not sucessfully executed."},
    {"Die Programmliste konnte nicht gestartet werden.",
     "The execution of the program list was not successful."},
    {"Der Meßbetrieb konnte nicht gestartet werden.",
     "It was not possible to start the measuring operation."},
    {"Die Synchronisation konnte nicht verändert werden.",
     "The synchronization mode has not been changed correctly."},
    {"Meßbetrieb konnte nicht fortgesetzt werden.",
     "It was not possible to continue the measuring operation."},
    {"Dieser Eintrag ist in der Programmliste enthalten und kann daher nicht verändert werden.",
     "The selected parameter set is currently included in the program list  and can not be changed.."},
    {"Soll der Eintrag \"%1\" wirklich gelöscht werden?",
     "Are you really sure to delete \"%1\"?"},
    {"Soll der Eintrag \"%1\" mit den neuen Einstellungen überschrieben werden?",
     "Are you really sure to overwrite the contents of \"%1\"?"},
    {"Der Benutzer %1 möchte das SODAR vom Rechner %2 aus bedienen. Bitte beenden Sie Ihre Arbeit.",
     "The user %1 wants to control the SODAR from %2. Please finish your job as soon as possible."},
    {"Lesen der Ausnahmeliste.",
     "Reading exceptions list."},
    {"Es können nur maximal %1!i! Programmschritte definiert werden.",
     "The program list can not hold more than %1!i! steps."},
    {"Ein Parametersatz mit dem Namen \"%1\" existiert nicht.",
     "\"%1\" is not the name of a stored parameter set."},
    {"Ein Parametersatz mit dem Namen \"%1\" existiert nicht. Soll ein neuer Parametersatz erzeugt werden?",
     "\"%1\" is not the name of a stored parameter set. Do you want to create a new parameter set?"},
    {"Der eingegebene Name ist nicht zulässig (mehr als 32 Zeichen?).",
     "The specified name is invalid (maybe more than 32 characters ?)."},
    {"Sind Sie sicher, daß Sie einen Antennen-Reset auslösen möchten?\nDieser Vorgang dauert etwa 30 Sekunden. Während dieser Zeit ist der Meßbetrieb unterbrochen.",
     "Are you sure to reset the antennas?\nThis process will take about 30 seconds. Within this time the measurement cylce will be suspended."},
    {"%1 Tagen",
     "%1 days"},
    {"%1 Wochen",
     "%1 weeks"},
    {"%1 Monaten",
     "%1 months"},
    {"%1 Jahren",
     "%1 years"},
    {"MEZ",
     "CET"},
    {"MESZ",
     "CEST"},
    {"Die gewählten Frequenzen müssen einen Mindestabstand von 100 Hz aufweisen.",
     "The selected frequencies must have a minimum distance of 100 Hz."},
    {"Die Angabe der Startzeit ins ungültig ! (Bitte verwenden Sie hh:mm:ss)",
     "The format of the starting time is invalid ! (Please use hh:mm:ss)"},
    {"Stop Zeitautom.",
     "Stop schedule"},
    {"Start Zeitautom.",
     "Start schedule"},
    {"Anhalten des zeitgesteuerten Automaikbetriebs.",
     "Enable schedule mode of SODAR."},
    {"Starten des zeitgesteuerten Automaikbetriebs",
     "Disable schedule mode of SODAR."},
    {"Der Azimut-Offset muß 0°, 90°, 180° oder 270° betragen !",
     "The azimuth offset must be  0°, 90°, 180° oder 270° !"},
    {"Dieser Port verbindet das SODAR-Dienstprogramm mit dem SODAR-Kommunikationsdienst \"Linvara\".",
     "This port connects the SODAR-Service to the SODAR communication service \"Linvara\"."},
    {"Dieser Port verbindet das SODAR-Dienstprogramm mit dem 1. SODAR-Datendienstprogramm \"Quilvex\".",
     "This port connects the SODAR-Service to the 1st SODAR data service \"Quilvex\". "},
    {"Dieser Port verbindet das SODAR-Dienstprogramm mit dem 2. SODAR-Datendienstprogramm \"Quilvex2\".",
     "This port connects the SODAR-Service to the 2nd SODAR data service \"Quilvex2\". "},
    {"Dieser Port verbindet das SODAR-Bedienprogramm \"Pultara\" mit dem SODAR-Kommunikationsdienst \"Linvara\".",
     "This port connects the SODAR operating program \"Pultara\" to the SODAR communication service \"Linvara\". "},
    {"Dieser Port dient zur dynamischen Verbindung der Sende-Application \"Pelbrix\" zum Sendedienst \"Dorvenna\"",
     "This port is used for the dynamic connection between the \"Pelbrix\" send application and the \"Dorvenna\" send service "},
    {"Dieser Port stellt die statische Verbindung zwischen dem Sodar-PC und einem \"Host\"-Rechner her.",
     "This port establishes the static connection between the Sodar PC and a \"host\" computer. "},
    {"Dieser Port stellt die statische Verbindung zwischen dem SODAR-PC und einem zweiten \"Host\"-Rechner her.",
     "This port establishes the static connection between the SODAR-PC and a 2nd. \"host\" computer."},
    {"Januar",
     "January"},
    {"Februar",
     "February"},
    {"März",
     "March"},
    {"April",
     "April"},
    {"Mai",
     "May"},
    {"Juni",
     "June"},
    {"Juli",
     "July"},
    {"August",
     "August"},
    {"September",
     "September"},
    {"Oktober",
     "October"},
    {"November",
     "November"},
    {"Dezember",
     "December"},
};

// Cached interface language: 0 means not decided yet, otherwise whatever StringLanguage derived or
// SetStringLanguage stored. It is atomic so concurrent first calls don't race on a plain int; two
// threads arriving at once may both read the environment, but they store the same result unless
// the environment changes in between.
std::atomic<int> g_language{0};

// Follows the usual locale precedence: the first of LC_ALL, LC_MESSAGES and LANG that is set and
// non-empty decides alone, and later ones are not consulted. Example: with LC_ALL unset,
// LC_MESSAGES="de_DE.UTF-8" and LANG="en_US.UTF-8" the result is German, while LC_ALL="C" gives
// English even when LANG="de_DE".
int LanguageFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // An empty value counts as unset, so LC_ALL="" falls through to the next variable.
    if (v != nullptr && *v != '\0') {
      // Only the first two characters are compared, so "de", "de_AT" and "deu" all count as
      // German. A one-letter value such as "d" does not, because its terminator differs from 'e'.
      // The comparison is case-sensitive, so "DE" gives English.
      return std::strncmp(v, "de", 2) == 0 ? kLanguageGerman : kLanguageEnglish;
    }
  }
  // With none of the three variables set, the result is English.
  return kLanguageEnglish;
}

}  // namespace

// Decides the language on the first call and afterwards returns the cached value, so later changes
// to the environment have no effect once a value is stored.
int StringLanguage() {
  int language = g_language.load();
  // 0 is the only undecided marker, so after SetStringLanguage(0) the next call reads the
  // environment again.
  if (language == 0) {
    language = LanguageFromEnvironment();
    g_language.store(language);
  }
  return language;
}

// Stores the value unchecked. Any number other than kLanguageGerman makes StringTextIn choose
// English, and 0 brings back the environment lookup.
void SetStringLanguage(int language) { g_language.store(language); }

// Picks a row by 1-based id and a column by the given language, ignoring the cached setting, so a
// caller can fetch one specific language whatever the interface language is.
const char* StringTextIn(int id, int language) {
  // Out-of-range ids, including 0 and negatives, yield an empty string instead of an index outside
  // the table; for example, id 119 returns "".
  if (id < 1 || id > kStringCount) return "";
  const StringRow& row = kStrings[id - 1];
  // Only kLanguageGerman selects the German column; 0, kLanguageEnglish or any other value yields
  // English.
  return language == kLanguageGerman ? row.german : row.english;
}

// The first call here may trigger the environment lookup through StringLanguage.
const char* StringText(int id) { return StringTextIn(id, StringLanguage()); }

// Builds the result in one left-to-right pass. Argument text is appended as it is and never
// scanned again, so a '%' inside an argument stays literal. Example: the template %1%n (caused by
// "%2" or "%3") with arguments A, B, C yields A, a line break, then (caused by "B" or "C").
std::string FormatInserts(const char* text, std::initializer_list<std::string> args) {
  std::string out;
  // The elements of an initializer_list are contiguous, so list[index] addresses argument number
  // index directly.
  const std::string* list = args.begin();
  const size_t count = args.size();
  // Each branch that consumes the character after '%' moves p one step further, in addition to the
  // loop's own increment.
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    // Reading p[1] stays in bounds because p points at '%' and not at the terminator; at worst
    // p[1] is the terminating '\0', which is handled below.
    const char next = p[1];
    // Only one digit is read, so there are at most nine inserts, and "%12" means insert 1 followed
    // by a literal '2'.
    if (next >= '1' && next <= '9') {
      const size_t index = static_cast<size_t>(next - '1');
      // A number past the argument count expands to nothing: with one argument, "%2" vanishes from
      // the output.
      if (index < count) out += list[index];
      // p now rests on the digit, so the loop's increment resumes after it.
      p += 1;
      // Example: "try #%1!i!)" with argument "3". After the digit, p[1] is '!', so strchr finds
      // the closing '!' after the 'i' and p moves there. The next character copied is ')', giving
      // "try #3)". The search starts at p+2 so that the opening '!' is not taken as the closing
      // one.
      if (p[1] == '!') {  // a printf format for the insert: the insert is text already
        const char* end = std::strchr(p + 2, '!');
        // Without a closing '!', p stays on the digit, and the '!' and the format letters are
        // copied literally.
        if (end != nullptr) p = end;
      }
    } else if (next == 'n') {
      out.push_back('\n');
      p += 1;
    } else if (next == '%') {
      out.push_back('%');
      p += 1;
    } else if (next == '\0') {
      out.push_back('%');
    } else {
      out.push_back('%');
    }
  }
  return out;
}

// With the default empty list every %1..%9 vanishes, so a text like "%1 days" becomes " days"; %n
// and %% are still expanded.
std::string StringFormat(int id, std::initializer_list<std::string> args) {
  return FormatInserts(StringText(id), args);
}

}  // namespace pultara
