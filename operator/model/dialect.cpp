// The dialect table. Texts are bytes of the Windows-1252 code page.
#include "operator/model/dialect.h"

#include <cstring>

// Starts at 0, so every lookup uses the German column until the session stores 2. The value is
// read on each call, so changing it switches KeywordText and KeywordId at once.
uint16_t DialectWord = 0;

namespace {

// A text that is the same in both dialects is given once and stands in both columns.
#define SAME(id, text) {id, text, text}

// Group 0. In each group the ids run from 0 upward in row order, so FindRow reaches a row by
// direct index. Rows 5 and 6 share both texts, so KeywordId maps that text back to 5, the first
// match, and never to 6.
const DialectRow kGroup0[] = {
    {0, "Hoechste Frequenz", "highestfrequency"},
    {1, "Hoehe", "height"},
    {2, "skalare Geschwindigkeit", "scalar velocity"},
    {3, "Geschwindigkeit", "velocity"},
    {4, "Richtung", "direction"},
    {5, "Scherung", "shearing"},
    {6, "Scherung", "shearing"},
    {7, "Zeit-Scherung", "timeshearing"},
    {8, "Phisigma", "phisigma"},
    {9, "Thetasigma", "thetasigma"},
    {10, "Msigma", "msigma"},
    {11, "Testdaten", "testdata"},
    {12, "Diffusion", "diffusion"},
    {13, "Temperatur", "temperature"},
    {14, "PotRassTemp", "potrasstemp"},
};

// Group 1. Rows 2, 3 and 5 carry control bytes inside the text. They are part of the stored string
// and reach callers unchanged, and in each row both columns hold the same control bytes in the
// same order.
const DialectRow kGroup1[] = {
    SAME(0, "syntax error"),
    {1, "Nur im Wartungsbetrieb moeglich", "please, enter service mode to do this"},
    {2, "Unzulaessiger Wert: \x01", "illegal value: \x01"},
    {3, "Nicht erlaubt fuer \x01", "not allowed for \x01"},
    {4, "Parametersaetze mit abweichenden Protokolleinstellungen nicht erlaubt",
     "parameter sets must not use different protocol settings"},
    {5, "Unerlaubter Zugriff auf \x01 Programmliste muss zuvor geloescht werden",
     "access denied for \x01 (slot is used in program list)"},
};

// Group 2, the largest table, with 67 rows (ids 0 to 66). Rows built with SAME answer to one
// spelling whatever DialectWord holds. The others match only in the column in force, so an English
// word met while the German column is active gives 65535 from KeywordId.
const DialectRow kGroup2[] = {
    {0, "Ende", "end"},
    {1, "synchronisiere = ein", "synchronize = on"},
    {2, "synchronisiere = aus ; Start", "synchronize = off ; start"},
    {3, "Wartung", "service"},
    {4, "Start", "start"},
    {5, "Halt", "stop"},
    {6, "fortsetzen", "continue"},
    {7, "ruecksetzen", "reset"},
    {8, "Datum", "date"},
    {9, "Kennung", "label"},
    {10, "Heizung", "heater"},
    {11, "DKTabelle", "dcscheme"},
    {12, "Stufe", "step"},
    {13, "Messzeit", "averagetime"},
    {14, "Testwert", "testvalue"},
    {15, "Maxhoehe", "maxheight"},
    {16, "Minhoehe", "minheight"},
    {17, "Rauschen", "noise"},
    {18, "Sendefrequenz", "transmitfrequ"},
    {19, "Azimut", "azimuth"},
    {20, "Zenit", "zenith"},
    {21, "Lautstaerke", "volume"},
    {22, "Bereich", "range"},
    {23, "Verstaerkung", "gain"},
    {24, "Transmitter", "sender"},
    {25, "Empfaenger", "receiver"},
    {26, "Protokoll", "protocol"},
    {27, "Zeitzone", "timezone"},
    {28, "Paritaet", "parity"},
    {29, "Bits", "bits"},
    {30, "Baud", "baud"},
    {31, "Ausgabehoehen", "set"},
    {32, "Schnittstellen", "ports"},
    {33, "Variable", "variables"},
    {34, "Status", "status"},
    {35, "Verzeichnis", "catalog"},
    {36, "speichern", "save"},
    {37, "aufrufen", "recall"},
    {38, "loesche", "delete"},
    {39, "Programm", "program"},
    {40, "momentan", "instantaneous"},
    {41, "dacOffset", "dacoffset"},
    {42, "Pulslaenge", "pulselength"},
    {43, "Abstand", "distance"},
    {44, "Antenne", "restart"},
    {45, "Festecho", "fixedecho"},
    {46, "Netzwerk", "network"},
    SAME(47, "abssignificance"),
    SAME(48, "relsignificance"),
    SAME(49, "snthreshold"),
    SAME(50, "intratio"),
    SAME(51, "tolfaulted"),
    SAME(52, "inclnoise"),
    SAME(53, "scheduletime"),
    {54, "AzOffset", "azoffset"},
    {55, "PortNr", "portnr"},
    SAME(56, "supportMess"),
    SAME(57, "send2Host"),
    SAME(58, "support2Hosts"),
    SAME(59, "heartBeat"),
    SAME(60, "exceptions"),
    SAME(61, "create"),
    SAME(62, "erase"),
    SAME(63, "rename"),
    SAME(64, "defparam"),
    SAME(65, "normalmode"),
    {66, "schedulelmode", "schedulemode"},
};

// Group 3. Row 0's columns differ in wording but keep the same control bytes; row 4 is identical
// in both columns.
const DialectRow kGroup3[] = {
    {0, "Datei \x03\x01 geoeffnet durch \x01", "protocol file \x03\x01 opened by \x01"},
    {1, "Prozess gestartet: \x01", "process started: \x01"},
    {2, "Modul initialisiert: \x01", "module initialized: \x01"},
    {3, "Parameter rueckgesetzt auf \x01", "resetting parameter to \x01"},
    SAME(4, "Z A R I X   S O D A R - S y s t e m   \x01"),
};

// Group 4. Only row 0 differs between the dialects. Rows 1 to 14 use SAME, so their ids come back
// from KeywordId under either setting.
const DialectRow kGroup4[] = {
    {0, "nicht", "none"},   SAME(1, "stdprtcl"),  SAME(2, "secprtcl"),  SAME(3, "oldprtcl"),
    SAME(4, "vltprtcl"),    SAME(5, "oskprtcl"),  SAME(6, "qlmprtcl"),  SAME(7, "zebprtcl"),
    SAME(8, "wjxprtcl"),    SAME(9, "errprtcl"),  SAME(10, "dacprtcl"), SAME(11, "binprtcl"),
    SAME(12, "fydprtcl"),   SAME(13, "yuqprtcl"), SAME(14, "kwbprtcl"),
};

// Group 5. Row 11's English text equals group 2 row 40's. Lookups never cross groups, so each text
// resolves only within its own table.
const DialectRow kGroup5[] = {
    {0, "- Halt -", "- stopped -"},
    {1, "- Wartung -", "- service -"},
    {2, "- synchronisiert -", "- synchronized -"},
    {3, "aus", "off"},
    {4, "ein", "on"},
    SAME(5, "auto"),
    {6, "fest", "fixed"},
    {7, "unten", "lower"},
    {8, "Mitte", "center"},
    {9, "oben", "upper"},
    {10, "Wechsel", "swap"},
    {11, "momentane", "instantaneous"},
    SAME(12, "schedule mode"),
};

// Group 6. Row 2 repeats group 2 row 35 and row 5 repeats group 2 row 46 in both columns, but each
// is found only under its own group number.
const DialectRow kGroup6[] = {
    {0, "Schnittstellenstatus", "port status"},
    {1, "Variable:", "variables:"},
    {2, "Verzeichnis", "catalog"},
    {3, "Systemstatus:", "system status:"},
    SAME(4, "AVE \x03\x01 MIN \x01"),
    {5, "Netzwerk", "network"},
    SAME(6, "exceptions"),
};

// Shared by rows 21 and 22 of group 7. Because both rows hold the same text, KeywordId on that
// heading returns 21.
#define CATALOG_HEADING_DE "Index  Eltern Datum/Uhrzeit  Name\t\t\tStartzeit"
#define CATALOG_HEADING_EN "slot   parent     date/time  name          starting-time"

// Group 7, with 42 rows (ids 0 to 41). Rows 3 to 9 are port-listing headings that differ only in
// which columns appear. The strcmp in KeywordId tells them apart only by exact bytes, including
// runs of spaces and tabs.
const DialectRow kGroup7[] = {
    {0, "nicht", "none"},
    {1, "gerade", "even"},
    {2, "ungerade", "odd"},
    {3, "Schnittst. Protokoll  Zeitzone  Baud  Bits Parit.  Ausgabehoehen",
     "port  protocol  timezone  baud  bits parity  set"},
    {4, "Schnittst. Protokoll  Zeitzone  Bits Parit. momentan Ausgabehoehen",
     "port  protocol  timezone  bits parity instant. set"},
    {5, "Schnittst. Protokoll  Zeitzone  Bits Parit.  Ausgabehoehen", "port  protocol  timezone  bits parity  set"},
    {6, "Schnittst. Protokoll  Zeitzone  Baud  Bits Parit.  momentan Ausgabehoehen",
     "port  protocol  timezone  baud  bits parity  instant. set"},
    {7, "Schnittst. Protokoll  Zeitzone  Baud  Parit.  Ausgabehoehen", "port  protocol  timezone  baud  parity  set"},
    {8, "Schnittst. Protokoll  Zeitzone  Parit.  Ausgabehoehen", "port  protocol  timezone  parity  set"},
    {9, "Schnittst. Protokoll  Zeitzone  Port-Nr.  Ausgabehoehen", "port  protocol  timezone   socket#  set"},
    {10, "verbleibende Messzeit: \x01 Temperatur: \x01", "remaining averaging time: \x01 temperature: \x01"},
    {11, "Voreinstellungen: \x01", "defaults: \x01"},
    {12, "Messzeit: \x03\x01 s Sendefrequenz: \x03\x01 Hz", "averagetime: \x03\x01 s transmitfrequ: \x03\x01 Hz"},
    {13, "Minhoehe: \x03\x01 m Maxhoehe: \x03\x01 m Stufe: \x03\x01 m Rauschen: \x03\x01 m",
     "minheight: \x03\x01 m maxheight: \x03\x01 m step: \x03\x01 m noise: \x03\x01 m"},
    {14, "DKtabelle: \x03\x01 Testwert: \x03\x01", "dcscheme: \x03\x01 testvalue: \x03\x01"},
    {15, "DKtabelle: \x03\x01", "dcscheme: \x03\x01"},
    {16, "Azimut: \x03\x01 Grad Zenit: \x01 Grad Bereich: \x01 Lautstaerke: \x01",
     "azimuth: \x03\x01 dgr zenith: \x01 dgr range: \x01 volume: \x01"},
    {17, "Antenne \x03\x01", "antenna \x03\x01"},
    {18, "Abstand: \x03\x01 m Lautstaerke: \x01", "distance: \x03\x01 m volume: \x01"},
    {19, "Transmitter: \x01 Empfaenger: \x01", "sender: \x01 receiver: \x01"},
    {20, "Verstaerkung: \x01", "gain: \x01"},
    {21, CATALOG_HEADING_DE, CATALOG_HEADING_EN},
    {22, CATALOG_HEADING_DE, CATALOG_HEADING_EN},
    {23, "\x03\x01 Eintraege, \x03\x01 frei", "\x03\x01 entries, \x03\x01 free"},
    SAME(24, "\x03\x01 \x03\x01 \x04\x0c \x01"),
    SAME(25, "\x03\x01 \x03\x01 \x04\x0c "),
    {26, "Programm: \x01", "program: \x01"},
    {27, "DKtabelle: \x03\x01 Testwert: \x03\x01 dacOffset: \x03\x01",
     "dcscheme: \x03\x01 testvalue: \x03\x01 dacoffset: \x03\x01"},
    {28, "Messzeit: \x03\x01 s Pulslaenge: \x03\x01 s", "averagetime: \x03\x01 s pulselength: \x03\x01 s"},
    {29, "Minhoehe: \x03\x01 m Maxhoehe: \x03\x01 m Stufe: \x03\x01 m Rauschen: \x03\x01 m Festecho: \x03\x01 m",
     "minheight: \x03\x01 m maxheight: \x03\x01 m step: \x03\x01 m noise: \x03\x01 m fixedecho: \x03\x01 m"},
    {30, "Abstand: \x03\x01 m Pulslaenge: \x01 Lautstaerke: \x01", "distance: \x03\x01 m pulselength: \x01 volume: \x01"},
    {31, "Azimut: \x03\x01 Grad Zenit: \x03\x01 Grad Pulslaenge: \x01 Bereich: \x01 Lautstaerke: \x01",
     "azimuth: \x03\x01 dgr zenith: \x03\x01 dgr pulselength: \x01 range: \x01 volume: \x01"},
    {32, "Schnittst. Adresse               Status", "port address               status"},
    {33, "Messzeit: \x03\x01 s Sendefrequenz: \x01 Hz ", "averagetime: \x03\x01 s transmitfrequ: \x01 Hz "},
    SAME(34, "abssignificance: \x03\x01  relsignificance: \x03\x01 %  snthreshold: \x03\x01 db  intratio: \x03\x01 db"),
    SAME(35, "tolfaulted: \x02\x01  inclnoise: \x02\x01"),
    {36, "DKtabelle: \x03\x01 Testwert: \x03\x01 dacOffset: \x03\x01 syoffset: \x03\x01",
     "dcscheme: \x03\x01 testvalue: \x03\x01 dacoffset: \x03\x01 syoffset: \x03\x01"},
    SAME(37, "supportMess: \x03\x01 send2Host: \x03\x01 support2Hosts: \x03\x01 heartbeat: \x03\x01 s"),
    SAME(38, "- \x03\x01 - default parameter set: \x03\x01 \x03\x01"),
    SAME(39, "[ # ]:name of exception               name of parameter set           [ # ] yyyy-mm-dd  day(s) of "
             "week        start time  duration"),
    SAME(40, "[\x03\x01]:\x03\x02 [\x03\x01] \x04\x04-\x04\x02-\x04\x02 \x03\x01 \x04\x02:\x04\x02:\x04\x02 \x03\x01"),
    SAME(41, "[\x03\x01]:\x03\x02 [\x03\x01] \x04\x04-\x04\x02-\x04\x02 \x04\x02:\x04\x02:\x04\x02 \x03\x01"),
};

// Group 8. Row 2's German text holds one byte above 0x7F, a code-page byte as the file header
// states. KeywordId matches it only against that same byte, not against a spelling written in
// plain ASCII letters.
const DialectRow kGroup8[] = {
    {0, "Leistung", "power"},
    {1, "Reflektivitaet", "reflectivity"},
    {2, "Inversionsh\xF6he", "inversionheight"},
    {3, "Radial", "radial"},
    {4, "Sigma", "sigma"},
    {5, "Verstaerkung", "gain"},
    {6, "Verfuegbarkeit", "availability"},
    {7, "Plausibilitaet", "plausibility"},
    {8, "Spektren", "spectra"},
    {9, "radiale Komponente", "radial component"},
    {10, "Signalrauschverhaeltnis", "signal noise ratio"},
};

const DialectRow kGroup9[] = {
    {0, "Vektoriell", "vectorial"},
    {1, "vektorielle Komponente", "vectorial component"},
};

// Group 10. Row 2 holds the same byte above 0x7F as group 8 row 2.
const DialectRow kGroup10[] = {
    {0, "momentane Zeitserie", "instantaneous timeseries"},
    {1, "momentane Reflektivitaet", "instantaneous reflectivity"},
    {2, "momentane Inversionsh\xF6he", "instantaneous inversionheight"},
    {3, "momentane radiale Komponente", "instantaneous radial component"},
    {4, "momentane Leistung", "instantaneous power"},
    {5, "momentane Spektren", "instantaneous spectra"},
    {6, "momentane Plausibilitaet", "instantaneous plausibility"},
    {7, "momentanes Signalrauschverhaeltnis", "instantaneous signal noise ratio"},
};

// Group 11 has a single row, so G gives it a count of 1 and any id other than 0 finds nothing.
const DialectRow kGroup11[] = {
    {0, "momentane Hoehe", "instantaneous height"},
};

#undef SAME

// Pairs a table with its row count so DialectGroup can hand out both without a separate count
// constant per table.
struct Group {
  const DialectRow* rows;
  int count;
};

// Takes the table as a reference to an array, so N is deduced from the array's size. Adding or
// removing rows changes the count without any other edit.
template <int N>
constexpr Group G(const DialectRow (&rows)[N]) {
  return {rows, N};
}

// The position in this array is the group number callers pass, so inserting a table anywhere but
// at the end renumbers every group after it. The bound DialectGroup checks is computed from this
// array's size, currently 12.
const Group kGroups[] = {G(kGroup0), G(kGroup1), G(kGroup2), G(kGroup3), G(kGroup4),  G(kGroup5),
                         G(kGroup6), G(kGroup7), G(kGroup8), G(kGroup9), G(kGroup10), G(kGroup11)};

// Resolves an id within a group. It gives null for an unknown group, which yields count 0, or for
// an absent id.
const DialectRow* FindRow(uint32_t id, int group) {
  int count = 0;
  const DialectRow* rows = DialectGroup(group, &count);
  // Fast path: because ids match indexes, rows[id] is tried first, with the bound check guarding
  // the index. Example: id 3 in group 2 lands directly on the row for Wartung/service.
  if (id < static_cast<uint32_t>(count) && rows[id].id == id) return &rows[id];
  // Fallback scan for a table whose ids do not match positions. With the current tables it runs
  // only for ids past the end; for example, id 70 in group 2 scans all 67 rows and returns null.
  for (int i = 0; i < count; ++i) {
    if (rows[i].id == id) return &rows[i];
  }
  return nullptr;
}

}  // namespace

const DialectRow* DialectGroup(int group, int* count) {
  // Rejects negative groups as well as those at or past the array length, so a group number taken
  // from parsed input cannot index outside kGroups.
  if (group < 0 || group >= static_cast<int>(sizeof kGroups / sizeof kGroups[0])) {
    // count may be null for callers that want only the pointer; it is written only when given.
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = kGroups[group].count;
  return kGroups[group].rows;
}

// Only the value 2 selects English. 0, 1 or any other value selects German, so the initial 0 and
// an explicit 1 behave the same.
const char* KeywordText(uint32_t id, int group) { return DialectWord == 2 ? EnglishText(id, group) : GermanText(id, group); }

// The returned pointer refers to string-literal storage, which lives for the whole program, so
// callers may keep it without copying.
const char* GermanText(uint32_t id, int group) {
  const DialectRow* row = FindRow(id, group);
  return row ? row->german : "";
}

// Reads the English column regardless of DialectWord.
const char* EnglishText(uint32_t id, int group) {
  const DialectRow* row = FindRow(id, group);
  return row ? row->english : "";
}

// Reverse of KeywordText. text must equal a row's text exactly, byte for byte and case-sensitive,
// with no trimming of blanks.
uint16_t KeywordId(const char* text, int group) {
  int count = 0;
  const DialectRow* rows = DialectGroup(group, &count);
  // Checked after DialectGroup, so count is already 0 for an unknown group; that case also ends at
  // 65535 because the loop never runs.
  if (text == nullptr) return 65535;
  for (int i = 0; i < count; ++i) {
    // The column is chosen by the same DialectWord test KeywordText uses, so a word read back
    // matches only the dialect currently set.
    const char* t = DialectWord == 2 ? rows[i].english : rows[i].german;
    // The first row in table order wins, which is why duplicated texts resolve to the lower id.
    if (std::strcmp(t, text) == 0) return static_cast<uint16_t>(rows[i].id);
  }
  return 65535;
}
