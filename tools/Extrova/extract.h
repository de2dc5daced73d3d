// The extraction tool's reading of an averaged data file and its fault checks. Pure logic:
// no files, registry or programs here, so every step can be fed from a test.
//
// A run: ExtractInit, the /i= exclusions, ReadDefinitionText, the file's bytes through a
// LineSplitter into HandleDataLine, then LevelCheck and CheckDataSet on the first data set.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace extrova {

constexpr int kMaxDataSets = 9;           // further blocks of a file are not stored
constexpr int kMaxLevels = 50;
constexpr int kMaxExtractEntries = 256;
constexpr size_t kMaxLineLength = 1024;   // characters of a line without its line feed
constexpr size_t kDefinitionFileMax = 4096;
constexpr int kDefaultLowLevels = 3;

constexpr int32_t kNoReflectivity = INT_MIN;
constexpr float kNoSnr = -1.0e36f;
constexpr int32_t kNoStatus = -1;
constexpr int32_t kNoHeight = -1;
// An R row read without any usable level averages to this.
constexpr float kMissingAverage = -4711.0f;

// Rows of the four antenna-indexed tables: antennas 1, 2, 3 and the RASS antenna.
constexpr int kRows = 4;

// Fault-word bits of the antennas 1, 2, 3 and of the RASS antenna.
constexpr uint32_t kAntennaBit[kRows] = {1u << 16, 1u << 17, 1u << 18, 1u << 21};

// Message numbers of the error tool.
enum : uint32_t {
  kMsgSnr = 10000,            // 0x2710
  kMsgReflectivity = 10001,   // 0x2711
  kMsgDifference = 10007,     // 0x2717
  kMsgStatus16 = 10012,       // 0x271C
  kMsgStatus17 = 10015,       // 0x271F
  kMsgStatus18 = 10016,       // 0x2720
  kMsgLevelWarning = 0x4711,  // no text of its own: the error tool's general warning
};

// Codes of the line identifiers this tool knows (0 for any other text).
enum : int32_t {
  kCodeExcluded = -1,  // an /i= entry: such lines are passed over
  kCodeUnknown = 0,
  kCodeHeader = 1,
  kCodeHeights = 2,
  kCodeR1 = 7, kCodeR3 = 9,
  kCodeSn1 = 40, kCodeSnr = 43,
  kCodeEr1 = 44, kCodeErr = 47,
};

// The code of a 3-character line identifier; exact comparison (upper case, blanks included).
int32_t LineIdTableCode(std::string_view id);

struct ExtractEntry {
  char id[4];  // three characters and a NUL
  int32_t code;
};

struct DataSetRecord {
  char header[kMaxLineLength + 1];     // the block header without its line end
  float xmit_frequency;                // first number after "XMT", 0 when none
  int32_t level_count;                 // positive heights less two
  uint32_t fault_word;
  uint8_t level_ok[kMaxLevels];
  int32_t heights[kMaxLevels];
  int32_t reflectivity[kRows][kMaxLevels];
  bool reflectivity_present[kRows];
  float snr[kRows][kMaxLevels];
  int32_t status[kRows][kMaxLevels];   // status words as read (hexadecimal), -1 = none
};

struct ExtractState {
  ExtractEntry list[kMaxExtractEntries];
  int list_count;
  DataSetRecord sets[kMaxDataSets];
  int current;     // index of the current data set; -1 before the first header, 9 = full
  int low_levels;  // n: the levels checked are 1 .. n-1
};

// The list with its four status entries, all data sets cleared, no current set, n = 3.
void ExtractInit(ExtractState& state);

// Appends an entry (first three characters, padded with blanks); false when the list is full.
bool ExtractListAppend(ExtractState& state, std::string_view id, int32_t code);

// The definition file's text (at most kDefinitionFileMax bytes are looked at): one line
// identifier per line, blanks and control characters around it ignored, letters upper-cased.
void ReadDefinitionText(ExtractState& state, const char* data, size_t size);

// The code of the first list entry whose three characters begin the line; 0 when none.
int32_t LineIdLookup(const ExtractState& state, std::string_view line);

// One line of the data file (without its line feed; a trailing CR is ignored).
void HandleDataLine(ExtractState& state, std::string_view line);

// Cuts a byte stream into lines at their line feeds. A line longer than kMaxLineLength is
// handed on cut to that length; a last line without its line feed is never handed on.
class LineSplitter {
 public:
  void Feed(const char* data, size_t size, const std::function<void(std::string_view)>& on_line);

 private:
  char line_[kMaxLineLength];
  size_t length_ = 0;
};

// Level check of the data sets read: sets each checked level's ok flag and returns the
// warning code for the error tool (the first data set's fault word OR 0x4711), 0 when no
// checked level was faulty. The fault words of all data sets are cleared afterwards.
uint32_t LevelCheck(ExtractState& state);

// The checks of one data set with n low levels. The three status passes hand their codes
// to start_error_tool as they find them; the result is the code of the first failing test
// (signal-to-noise, reflectivity, difference), 0 when none fails. Low 24 bits only.
uint32_t CheckDataSet(DataSetRecord& set, int low_levels,
                      const std::function<void(uint32_t)>& start_error_tool);

}  // namespace extrova
