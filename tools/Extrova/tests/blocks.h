// Averaged data blocks as the measuring service writes them (CR LF lines, 6-character
// cells, status words as " %05o"), built from a few numbers per level.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace blocks {

// A header as the measuring service writes it, with the transmit frequency field given.
inline std::string Header(const std::string& time, const char* xmt_field = "  1502") {
  return "SDR " + time +
         " UTC AVE   600 MIN    30 MAX   210 NOI   270 STP    20 VOL  4095  3995  3895  3795"
         "  3695  3595 XMT" +
         xmt_field +
         "     0 MIX  1502  1502  1502  1502  1502     0 SMP 172.3 172.3 AZI     0    90     0"
         "   180   270 ZEN    20    20     0    20    20 TMP 12.34 FEC     0 DST     6 XTL     0"
         " ACL    10 RCL    25 SCL   -10 ICL     6 ECL     0 NCL     0 SVS 3.0.1";
}

inline std::string IntLine(const std::string& id, const std::vector<int>& values) {
  std::string line = id;
  char cell[16];
  for (int v : values) {
    std::snprintf(cell, sizeof cell, "%6d", v);
    line += cell;
  }
  return line;
}

inline std::string FloatLine(const std::string& id, const std::vector<double>& values) {
  std::string line = id;
  char cell[32];
  for (double v : values) {
    std::snprintf(cell, sizeof cell, "%6.1f", v);
    line += cell;
  }
  return line;
}

inline std::string StatusLine(const std::string& id, const std::vector<unsigned>& values) {
  std::string line = id;
  char cell[16];
  for (unsigned v : values) {
    std::snprintf(cell, sizeof cell, " %05o", v & 0xFFFFu);
    line += cell;
  }
  return line;
}

inline std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

// A complete block with 6 levels (heights 40..240, then the two noise levels 280 and 300)
// whose lowest levels hold the given reflectivities, signal-to-noise ratios and status words.
struct Levels {
  int r[3] = {90, 92, 95};
  double sn[3] = {10.0, 11.0, 12.0};
  unsigned er[3] = {0, 0, 0};
};

inline Levels WithR(int r1, int r2, int r3) {
  Levels v;
  v.r[0] = r1;
  v.r[1] = r2;
  v.r[2] = r3;
  return v;
}

inline std::string Block(const std::string& time, const Levels& v, const char* xmt = "  1502") {
  const std::vector<int> heights = {40, 80, 120, 160, 200, 240, 280, 300};
  std::vector<std::string> lines = {Header(time, xmt), IntLine("H  ", heights)};
  for (int a = 0; a < 3; ++a) {
    lines.push_back(IntLine("P " + std::to_string(a + 1), std::vector<int>(6, 70)));
  }
  for (int a = 0; a < 3; ++a) {
    lines.push_back(IntLine("R " + std::to_string(a + 1), std::vector<int>(6, v.r[a])));
  }
  lines.push_back("V     2.8   3.4   4.0         5.2   5.8");
  for (int a = 0; a < 3; ++a) {
    lines.push_back(FloatLine("SN" + std::to_string(a + 1), std::vector<double>(6, v.sn[a])));
  }
  for (int a = 0; a < 3; ++a) {
    lines.push_back(StatusLine("ER" + std::to_string(a + 1), std::vector<unsigned>(8, v.er[a])));
  }
  return Join(lines);
}

// The definition file naming the lines the checks need.
inline const char* kDefinition = "SDR\r\nH\r\nR 1\r\nR 2\r\nR 3\r\nSN1\r\nSN2\r\nSN3\r\n";

}  // namespace blocks
