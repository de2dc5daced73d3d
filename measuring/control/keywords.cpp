/*
 * Holds the command language's keyword table and resolves typed words against it. KeywordTableSort
 * orders the rows by word, ignoring case, and RunSession calls it at every session start;
 * KeywordLookup then takes an exact match or a unique abbreviation, and KeywordWord maps a token
 * back to a word. The row order after sorting decides which row an abbreviation reaches first and
 * which word KeywordWord returns.
 */
#include "measuring/control/keywords.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <strings.h>

// Flags 3 make a row neither a candidate for an abbreviation nor a competitor against one, so it
// must be typed in full; "service" (2) must be typed in full yet still blocks abbreviations
// sharing its prefix; "<number>" (4) is never matched from input.
KeywordRow KeywordTable[kKeywordCount] = {
    {"a1", KW_A1, 0}, {"a2", KW_A2, 0}, {"a3", KW_A3, 0}, {"a4", KW_A4, 0}, {"a5", KW_A5, 0},
    {"ar", KW_AR, 0}, {"u", KW_U, 0}, {"v", KW_V, 0}, {"w", KW_W, 0},
    {"acknowledge", KW_ACKNOWLEDGE, 3}, {"service", KW_SERVICE, 2}, {"save2", KW_SAVE2, 3},
    {"<number>", TOK_NUMBER, 4},
    {"end", KW_END, 0}, {"stop", KW_STOP, 0}, {"start", KW_START, 0},
    {"continue", KW_CONTINUE, 0}, {"reset", KW_RESET, 0}, {"restart", KW_RESTART, 0},
    {"synchronize", KW_SYNCHRONIZE, 0}, {"schedulemode", KW_SCHEDULEMODE, 0},
    {"normalmode", KW_NORMALMODE, 0},
    {"save", KW_SAVE, 0}, {"recall", KW_RECALL, 0}, {"delete", KW_DELETE, 0},
    {"catalog", KW_CATALOG, 0}, {"create", KW_CREATE, 0}, {"rename", KW_RENAME, 0},
    {"erase", KW_ERASE, 0}, {"exceptions", KW_EXCEPTIONS, 0}, {"defparam", KW_DEFPARAM, 0},
    {"ports", KW_PORTS, 0}, {"status", KW_STATUS, 0}, {"variables", KW_VARIABLES, 0},
    {"height", KW_HEIGHT, 0}, {"highestfrequency", KW_HIGHESTFREQUENCY, 0},
    {"spectra", KW_SPECTRA, 0}, {"power", KW_POWER, 0}, {"radial", KW_RADIAL, 0},
    {"timeseries", KW_TIMESERIES, 0}, {"reflectivity", KW_REFLECTIVITY, 0},
    {"inversionheight", KW_INVERSIONHEIGHT, 0}, {"vectorial", KW_VECTORIAL, 0},
    {"velocity", KW_VELOCITY, 0}, {"direction", KW_DIRECTION, 0}, {"sigma", KW_SIGMA, 0},
    {"phisigma", KW_PHISIGMA, 0}, {"timeshearing", KW_TIMESHEARING, 0},
    {"shearing", KW_SHEARING, 0}, {"diffusion", KW_DIFFUSION, 0},
    {"plausibility", KW_PLAUSIBILITY, 0}, {"temperature", KW_TEMPERATURE, 0},
    {"potrasstemp", KW_POTRASSTEMP, 0}, {"availability", KW_AVAILABILITY, 0},
    {"signal noise ratio", KW_SIGNALNOISERATIO, 0}, {"ratio", KW_RATIO, 0},
    {"component", KW_COMPONENT, 0}, {"instantaneous", KW_INSTANTANEOUS, 0},
    {"n0", KW_N0, 0}, {"n1", KW_N1, 0}, {"n2", KW_N2, 0}, {"n3", KW_N3, 0}, {"n4", KW_N4, 0},
    {"n5", KW_N5, 0}, {"n6", KW_N6, 0},
    {"minheight", KW_MINHEIGHT, 0}, {"maxheight", KW_MAXHEIGHT, 0}, {"step", KW_STEP, 0},
    {"noise", KW_NOISE, 0}, {"transmitfrequ", KW_TRANSMITFREQU, 0},
    {"averagetime", KW_AVERAGETIME, 0}, {"volume", KW_VOLUME, 0}, {"range", KW_RANGE, 0},
    {"azimuth", KW_AZIMUTH, 0}, {"azoffset", KW_AZOFFSET, 0}, {"distance", KW_DISTANCE, 0},
    {"fixedecho", KW_FIXEDECHO, 0}, {"label", KW_LABEL, 0}, {"prompt", KW_PROMPT, 0},
    {"basis", KW_BASIS, 0},
    {"abssignificance", KW_ABSSIGNIFICANCE, 0}, {"relsignificance", KW_RELSIGNIFICANCE, 0},
    {"snthreshold", KW_SNTHRESHOLD, 0}, {"intratio", KW_INTRATIO, 0},
    {"tolfaulted", KW_TOLFAULTED, 0}, {"inclnoise", KW_INCLNOISE, 0},
    {"heartbeat", KW_HEARTBEAT, 0}, {"supportMess", KW_SUPPORTMESS, 0},
    {"send2Host", KW_SEND2HOST, 0}, {"support2Hosts", KW_SUPPORT2HOSTS, 0},
    {"set", KW_SET, 0}, {"timezone", KW_TIMEZONE, 0}, {"portnr", KW_PORTNR, 0},
    {"dcscheme", KW_DCSCHEME, 0}, {"t7188", KW_T7188, 0}, {"t7387", KW_T7387, 0},
    {"t7388", KW_T7388, 0}, {"t7306", KW_T7306, 0}, {"t7488", KW_T7488, 0},
    {"UTC", KW_UTC, 0}, {"GMT", KW_GMT, 0}, {"MEZ", KW_MEZ, 0}, {"MESZ", KW_MESZ, 0},
    {"on", KW_ON, 0}, {"off", KW_OFF, 0}, {"lower", KW_LOWER, 0}, {"center", KW_CENTER, 0},
    {"upper", KW_UPPER, 0}, {"auto", KW_AUTO, 0},
};

void KeywordTableSort() {
  // Stable, so rows whose words differ only in case keep their listed order, and sorting an
  // already sorted table leaves it unchanged.
  std::stable_sort(std::begin(KeywordTable), std::end(KeywordTable),
                   [](const KeywordRow& a, const KeywordRow& b) {
                     return strcasecmp(a.word, b.word) < 0;
                   });
}

const KeywordRow* KeywordLookup(const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  const size_t len = std::strlen(text);
  for (const KeywordRow& row : KeywordTable) {
    // An exact match in any case wins before abbreviations are tried, so "set" is KW_SET although
    // "service" and "send2Host" also begin with it.
    if (strcasecmp(row.word, text) == 0) return (row.flags & KWF_NEVER) ? nullptr : &row;
  }
  // An abbreviation stands for a word only when no other counted word begins with it.
  const KeywordRow* found = nullptr;
  int competitors = 0;
  for (const KeywordRow& row : KeywordTable) {
    if (strncasecmp(row.word, text, len) != 0) continue;
    // The first usable row in sorted order becomes the candidate; every later prefix match, and
    // any full-only row met before it, counts as a competitor unless flagged KWF_NO_COMPETITOR.
    // Example: "sav" finds "save" and "save2" does not compete, so it means save; "sta" finds
    // "start" but "status" competes, so the result is null.
    if (found == nullptr && !(row.flags & (KWF_FULL_ONLY | KWF_NEVER))) {
      found = &row;
      continue;
    }
    if (!(row.flags & KWF_NO_COMPETITOR)) ++competitors;
  }
  if (found == nullptr || competitors > 0) return nullptr;
  return found;
}

const char* KeywordWord(int token) {
  for (const KeywordRow& row : KeywordTable) {
    // The first row with the token in the table's current order, which is the sorted order once a
    // session has begun.
    if (row.token == token) return row.word;
  }
  return nullptr;
}
