// Data lines: number cells, the DataVariableTable, block headers and the output of whole
// blocks to the interfaces.
#include "measuring/measure/datalines.h"

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Source/PROTOCOL.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "measuring/station/timestamp.h"

namespace {

// Index of an oflags member among the 118 words.
#define OFLAG(member) int(offsetof(OutputFlags, member) / sizeof(uint32_t))

// How a table row expands into lines, as Step walks them. None gives one line. Antenna gives one
// line per result antenna. Spectra gives kSpectraRows lines for each antenna, with the line
// counter innermost. Component gives one line per wind component.
enum Expand : uint8_t { kExpandNone, kExpandAntenna, kExpandSpectra, kExpandComponent };
// How DataLinePrint formats each level's cell. Only row 0 uses the header kind, and that row is
// printed by DataLineHeader instead.
enum Cell : uint8_t { kCellHeader, kCellNumber, kCellClass, kCellPercent, kCellStatus };

struct DataVariable {
  // Three characters plus the terminator. DataLineId replaces '?' with the line character, '#'
  // with the antenna digit or R, and '@' with U, V or W.
  char code[4];
  Expand expand;
  Cell cell;
  // Passed to NumberField6; -1 forces its general form. DataLinePrint lowers RASS radial rows to
  // one decimal.
  int8_t decimals;
  uint16_t statusMask;  // gate status bits that blank a level
  // Selected adds it.index to this word for expanding rows, so the per-antenna or per-component
  // words must be consecutive. All spectra lines of one antenna share a single word.
  int aveWord;          // first oflags word selecting the line of an averaged record
  int instWord;         // the same for an instantaneous record; -1 = never
};

// Row numbers are positional. RowValues, RowPresent, RowValid and the kRow constants all use these
// indices, so inserting or moving a row means updating all of them together.
const DataVariable kTable[kDataVariableRows] = {
    {"   ", kExpandNone, kCellHeader, -1, 0, -1, -1},
    {"H  ", kExpandNone, kCellNumber, 0, 0, OFLAG(height), OFLAG(iheight)},
    {"F?#", kExpandSpectra, kCellNumber, 1, 0, OFLAG(spectra), OFLAG(ispectra)},
    {"P #", kExpandAntenna, kCellNumber, 0, 0, OFLAG(power), OFLAG(ipower)},
    {"R #", kExpandAntenna, kCellNumber, 0, 0, OFLAG(reflect), OFLAG(ireflect)},
    {"IH#", kExpandAntenna, kCellNumber, 0, 0, OFLAG(invHeight), OFLAG(iInvHeight)},
    {"VR#", kExpandAntenna, kCellNumber, 2, 0x14, OFLAG(radial), OFLAG(iradial)},
    {"VC#", kExpandAntenna, kCellNumber, 2, 0, OFLAG(radial), -1},
    {"VV@", kExpandComponent, kCellNumber, 2, 0x14, OFLAG(vector), -1},
    {"VC@", kExpandComponent, kCellNumber, 2, 0, OFLAG(vector), -1},
    {"V  ", kExpandNone, kCellNumber, 1, 0x14, OFLAG(veloc), -1},
    {"D  ", kExpandNone, kCellNumber, 0, 0x14, OFLAG(direct), -1},
    {"VCL", kExpandNone, kCellNumber, 1, 0, OFLAG(veloc), -1},
    {"DCL", kExpandNone, kCellNumber, 0, 0, OFLAG(direct), -1},
    {"VCS", kExpandNone, kCellNumber, 2, 0x14, OFLAG(vel_profile_shear), -1},
    {"DCS", kExpandNone, kCellNumber, 0, 0x14, OFLAG(dir_profile_shear), -1},
    {"VST", kExpandNone, kCellNumber, 1, 0x14, OFLAG(vel_time_shear), -1},
    {"DST", kExpandNone, kCellNumber, 0, 0x14, OFLAG(dir_time_shear), -1},
    {"S #", kExpandAntenna, kCellNumber, 2, 0x114, OFLAG(sigma), -1},
    {"SD ", kExpandNone, kCellNumber, 0, 0x14, OFLAG(phisigma), -1},
    {"DC ", kExpandNone, kCellClass, 0, 0x14, OFLAG(diffusion), -1},
    {"TMP", kExpandNone, kCellNumber, 2, 0x14, OFLAG(temperature), -1},
    {"PRT", kExpandNone, kCellNumber, 2, 0x14, OFLAG(potrasstemp), -1},
    {"DA#", kExpandAntenna, kCellPercent, 0, 0, OFLAG(availab), -1},
    {"SN#", kExpandAntenna, kCellNumber, 1, 0, OFLAG(snr), OFLAG(isnr)},
    {"ER#", kExpandAntenna, kCellStatus, 0, 0, OFLAG(plausib), OFLAG(iplausib)},
};

// First of the per-antenna plausibility words; Plausib adds the antenna index.
constexpr int kPlausib = OFLAG(plausib);
constexpr int kRassIndex = 5;  // the RASS antenna
// These kRow values must match the row positions in kTable.
constexpr int kRowSigma = 18;
constexpr int kRowSigmaPhi = 19;
constexpr int kRowClass = 20;
constexpr int kRowDirection = 11;
constexpr int kRowDirectionCluster = 13;

// Maps a table row to the profile it prints, taking the antenna or component from it.index and
// falling back to index 0 when the index is out of range. Rows 0, 20, 23 and 25 (header, class,
// percent, status) have no numeric profile and return null.
const ProfileRow* RowValues(const ResultRecord& r, int row, const DataLineIterator& it) {
  const int a = it.index < kResultAntennas ? it.index : 0;
  const int c = it.index < kWindComponents ? it.index : 0;
  switch (row) {
    case 1: return &r.heights;
    case 2: return &r.spectra[a][it.line < kSpectraRows ? it.line : 0];
    case 3: return &r.power[a];
    case 4: return &r.reflectivity[a];
    case 5: return &r.inversion[a];
    case 6: return &r.radial[a];
    case 7: return &r.radialCluster[a];
    case 8: return &r.vector[c];
    case 9: return &r.vectorCluster[c];
    case 10: return &r.speed;
    case 11: return &r.direction;
    case 12: return &r.speedCluster;
    case 13: return &r.directionCluster;
    case 14: return &r.speedShear;
    case 15: return &r.directionShear;
    case 16: return &r.speedTimeShear;
    case 17: return &r.directionTimeShear;
    case 18: return &r.sigma[a];
    case 19: return &r.sigmaPhi;
    case 21: return &r.temperature;
    case 22: return &r.potentialTemperature;
    case 24: return &r.snr[a];
    default: return nullptr;
  }
}

// The level mask before the interface filter.
const uint8_t* RowPresent(const ResultRecord& r, int row, const DataLineIterator& it) {
  const int a = it.index < kResultAntennas ? it.index : 0;
  const int c = it.index < kWindComponents ? it.index : 0;
  // The cluster rows 7, 9, 12 and 13 take their presence from the radial, vector, speed and
  // direction rows. The class, percent and status rows take it from the diffusion class or the
  // gate status.
  switch (row) {
    case 7: return r.radial[a].present;
    case 9: return r.vector[c].present;
    case 12: return r.speed.present;
    case 13: return r.direction.present;
    case 20: return r.diffusionClass.present;
    case 23:
    case 25: return r.gateStatus[a].present;
    default: {
      const ProfileRow* p = RowValues(r, row, it);
      return p ? p->present : nullptr;
    }
  }
}

// A set bit means the interface receives this antenna's status words. An antenna index outside the
// result antennas yields false.
bool Plausib(const ResultRecord& r, int a, uint32_t bit) {
  return a >= 0 && a < kResultAntennas && (r.oflags[kPlausib + a] & bit) != 0;
}

// Basis antennas: tilted ones (zenith not 0.0), or the vertical one (all three when none).
int TiltedBasis(const ResultRecord& r, int* out) {
  // Entries of 5 or more are skipped. Example: with basis {0,1,2} and only antenna 2 at zenith
  // 0.0, out becomes {0,1} and 2 is returned.
  int n = 0;
  for (int i = 0; i < 3; ++i)
    if (r.basis[i] < 5 && r.zenith[r.basis[i]] != 0.0) out[n++] = r.basis[i];
  return n;
}
// Returns the first basis antenna at zenith 0.0. When there is none, every basis entry below
// kResultAntennas is returned, so the caller may get several.
int VerticalBasis(const ResultRecord& r, int* out) {
  for (int i = 0; i < 3; ++i)
    if (r.basis[i] < 5 && r.zenith[r.basis[i]] == 0.0) {
      out[0] = r.basis[i];
      return 1;
    }
  int n = 0;
  for (int i = 0; i < 3; ++i)
    if (r.basis[i] < kResultAntennas) out[n++] = r.basis[i];
  return n;
}

// Whether the vertical wind is blank at level l in the view (missing, invalid, or blanked by
// its beams' status), as its own line blanks it. A beam's width is measured along with the
// wind; where the vertical wind is not taken for the air's, the width is of whatever the beam
// heard there, a hum's as readily as the air's, and it is left out as the wind is.
bool VerticalWindBlank(const ResultRecord& r, int l) {
  // Always ORs the status of antennas 0 to 2, whatever the basis, and tests it with the VV@ row's
  // status mask.
  const uint16_t st = uint16_t(r.gateStatus[0].cells[l].status | r.gateStatus[1].cells[l].status |
                               r.gateStatus[2].cells[l].status);
  return (st & kTable[8].statusMask) != 0 || !LevelBitTest(r.vector[2].valid, l) ||
         IsMissing(r.vector[2].values[l]);
}

// The row's valid mask, or null when none applies: rows without a quality test, and rows
// whose plausibility words all select the interface (it receives the status words and
// judges the levels itself).
const uint8_t* RowValid(const ResultRecord& r, int row, const DataLineIterator& it, uint32_t bit) {
  // words lists the antennas whose plausibility words decide. The mask applies as soon as one of
  // them does not select the interface. When all select it, or when n is 0 (for example no tilted
  // basis antenna), the result is null.
  int words[4];
  int n = 0;
  const uint8_t* mask = nullptr;
  switch (row) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 18:
      // Per-antenna rows consult only that antenna's own word.
      if (Plausib(r, it.index, bit)) return nullptr;
      return RowValues(r, row, it)->valid;
    case 10:
    case 14:
    case 16:
      mask = r.speed.valid;
      n = TiltedBasis(r, words);
      break;
    case 11:
    case 15:
    case 17:
      mask = r.direction.valid;
      n = TiltedBasis(r, words);
      break;
    case 8:
      mask = RowValues(r, row, it)->valid;
      // The horizontal components U and V depend on the tilted beams; W depends on the vertical
      // one.
      n = it.index < 2 ? TiltedBasis(r, words) : VerticalBasis(r, words);
      break;
    case 21:
    case 22:
      mask = RowValues(r, row, it)->valid;
      // Temperature rows depend on the RASS antenna plus the vertical basis.
      words[0] = kRassIndex;
      n = 1 + VerticalBasis(r, words + 1);
      break;
    case 19:
    case 20:
      mask = row == 19 ? r.sigmaPhi.valid : r.diffusionClass.valid;
      // Sigma-phi and the diffusion class always depend on antennas 0 to 2.
      words[0] = 0, words[1] = 1, words[2] = 2;
      n = 3;
      break;
    default: return nullptr;
  }
  for (int i = 0; i < n; ++i)
    if (!Plausib(r, words[i], bit)) return mask;
  return nullptr;
}

// The attribute lets the compiler check the arguments against the format. Each call adds at most
// 127 characters.
void Appendf(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string& s, const char* format, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  s += buf;
}

// Appends one six-character cell; the 8-byte buffer meets NumberField6's room of at least 7.
void AppendN6(std::string& s, double v, int decimals = -1) {
  char buf[8];
  NumberField6(buf, sizeof buf, v, decimals);
  s += buf;
}

bool Selected(const ResultRecord& r, int row, const DataLineIterator& it, uint32_t bit) {
  const DataVariable& d = kTable[row];
  // Averaged records (ave_time nonzero) use aveWord and instantaneous ones use instWord. A row
  // whose instWord is -1 is never selected for instantaneous records.
  const int word = r.ave_time != 0 ? d.aveWord : d.instWord;
  if (word < 0) return false;
  const int index = d.expand == kExpandNone ? 0 : it.index;
  return (r.oflags[word + index] & bit) != 0;
}

// Advances the innermost counter first. When the expansion is exhausted, it resets index and line
// and moves to the next row. Rows past the table count as unexpanded.
void Step(DataLineIterator& it) {
  const Expand e = it.row < kDataVariableRows ? kTable[it.row].expand : kExpandNone;
  switch (e) {
    case kExpandNone: break;
    case kExpandAntenna:
      if (++it.index < kResultAntennas) return;
      break;
    case kExpandSpectra:
      if (++it.line < kSpectraRows) return;
      it.line = 0;
      if (++it.index < kResultAntennas) return;
      break;
    case kExpandComponent:
      if (++it.index < kWindComponents) return;
      break;
  }
  it.index = 0;
  it.line = 0;
  ++it.row;
}

// Truncates to size-1 bytes and always terminates; a size of 0 writes nothing.
void CopyCut(const std::string& text, char* buffer, size_t size) {
  if (size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Only a single-bit value maps to an index. Zero or several bits give -1, which leaves
// DataLineNext's level mask empty, so no data line is printed.
int InterfaceIndex(uint32_t bit) {
  for (int n = 0; n < 32; ++n)
    if (bit == (1u << n)) return n;
  return -1;
}

}  // namespace

// Writes exactly six characters plus a terminator and returns 6. A null buffer or fewer than 7
// bytes returns 0 without writing. NaN or missing values give six blanks.
int NumberField6(char* buffer, size_t room, double v, int decimals) {
  if (buffer == nullptr || room < 7) return 0;
  std::memcpy(buffer, "      ", 7);
  if (std::isnan(v) || IsMissing(v)) return 6;
  // A value at or above the limit would need seven characters after rounding and falls through to
  // the general form. Example: 999999.5 with 0 decimals rounds to 1000000; -12.3 with 2 decimals
  // gives "-12.30".
  static constexpr double kPositiveLimit[4] = {999999.5, 9999.95, 999.995, 99.9995};
  static constexpr double kNegativeLimit[4] = {99999.5, 999.95, 99.995, 9.9995};
  if (decimals >= 0 && decimals <= 3) {
    const double limit = v < 0.0 ? kNegativeLimit[decimals] : kPositiveLimit[decimals];
    if (std::fabs(v) < limit) {
      char tmp[32];
      std::snprintf(tmp, sizeof tmp, "%6.*f", decimals, v);
      std::memcpy(buffer, tmp, 6);
      buffer[6] = '\0';
      return 6;
    }
  }
  // General form.
  const bool negative = v < 0.0;
  double m = std::fabs(v);
  char tmp[16];
  // Magnitudes of 1e99 or more stay blank, since the exponent would need three digits. Magnitudes
  // below 1e-97 print as a bare 0.
  if (m >= 1e99) return 6;
  if (m < 1e-97) {
    std::memcpy(buffer, "     0", 7);
    return 6;
  }
  // Scales by ten up to three times while below 999.5, rounds, then drops trailing zero decimals.
  // Example: 12.5 becomes 1250 with k=2, is trimmed to 125 with k=1, and prints "  12.5"; 0.001
  // prints " 0.001".
  if (m >= 0.00095 && m < 99999.5) {
    int k = 0;  // digits after the point
    while (k < 3 && m < 999.5) {
      m *= 10.0;
      ++k;
    }
    int64_t n = int64_t(m + 0.5);
    while (k > 0 && n % 10 == 0) {
      n /= 10;
      --k;
    }
    char digits[16];
    // The zero padding to k+1 digits keeps a leading 0 before the point, so 1 with k=3 becomes
    // "0001" and then "0.001".
    int len = std::snprintf(digits, sizeof digits, "%0*lld", k + 1, static_cast<long long>(n));
    char text[16];
    int t = 0;
    text[t++] = negative ? '-' : ' ';
    for (int i = 0; i < len; ++i) {
      if (k > 0 && i == len - k) text[t++] = '.';
      text[t++] = digits[i];
    }
    text[t] = '\0';
    std::snprintf(tmp, sizeof tmp, "%6s", text);
  } else {
    // Normalises the mantissa to between 0.95 and 9.5, so one digit 1 to 9 is printed with a
    // signed two-digit exponent. Example: 1234567 gives " 1e+06" and 0.0002 gives " 2e-04".
    int e = 0;
    while (m >= 9.5) {
      m /= 10.0;
      ++e;
    }
    while (m < 0.95) {
      m *= 10.0;
      --e;
    }
    const int digit = int(m + 0.5);
    std::snprintf(tmp, sizeof tmp, "%c%de%c%02d", negative ? '-' : ' ', digit, e < 0 ? '-' : '+',
                  e < 0 ? -e : e);
  }
  // Only the first six characters are kept.
  std::memcpy(buffer, tmp, 6);
  buffer[6] = '\0';
  return 6;
}

void DataLineId(int row, const DataLineIterator& it, char id[4]) {
  static const char kLineChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz[]";
  std::memcpy(id, row >= 0 && row < kDataVariableRows ? kTable[row].code : "   ", 4);
  if (id[1] == '?') id[1] = it.line < 64 ? kLineChars[it.line] : '?';
  if (id[2] == '#') id[2] = it.index < 5 ? char('1' + it.index) : 'R';
  if (id[2] == '@') id[2] = "UVW"[it.index < 3 ? it.index : 0];
}

// Row 0's text. Instantaneous records (ave_time 0) get only the label, time stamp and two transmit
// frequencies.
std::string DataLineHeader(const ResultRecord& r, int32_t zone, uint32_t bit,
                           const DataLineSettings& ds) {
  std::string s;
  char label[sizeof ds.systemlabel];
  std::memcpy(label, ds.systemlabel, sizeof label);
  // The field may be full, so termination is forced on the copy.
  label[sizeof label - 1] = '\0';
  char stamp[22];
  TimeStampText(time_t(r.time), zone, stamp, sizeof stamp);
  Appendf(s, "%s %s", label, stamp);
  if (r.ave_time == 0) {
    s += " XMT";
    AppendN6(s, r.xmitFrequency[0]);
    AppendN6(s, r.xmitFrequency[5]);
    return s;
  }
  // The original prints 32-bit longs; fixed-width types keep the same text on 64-bit Linux.
  Appendf(s, " AVE% 6d MIN", int32_t(r.ave_time));
  AppendN6(s, r.min_height);
  s += " MAX";
  AppendN6(s, r.max_height);
  s += " NOI";
  AppendN6(s, r.noise);
  s += " STP";
  AppendN6(s, r.step);
  s += " VOL";
  for (int a = 0; a < kResultAntennas; ++a) Appendf(s, "% 6d", int32_t(r.volume[a]));
  s += " XMT";
  // When the interface's bit is set in highestFreq, the configured row-0 frequencies are listed,
  // at most 9, stopping at the first that is not positive.
  if (ds.highestFreq & bit) {
    for (int f = 0; f < 9 && ds.xmitFreqRow0[f] > 0.0; ++f) AppendN6(s, ds.xmitFreqRow0[f]);
  } else {
    AppendN6(s, r.xmitFrequency[0]);
  }
  AppendN6(s, r.xmitFrequency[5]);
  s += " MIX";
  for (int a = 0; a < kResultAntennas; ++a) AppendN6(s, r.toneFrequency[a]);
  s += " SMP";
  AppendN6(s, r.lineSpan[0]);
  AppendN6(s, r.lineSpan[5]);
  s += " AZI";
  // A nonzero offset prints every azimuth except index 2 as an integer with the quarter-turn
  // offset. Example: o=1 and z=135 gives "45+90"; z=30 gives "300-270".
  const int o = ds.azimuthOffset;
  for (int a = 0; a < 5; ++a) {
    const double z = r.azimuth[a];
    if (o == 0 || a == 2) {
      AppendN6(s, z);
      continue;
    }
    const int i = int(z);
    if (z - 90.0 * o >= 0.0)
      Appendf(s, "%6d+%d", i - 90 * o, 90 * o);
    else
      Appendf(s, "%6d-%d", i + 90 * (4 - o), 90 * (4 - o));
  }
  s += " ZEN";
  for (int a = 0; a < 5; ++a) AppendN6(s, r.zenith[a]);
  // BAS appears only for a non-default basis, coded as three 1-based digits; for example basis
  // {0,1,3} prints 124.
  if (!(r.basis[0] == 0 && r.basis[1] == 1 && r.basis[2] == 2)) {
    s += " BAS";
    AppendN6(s, (r.basis[0] + 1) * 100.0 + (r.basis[1] + 1) * 10.0 + (r.basis[2] + 1));
  }
  s += " TMP";
  AppendN6(s, r.ambientTemperature);
  // Prints one fewer than NmbTempSensors sensor temperatures, and at most 3.
  for (int i = 0; i < ds.NmbTempSensors - 1 && i < 3; ++i) AppendN6(s, r.sensorTemperature[i]);
  s += " FEC";
  AppendN6(s, r.fecho);
  s += " DST";
  AppendN6(s, r.rass_distance);
  s += " XTL";
  AppendN6(s, r.xtlLevel);
  Appendf(s, " ACL%6d RCL%6d SCL%6d ICL%6d ECL%6d NCL%6d", r.clustAbsSig, r.clustRelSig,
          r.clustSNLevel, r.clustIntRatio, int(r.clustFaulted), int(r.clustNoise));
  char version[sizeof ds.version];
  std::memcpy(version, ds.version, sizeof version);
  version[sizeof version - 1] = '\0';
  Appendf(s, " SVS %s", version);
  if (r.service) s += " SRV";
  return s;
}

// Leaves an empty buffer for the header row, an out-of-range row, a null level mask or a mask with
// no level set. Callers treat an empty buffer as no line.
void DataLinePrint(const ResultRecord& r, int row, const DataLineIterator& it,
                   const uint8_t* valid, const uint8_t* levelMask, const uint8_t* zeroMask,
                   char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  if (row <= 0 || row >= kDataVariableRows || levelMask == nullptr) return;
  bool any = false;
  for (int i = 0; i < kLevelMaskBytes; ++i) any = any || levelMask[i] != 0;
  if (!any) return;
  const DataVariable& d = kTable[row];
  char id[4];
  DataLineId(row, it, id);
  std::string s(id);
  const int a = it.index < kResultAntennas ? it.index : 0;
  const ProfileRow* values = RowValues(r, row, it);
  int decimals = d.decimals;
  // RASS radial rows print one decimal instead of two.
  if ((row == 6 || row == 7) && a == kRassIndex) decimals = 1;
  char cell[16];
  for (int l = 0; l < kLevels; ++l) {
    if (!LevelBitTest(levelMask, l)) continue;
    const bool blank = valid != nullptr && !LevelBitTest(valid, l);
    switch (d.cell) {
      case kCellStatus:
        // The status prints as five octal digits after a space.
        std::snprintf(cell, sizeof cell, " %05o", unsigned(r.gateStatus[a].cells[l].status));
        break;
      case kCellPercent:
        std::snprintf(cell, sizeof cell, "% 6d", int(r.gateStatus[a].cells[l].percentage));
        break;
      case kCellClass: {
        // The class letter exists only below kProfileGates; a NUL or blanked level prints a space.
        char c = (l < kProfileGates && !blank) ? r.diffusionClass.characters[l] : ' ';
        if (c == '\0') c = ' ';
        std::snprintf(cell, sizeof cell, "%6c", c);
        break;
      }
      default: {
        double v = values != nullptr ? values->values[l] : MISSING_VALUE;
        if (zeroMask != nullptr && LevelBitTest(zeroMask, l)) v = 0.0;
        // A direction that would round to 360 prints as 0.
        if ((row == kRowDirection || row == kRowDirectionCluster) && !IsMissing(v) && v >= 359.5)
          v = 0.0;
        // Blanking is applied after zeroing, so an invalid level stays blank even when zeroMask
        // marks it.
        if (blank) v = MISSING_VALUE;
        NumberField6(cell, sizeof cell, v, decimals);
        break;
      }
    }
    s += cell;
  }
  CopyCut(s, buffer, size);
}

// The mask of levels a line shows in an interface's view (null: all that are present): the
// row's valid mask, with the levels whose gate status fails the row's test cleared where the
// interface takes no status lines. `adjusted` and `zero` (levels printed as 0) are the
// caller's buffers.
const uint8_t* ViewMask(const ResultRecord& r, int row, const DataLineIterator& it, uint32_t bit,
                        uint8_t* adjusted, uint8_t* zero) {
  // Instantaneous records get no mask (null), so every present level shows.
  const uint8_t* valid = nullptr;
  if (r.ave_time != 0) {
    const DataVariable& d = kTable[row];
    const int index = d.expand == kExpandNone ? 0 : it.index;
    valid = RowValid(r, row, it, bit);
    // Non-expanding rows use index 0 here, so antenna 0's plausibility word decides whether status
    // blanking applies.
    if (valid != nullptr && !Plausib(r, index, bit)) {
      // Blank the levels whose gate status fails the row's test.
      std::memcpy(adjusted, valid, kLevelMaskBytes);
      const bool perAntenna = d.expand == kExpandAntenna;
      const int a = it.index < kResultAntennas ? it.index : 0;
      for (int l = 0; l < kLevels; ++l) {
        uint16_t st;
        // Per-antenna rows test their own antenna's status; all other rows test the OR of antennas
        // 0 to 2.
        if (perAntenna) {
          st = r.gateStatus[a].cells[l].status;
        } else {
          st = uint16_t(r.gateStatus[0].cells[l].status | r.gateStatus[1].cells[l].status |
                        r.gateStatus[2].cells[l].status);
        }
        // Sigma levels whose status is exactly 0x800, 0x801 or 0x802 print as 0 rather than blank.
        // Any other status sharing a bit with the row's mask clears the level.
        if (row == kRowSigma && (st == 0x800 || st == 0x801 || st == 0x802)) {
          LevelBitSet(zero, l);
        } else if (st & d.statusMask) {
          LevelBitClear(adjusted, l);
        }
        // Sigma of the non-RASS antennas is also dropped where VerticalWindBlank holds.
        if (row == kRowSigma && a < kRassIndex && VerticalWindBlank(r, l)) LevelBitClear(adjusted, l);
      }
      valid = adjusted;
    }
  }
  return valid;
}

void DataLineNext(const ResultRecord& r, uint32_t bit, int32_t zone, DataLineIterator& it,
                  const DataLineSettings& ds, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  // An iterator past the end restarts at the header.
  if (it.row >= kDataVariableRows) it = DataLineIterator{};
  if (it.row == 0) {
    CopyCut(DataLineHeader(r, zone, bit, ds), buffer, size);
  } else {
    const int row = it.row;
    const int n = InterfaceIndex(bit);
    uint8_t M[kLevelMaskBytes] = {};
    const uint8_t* present = RowPresent(r, row, it);
    // M is the interface's level selection ANDed with the present mask. It stays zero, and the
    // line stays empty, when the bit is not a single interface below kHsetInterfaces or the row
    // has no present mask.
    if (n >= 0 && n < kHsetInterfaces && present != nullptr)
      for (int i = 0; i < kLevelMaskBytes; ++i) M[i] = uint8_t(r.hset[n][i] & present[i]);

    uint8_t adjusted[kLevelMaskBytes];
    uint8_t zero[kLevelMaskBytes] = {};
    const uint8_t* valid = ViewMask(r, row, it, bit, adjusted, zero);
    if (row == kRowClass && r.ave_time != 0) {
      // The letter is read from a sigma-w (the vertical beam's, or sigma-phi's with method 0):
      // where the view blanks that, the letter has nothing to stand on.
      DataLineIterator from{};
      // Method 0 reads the sigma-phi row. Otherwise it reads the sigma row of the single vertical
      // basis antenna, or antenna 0 when VerticalBasis returns none or several.
      from.row = uint16_t(r.dc_method == 0 ? kRowSigmaPhi : kRowSigma);
      int vertical[kResultAntennas];
      from.index = uint8_t(r.dc_method != 0 && VerticalBasis(r, vertical) == 1 ? vertical[0] : 0);
      uint8_t fromAdjusted[kLevelMaskBytes], fromZero[kLevelMaskBytes] = {};
      const uint8_t* fromValid = ViewMask(r, from.row, from, bit, fromAdjusted, fromZero);
      if (fromValid != nullptr) {
        // A null view means every level, so the mask starts as all ones. A view that points at the
        // record's mask is copied first so the record is not changed.
        if (valid == nullptr) std::memset(adjusted, 0xFF, kLevelMaskBytes);
        else if (valid != adjusted) std::memcpy(adjusted, valid, kLevelMaskBytes);
        for (int i = 0; i < kLevelMaskBytes; ++i) adjusted[i] = uint8_t(adjusted[i] & fromValid[i]);
        valid = adjusted;
      }
    }
    DataLinePrint(r, row, it, valid, M, zero, buffer, size);
  }
  // Move to the interface's next line.
  Step(it);
  while (it.row < kDataVariableRows && !Selected(r, it.row, it, bit)) Step(it);
  if (it.row >= kDataVariableRows) it = DataLineIterator{};
}

std::string DataBlockText(const ResultRecord& r, uint32_t bit, int32_t zone,
                          const DataLineSettings& ds) {
  // Collects each non-empty line with CRLF until the iterator wraps back to row 0.
  std::string block;
  DataLineIterator it;
  char buffer[512];
  do {
    DataLineNext(r, bit, zone, it, ds, buffer, sizeof buffer);
    if (buffer[0] != '\0') {
      block += buffer;
      block += "\r\n";
    }
  } while (it.row != 0);
  return block;
}

void DataLineOutput(const ResultRecord* averaged, const ResultRecord* instant, const DataLineSettings& ds) {
  const ResultRecord* records[2] = {averaged, instant};
  // The averaged record goes out before the instantaneous one. A null record is skipped.
  for (const ResultRecord* r : records) {
    if (r == nullptr) continue;
    const StationSettings& view = SettingsView();  // the interfaces' part as published
    // Interfaces are scanned in order up to the first unnamed one, and only those in the record's
    // outputMask are used.
    for (int n = 0; n < kHsetInterfaces && view.interfaces[n].named; ++n) {
      const uint32_t bit = 1u << n;
      if (!(r->outputMask & bit)) continue;
      ProtocolRecord* p = &protocols[n];
      // A whole block under the mutex, so messages and replies never split it.
      if (ProtocolLock(p) != 0) continue;
      // On interface 0, a pending prompt first gets a line break so the block starts on a fresh
      // line; the flag is then cleared.
      if (n == 0 && prompt_pending) {
        ProtocolPrintf(p, "\r\n");
        prompt_pending = 0;
      }
      DataLineIterator it;
      char buffer[512];
      do {
        // Time stamps follow each interface's own zone.
        DataLineNext(*r, bit, view.interfaces[n].tz, it, ds, buffer, sizeof buffer);
        if (buffer[0] != '\0') ProtocolPrintf(p, "%s\r\n", buffer);
      } while (it.row != 0);
      ProtocolUnlock(p);
    }
  }
}

// Returns the bit of the first protocol with a matching name. The scan stops at the first null
// name or at kProtocolCount. When no name matches the result is 0, and a level-7 message is logged
// if report is nonzero.
uint32_t ProtocolMaskByName(const char* name, int report) {
  if (name == nullptr) return 0;
  for (int n = 0; n < kProtocolCount && protocols[n].name != nullptr; ++n)
    if (std::strcmp(protocols[n].name, name) == 0) return 1u << n;
  if (report) LogMessage(7, "no protocol active on %s", name);
  return 0;
}
