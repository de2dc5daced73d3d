// Data lines: every evaluated ResultRecord goes out as one DataBlock (a BlockHeader line and
// one DataLine per selected quantity, antenna, spectral line or wind component) on the
// interfaces n0, n1 and n2. Other programs parse these lines: the formats are byte-exact.
//
// The formatting is pure (record + settings in, text out); DataLineOutput is the only part
// that touches the interfaces, and it writes a whole block under the interface's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "measuring/measure/result.h"

// Settings in force that the block header reads besides the record.
struct DataLineSettings {
  char systemlabel[4] = "SDR";
  uint8_t azimuthOffset = 0;
  int32_t NmbTempSensors = 1;
  uint32_t highestFreq = 0;          // oflags.highestFreq in force
  double xmitFreqRow0[9] = {};       // xmit_freq[f][0] of every frequency row
  char version[17] = "";             // the program's version text
};

// Position of DataLineNext in the DataVariableTable.
struct DataLineIterator {
  uint16_t row = 0;    // 0 = the header (and, after a walk, the end)
  uint8_t index = 0;   // antenna 0..5 or wind component 0..2
  uint8_t line = 0;    // spectral line 0..31
};

inline constexpr int kDataVariableRows = 26;

// Writes exactly six characters of value v with `decimals` (-1 = the general form of the
// header, 0..3) and a NUL; returns 6, or 0 (nothing written) when room is below 7.
int NumberField6(char* buffer, size_t room, double v, int decimals);

// The block header for the interface of `bit` in zone `zone`.
std::string DataLineHeader(const ResultRecord& r, int32_t zone, uint32_t bit,
                           const DataLineSettings& ds);

// One DataLine: the id and one cell per level whose bit is set in levelMask; empty when the
// mask is empty. valid (may be null) blanks the levels whose bit is clear. zeroMask (may be
// null) prints 0.0 at its levels (negative-variance sigmas). The text is cut to size - 1.
void DataLinePrint(const ResultRecord& r, int row, const DataLineIterator& it,
                   const uint8_t* valid, const uint8_t* levelMask, const uint8_t* zeroMask,
                   char* buffer, size_t size);

// The line at the iterator (empty text when none) into buffer; the iterator moves to the
// interface's next line, row 0 again at the end. bit: 1 << interface index (0..2).
void DataLineNext(const ResultRecord& r, uint32_t bit, int32_t zone, DataLineIterator& it,
                  const DataLineSettings& ds, char* buffer, size_t size);

// The whole block the interface of `bit` receives for the record, every line ended by CR LF.
std::string DataBlockText(const ResultRecord& r, uint32_t bit, int32_t zone,
                          const DataLineSettings& ds);

// Writes the records given (the averaged one first; either may be null: nothing of it goes
// out) to every interface n0..n2 whose bit is set in that record's outputMask, a block at a
// time under the interface's mutex, time stamps in the interface's own zone.
void DataLineOutput(const ResultRecord* averaged, const ResultRecord* instant, const DataLineSettings& ds);

// 1 << index of the interface called `name`, 0 when none (with report set, a level-7
// message "no protocol active on <name>").
uint32_t ProtocolMaskByName(const char* name, int report);

// The 3-character LineId of a row at an iterator position (into id[4]).
void DataLineId(int row, const DataLineIterator& it, char id[4]);
