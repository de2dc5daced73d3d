// Output selection: which quantities each interface (and antenna or wind component) receives.
// The selection lives in `oflags` (variab.h), bit n of a word standing for interface n; every
// change is written at once into slot 0 and restarts the running interval.
#pragma once
#include <cstdint>
#include <string>

#include "measuring/control/parser.h"

// One output-selection item of a statement: a quantity token (or an instantaneous code
// Q_INST_*), a listing word, or 0 with sel.deselect for `end` alone. Masks of 0 stand for
// n0 only, all antennas, all components. 0 when done (also when refused for service mode,
// which is reported), non-zero when refused with a message (the statement is discarded).
int OutputSelect(int item, const Selection& sel);

// ---- The table of quantities shown by the status listing.

enum class CellKind : uint8_t {
  None,        // the separator row
  Mark,        // "    x   " when the word has the interface's bit
  Antennas,    // '1'..'5', 'R' of the six antenna words, centred
  Components,  // 'U', 'V', 'W' of the three vector words, centred
};

struct OutputSelectRow {
  const char* words[3];  // up to three words; a null first word ends the list
  CellKind cell;
  int member;            // index of the member's first word in oflags (-1 = none)
};

// Main list (29 rows and an end row) and the list shown only with AllowTimeSeries = 1.
extern const OutputSelectRow OutputSelectTable[];
extern const OutputSelectRow OutputSelectTimeSeriesTable[];

// The 8-character cell of a row for interface n (an empty row gives 8 blanks).
std::string OutputSelectCell(const OutputSelectRow& row, int n);
// `count` characters centred in 8: they occupy positions count/2 + 3 - count .. count/2 + 2.
std::string CentredCell(const std::string& chars);
