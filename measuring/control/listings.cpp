/*
 * Builds the four operator listings of n0 (scheduler exceptions, ports, status and variables) as
 * text and sends each to n0's client. Each ListingText function takes the time and composes its
 * text from the settings, the store, the protocol records and the last measured values, opening
 * with the system label and a time stamp in n0's zone. The matching Listing function passes the
 * clock's time and hands the result to Send, which writes it in one piece under n0's lock. PadTo
 * lines columns up at fixed tab positions.
 */
#include "measuring/control/listings.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "measuring/control/oselect.h"
#include "measuring/station/slots.h"
#include "measuring/station/interfaces.h"
#include "measuring/control/scheduler.h"
#include "measuring/station/timezone.h"
#include "measuring/station/settings.h"
#include "measuring/measure/cycle.h"
#include "measuring/station/timestamp.h"
#include "platform/clock/clock.h"

namespace {

void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Each call is limited to 1023 characters: a result of 1500 characters is cut to the first 1023,
// and an encoding error (negative count) appends nothing.
void Append(std::string& out, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  out.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// "<systemlabel> <time stamp in n0's zone> ", the start of every listing.
void Stamp(std::string& out, time_t now) {
  char stamp[48];
  TimeStampText(now, protocols[0].tz, stamp, sizeof stamp);
  Append(out, "%s %s ", parameter_set::systemlabel, stamp);
}

// Sends the whole text to n0's client in one piece, under n0's mutex; like a message it
// starts on a line of its own when a prompt stands in the line.
void Send(const std::string& text) {
  ProtocolRecord* n0 = &protocols[0];
  // Unlocks only when the lock call returned 0; the blank line is written first and the flag
  // cleared so the listing does not continue a prompt.
  int locked = ProtocolLock(n0);
  if (prompt_pending) {
    ProtocolWrite(n0, "\r\n", 2);
    prompt_pending = 0;
  }
  ProtocolWrite(n0, text.data(), text.size());
  if (locked == 0) ProtocolUnlock(n0);
}

// Blanks from the current line's column up to `tab` (one blank when the column is there).
void PadTo(std::string& out, size_t line_start, size_t tab) {
  // Text that ends on the tab needs no blank ("[ # ]:name", as the operator program reads it);
  // text that ran past it keeps one so the columns stay apart.
  size_t column = out.size() - line_start;
  // Example with tab 6: column 4 gets two blanks, column 6 none, column 9 one.
  if (column != tab) out.append(column < tab ? tab - column : 1, ' ');
}

// ---- Scheduler settings, read from the store (the scheduler's values).

const std::string kSchedulerKey = std::string(kServiceKey) + "\\Scheduler";

uint32_t SchedulingModeRead() {
  uint32_t mode = 0;
  // Any result other than 4 from the store counts as mode 0, the normal mode.
  if (KeyReadDword(kSchedulerKey.c_str(), "SchedulingMode", &mode) != 4) mode = 0;
  return mode;
}

std::string WeekdaysText(const char* days) {
  struct Day {
    const char* names[4];
    const char* abbreviation;
  };
  static const Day kDays[] = {
      {{"Monday", "monday", "Montag", nullptr}, "Mo"},
      {{"Tuesday", "tuesday", "Dienstag", nullptr}, "Tu"},
      {{"Wednesday", "wednesday", "Mittwoch", nullptr}, "We"},
      {{"Thursday", "thursday", "Donnerstag", nullptr}, "Th"},
      {{"Friday", "friday", "Freitag", nullptr}, "Fr"},
      {{"Saturday", "saturday", "Samstag", "Sonnabend"}, "Sa"},
      {{"Sunday", "sunday", "Sonntag", nullptr}, "Su"},
  };
  std::string out;
  // The days are found by substring in English or German spelling and listed in week order,
  // whatever order they had: "Freitag, Montag" gives "Mo,Fr"; no match gives an empty text.
  for (const Day& d : kDays) {
    bool found = false;
    for (const char* n : d.names)
      if (n && std::strstr(days, n)) found = true;
    if (!found) continue;
    if (!out.empty()) out += ",";
    out += d.abbreviation;
  }
  return out;
}

// ---- Variables listing helpers.

const char* DcSchemeName(uint8_t method) {
  static const char* const kNames[] = {"t7188", "t7387", "t7388", "t7488", "t7306"};
  // Scheme numbers 0..4 map to these words in this order; any other value lists as an empty word.
  return method < 5 ? kNames[method] : "";
}

// 2 is lower, 1 is upper, and every other value lists as center.
const char* RangeWord(uint8_t range) { return range == 2 ? "lower" : range == 1 ? "upper" : "center"; }

}  // namespace

// ---------------------------------------------------------------------------------------

std::string ExceptionsListingText(time_t now) {
  std::string out;
  Stamp(out, now);
  char name[257];
  int32_t slot = SchedulerDefaultRead(name, sizeof name);
  const char* mode = SchedulingModeRead() ? "schedulemode" : "normalmode";
  if (slot < 0) {
    // No default set: said as such (a set's name is always followed by its slot).
    Append(out, "%s\r\n- %s - default parameter set: none\r\n", "exceptions", mode);
  } else {
    Append(out, "%s\r\n- %s - default parameter set: %s [%u]\r\n", "exceptions", mode, name,
           static_cast<unsigned>(slot));
  }

  // Column starts for the seven headings; durations follow the last one.
  static const size_t kTabs[] = {6, 38, 70, 76, 88, 110, 122};
  static const char* const kHeads[] = {"[ # ]:",     "name of exception", "name of parameter set", "[ # ]",
                                       "yyyy-mm-dd", "day(s) of week",    "start time"};
  size_t line = out.size();
  for (int i = 0; i < 7; ++i) {
    out += kHeads[i];
    PadTo(out, line, kTabs[i]);
  }
  out += "duration\r\n\r\n";

  // A listing that began at rule 0 only would hide every rule once rule 0 is erased: start
  // at the first rule that exists.
  SchedulerRule r;
  int next = -1;
  int index = 0;
  // A return of 0 means the rule was read; even when rule 0 cannot be read, next gives the index
  // to try, and a negative next marks the last rule.
  bool read = SchedulerRuleRead(index, &r, &next) == 0;
  if (!read && next >= 0) {
    index = next;
    read = SchedulerRuleRead(index, &r, &next) == 0;
  }
  int count = 0;
  while (read) {
    line = out.size();
    Append(out, "[%3d]:", index);
    PadTo(out, line, kTabs[0]);
    Append(out, "%.31s", r.name);
    PadTo(out, line, kTabs[1]);
    Append(out, "%.31s", r.paramName);
    PadTo(out, line, kTabs[2]);
    Append(out, "[%3d]", static_cast<int>(r.paramIndex));
    PadTo(out, line, kTabs[3]);
    Append(out, "%04d-%02d-%02d", static_cast<int>(r.year), static_cast<int>(r.month),
           static_cast<int>(r.dayOfMonth));
    PadTo(out, line, kTabs[4]);
    out += WeekdaysText(r.dayOfWeek);
    PadTo(out, line, kTabs[5]);
    char start[9] = "00:00:00";
    // Up to 8 characters of the stored time overwrite the default, so a short time fills out with
    // zeros: "12:30" becomes "12:30:00".
    size_t len = strnlen(r.time, 8);
    std::memcpy(start, r.time, len);
    out += start;
    PadTo(out, line, kTabs[6]);
    Append(out, "%8d\r\n", static_cast<int>(r.duration));
    ++count;
    // The summary follows only the rule reached with a negative next; the free count is taken
    // against 255 rules.
    if (next < 0) {
      Append(out, "\r\n         %d entries, %d free\r\n", count, 255 - count);
      break;
    }
    index = next;
    read = SchedulerRuleRead(index, &r, &next) == 0;
  }
  return out;
}

std::string SelectedHeightsText(const uint8_t hset[7]) {
  std::string out;
  // A zero, negative or NaN step lists no heights.
  if (!(parameter_set::step > 0.0)) return out;
  // The last gate level below max_height, capped at 47: min 40, max 200, step 20 gives
  // trunc(159.9999/20) = 7, so gates 0..7.
  int last = static_cast<int>(std::trunc(
      (parameter_set::max_height - parameter_set::min_height - 0.0001) / parameter_set::step));
  if (last > 47) last = 47;
  // The levels in listing order: gate levels 0..last, then the noise levels 48..55.
  int levels[56];
  int n = 0;
  for (int l = 0; l <= last; ++l) levels[n++] = l;
  for (int l = 48; l < 56; ++l) levels[n++] = l;
  // Level l is bit l%8 of byte l/8 of the seven-byte mask, 56 levels in all.
  auto selected = [&](int l) { return (hset[l / 8] >> (l % 8)) & 1; };
  auto height = [&](int l) {
    // Noise levels start half a step above noise: noise 1000, step 20 gives 1010 for level 48. A
    // gate's centre is pulled back when it passes the top: with max 190, gate 7 lies at 190, above
    // 180, and lists as (40+140+190)/2 = 185.
    if (l >= 48) return parameter_set::noise + (l - 48 + 0.5) * parameter_set::step;
    double h = (l + 0.5) * parameter_set::step + parameter_set::min_height;
    if (h > parameter_set::max_height - parameter_set::step / 2)
      h = (parameter_set::min_height + l * parameter_set::step + parameter_set::max_height) / 2;
    return h;
  };
  // Consecutive selected levels in listing order print as one range: with gates 0, 1, 2 and 5
  // selected (min 40, step 20) the text is " 50 : 90 150"; the last gate and level 48 are
  // neighbours here too.
  for (int i = 0; i < n;) {
    if (!selected(levels[i])) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < n && selected(levels[j + 1])) ++j;
    Append(out, " %g", height(levels[i]));
    if (j > i) Append(out, " : %g", height(levels[j]));
    i = j + 1;
  }
  return out;
}

std::string PortsListingText(time_t now) {
  std::string out;
  Stamp(out, now);
  out += "port status\r\n\r\n      port  protocol  timezone   socket#  set\r\n\r\n";
  for (int i = 0; i < kProtocolCount && protocols[i].name; ++i) {
    // Interfaces 4 and 5 are listed only when messaging and sending to a host are both on, and 6
    // only when support for two hosts is on as well.
    if ((i == 4 || i == 5) && !(service_settings::SupportMessaging && service_settings::Send2Host))
      continue;
    if (i == 6 && !(service_settings::SupportMessaging && service_settings::Send2Host &&
                    service_settings::Support2Hosts))
      continue;
    const ProtocolRecord& p = protocols[i];
    char zone[32];
    TimeZoneResolve(p.tz, zone, sizeof zone);
    Append(out, "%10s%10s%10s%10d ", p.name, p.kind ? p.kind->name : "", zone, static_cast<int>(p.port));
    out += SelectedHeightsText(p.hset);
    out += "\r\n";
  }
  return out;
}

std::string StatusListingText(time_t now) {
  // The row texts are rebuilt from the start by every listing.
  std::string main_rows[64];
  std::string series_rows[4];
  std::string heading;
  // Columns for the first of n0..n2 only, stopping at the first record without a name.
  int interfaces = 0;
  while (interfaces < 3 && protocols[interfaces].name) ++interfaces;
  for (int n = 0; n < interfaces; ++n) {
    heading += CentredCell(protocols[n].name);
    for (int r = 0; OutputSelectTable[r].words[0]; ++r)
      if (OutputSelectTable[r].cell != CellKind::None) main_rows[r] += OutputSelectCell(OutputSelectTable[r], n);
    for (int r = 0; OutputSelectTimeSeriesTable[r].words[0]; ++r)
      series_rows[r] += OutputSelectCell(OutputSelectTimeSeriesTable[r], n);
  }
  std::string legend;
  Append(legend, " %s   ", protocols[0].name ? protocols[0].name : "");
  legend += " a1 a2 a3 a4 a5 ar    u v w";
  auto words = [](std::string& text, const OutputSelectRow& row) {
    text += row.words[0];
    for (int w = 1; w < 3; ++w)
      if (row.words[w]) Append(text, " %s", row.words[w]);
  };
  for (int r = 0; OutputSelectTable[r].words[0]; ++r) words(main_rows[r], OutputSelectTable[r]);
  for (int r = 0; OutputSelectTimeSeriesTable[r].words[0]; ++r)
    words(series_rows[r], OutputSelectTimeSeriesTable[r]);

  std::string out;
  Stamp(out, now);
  // Bit 8 of sync_mode marks centred synchronisation; any other nonzero value is plain
  // synchronisation.
  const char* sync_text = (parameter_set::sync_mode & 8) ? "- synchronized (center) -"
                          : parameter_set::sync_mode     ? "- synchronized -"
                                                         : "";
  Append(out, "%s:\r\n%s%s%s%s\r\n%s: %ld %s  %s: %5.1f C\r\n\r\n%s:%s\r\n\r\n%s", "system status",
         parameter_set::ave_stop ? "- stopped -" : "", parameter_set::service ? "- service -" : "",
         sync_text, SchedulingModeRead() == 1 ? "- schedule mode -" : "",
         "remaining averaging time", static_cast<long>(RemainingSeconds.load()), "s", "temperature",
         MeasuredValuesGet().AmbientTemperature, "defaults", legend.c_str(), heading.c_str());
  for (int r = 0; OutputSelectTable[r].words[0]; ++r) Append(out, "\r\n%s", main_rows[r].c_str());
  // The time-series rows are built in every case but listed only when time series are allowed.
  if (service_settings::AllowTimeSeries == 1) {
    out += "\r\n";
    for (int r = 0; OutputSelectTimeSeriesTable[r].words[0]; ++r) Append(out, "\r\n%s", series_rows[r].c_str());
  }
  out += "\r\n";
  return out;
}

std::string VariablesListingText(time_t now) {
  std::string out;
  Stamp(out, now);
  Append(out, "%s:\r\n%s: %d %s  %s:", "variables", "averagetime",
         static_cast<int>(parameter_set::ave_time), "s", "transmitfrequ");
  // Frequencies of the first antenna column are listed up to the first row that is not positive.
  for (int f = 0; f < kParamFreqRows && parameter_set::xmit_freq[f][0] > 0; ++f)
    Append(out, " %g", parameter_set::xmit_freq[f][0]);
  Append(out, " %s\r\n%s: %g %s  %s: %g %s  %s: %g %s  %s: %g %s  %s: %g %s\r\n%s: %s",
         service_settings::LowPowerMode == 1 ? "Hz" : "Hz ", "minheight", parameter_set::min_height,
         "m", "maxheight", parameter_set::max_height, "m", "step", parameter_set::step, "m",
         "noise", parameter_set::noise, "m", "fixedecho", parameter_set::fecho, "m", "dcscheme",
         DcSchemeName(parameter_set::dc_method));
  Append(out, "\r\n%s: %g  %s: %g %s  %s %g %s  %s %g %s\r\n%s: %d  %s: %d", "abssignificance",
         static_cast<double>(parameter_set::clustAbsSig), "relsignificance",
         static_cast<double>(parameter_set::clustRelSig), "%", "snthreshold",
         static_cast<double>(parameter_set::clustSNLevel), "db", "intratio",
         static_cast<double>(parameter_set::clustIntRatio), "db", "tolfaulted",
         parameter_set::clustFaulted, "inclnoise", parameter_set::clustNoise);
  Append(out, "\r\n%s: %c %s: %c %s: %c %s: %u s", "supportMess",
         service_settings::SupportMessaging == 1 ? '1' : '0', "send2Host",
         service_settings::Send2Host == 1 ? '1' : '0', "support2Hosts",
         service_settings::Support2Hosts == 1 ? '1' : '0', "heartbeat",
         service_settings::HeartBeatInterval);
  // Each basis entry lists as an antenna a1..a5 taken modulo 5, so 7 shows as a3.
  Append(out, "\r\n%s: a%c a%c a%c", "basis", '1' + parameter_set::basis_3d[0] % 5,
         '1' + parameter_set::basis_3d[1] % 5, '1' + parameter_set::basis_3d[2] % 5);

  std::string gain;
  int gates = 0;
  // One fixed gain per gate below max_height, up to 48, then two more: min 40, max 200, step 20
  // gives 8 + 2 = 10 values, five characters each.
  while (gates < 48 &&
         parameter_set::min_height + gates * parameter_set::step < parameter_set::max_height) {
    Append(gain, "%5u", 4095u);
    ++gates;
    if (!(parameter_set::step > 0.0)) break;  // a step of 0 would list every level
  }
  Append(gain, "%5u%5u", 4095u, 4095u);

  // The automatic volume and range as the measurement last found them.
  const MeasuredValues measured = MeasuredValuesGet();
  auto vol_of = [&measured](int a) {
    // The measured value is shown only when the measurement marked it automatic and the setting
    // asks for automatic; otherwise the configured value is shown.
    return measured.volAuto[a] && parameter_set::mng_flags[a].autovol ? measured.vol[a]
                                                                        : parameter_set::sdr_prmtr[a].vol;
  };
  auto range_of = [&measured](int a) {
    return measured.rangeAuto[a] && parameter_set::mng_flags[a].autorange ? measured.range[a]
                                                                          : parameter_set::sdr_prmtr[a].range;
  };
  for (int a = 0; a < 5; ++a) {
    const char c = static_cast<char>('1' + a);
    // Antenna a3, and every antenna when the offset is 0, shows its plain azimuth; otherwise the
    // offset is shown as a turn: offset 1 on 200 degrees gives "+90", on 300 degrees 390 passes
    // 360 and gives "-270".
    if (a == 2 || parameter_set::azimuthOffset == 0) {
      Append(out, "\r\n\r\n%s %c:\r\n%s: %g %s  %s:", "antenna", c, "azimuth",
             parameter_set::azimuth[a], "dgr", "zenith");
    } else {
      const int o = parameter_set::azimuthOffset;
      char suffix[16];
      if (90.0 * o + parameter_set::azimuth[a] <= 360.0)
        std::snprintf(suffix, sizeof suffix, "+%d", 90 * o);
      else
        std::snprintf(suffix, sizeof suffix, "-%d", 90 * (4 - o));
      Append(out, "\r\n\r\n%s %c:\r\n%s: %g%s %s  %s:", "antenna", c, "azimuth",
             parameter_set::azimuth[a], suffix, "dgr", "zenith");
    }
    // Unlike the frequency line, every row with a positive frequency for this antenna is listed,
    // gaps included.
    for (int f = 0; f < kParamFreqRows; ++f)
      if (parameter_set::xmit_freq[f][a] > 0) Append(out, " %g", parameter_set::zenith[f][a]);
    Append(out, " %s  %s: %s %s  %s: %u %s\r\n%s: %s", "dgr", "range",
           RangeWord(range_of(a)),
           parameter_set::mng_flags[a].autorange ? "auto" : "", "volume",
           vol_of(a), parameter_set::mng_flags[a].autovol ? "auto" : "",
           "gain", gain.c_str());
  }
  // The RASS antenna shows its distance and volume and shares the gate list of the other antennas.
  Append(out, "\r\n\r\n%s %c:\r\n%s: %g %s  %s: %u %s\r\n%s: %s\r\n", "antenna", 'R', "distance",
         parameter_set::rass_distance, "m", "volume", vol_of(kParamRass),
         parameter_set::mng_flags[kParamRass].autovol ? "auto" : "", "gain", gain.c_str());
  return out;
}

// Each listing is stamped with the clock's time at the moment it is asked for.
void ExceptionsListing() { Send(ExceptionsListingText(zx::ClockTime())); }
void PortsListing() { Send(PortsListingText(zx::ClockTime())); }
void StatusListing() { Send(StatusListingText(zx::ClockTime())); }
void VariablesListing() { Send(VariablesListingText(zx::ClockTime())); }
