// The listing parsers: lines of the variables, catalog, ports and status listings are
// recognised by the dialect table's templates and their values written into the model.
// They are tolerant: a line no template recognises changes nothing, and a line ends where a
// word is too long or missing.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Source/CHAIN.h"
#include "Source/STRING.h"
#include "operator/model/dialect.h"
#include "operator/model/modver.h"

namespace {

// Process-wide parser state (only the model in force is parsed into).
uint16_t g_current_antenna = 0;
struct StatusColumn {
  uint16_t port;
  uint16_t position;
};
StatusColumn g_columns[ModelPorts];
uint32_t g_column_count = 0;

constexpr int kWordSize = 15;  // a value word and its NUL

const char* T(int id) { return KeywordText(id, 7); }

void Done(int query) {
  if (ModelHost* host = ModelHostGet()) host->ListingDone(query);
}

// Copies the word at *p into out (kWordSize bytes) and moves *p to the next word.
// Gives the word's length, 0 at the end of the text, -1 for a word too long for out.
int Take(const char** p, char* out) {
  const char* w = StringSkipBlanks(*p);
  int length = StringWordLength(w);
  out[0] = '\0';
  if (length == 0) return 0;
  *p = StringNextWord(w);
  if (length >= kWordSize) return -1;
  StringCopyLeft(w, length, out);
  return length;
}

// Length of the word at p without moving.
int Peek(const char* p, char* out) { return Take(&p, out); }

int Percent(int raw) { return static_cast<int>(raw / 40.95 + 0.5); }

// A double as a whole number, clamped, so outside values never overflow a conversion.
long Whole(double x) {
  if (!(x == x)) return 0;
  if (x > 1e9) return 1000000000L;
  if (x < -1e9) return -1000000000L;
  return static_cast<long>(x);
}

int16_t Angle(double x) {
  long a = Whole(x + 0.5) % 360;
  if (a < 0) a += 360;
  return static_cast<int16_t>(a);
}

int16_t Rounded(double x) {
  long v = Whole(x + 0.5);
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  return static_cast<int16_t>(v);
}

// "The word that follows position p": skips the word at p, if any, and the blanks after it.
const char* WordAfter(const char* line, int length, int p) {
  if (p < 0 || p >= length) return line + length;
  const char* q = line + p;
  while (*q != '\0' && *q != ' ' && *q != '\t') ++q;
  return StringSkipBlanks(q);
}

// The first word at q as a value (or `too_long` when it has 15 or more characters).
std::string FirstWord(const char* q, const char* too_long) {
  int length = StringWordLength(q);
  if (length >= kWordSize) return too_long;
  return std::string(StringSkipBlanks(q), static_cast<size_t>(length));
}

char CharAt(const char* line, int length, int p) { return p >= 0 && p < length ? line[p] : ' '; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\0'; }

// hh:mm:ss as one word.
constexpr const char* kTimeOfDayWord = "\x04\x02:\x04\x02:\x04\x02";

std::string TrimmedRest(const char* q) {
  std::string s = StringSkipBlanks(q);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

uint16_t ParserCurrentAntenna() { return g_current_antenna; }

void ParserStateClear() {
  g_current_antenna = 0;
  g_column_count = 0;
}

int CModVer::ParseReply(char* line, int query) {
  // The session hands whole lines; a CR or LF left at the end is not part of the listing.
  size_t length = std::strlen(line);
  while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) line[--length] = '\0';
  switch (query) {
    case QueryPorts: return ParsePorts(line);
    case QueryVariables: return ParseVariables(line);
    case QueryCatalog: return ParseCatalog(line);
    case QueryStatus: return ParseStatus(line);
    case 4: return 1;
    case QueryExceptions: return schedule ? schedule->ParseLine(line) : 0;
    default: return 0;
  }
}

// ---------------------------------------------------------------- variables

int CModVer::ParseVariables(char* line) {
  char w[kWordSize];
  const char* p = line;
  const int antenna = g_current_antenna >= 1 && g_current_antenna <= ModelAntennas ? g_current_antenna - 1 : -1;

  // 1. Averaging time and transmit frequencies.
  bool one = StringMatch(line, T(12)) != 0;
  if (one || StringMatch(line, T(33))) {
    StringMatchDelete(line, one ? T(12) : T(33));
    if (Take(&p, w) < 0) return 0;
    averaging_time = static_cast<uint16_t>(std::atoi(w));
    for (double& f : transmit_frequency) {
      int n = Take(&p, w);
      if (n < 0) return 0;
      f = n == 0 ? (one ? 0 : -1) : std::atof(w);
    }
    return 1;
  }
  // 2. Averaging time and pulse length.
  if (StringMatchDelete(line, T(28))) {
    if (Take(&p, w) <= 0) return 0;
    averaging_time = static_cast<uint16_t>(std::atoi(w));
    if (Take(&p, w) <= 0) return 0;
    pulse_length = std::atof(w);
    return 1;
  }
  // 3./4. The height grid, with or without the fixed echo.
  bool with_echo = false;
  if (StringMatchDelete(line, T(13)) || (with_echo = StringMatchDelete(line, T(29)) != 0)) {
    fixed_echo_known = 0;
    double values[5] = {};
    for (int i = 0; i < (with_echo ? 5 : 4); ++i) {
      if (Take(&p, w) <= 0) return 0;
      values[i] = i == 2 ? std::atoi(w) : std::atof(w);
    }
    min_height = values[0];
    max_height = values[1];
    step = values[2];
    noise_height = values[3];
    if (with_echo) {
      fixed_echo = values[4];
      fixed_echo_known = 1;
    }
    return 1;
  }
  // 5.-8. The DC scheme line in its four forms.
  int dc_form = -1;
  if (StringMatchDelete(line, T(36))) dc_form = 3;  // with SY offset
  else if (StringMatchDelete(line, T(27))) dc_form = 2;
  else if (StringMatchDelete(line, T(14))) dc_form = 1;
  else if (StringMatchDelete(line, T(15))) dc_form = 0;
  if (dc_form >= 0) {
    dc_scheme_form = static_cast<uint16_t>(dc_form > 2 ? 2 : dc_form);
    const char* first = StringSkipBlanks(p);
    if (*first == 't') {
      int n = Take(&p, w);
      if (n < 0) return 0;
      dc_scheme = w;
    }
    if (dc_form == 0) return 1;
    if (dc_form == 1) {
      if (Take(&p, w) <= 0) return 1;
      test_value = std::atoi(w);
      return 1;
    }
    int n = Take(&p, w);
    if (n <= 0 || n >= 10) return 1;
    test_value = std::atof(w);
    n = Take(&p, w);
    if (n <= 0 || n >= 10) return 1;
    dac_offset = std::atof(w);
    if (dac_offset < 0) dc_scheme_form = 1;
    if (dc_form == 3) {
      n = Take(&p, w);
      if (n <= 0 || n >= 10) return 1;
      sy_offset = static_cast<uint16_t>(std::atoi(w));
    }
    return 1;
  }
  // 9. Significance thresholds.
  // The measuring service prints "snthreshold" and "intratio" without colons; that form is
  // read as well, or those values would never reach the model.
  std::string significance = T(34);
  for (const char* word : {"snthreshold:", "intratio:"}) {
    size_t at = significance.find(word);
    if (at != std::string::npos) significance.erase(at + std::strlen(word) - 1, 1);
  }
  if (StringMatchDelete(line, T(34)) || StringMatchDelete(line, significance.c_str())) {
    int32_t* fields[4] = {&abs_significance, &rel_significance, &sn_threshold, &int_ratio};
    for (int32_t* f : fields) {
      if (Take(&p, w) <= 0) return 0;
      *f = static_cast<int32_t>(std::atol(w));
    }
    return 1;
  }
  // 10. Two one-character switches.
  if (StringMatch(line, T(35))) {
    tol_faulted = static_cast<uint32_t>(std::atoi(StringWordAt(line, 2)));
    incl_noise = static_cast<uint32_t>(std::atoi(StringWordAt(line, 4)));
    return 1;
  }
  // 11. Messaging switches and heartbeat.
  if (StringMatchDelete(line, T(37))) {
    uint8_t* pairs[3] = {support_messaging, send_to_host, support_two_hosts};
    for (uint8_t* pair : pairs) {
      if (Take(&p, w) <= 0) return 0;
      pair[0] = 1;
      pair[1] = std::atoi(w) >= 1 ? 1 : 0;
    }
    if (Take(&p, w) <= 0) return 0;
    heartbeat = std::atoi(w);
    return 1;
  }
  // 12. Antenna heading: a digit names the antenna, a letter the RASS antenna after the last.
  if (StringMatch(line, T(17))) {
    char designation = *StringWordAt(line, 2);
    if (designation >= '0' && designation <= '9') {
      g_current_antenna = static_cast<uint16_t>(designation - '0');
    } else {
      rass_antenna_listed = 1;
      ++g_current_antenna;
    }
    uint16_t count = g_current_antenna > ModelAntennas ? ModelAntennas : g_current_antenna;
    if (count > antenna_count) antenna_count = count;
    MarkRead(QueryVariables);
    Done(QueryVariables);
    return 1;
  }
  // 13. Antenna geometry, older form.
  if (StringMatchDelete(line, T(16))) {
    bool offset_read = false;
    char* q = line;
    for (int number = 1; number <= 6; ++number) {
      char* word = StringSkipBlanks(q);
      int length = StringWordLength(word);
      if (length == 0) break;
      char* sign = nullptr;
      for (int i = 0; i < length; ++i) {
        if (word[i] == '+' || word[i] == '-') {
          sign = word + i;
          break;
        }
      }
      if (sign) {
        long offset = 0;
        if (!offset_read && std::sscanf(sign, "%ld", &offset) == 1 && antenna >= 0) {
          antennas[antenna].azimuth_offset = static_cast<int16_t>(((offset % 360) + 360) % 360);
        }
        offset_read = true;
        for (char* c = sign; c < word + length; ++c) *c = ' ';
        length = static_cast<int>(sign - word);
        if (length == 0) break;
      }
      char text[kWordSize];
      if (length >= kWordSize || !StringIsNumber(word)) break;
      StringCopyLeft(word, length, text);
      double x = std::atof(text);
      if (antenna >= 0) {
        AntennaSettings& a = antennas[antenna];
        if (number == 1) {
          a.azimuth = Angle(x);
        } else {
          a.zenith[number - 2] = Rounded(x);
          for (int z = number - 1; z < 5; ++z) a.zenith[z] = 0;
        }
      }
      q = word + length;
    }
    ParseAntennaTail(q, antenna);
    return 1;
  }
  // 14. Antenna geometry with pulse length.
  if (StringMatchDelete(line, T(31))) {
    double numbers[3] = {};
    for (double& x : numbers) {
      if (Take(&p, w) <= 0 || !StringIsNumber(w)) return 0;
      x = std::atof(w);
    }
    if (antenna >= 0) {
      antennas[antenna].azimuth = Angle(numbers[0]);
      antennas[antenna].zenith[0] = Rounded(numbers[1]);
      for (int z = 1; z < 5; ++z) antennas[antenna].zenith[z] = 0;
    }
    if (Take(&p, w) != 1) return 0;  // the unit
    if (Peek(p, w) == 4) Take(&p, w);
    ParseAntennaTail(const_cast<char*>(p), antenna);
    return 1;
  }
  // 15./16. The RASS antenna's distance and volume; what follows on the line is tried as well.
  bool with_pulse = StringMatchDelete(line, T(30)) != 0;
  if (with_pulse || StringMatchDelete(line, T(18))) {
    if (Take(&p, w) <= 0) return 0;
    rass_distance = std::atof(w);
    if (with_pulse) {
      if (Take(&p, w) <= 0) return 0;  // pulse length
      if (Take(&p, w) != 1) return 0;   // unit
      if (Peek(p, w) == 4 && !StringIsNumber(w)) Take(&p, w);
    }
    if (Take(&p, w) <= 0) return 0;
    if (antenna >= 0) antennas[antenna].volume = static_cast<int16_t>(Percent(std::atoi(w)));
    if (Peek(p, w) == 4) {
      Take(&p, w);
      if (antenna >= 0) antennas[antenna].volume_auto = 1;
    }
    std::string rest = p;
    if (StringWordCount(rest.c_str()) > 1) {
      if (StringMatchDelete(rest.data(), T(18))) {
        const char* r = rest.c_str();
        if (Take(&r, w) > 0) rass_distance = std::atof(w);
        if (Take(&r, w) > 0 && antenna >= 0) antennas[antenna].volume = static_cast<int16_t>(Percent(std::atoi(w)));
      } else if (StringMatchDelete(rest.data(), T(20))) {
        ParseGains(rest.data(), antenna);
      } else if (StringMatch(rest.c_str(), T(19))) {
        ParseSpeakers(rest.c_str(), antenna);
      }
    }
    return 1;
  }
  // 17. Gains per level.
  if (StringMatchDelete(line, T(20))) {
    ParseGains(line, antenna);
    return 1;
  }
  // 18. Sending and receiving speakers.
  if (StringMatch(line, T(19))) {
    ParseSpeakers(line, antenna);
    return 1;
  }
  return 0;
}

// Range, range auto, volume and volume auto at the end of an antenna geometry line.
void CModVer::ParseAntennaTail(char* rest, int antenna) {
  char w[kWordSize];
  const char* p = rest;
  if (Take(&p, w) <= 0) return;
  if (antenna >= 0) antennas[antenna].range = w;
  if (Peek(p, w) > 0 && !StringIsNumber(w)) {
    if (Take(&p, w) != 4) return;
    if (antenna >= 0) antennas[antenna].range_auto = 1;
  }
  if (Take(&p, w) <= 0 || !StringIsNumber(w)) return;
  if (antenna >= 0) antennas[antenna].volume = static_cast<int16_t>(Percent(std::atoi(w)));
  if (Peek(p, w) == 4 && antenna >= 0) antennas[antenna].volume_auto = 1;
}

void CModVer::ParseGains(char* words, int antenna) {
  char w[kWordSize];
  const char* p = words;
  const char* auto_word = KeywordText(5, 5);
  double h = min_height;
  gain_counter = 0;
  for (;;) {
    int n = Take(&p, w);
    if (n == 0) break;
    if (n < 0) return;  // a word too long ends the line; the level count stays
    if (std::strcmp(w, auto_word) == 0) {
      if (antenna >= 0) antennas[antenna].gain_auto = 1;
      continue;
    }
    if (gain_counter >= ModelGainLevels) continue;
    double next = h + step;
    if (next > max_height && next < noise_height) next = max_height;
    gain_level_height[gain_counter] = (next + h) / 2;
    h = next;
    if ((next >= max_height && next < noise_height) || gain_counter == 47) h = noise_height;
    if (antenna >= 0) antennas[antenna].gain[gain_counter] = static_cast<int16_t>(Percent(std::atoi(w)));
    ++gain_counter;
  }
  // Heights that ran more than two steps past the noise height: the last two values read end
  // the list.
  if (step > 0) {
    long r = Whole((h - (2 * step + noise_height)) / step);
    if (r > 0 && r < gain_counter && gain_counter - r >= 2) {
      int c = gain_counter - static_cast<int>(r);
      if (antenna >= 0) {
        int16_t* g = antennas[antenna].gain;
        g[c - 1] = g[c - 1 + r];
        g[c - 2] = g[c - 2 + r];
      }
      gain_counter = static_cast<uint16_t>(c);
    }
  }
  gain_level_count = gain_counter;
}

void CModVer::ParseSpeakers(const char* line, int antenna) {
  sender_receiver_known = 1;
  const char* swap_word = KeywordText(10, 5);
  const char* p = StringNextWord(StringSkipBlanks(line));  // past word 1
  for (int part = 0; part < 2; ++part) {
    std::string numbers;
    while (*p != '\0') {
      int length = StringWordLength(p);
      bool colon = length == 1 && *p == ':';
      if (!colon && !StringIsNumber(p)) break;
      numbers.append(p, static_cast<size_t>(length));
      numbers += ' ';
      p = StringNextWord(p);
    }
    if (*p != '\0' && StringWordLength(p) == static_cast<int>(std::strlen(swap_word)) &&
        std::strncmp(p, swap_word, std::strlen(swap_word)) == 0) {
      if (antenna >= 0) antennas[antenna].swap = 1;
      p = StringNextWord(p);
    }
    std::string expanded;
    ExpandRangeList(numbers.c_str(), 1, &expanded, "%.0f ", 0, 0, 0);
    if (antenna >= 0) {
      const char* e = expanded.c_str();
      while (*StringSkipBlanks(e) != '\0') {
        int k = std::atoi(StringSkipBlanks(e));
        if (k >= 1 && k <= 7) (part == 0 ? antennas[antenna].sender : antennas[antenna].receiver)[k - 1] = 1;
        e = StringNextWord(e);
      }
    }
    if (part == 0 && *p != '\0') p = StringNextWord(p);  // the receiver part starts after its word
  }
}

// ---------------------------------------------------------------- catalog

int CModVer::ParseCatalog(char* line) {
  if (StringMatch(line, T(22)) && StringMatch(line, T(21))) return 1;
  if (!StringContains(T(21), "starting-time")) start_times_shown = 0;

  if (StringMatch(line, T(23))) {
    const char* free_word = StringWordAt(line, 3);
    free_slots = StringWordLength(free_word) < 6 ? static_cast<uint32_t>(std::atol(free_word)) : 1;
    MarkRead(QueryCatalog);
    Done(QueryCatalog);
    return 1;
  }
  if (StringMatch(line, T(26))) {
    program_list = TrimmedRest(StringWordAt(line, 2));
    return 1;
  }
  if (StringMatch(line, T(25))) {
    set_in_force_origin = static_cast<uint32_t>(std::atoi(StringWordAt(line, 2)));
    return 1;
  }
  if (StringMatch(line, T(24)) && catalog != 0) {
    // Slot 0 is the set in force, not a stored set: after a recall it carries the name of
    // the set it came from. Listed as an entry it would show that name twice and hand slot
    // 0 to whoever looks the name up (a schedule rule then has no set to switch to), so it
    // only names the slot in force, its parent.
    if (StringWordLengthAt(line, 1) < 256 && std::atoi(StringWordAt(line, 1)) == 0) {
      if (StringWordLengthAt(line, 2) < 256) set_in_force_origin = static_cast<uint32_t>(std::atoi(StringWordAt(line, 2)));
      return 1;
    }
    auto* entry = new CatalogEntry;
    if (StringWordLengthAt(line, 1) < 256) entry->slot = static_cast<uint16_t>(std::atoi(StringWordAt(line, 1)));
    if (StringWordLengthAt(line, 2) < 256) entry->parent = static_cast<uint16_t>(std::atoi(StringWordAt(line, 2)));

    const char* d = StringWordAt(line, 3);
    int f[6];
    for (int i = 0; i < 6; ++i) f[i] = (d[2 * i] - '0') * 10 + (d[2 * i + 1] - '0');
    struct tm t = {};
    t.tm_year = (f[0] < 71 ? 2000 + f[0] : 1900 + f[0]) - 1900;
    t.tm_mon = f[1] - 1;
    t.tm_mday = f[2];
    t.tm_hour = f[3];
    t.tm_min = f[4];
    t.tm_sec = f[5];
    time_t when = timegm(&t);
    if (ModelHost* host = ModelHostGet()) when -= host->ZoneOffset();
    struct tm local = {};
    char text[64] = "";
    if (localtime_r(&when, &local) != nullptr) std::strftime(text, sizeof text, "%d.%m.%y %H:%M:%S", &local);
    entry->date_time = text;

    // The name runs to the start time, and a name saved at a terminal may hold blanks: read
    // word by word, "Wind test" would be the set "Wind" starting at "test", and erasing or
    // loading that row would reach the set "Wind". The service pads the name to column 63
    // and then prints the start time (hh:mm:ss, or blanks), right after a longer name. So in
    // a row that reaches column 63 a trailing hh:mm:ss is the start time where it stands from
    // column 63 on, and else part of the name; in a shorter row (laid out without the
    // padding) it is the start time after a single word.
    const char* name = StringWordAt(line, 4);
    size_t row_length = std::strlen(line);
    while (row_length > 0 && (line[row_length - 1] == '\r' || line[row_length - 1] == '\n')) --row_length;
    const char* row_end = line + row_length;
    std::string rest(name < row_end ? name : row_end, row_end);
    while (!rest.empty() && IsBlank(rest.back())) rest.pop_back();
    if (rest.size() > 8) {
      const char* t = rest.c_str() + rest.size() - 8;
      const bool time_shape = StringMatchWord(t, kTimeOfDayWord) != 0;
      std::string before(rest, 0, rest.size() - 8);
      while (!before.empty() && IsBlank(before.back())) before.pop_back();
      const bool at_column = (name - line) + static_cast<long>(rest.size()) - 8 >= 63;
      const bool one_word = !before.empty() && before.find_first_of(" \t") == std::string::npos;
      if (time_shape && !before.empty() && (row_length >= 63 ? at_column : one_word)) {
        entry->start_time.assign(t, 8);
        rest = before;
      }
    }
    if (rest.size() <= 32) {
      entry->name = rest;
    } else {
      entry->name.assign(rest, 0, 32);
      entry->name += "...";
    }
    ChainLast(catalog);
    if (ChainInsertAfter(catalog, entry) != 0) delete entry;
    return 1;
  }
  return 1;
}

// ---------------------------------------------------------------- ports

namespace {

struct PortFormat {
  int header;  // template of group 7, 0 for none
  int bits, parity, socket, heights;
};

// Index: device generation.
const PortFormat kPortFormats[9] = {
    {0, 0, 0, 0, 0},      {3, 38, 48, -1, 51}, {4, 32, 42, -1, 55}, {5, 32, 42, -1, 45}, {6, 38, 48, -1, 61},
    {7, 0, 43, -1, 46},   {8, 0, 37, -1, 40},  {0, 38, 48, -1, 51}, {9, 30, 30, 39, 42},
};

bool IsProtocolName(const char* word) {
  int count = 0;
  DialectGroup(4, &count);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(word, GermanText(i, 4)) == 0 || std::strcmp(word, EnglishText(i, 4)) == 0) return true;
  }
  return false;
}

}  // namespace

int CModVer::ParsePorts(char* line) {
  if (*StringSkipBlanks(line) == '\0') return 0;
  for (int generation = 1; generation <= 8; ++generation) {
    int header = kPortFormats[generation].header;
    if (header != 0 && StringMatch(line, T(header))) {
      device_generation = static_cast<uint16_t>(generation);
      return 1;
    }
  }
  char w[kWordSize];
  if (device_generation == 0 || device_generation > 8) return 0;
  if (Peek(StringWordAt(line, 2), w) <= 0 || !IsProtocolName(w)) return 0;

  const int length = static_cast<int>(std::strlen(line));
  std::string name = FirstWord(line, "Invalid");
  int index = PortIndexByName(name);
  if (index >= port_count) {
    if (port_count >= ModelPorts) return 0;  // no room for another port
    index = port_count++;
  }
  PortRecord& port = ports[index];
  port.name = name;
  if (index == 0 && name[0] != 't' && device_generation != 8) device_generation = 7;
  const int g = device_generation;
  const PortFormat& f = kPortFormats[g];

  port.protocol = w;
  port.time_zone = IsBlank(CharAt(line, length, 29)) ? "" : FirstWord(WordAfter(line, length, 20), "");
  if (g == 2 || g == 3 || g == 6) {
    port.baud = "9600";
  } else if (g == 8) {
    port.baud = "Invalid";
  } else {
    port.baud = IsBlank(CharAt(line, length, 35)) ? "Invalid" : FirstWord(WordAfter(line, length, 30), "Invalid");
  }
  char bits = CharAt(line, length, f.bits);
  port.bits = static_cast<uint16_t>(bits >= '0' && bits <= '9' ? bits - '0' : 0);
  port.parity = IsBlank(CharAt(line, length, f.parity)) ? "Invalid"
                                                         : FirstWord(WordAfter(line, length, f.parity - 8), "Invalid");
  if (g == 2 || g == 4) {
    std::string on = std::string(KeywordText(4, 5)) + " \x01";
    port.instantaneous = StringMatch(WordAfter(line, length, f.parity + 1), on.c_str()) ? 1 : 0;
  }
  if (g == 8) {
    port.socket_number = length > 39 ? FirstWord(WordAfter(line, length, 34), "") : "";
  } else if (g == 7 && index <= 2) {
    port.socket_number = std::to_string(5000 + index);
  }
  port.height_set = length > f.heights ? TrimmedRest(WordAfter(line, length, f.heights - 2)) : "";
  MarkRead(QueryPorts);
  Done(QueryPorts);
  return 1;
}

// ---------------------------------------------------------------- status

uint32_t CellAntennaMask(const char* line, int position, int antenna_count) {
  int length = static_cast<int>(std::strlen(line));
  if (position < 0 || position >= length) return 0;
  int start = 0;
  for (int i = position - 1; i >= 0; --i) {
    if (line[i] == ' ' || line[i] == '\t') {
      start = i + 1;
      break;
    }
  }
  uint32_t mask = 0;
  for (int i = start; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= '1' && c <= '9') {
      mask |= 1u << (c - '1');
    } else if (c == '0') {
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      if (antenna_count >= 1 && antenna_count <= 32) mask |= 1u << (antenna_count - 1);
    } else {
      break;
    }
  }
  return mask;
}

namespace {

bool RowMatches(const char* line, const char* quantity) {
  std::string pattern = std::string("\x01 ") + quantity;
  return StringMatch(line, pattern.c_str()) != 0;
}

bool Marked(const char* line, int length, int position) {
  return !(IsBlank(CharAt(line, length, position - 1)) && IsBlank(CharAt(line, length, position)) &&
           IsBlank(CharAt(line, length, position + 1)));
}

}  // namespace

int CModVer::ParseStatus(char* line) {
  if (port_count == 0) {
    if (ModelHost* host = ModelHostGet()) host->PortsUnreadable();
  }
  const int length = static_cast<int>(std::strlen(line));

  // 1. State words.
  bool state = false;
  if (StringContains(line, KeywordText(0, 5))) stopped = 1, state = true;
  if (StringContains(line, KeywordText(1, 5))) service_mode = 1, state = true;
  if (StringContains(line, KeywordText(2, 5))) synchronized = 1, state = true;
  if (StringContains(line, KeywordText(12, 5))) schedule_mode = 1, state = true;
  if (state) return 1;

  // 2. Temperature and heater.
  if (StringMatchDelete(line, T(10))) {
    const char* t = StringWordAt(line, 3);
    if (StringWordLength(t) >= 10 || *t == '\0') return 0;
    temperature = std::atof(t);
    const char* fourth = StringWordAt(t, 4);
    if (*fourth == '\0') {
      heater_known = 0;
    } else {
      heater_known = 1;
      if (StringContains(fourth, KeywordText(5, 5))) heater_state = KeywordText(5, 5);
      else if (StringContains(fourth, KeywordText(4, 5))) heater_state = KeywordText(4, 5);
      else heater_state = KeywordText(3, 5);
    }
    return 1;
  }
  // 3. The legend line empties the column table.
  if (StringMatch(line, T(11))) {
    g_column_count = 0;
    return 1;
  }
  // 4. The port header fills it.
  int words = StringWordCount(line);
  if (words > 0) {
    bool header = true;
    for (int i = 1; i <= words && header; ++i) {
      const char* word = StringWordAt(line, i);
      int n = StringWordLength(word);
      header = n < 10 && PortIndexByName(std::string(word, static_cast<size_t>(n))) < port_count;
    }
    if (header) {
      for (int i = 1; i <= words; ++i) {
        if (g_column_count >= ModelPorts) break;
        const char* word = StringWordAt(line, i);
        int n = StringWordLength(word);
        g_columns[g_column_count].port =
            static_cast<uint16_t>(PortIndexByName(std::string(word, static_cast<size_t>(n))));
        g_columns[g_column_count].position = static_cast<uint16_t>(word - line + n - 1);
        ++g_column_count;
      }
      MarkRead(QueryStatus);
      Done(QueryStatus);
      return 1;
    }
  }
  // 5. Selection rows.
  if (StringContains(line, KeywordText(11, 5))) {
    if (RowMatches(line, KeywordText(0, 11))) {
      for (uint32_t c = 0; c < g_column_count; ++c) {
        if (Marked(line, length, g_columns[c].position)) instant_selection[g_columns[c].port][1] = 1;
      }
      if (instantaneous_options < 1) instantaneous_options = 1;
      return 1;
    }
    for (int w = 0; w < 8; ++w) {
      if (!RowMatches(line, KeywordText(w, 10))) continue;
      for (uint32_t c = 0; c < g_column_count; ++c) {
        SetInstantSelection(w, g_columns[c].port, CellAntennaMask(line, g_columns[c].position, antenna_count));
      }
      uint16_t at_least = w == 0 ? 3 : (w == 5 ? 2 : 1);
      if (instantaneous_options < at_least) instantaneous_options = at_least;
      return 1;
    }
  }
  static const int kAveragedSlot[15] = {0, 1, 4, 2, 3, 5, 5, 5, 7, -1, -1, -1, 11, 13, 14};
  for (int w = 0; w < 15; ++w) {
    if (!RowMatches(line, KeywordText(w, 0))) continue;
    if (w == 9) thetasigma_row = 1;
    if (w == 10) msigma_row = 1;
    if (w == 2) scalar_velocity_row = 1;
    int slot = kAveragedSlot[w];
    for (uint32_t c = 0; c < g_column_count && slot >= 0; ++c) {
      if (!Marked(line, length, g_columns[c].position)) continue;
      uint32_t* flags = averaged_selection[g_columns[c].port];
      flags[slot] = 1;
      if (slot == 5) flags[6] = 1;
    }
    return 1;
  }
  for (int w = 0; w < 11; ++w) {
    if (!RowMatches(line, KeywordText(w, 8))) continue;
    int quantity = w == 9 ? 3 : w;
    if (w == 6) availability_row = 1;
    for (uint32_t c = 0; c < g_column_count; ++c) {
      SetAntennaSelection(quantity, g_columns[c].port, CellAntennaMask(line, g_columns[c].position, antenna_count));
    }
    return 1;
  }
  for (int w = 0; w < 2; ++w) {
    if (!RowMatches(line, KeywordText(w, 9))) continue;
    for (uint32_t c = 0; c < g_column_count; ++c) {
      int pos = g_columns[c].position;
      if (IsBlank(CharAt(line, length, pos - 1)) && IsBlank(CharAt(line, length, pos))) continue;
      uint32_t* flags = averaged_selection[g_columns[c].port];
      for (int k = pos - 2; k <= pos; ++k) {
        char ch = CharAt(line, length, k);
        if (ch == 'U' || ch == 'u') flags[15] = 1;
        if (ch == 'V' || ch == 'v') flags[16] = 1;
        if (ch == 'W' || ch == 'w') flags[17] = 1;
      }
    }
    return 1;
  }
  return 0;
}
