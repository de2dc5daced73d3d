/*
 * Turns output-selection items from parsed statements into bit changes in the oflags words, and
 * renders those words as the 8-character cells of the status listing's table. OutputSelect checks
 * the interface mask against service mode and active records, and hands listing words to their
 * listing functions. For a quantity item it looks up the oflags member in kQuantities, and Apply
 * sets or clears the interface bits in each chosen antenna or component word. Every word changed
 * goes to slot 0 through WriteWord. OutputSelectCell reads the same words back through the same
 * OFLAG indices, so both tables must name the same members.
 */
#include "measuring/control/oselect.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "measuring/control/keywords.h"
#include "measuring/control/listings.h"
#include "measuring/station/slots.h"
#include "measuring/control/paramsets.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/control/setting_commands.h"
#include "measuring/station/settings.h"

// Index of a member's first word among the 118 words of oflags.
#define OFLAG(member) static_cast<int>(offsetof(OutputFlags, member) / sizeof(uint32_t))

// Rows appear in the order the status listing prints them. The row whose first word is empty is
// the separator (CellKind::None, member -1), and the all-null row ends the list.
const OutputSelectRow OutputSelectTable[] = {
    {{"highestfrequency", nullptr, nullptr}, CellKind::Mark, OFLAG(highestFreq)},
    {{"height", nullptr, nullptr}, CellKind::Mark, OFLAG(height)},
    {{"spectra", nullptr, nullptr}, CellKind::Antennas, OFLAG(spectra)},
    {{"power", nullptr, nullptr}, CellKind::Antennas, OFLAG(power)},
    {{"reflectivity", nullptr, nullptr}, CellKind::Antennas, OFLAG(reflect)},
    {{"inversionheight", nullptr, nullptr}, CellKind::Antennas, OFLAG(invHeight)},
    {{"radial", "component", nullptr}, CellKind::Antennas, OFLAG(radial)},
    {{"vectorial", "component", nullptr}, CellKind::Components, OFLAG(vector)},
    {{"velocity", nullptr, nullptr}, CellKind::Mark, OFLAG(veloc)},
    {{"direction", nullptr, nullptr}, CellKind::Mark, OFLAG(direct)},
    {{"shearing", nullptr, nullptr}, CellKind::Mark, OFLAG(vel_profile_shear)},
    {{"timeshearing", nullptr, nullptr}, CellKind::Mark, OFLAG(vel_time_shear)},
    {{"sigma", nullptr, nullptr}, CellKind::Antennas, OFLAG(sigma)},
    {{"phisigma", nullptr, nullptr}, CellKind::Mark, OFLAG(phisigma)},
    {{"diffusion", nullptr, nullptr}, CellKind::Mark, OFLAG(diffusion)},
    {{"temperature", nullptr, nullptr}, CellKind::Mark, OFLAG(temperature)},
    {{"potrasstemp", nullptr, nullptr}, CellKind::Mark, OFLAG(potrasstemp)},
    {{"signal", "noise", "ratio"}, CellKind::Antennas, OFLAG(snr)},
    {{"availability", nullptr, nullptr}, CellKind::Antennas, OFLAG(availab)},
    {{"plausibility", nullptr, nullptr}, CellKind::Antennas, OFLAG(plausib)},
    {{"", nullptr, nullptr}, CellKind::None, -1},
    {{"instantaneous", "height", nullptr}, CellKind::Mark, OFLAG(iheight)},
    {{"instantaneous", "spectra", nullptr}, CellKind::Antennas, OFLAG(ispectra)},
    {{"instantaneous", "power", nullptr}, CellKind::Antennas, OFLAG(ipower)},
    {{"instantaneous", "reflectivity", nullptr}, CellKind::Antennas, OFLAG(ireflect)},
    {{"instantaneous", "inversionheight", nullptr}, CellKind::Antennas, OFLAG(iInvHeight)},
    {{"instantaneous", "radial", "component"}, CellKind::Antennas, OFLAG(iradial)},
    {{"instantaneous", "signal noise ratio", nullptr}, CellKind::Antennas, OFLAG(isnr)},
    {{"instantaneous", "plausibility", nullptr}, CellKind::Antennas, OFLAG(iplausib)},
    {{nullptr, nullptr, nullptr}, CellKind::None, -1},
};

// Kept apart from the main table and ended by its own null row, so the listing can add it as a
// whole or leave it out.
const OutputSelectRow OutputSelectTimeSeriesTable[] = {
    {{"instantaneous", "timeseries", nullptr}, CellKind::Antennas, OFLAG(itimeseries)},
    {{nullptr, nullptr, nullptr}, CellKind::None, -1},
};

std::string CentredCell(const std::string& chars) {
  std::string cell(8, ' ');
  const int k = static_cast<int>(chars.size() > 8 ? 8 : chars.size());
  // The start position places the characters around index 3–4, and a negative start is clamped to
  // 0. For example, k=3 gives pos 1 (cells 1..3), k=6 gives pos 0, and k=7 or 8 gives -1, which
  // becomes 0. An empty string leaves 8 blanks, and input longer than 8 is cut to its first 8
  // characters.
  int pos = k / 2 + 3 - k;
  if (pos < 0) pos = 0;
  for (int i = 0; i < k && pos + i < 8; ++i) cell[static_cast<size_t>(pos + i)] = chars[static_cast<size_t>(i)];
  return cell;
}

std::string OutputSelectCell(const OutputSelectRow& row, int n) {
  const uint32_t* words = OutputFlagWords(parameter_set::oflags);
  // Bit n of a word stands for interface n, so n must be 0..31 for the shift to be defined.
  const uint32_t bit = 1u << n;
  switch (row.cell) {
    case CellKind::Mark: {
      std::string cell(8, ' ');
      // A single 'x' always sits at index 4. A lone centred letter from CentredCell lands at index
      // 2 instead.
      if (words[row.member] & bit) cell[4] = 'x';
      return cell;
    }
    case CellKind::Antennas: {
      static const char kNames[] = "12345R";
      std::string chars;
      // Word member+a contributes letter kNames[a]. For example, antennas 1 and R set give "1R",
      // centred to "  1R    ".
      for (int a = 0; a < kParamAntennas; ++a)
        if (words[row.member + a] & bit) chars += kNames[a];
      return CentredCell(chars);
    }
    case CellKind::Components: {
      static const char kNames[] = "UVW";
      std::string chars;
      for (int c = 0; c < 3; ++c)
        if (words[row.member + c] & bit) chars += kNames[c];
      return CentredCell(chars);
    }
    case CellKind::None:
      break;
  }
  // Reached only for the separator row, which has no words to read.
  return std::string(8, ' ');
}

namespace {

// How many consecutive oflags words a quantity spans: one, one per antenna (kParamAntennas), or
// three wind components.
enum class Per : uint8_t { One, Antenna, Component };

struct Quantity {
  int token;
  int member;  // first word in oflags
  Per per;
};

// Quantity words and instantaneous codes with the member they select. `shearing`,
// `timeshearing` and the instantaneous time series are handled apart.
const Quantity kQuantities[] = {
    {KW_HEIGHT, OFLAG(height), Per::One},
    {KW_HIGHESTFREQUENCY, OFLAG(highestFreq), Per::One},
    {KW_SPECTRA, OFLAG(spectra), Per::Antenna},
    {KW_POWER, OFLAG(power), Per::Antenna},
    {KW_RADIAL, OFLAG(radial), Per::Antenna},
    {KW_REFLECTIVITY, OFLAG(reflect), Per::Antenna},
    {KW_INVERSIONHEIGHT, OFLAG(invHeight), Per::Antenna},
    {KW_VECTORIAL, OFLAG(vector), Per::Component},
    {KW_VELOCITY, OFLAG(veloc), Per::One},
    {KW_DIRECTION, OFLAG(direct), Per::One},
    {KW_SIGMA, OFLAG(sigma), Per::Antenna},
    {KW_PHISIGMA, OFLAG(phisigma), Per::One},
    {KW_DIFFUSION, OFLAG(diffusion), Per::One},
    {KW_PLAUSIBILITY, OFLAG(plausib), Per::Antenna},
    {KW_TEMPERATURE, OFLAG(temperature), Per::One},
    {KW_POTRASSTEMP, OFLAG(potrasstemp), Per::One},
    {KW_AVAILABILITY, OFLAG(availab), Per::Antenna},
    {KW_SIGNALNOISERATIO, OFLAG(snr), Per::Antenna},
    {Q_INST_HEIGHT, OFLAG(iheight), Per::One},
    {Q_INST_SPECTRA, OFLAG(ispectra), Per::Antenna},
    {Q_INST_POWER, OFLAG(ipower), Per::Antenna},
    {Q_INST_RADIAL, OFLAG(iradial), Per::Antenna},
    {Q_INST_REFLECTIVITY, OFLAG(ireflect), Per::Antenna},
    {Q_INST_INVERSIONHEIGHT, OFLAG(iInvHeight), Per::Antenna},
    {Q_INST_PLAUSIBILITY, OFLAG(iplausib), Per::Antenna},
    {Q_INST_SNR, OFLAG(isnr), Per::Antenna},
    {Q_INST_TIMESERIES, OFLAG(itimeseries), Per::Antenna},
};

// What `end` alone clears (the shear words go through their own setters).
const Quantity kEndAll[] = {
    {0, OFLAG(height), Per::One},         {0, OFLAG(highestFreq), Per::One},
    {0, OFLAG(veloc), Per::One},          {0, OFLAG(direct), Per::One},
    {0, OFLAG(phisigma), Per::One},       {0, OFLAG(diffusion), Per::One},
    {0, OFLAG(temperature), Per::One},    {0, OFLAG(potrasstemp), Per::One},
    {0, OFLAG(iheight), Per::One},        {0, OFLAG(spectra), Per::Antenna},
    {0, OFLAG(snr), Per::Antenna},        {0, OFLAG(radial), Per::Antenna},
    {0, OFLAG(power), Per::Antenna},      {0, OFLAG(reflect), Per::Antenna},
    {0, OFLAG(invHeight), Per::Antenna},  {0, OFLAG(sigma), Per::Antenna},
    {0, OFLAG(availab), Per::Antenna},    {0, OFLAG(plausib), Per::Antenna},
    {0, OFLAG(ispectra), Per::Antenna},   {0, OFLAG(ipower), Per::Antenna},
    {0, OFLAG(ireflect), Per::Antenna},   {0, OFLAG(iInvHeight), Per::Antenna},
    {0, OFLAG(iradial), Per::Antenna},    {0, OFLAG(isnr), Per::Antenna},
    {0, OFLAG(iplausib), Per::Antenna},   {0, OFLAG(itimeseries), Per::Antenna},
    {0, OFLAG(vector), Per::Component},
};

// Writes word `index` of oflags into slot 0 under its value name. Words that the loader does
// not keep (iInvHeight) stay in memory only. A failed write is not reported.
void WriteWord(int index) {
  // Scans OutputFlagFields up to the entry with a null name, looking for the field whose range
  // [first, first+count) holds index. Array fields get a subscript: index first+2 is written as
  // "oflags.<name>[2]". An index in no field writes nothing.
  for (const OutputFlagField* f = OutputFlagFields; f->name; ++f) {
    if (index < f->first || index >= f->first + f->count) continue;
    if (!f->stored) return;
    char name[64];
    if (f->count == 1)
      std::snprintf(name, sizeof name, "oflags.%s", f->name);
    else
      std::snprintf(name, sizeof name, "oflags.%s[%d]", f->name, index - f->first);
    // Reads the word after Apply has changed it, so slot 0 receives the new value.
    const uint32_t value = OutputFlagWords(parameter_set::oflags)[index];
    KeyWriteBinary(kSlot0Key, name, &value, sizeof value);
    return;
  }
}

// ORs (select) or clears (deselect) `mask` in the words of q chosen by the masks.
void Apply(const Quantity& q, uint32_t mask, uint32_t antennas, uint32_t components, bool deselect) {
  uint32_t* words = OutputFlagWords(parameter_set::oflags);
  // A single-word quantity uses count 1 and selector bit 0, so only word `member` is touched.
  int count = 1;
  uint32_t which = 1;
  if (q.per == Per::Antenna) {
    count = kParamAntennas;
    which = antennas;
  } else if (q.per == Per::Component) {
    count = 3;
    which = components;
  }
  // Only words whose bit is set in `which` are changed and written. For example, antennas 0x05
  // touches words member and member+2. Each word is written at once, so slot 0 follows memory word
  // by word.
  for (int i = 0; i < count; ++i) {
    if (!(which & (1u << i))) continue;
    uint32_t& w = words[q.member + i];
    // `mask` carries interface bits: 0x3 sets or clears the bits of n0 and n1 together.
    w = deselect ? (w & ~mask) : (w | mask);
    WriteWord(q.member + i);
  }
}

const Quantity* FindQuantity(int token) {
  // Linear search; the caller treats a null result as an illegal symbol.
  for (const Quantity& q : kQuantities)
    if (q.token == token) return &q;
  return nullptr;
}

bool IsListingWord(int t) {
  // KW_CATALOG has no case in OutputSelect's switch and is served by its default branch.
  return t == KW_CATALOG || t == KW_EXCEPTIONS || t == KW_PORTS || t == KW_STATUS || t == KW_VARIABLES;
}

int IllegalSymbol(int item) {
  // Logs at level 7 and returns -1, so the caller discards the statement.
  LogMessage(7, "illegal symbol: #%d", item);
  return -1;
}

}  // namespace

int OutputSelect(int item, const Selection& sel) {
  // Zero masks mean defaults: interface n0 (bit 0), all three components (7), and six antennas
  // (0x3F).
  const uint32_t mask = sel.interfaces ? sel.interfaces : 1u;
  const uint32_t components = sel.components ? sel.components : 7u;
  const uint32_t antennas = sel.antennas ? sel.antennas : 0x3Fu;

  // Outside service mode only n0 may be addressed. Any other interface bit is refused with a
  // message, but the return value is 0. This check applies to listing words too.
  if (!parameter_set::service && (mask & ~1u)) {
    LogMessage(2, "please, enter service mode to do this");
    return 0;
  }
  // An interface without an active record must not change anything (least of all n0's).
  if (InterfaceMaskRefused(mask)) return -1;

  if (IsListingWord(item)) {
    // Listings are only shown, so `end` combined with a listing word is illegal.
    if (sel.deselect) return IllegalSymbol(item);
    switch (item) {
      case KW_EXCEPTIONS: ExceptionsListing(); break;
      case KW_PORTS: PortsListing(); break;
      case KW_STATUS: StatusListing(); break;
      case KW_VARIABLES: VariablesListing(); break;
      default: CatalogListing(); break;
    }
    return 0;
  }

  if (item == 0) {
    // Item 0 only means `end` alone, which requires deselect. It clears the mask bits in every
    // kEndAll word for the chosen antennas and components, then clears the shear flags through
    // their own setters.
    if (!sel.deselect) return IllegalSymbol(item);
    for (const Quantity& q : kEndAll) Apply(q, mask, antennas, components, true);
    ProfileShearFlagsAnd(~mask);
    TimeShearFlagsAnd(~mask);
  } else if (item == KW_SHEARING) {
    if (sel.deselect)
      ProfileShearFlagsAnd(~mask);
    else
      ProfileShearFlagsOr(mask);
  } else if (item == KW_TIMESHEARING) {
    if (sel.deselect)
      TimeShearFlagsAnd(~mask);
    else
      TimeShearFlagsOr(mask);
  } else if (const Quantity* q = FindQuantity(item)) {
    uint32_t bits = mask;
    // Selecting the instantaneous time series is allowed only when the mask is exactly 4 (n2). A
    // mask of 1 is reported as n0, 2 as n1, and any mixed mask such as 5 as "n?". Deselecting is
    // accepted with any mask.
    if (item == Q_INST_TIMESERIES && !sel.deselect) {
      if (mask != 4u) {
        LogMessage(7, "symbol: '%s' not allowed on port: %s", "ITIMESERIES",
                   mask == 1u ? "n0" : mask == 2u ? "n1" : "n?");
        return -1;
      }
      bits = 4u;
    }
    Apply(*q, bits, antennas, components, sel.deselect);
  } else {
    return IllegalSymbol(item);
  }

  // Runs after every accepted change, shear flags included, before the active antennas are
  // counted.
  AntennaFlagsUpdate();
  bool any = false;
  for (int a = 0; a < kParamAntennas; ++a) any = any || parameter_set::sdr_prmtr[a].active;
  // Only a deselect that leaves no antenna active makes the AveStopSet(0) call, the same call
  // `continue` makes.
  if (!any && sel.deselect) AveStopSet(0);
  return 0;
}
