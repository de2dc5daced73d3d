/*
 * Turns SODAR data lines into per-set records and checks them for antenna faults. ExtractInit
 * clears every record and starts the identifier list with the four ER lines, and
 * ReadDefinitionText appends the identifiers of a definition file, skipping excluded ones.
 * LineSplitter::Feed cuts a byte stream into lines. HandleDataLine routes each line by its first
 * three characters: a header opens the next record, and the heights, R, SN and ER lines fill that
 * record's cells. LevelCheck then marks each checked level good or faulty from the status words.
 * CheckDataSet averages SNR and reflectivity over the good levels and returns the first failing
 * test as a message code.
 */
#include "tools/Extrova/extract.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace extrova {
namespace {

struct LineIdRow {
  const char* id;
  int32_t code;
};

// The line identifiers this tool knows. Codes 6 and 10 have no identifier.
constexpr LineIdRow kLineIdTable[] = {
    {"SDR", 1},  {"H  ", 2},  {"P 1", 3},  {"P 2", 4},  {"P 3", 5},  {"R 1", 7},  {"R 2", 8},
    {"R 3", 9},  {"VR1", 11}, {"VR2", 12}, {"VR3", 13}, {"VR4", 14}, {"VR5", 15}, {"VVU", 17},
    {"VVV", 18}, {"VVW", 19}, {"VCU", 20}, {"VCV", 21}, {"VCW", 22}, {"V  ", 23}, {"D  ", 24},
    {"VCL", 25}, {"DCL", 26}, {"VCS", 27}, {"DCS", 28}, {"VST", 29}, {"DST", 30}, {"S 1", 31},
    {"S 2", 32}, {"S 3", 33}, {"S R", 34}, {"TMP", 35}, {"DA1", 36}, {"DA2", 37}, {"DA3", 38},
    {"DAR", 39}, {"SN1", 40}, {"SN2", 41}, {"SN3", 42}, {"SNR", 43}, {"ER1", 44}, {"ER2", 45},
    {"ER3", 46}, {"ERR", 47},
};

// Data cells are six characters wide and start right after the three-character identifier.
constexpr int kCellColumn = 3;
constexpr size_t kCellWidth = 6;
// A status word counts as a fault in LevelCheck when its masked value is at least kStatusFault.
constexpr uint32_t kStatusMask = 0xB7FF;
constexpr uint32_t kStatusFault = 4;
constexpr float kSnrThreshold = 0.0f;
constexpr float kReflectivityThreshold = 40.0f;
constexpr float kRassReflectivityThreshold = 30.0f;
constexpr float kDifferenceThreshold = 20.0f;

// The three characters of an identifier: a shorter text padded with blanks.
void CopyId(char out[4], std::string_view id) {
  // "H" becomes "H  ", matching the table's blank-padded ids; a longer text keeps only its first
  // three characters.
  for (size_t i = 0; i < 3; ++i) out[i] = i < id.size() ? id[i] : ' ';
  out[3] = '\0';
}

void ClearDataSet(DataSetRecord& set) {
  set.header[0] = '\0';
  set.xmit_frequency = 0.0f;
  set.level_count = 0;
  set.fault_word = 0;
  // Every cell gets its "no value" marker, so later checks can tell unread cells from read ones.
  for (int l = 0; l < kMaxLevels; ++l) {
    set.level_ok[l] = 0;
    set.heights[l] = kNoHeight;
    for (int r = 0; r < kRows; ++r) {
      set.reflectivity[r][l] = kNoReflectivity;
      set.snr[r][l] = kNoSnr;
      set.status[r][l] = kNoStatus;
    }
  }
  for (bool& p : set.reflectivity_present) p = false;
}

// Walks the 6-character cells of a data line from column 3: for each of at most max_cells
// cells that holds a value, on_value(cell index, text after its leading blanks).
template <typename F>
void ForEachCell(std::string_view line, int max_cells, F on_value) {
  size_t pos = kCellColumn;
  for (int c = 0; c < max_cells && pos < line.size(); ++c) {
    std::string_view cell = line.substr(pos, kCellWidth);
    size_t skip = 0;
    while (skip < 5 && skip < cell.size() && cell[skip] == ' ') ++skip;
    std::string_view rest = cell.substr(skip);
    if (!rest.empty() && rest != " ") on_value(c, rest);
    // With "1234567" starting at column 3, the cell reads "123456", and pos moves from 9 past the
    // '7' to the next blank or '-'.
    pos += kCellWidth;
    // A value wider than its cell pushes the next cell to the next blank or '-'.
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '-') ++pos;
  }
}

// Conversions of one cell's text as "%d", "%f" and "%lx" would read it; false when nothing
// converts. The text is at most 6 characters, so no value can overflow.
bool CellInt(std::string_view text, int32_t& out) {
  // The text always fits, because ForEachCell and ReadHeader pass at most kCellWidth characters.
  char buf[kCellWidth + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  char* end = nullptr;
  long v = std::strtol(buf, &end, 10);
  // Trailing characters are ignored as with %d: "12a" gives 12, while "abc" returns false and
  // leaves out unchanged.
  if (end == buf) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool CellFloat(std::string_view text, float& out) {
  char buf[kCellWidth + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  char* end = nullptr;
  float v = std::strtof(buf, &end);
  if (end == buf) return false;
  out = v;
  return true;
}

bool CellHex(std::string_view text, int32_t& out) {
  char buf[kCellWidth + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  char* end = nullptr;
  unsigned long v = std::strtoul(buf, &end, 16);
  if (end == buf) return false;
  // Going through uint32_t keeps the bit pattern of a hex word whose top bit is set.
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

void ReadHeader(DataSetRecord& set, std::string_view line) {
  // xmit_frequency is reset, so a header without "XMT" leaves 0, and LevelCheck stops at this set.
  size_t n = line.size() < kMaxLineLength ? line.size() : kMaxLineLength;
  std::memcpy(set.header, line.data(), n);
  set.header[n] = '\0';
  set.xmit_frequency = 0.0f;
  size_t at = line.find("XMT");
  if (at == std::string_view::npos) return;
  // The frequency comes from the six characters after "XMT", with blanks skipped: "XMT  2.50"
  // gives 2.5.
  std::string_view field = line.substr(at + 3, kCellWidth);
  size_t skip = 0;
  while (skip < field.size() && field[skip] == ' ') ++skip;
  float v = 0.0f;
  if (skip < field.size() && CellFloat(field.substr(skip), v)) set.xmit_frequency = v;
}

void ReadHeights(ExtractState& state, DataSetRecord& set, std::string_view line) {
  // Heights are reset first, so cells left blank stay kNoHeight.
  for (int32_t& h : set.heights) h = kNoHeight;
  ForEachCell(line, kMaxLevels, [&](int c, std::string_view text) {
    int32_t v;
    if (CellInt(text, v)) set.heights[c] = v;
  });
  int positive = 0;
  while (positive < kMaxLevels && set.heights[positive] > 0) ++positive;
  int low = 0;
  for (int l = 0; l < positive; ++l) {
    if (set.heights[l] < 150) ++low;
  }
  // low_levels is the number of those heights below 150, but never less than kDefaultLowLevels.
  state.low_levels = low > kDefaultLowLevels ? low : kDefaultLowLevels;
  // The last two positive heights are the noise levels. With fewer than two there is no
  // level at all (and nothing before the first cell to clear).
  for (int l = positive - 2; l < positive; ++l) {
    if (l >= 0) set.heights[l] = kNoHeight;
  }
  set.level_count = positive >= 2 ? positive - 2 : 0;
}

// Caps level_count, so R, SN and ER lines never fill more cells than the arrays hold.
int LevelCells(const DataSetRecord& set) {
  return set.level_count < kMaxLevels ? set.level_count : kMaxLevels;
}

}  // namespace

int32_t LineIdTableCode(std::string_view id) {
  // Only exact three-character ids match, so a short id must already be padded, as "H  ".
  if (id.size() != 3) return kCodeUnknown;
  for (const LineIdRow& row : kLineIdTable) {
    if (id == row.id) return row.code;
  }
  return kCodeUnknown;
}

void ExtractInit(ExtractState& state) {
  state.list_count = 0;
  // ExtractInit resets list_count, so it must run before ParseOption appends /i= exclusions. The
  // four ER entries give LevelCheck and CheckDataSet their status rows.
  ExtractListAppend(state, "ER1", 44);
  ExtractListAppend(state, "ER2", 45);
  ExtractListAppend(state, "ER3", 46);
  ExtractListAppend(state, "ERR", 47);
  for (DataSetRecord& set : state.sets) ClearDataSet(set);
  // -1 means no header has been seen yet; HandleDataLine ignores data lines until the first
  // header.
  state.current = -1;
  state.low_levels = kDefaultLowLevels;
}

bool ExtractListAppend(ExtractState& state, std::string_view id, int32_t code) {
  // When the list is full, the entry is dropped and false is returned.
  if (state.list_count >= kMaxExtractEntries) return false;
  ExtractEntry& e = state.list[state.list_count++];
  CopyId(e.id, id);
  e.code = code;
  return true;
}

void ReadDefinitionText(ExtractState& state, const char* data, size_t size) {
  // Text beyond kDefinitionFileMax is ignored.
  if (size > kDefinitionFileMax) size = kDefinitionFileMax;
  std::string_view text(data, size);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Every byte below '!' counts as blank, so CR, tabs and control characters are trimmed from
    // both ends.
    auto low = [](char c) { return static_cast<unsigned char>(c) < '!'; };
    while (!line.empty() && low(line.front())) line.remove_prefix(1);
    while (!line.empty() && low(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    char id[4];
    CopyId(id, line);
    for (int i = 0; i < 3; ++i) {
      // Only the first three characters count, padded and upper-cased: "vr1 wind" becomes "VR1"
      // and "h" becomes "H  ".
      if (id[i] >= 'a' && id[i] <= 'z') id[i] = static_cast<char>(id[i] - 'a' + 'A');
    }
    bool excluded = false;
    for (int i = 0; i < state.list_count; ++i) {
      // Only an identifier listed as excluded is skipped. Other repeats are appended again, and an
      // identifier missing from the table is appended with kCodeUnknown.
      if (state.list[i].code == kCodeExcluded && std::memcmp(state.list[i].id, id, 3) == 0) {
        excluded = true;
        break;
      }
    }
    if (!excluded) ExtractListAppend(state, id, LineIdTableCode(std::string_view(id, 3)));
  }
}

int32_t LineIdLookup(const ExtractState& state, std::string_view line) {
  if (line.size() < 3) return kCodeUnknown;
  for (int i = 0; i < state.list_count; ++i) {
    // The first entry with the same three characters decides, so the ER entries from ExtractInit
    // win over later duplicates.
    if (std::memcmp(state.list[i].id, line.data(), 3) == 0) return state.list[i].code;
  }
  return kCodeUnknown;
}

void HandleDataLine(ExtractState& state, std::string_view line) {
  // A trailing CR is dropped, so CRLF lines match and parse like LF ones.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLineLength) line = line.substr(0, kMaxLineLength);
  const int32_t code = LineIdLookup(state, line);
  if (code == kCodeHeader) {
    // current advances even past the last record. Once it reaches kMaxDataSets, every later header
    // and data line is ignored.
    if (state.current < kMaxDataSets) ++state.current;
    if (state.current < kMaxDataSets) ReadHeader(state.sets[state.current], line);
    return;
  }
  // Lines before the first header, lines whose id is not above kCodeUnknown, and lines after the
  // records are full are all skipped.
  if (code <= kCodeUnknown || state.current < 0 || state.current >= kMaxDataSets) return;
  DataSetRecord& set = state.sets[state.current];
  if (code == kCodeHeights) {
    ReadHeights(state, set, line);
  } else if (code >= kCodeR1 && code <= kCodeR3) {
    const int row = code - kCodeR1;
    // The row is marked present even if no cell converts; CheckDataSet then gives it
    // kMissingAverage.
    set.reflectivity_present[row] = true;
    ForEachCell(line, LevelCells(set), [&](int c, std::string_view text) {
      int32_t v;
      if (CellInt(text, v)) set.reflectivity[row][c] = v;
    });
  } else if (code >= kCodeSn1 && code <= kCodeSnr) {
    const int row = code - kCodeSn1;
    ForEachCell(line, LevelCells(set), [&](int c, std::string_view text) {
      float v;
      if (CellFloat(text, v)) set.snr[row][c] = v;
    });
  } else if (code >= kCodeEr1 && code <= kCodeErr) {
    const int row = code - kCodeEr1;
    ForEachCell(line, LevelCells(set), [&](int c, std::string_view text) {
      int32_t v;
      if (CellHex(text, v)) set.status[row][c] = v;
    });
  }
  // The other kept lines take no part in the checks.
}

void LineSplitter::Feed(const char* data, size_t size,
                        const std::function<void(std::string_view)>& on_line) {
  // line_ and length_ persist between calls, so a line split across two Feed calls is joined. A
  // last line without '\n' stays buffered and is never passed on.
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      on_line(std::string_view(line_, length_));
      length_ = 0;
    } else if (length_ < kMaxLineLength) {
      line_[length_++] = data[i];
    }
    // Characters beyond the limit are dropped up to the line feed.
  }
}

uint32_t LevelCheck(ExtractState& state) {
  // Only levels 1 to low_levels - 1 are checked; level 0 never is.
  const int n = state.low_levels < kMaxLevels ? state.low_levels : kMaxLevels;
  uint32_t all_faults = 0;
  for (int d = 0; d < kMaxDataSets; ++d) {
    DataSetRecord& set = state.sets[d];
    // Sets are taken in order. The first one without levels, or without a positive transmit
    // frequency (NaN included), ends the scan.
    if (set.level_count <= 0 || !(set.xmit_frequency > 0.0f)) break;
    for (int m = 1; m < n; ++m) {
      uint32_t bits = 0;
      for (int r = 0; r < 3; ++r) {
        if ((static_cast<uint32_t>(set.status[r][m]) & kStatusMask) >= kStatusFault) {
          bits |= kAntennaBit[r];
        }
      }
      // The fourth status row counts only where a value was read, so a missing ERR cell is no
      // fault.
      const int32_t err = set.status[3][m];
      if (err != kNoStatus && (static_cast<uint32_t>(err) & kStatusMask) >= kStatusFault) {
        bits |= kAntennaBit[3];
      }
      set.level_ok[m] = bits == 0 ? 1 : 0;
      set.fault_word |= bits;
    }
    all_faults |= set.fault_word;
  }
  // Any faulty set triggers the code, but its antenna bits come from set 0 alone. fault_word is
  // then cleared in every set.
  const uint32_t code = all_faults != 0 ? (state.sets[0].fault_word | kMsgLevelWarning) : 0;
  for (DataSetRecord& set : state.sets) set.fault_word = 0;
  return code;
}

uint32_t CheckDataSet(DataSetRecord& set, int low_levels,
                      const std::function<void(uint32_t)>& start_error_tool) {
  const int n = low_levels < kMaxLevels ? low_levels : kMaxLevels;

  constexpr struct {
    uint32_t test_bit;
    uint32_t message;
  } kStatusPasses[] = {{0x10000, kMsgStatus16}, {0x20000, kMsgStatus17}, {0x40000, kMsgStatus18}};
  // Runs one pass per test bit. Each pass that finds its bit at a checked level calls
  // start_error_tool with the antenna bits and the pass's message, cut to 24 bits, and the checks
  // go on.
  for (const auto& pass : kStatusPasses) {
    set.fault_word = 0;
    for (int m = 1; m < n; ++m) {
      for (int r = 0; r < 3; ++r) {
        if (static_cast<uint32_t>(set.status[r][m]) & pass.test_bit) set.fault_word |= kAntennaBit[r];
      }
      const int32_t err = set.status[3][m];
      if (err != kNoStatus && (static_cast<uint32_t>(err) & pass.test_bit)) {
        set.fault_word |= kAntennaBit[3];
      }
    }
    if (set.fault_word != 0) start_error_tool((set.fault_word | pass.message) & 0xFFFFFF);
    set.fault_word = 0;
  }

  float snr_average[kRows];
  float r_average[kRows];
  for (int r = 0; r < kRows; ++r) {
    double snr_sum = 0.0, r_sum = 0.0;
    int snr_count = 0, r_count = 0;
    for (int m = 1; m < n; ++m) {
      // Only levels that LevelCheck marked good count, so LevelCheck must run first. Otherwise
      // level_ok is still 0 from ClearDataSet, and every average falls back.
      if (set.level_ok[m] != 1) continue;
      // SNR values at or below -1e35 count as missing.
      if (set.snr[r][m] > -1e35f) {
        snr_sum += set.snr[r][m];
        ++snr_count;
      }
      if (set.reflectivity[r][m] != kNoReflectivity) {
        r_sum += set.reflectivity[r][m];
        ++r_count;
      }
    }
    snr_average[r] = snr_count > 0 ? static_cast<float>(snr_sum / snr_count) : 0.0f;
    if (r_count > 0) {
      r_average[r] = static_cast<float>(r_sum / r_count);
    } else {
      // A row without valid reflectivity cells gets kMissingAverage if its R line was seen, and 0
      // otherwise.
      r_average[r] = set.reflectivity_present[r] ? kMissingAverage : 0.0f;
    }
  }

  uint32_t bits = 0;
  for (int r = 0; r < kRows; ++r) {
    // A row without SNR data averages 0, which is not below the threshold 0, so it passes.
    if (snr_average[r] < kSnrThreshold) bits |= kAntennaBit[r];
  }
  // The first failing test decides; an SNR fault returns before reflectivity is checked.
  if (bits != 0) return (bits | kMsgSnr) & 0xFFFFFF;

  for (int r = 0; r < kRows; ++r) {
    // Row 3 uses the limit 30 and rows 0 to 2 use 40; a present row at or below its limit fails.
    const float limit = r == 3 ? kRassReflectivityThreshold : kReflectivityThreshold;
    if (set.reflectivity_present[r] && r_average[r] <= limit) bits |= kAntennaBit[r];
  }
  if (bits != 0) return (bits | kMsgReflectivity) & 0xFFFFFF;

  if (set.reflectivity_present[0] && set.reflectivity_present[1] && set.reflectivity_present[2] &&
      r_average[0] > kMissingAverage && r_average[1] > kMissingAverage &&
      r_average[2] > kMissingAverage) {
    const float r1 = r_average[0], r2 = r_average[1], r3 = r_average[2];
    // An antenna fails when the other two agree within 20 and their mean is more than 20 above its
    // own. With averages 45, 70 and 75, |70 - 75| = 5 < 20 and 72.5 - 45 = 27.5 > 20, so antenna
    // 0's bit is set.
    if (std::fabs(r2 - r3) < kDifferenceThreshold && (r2 + r3) * 0.5f - r1 > kDifferenceThreshold)
      bits |= kAntennaBit[0];
    if (std::fabs(r1 - r3) < kDifferenceThreshold && (r1 + r3) * 0.5f - r2 > kDifferenceThreshold)
      bits |= kAntennaBit[1];
    if (std::fabs(r1 - r2) < kDifferenceThreshold && (r1 + r2) * 0.5f - r3 > kDifferenceThreshold)
      bits |= kAntennaBit[2];
  }
  if (bits != 0) return (bits | kMsgDifference) & 0xFFFFFF;
  return 0;
}

}  // namespace extrova
