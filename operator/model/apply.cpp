// Apply: the edited copy against the model in force, one command line per changed value in a
// fixed order; and Validate: the rules an edited copy must keep before it is applied.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Source/STRING.h"
#include "operator/model/dialect.h"
#include "operator/model/modver.h"

namespace {

// Each command line of a change is handed to the host's SendCommand with this count as its tries.
constexpr int kTries = 2;
// String id given to ProgressBegin as the title of the progress shown while Apply runs.
constexpr int kStringChangesTitle = 6;

// May be null, so every caller checks it. Without a host no line goes out, and SendLine then
// raises the reread flag.
ModelHost* Host() { return ModelHostGet(); }

// "%g" keeps six significant digits and drops trailing zeros: 1500.0 gives "1500", 0.25 gives
// "0.25", 1234567 gives "1.23457e+06".
std::string Number(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

// Maps a percentage onto the 0..4095 scale, rounded by adding 0.5 before truncation: 100 gives
// 4095, 1 gives 41 (40.95 + 0.5), 0 gives 0.
int Raw(int percent) { return static_cast<int>(percent * 4095 * 0.01 + 0.5); }

// "a1 : " .. "a6 : ", "ar : " for the RASS antenna (the last one of an even count).
std::string AntennaLabel(int antenna, int count) {
  std::string label = "a. : ";
  // With an odd count no antenna gets 'r'. For count 5, antenna 4 is "a5 : "; for count 4, antenna
  // 3 is "ar : ".
  label[1] = (count % 2 == 0 && antenna == count - 1) ? 'r' : static_cast<char>('1' + antenna);
  return label;
}

// Returns the host's result, or 0 without a host. A failed send raises *reread so that Apply reads
// that category from the station again afterwards.
int SendLine(const std::string& line, uint32_t* reread) {
  ModelHost* host = Host();
  int ok = host ? host->SendCommand(line, kTries, true, true) : 0;
  if (!ok && reread) *reread = 1;
  return ok;
}

// Lists the 1-based numbers of the set flags, then a space, then the swap keyword if swap is set.
// Flags {1,0,1,0,0,0,0} with no swap give "1 3  ". ApplyAntennas compares these texts and also
// sends them.
std::string Speakers(const uint32_t flags[7], uint32_t swap) {
  std::string text;
  for (int k = 0; k < 7; ++k) {
    if (flags[k]) text += std::to_string(k + 1) + " ";
  }
  text += " ";
  if (swap) text += KeywordText(10, 5);
  return text;
}

}  // namespace

// Sends "prefix keyword = value suffix". The progress status shows only the part before " = ".
void CModVer::SendChange(int word, int group, const std::string& prefix, const std::string& value,
                         uint32_t* reread, const std::string& suffix) {
  const std::string head = prefix + KeywordText(word, group);
  if (ModelHost* host = Host()) host->ProgressStatus(head);
  SendLine(head + " = " + value + suffix, reread);
}

// The progress step is counted even when nothing changes, so every compared value advances the
// bar. The field takes the new value even if the send failed; the raised reread flag makes Apply
// read it back.
void CModVer::ChangeLong(int word, int group, const std::string& prefix, int32_t* field, int32_t value,
                         uint32_t* reread) {
  ProgressStep();
  if (*field == value) return;
  SendChange(word, group, prefix, std::to_string(static_cast<long>(value)), reread);
  *field = value;
}

// A NaN on either side never counts as equal, so it is always sent.
void CModVer::ChangeNumber(int word, int group, const std::string& prefix, double* field, double value,
                           uint32_t* reread) {
  ProgressStep();
  if (*field == value && !std::isnan(*field) && !std::isnan(value)) return;
  SendChange(word, group, prefix, Number(value), reread);
  *field = value;
}

// A switch goes out as one of two keywords, chosen by whether the value is nonzero; the number
// itself is not sent.
void CModVer::ChangeSwitch(int word, int group, const std::string& prefix, uint32_t* field, uint32_t value,
                           uint32_t* reread) {
  ProgressStep();
  if (*field == value) return;
  SendChange(word, group, prefix, KeywordText(value ? 4 : 3, 5), reread);
  *field = value;
}

// With quoted, the value is sent in single quotes: label ABC goes out as 'ABC'.
void CModVer::ChangeText(int word, int group, const std::string& prefix, std::string* field,
                         const std::string& value, bool quoted, uint32_t* reread) {
  ProgressStep();
  if (*field == value) return;
  SendChange(word, group, prefix, quoted ? "'" + value + "'" : value, reread);
  *field = value;
}

// Unlike SendChange, no " = " is sent. The line is the port's name, " : ", the selection prefix
// and the word. Clearing a flag puts keyword (0,2) and " : " before the word.
void CModVer::ChangeSelection(uint32_t* flag, int word, int group, int port, const std::string& selection_prefix,
                              uint32_t new_flag, uint32_t* reread) {
  ProgressStep();
  if (*flag == new_flag) return;
  std::string line = ports[port].name + " : " + selection_prefix;
  if (new_flag == 0) line += std::string(KeywordText(0, 2)) + " : ";
  line += KeywordText(word, group);
  if (ModelHost* host = Host()) host->ProgressStatus(line);
  SendLine(line, reread);
  *flag = new_flag;
}

// Applies the groups in this order: selections, general values, antennas, ports. It returns 1 if
// the host reports a pending error, and 0 otherwise.
int CModVer::Apply(const CModVer& c) {
  const int n = antenna_count < ModelAntennas ? antenna_count : ModelAntennas;
  const int p = port_count < ModelPorts ? port_count : ModelPorts;
  // Total number of progress steps. For 5 antennas and 3 ports: (5*7+16)*3 + 5*9 + 13 = 211.
  if (ModelHost* host = Host()) host->ProgressBegin((n * 7 + 16) * p + n * 9 + 13, kStringChangesTitle);
  // Cleared first, so only the changes and failures of this call trigger re-reads.
  reread_catalog = reread_schedule = reread_ports = reread_status = reread_variables = 0;

  ApplySelection(c);
  ApplyGeneral(c);
  ApplyAntennas(c);
  ApplyPorts(c);

  // These states are only copied into the model; no command line is sent for them.
  service_mode = c.service_mode;
  stopped = c.stopped;
  synchronized = c.synchronized;
  schedule_mode = c.schedule_mode;

  ModelHost* host = Host();
  if (host) host->ProgressEnd();
  // A reported error ends Apply before any re-read. The flags stay raised until the next Apply
  // clears them.
  if (host && host->ReportPendingError() == 1) return 1;
  // Re-reads run in this fixed order, ports first. reread_schedule asks for QueryExceptions.
  struct {
    uint32_t* flag;
    int query;
  } const rereads[] = {{&reread_ports, QueryPorts},
                       {&reread_variables, QueryVariables},
                       {&reread_status, QueryStatus},
                       {&reread_catalog, QueryCatalog},
                       {&reread_schedule, QueryExceptions}};
  for (const auto& r : rereads) {
    if (!*r.flag) continue;
    if (host) host->ReadAll(r.query);
    *r.flag = 0;
  }
  return 0;
}

// Every failed selection line raises reread_status.
void CModVer::ApplySelection(const CModVer& c) {
  const int n = antenna_count < ModelAntennas ? antenna_count : ModelAntennas;
  const int p = port_count < ModelPorts ? port_count : ModelPorts;
  uint32_t* rr = &reread_status;
  for (int port = 0; port < p; ++port) {
    uint32_t* m = averaged_selection[port];
    const uint32_t* cs = c.averaged_selection[port];
    // Slot and keyword differ from here on: slot 2 uses word 3, and slot 3 uses word 4.
    ChangeSelection(&m[0], 0, 0, port, "", cs[0], rr);
    ChangeSelection(&m[1], 1, 0, port, "", cs[1], rr);
    ChangeSelection(&m[2], 3, 0, port, "", cs[2], rr);
    ChangeSelection(&m[3], 4, 0, port, "", cs[3], rr);
    if (scalar_velocity_row) {
      ChangeSelection(&m[4], 2, 0, port, "", cs[4], rr);
    } else {
      // Without the scalar velocity row, slots 5 and 6 both get one shear flag taken from either
      // of the copy's two. cs[5]=1 with cs[6]=0 sends 1 for both.
      uint32_t shear = (cs[5] || cs[6]) ? 1 : 0;
      ChangeSelection(&m[5], 5, 0, port, "", shear, rr);
      ChangeSelection(&m[6], 7, 0, port, "", shear, rr);
    }
    ChangeSelection(&m[7], 8, 0, port, "", cs[7], rr);
    ChangeSelection(&m[11], 12, 0, port, "", cs[11], rr);
    // Slots 13 and 14 exist only with an even antenna count, which has a RASS antenna.
    if (n % 2 == 0) {
      ChangeSelection(&m[13], 13, 0, port, "", cs[13], rr);
      ChangeSelection(&m[14], 14, 0, port, "", cs[14], rr);
    }
    if (instantaneous_options != 0) {
      ChangeSelection(&instant_selection[port][1], 0, 11, port, "", c.instant_selection[port][1], rr);
    }
    ChangeSelection(&m[15], 0, 9, port, "u : ", cs[15], rr);
    ChangeSelection(&m[16], 0, 9, port, "v : ", cs[16], rr);
    ChangeSelection(&m[17], 0, 9, port, "w : ", cs[17], rr);

    for (int a = 0; a < n; ++a) {
      const std::string label = AntennaLabel(a, n);
      uint32_t* ma = antenna_selection[port][a];
      const uint32_t* ca = c.antenna_selection[port][a];
      // Word for each of the ten per-antenna slots; slot 6 is skipped without the gain row.
      static const int kSlotWord[10] = {8, 0, 1, 2, 3, 4, 5, 6, 10, 7};
      for (int slot = 0; slot < 10; ++slot) {
        if (slot == 6 && !gain_row) continue;
        ChangeSelection(&ma[slot], kSlotWord[slot], 8, port, label, ca[slot], rr);
      }
      if (instantaneous_options != 0) {
        uint32_t* mi = instant_antenna_selection[port][a];
        const uint32_t* ci = c.instant_antenna_selection[port][a];
        // Pairs of {slot, word} in group 10.
        static const int kInstant[][2] = {{0, 5}, {1, 4}, {2, 1}, {3, 2}, {4, 3}, {9, 6}};
        for (const auto& sw : kInstant) ChangeSelection(&mi[sw[0]], sw[1], 10, port, label, ci[sw[0]], rr);
        if (availability_row) ChangeSelection(&mi[8], 7, 10, port, label, ci[8], rr);
        if (instantaneous_options > 2) ChangeSelection(&mi[10], 0, 10, port, label, ci[10], rr);
      }
    }
  }
}

// Every failed line here raises reread_variables.
void CModVer::ApplyGeneral(const CModVer& c) {
  const int n = antenna_count < ModelAntennas ? antenna_count : ModelAntennas;
  uint32_t* rr = &reread_variables;
  // Any height change also re-reads the variables and the ports, even when each send succeeds.
  if (c.min_height != min_height || c.max_height != max_height || c.step != step || c.noise_height != noise_height) {
    reread_variables = 1;
    reread_ports = 1;
  }
  ChangeText(9, 2, "", &label, c.label, true, rr);
  ChangeText(8, 2, "", &date_text, c.date_text, false, rr);
  if (heater_known) ChangeText(10, 2, "", &heater_state, c.heater_state, false, rr);
  ChangeText(11, 2, "", &dc_scheme, c.dc_scheme, false, rr);
  ChangeInt(13, 2, "", &averaging_time, c.averaging_time, rr);
  if (dc_scheme_form != 0) ChangeNumber(14, 2, "", &test_value, c.test_value, rr);
  if (dc_scheme_form > 1) ChangeNumber(41, 2, "", &dac_offset, c.dac_offset, rr);
  if (n % 2 == 0) ChangeNumber(43, 2, "", &rass_distance, c.rass_distance, rr);

  // Heights in an order that keeps minimum < maximum < noise valid on the way.
  if (c.noise_height > noise_height) ChangeNumber(17, 2, "", &noise_height, c.noise_height, rr);
  // Example, lowering: min 700, max 1000, noise 1200 going to 50, 500, 600. Min goes down first,
  // then max to 500, then noise to 600. Calls whose field already matches send nothing but still
  // step the progress.
  if (c.step < step) ChangeNumber(12, 2, "", &step, c.step, rr);
  if (c.min_height < min_height) ChangeNumber(16, 2, "", &min_height, c.min_height, rr);
  // Example, raising: min 50, max 500, noise 600 going to 700, 1000, 1200. Noise is raised to 1200
  // first, then max to 1000, then min to 700.
  ChangeNumber(15, 2, "", &max_height, c.max_height, rr);
  ChangeNumber(16, 2, "", &min_height, c.min_height, rr);
  ChangeNumber(12, 2, "", &step, c.step, rr);
  ChangeNumber(17, 2, "", &noise_height, c.noise_height, rr);

  if (fixed_echo_known) ChangeNumber(45, 2, "", &fixed_echo, c.fixed_echo, rr);
  ChangeLong(47, 2, "", &abs_significance, c.abs_significance, rr);
  ChangeLong(48, 2, "", &rel_significance, c.rel_significance, rr);
  ChangeLong(49, 2, "", &sn_threshold, c.sn_threshold, rr);
  ChangeLong(50, 2, "", &int_ratio, c.int_ratio, rr);
  ChangeSwitch(52, 2, "", &incl_noise, c.incl_noise, rr);
  ChangeSwitch(51, 2, "", &tol_faulted, c.tol_faulted, rr);

  // Transmit frequencies: several go out on one line.
  if (c.transmit_frequency[1] > 0) {
    // Used when the copy has a second frequency: all positive ones go out on one line, capped at
    // 50 characters. {1500, 2000, -1, -1, -1} sends " 1500 2000".
    bool differs = false;
    for (int i = 0; i < 5; ++i) differs |= c.transmit_frequency[i] != transmit_frequency[i];
    ProgressStep();
    if (differs) {
      std::string value;
      for (double f : c.transmit_frequency) {
        if (f > 0) value += " " + Number(f);
      }
      if (value.size() > 50) value.resize(50);
      SendChange(18, 2, "", value, rr);
      // The whole array is taken, even if the sent text was cut short.
      std::memcpy(transmit_frequency, c.transmit_frequency, sizeof transmit_frequency);
    }
  } else {
    // Going back to a single frequency: the model's list is set to -1 first, so frequency 0
    // differs from the copy's and is sent.
    if (transmit_frequency[1] != 0) {
      for (double& f : transmit_frequency) f = -1;
    }
    ChangeNumber(18, 2, "", &transmit_frequency[0], c.transmit_frequency[0], rr);
  }
  ChangeNumber(42, 2, "", &pulse_length, c.pulse_length, rr);

  // Zenith and azimuth per beam antenna (the RASS antenna has none).
  const int beams = n % 2 == 0 && n > 0 ? n - 1 : n;
  // With up to four antennas, a zenith per beam is sent when the copy's first two zeniths differ
  // or the third is nonzero. Otherwise a single unlabeled zenith is sent for antenna 0.
  if (n <= 4 && (c.antennas[0].zenith[0] != c.antennas[1].zenith[0] || c.antennas[2].zenith[0] != 0)) {
    for (int a = 0; a < beams; ++a) {
      ChangeInt(20, 2, AntennaLabel(a, n), &antennas[a].zenith[0], c.antennas[a].zenith[0], rr);
    }
  } else {
    ChangeInt(20, 2, "", &antennas[0].zenith[0], c.antennas[0].zenith[0], rr);
  }
  // Above four antennas, one azimuth and one offset stand for all antennas. Otherwise they go per
  // beam, skipping beams with zenith 0.
  if (n > 4) {
    ChangeInt(19, 2, "", &antennas[0].azimuth, c.antennas[0].azimuth, rr);
    ChangeInt(54, 2, "", &antennas[0].azimuth_offset, c.antennas[0].azimuth_offset, rr);
  } else {
    for (int a = 0; a < beams; ++a) {
      if (c.antennas[a].zenith[0] == 0) continue;
      ChangeInt(19, 2, AntennaLabel(a, n), &antennas[a].azimuth, c.antennas[a].azimuth, rr);
      ChangeInt(54, 2, AntennaLabel(a, n), &antennas[a].azimuth_offset, c.antennas[a].azimuth_offset, rr);
    }
  }
}

// Each antenna takes four progress steps: volume, gain, range and speakers. Failed lines raise
// reread_variables.
void CModVer::ApplyAntennas(const CModVer& c) {
  const int n = antenna_count < ModelAntennas ? antenna_count : ModelAntennas;
  uint32_t* rr = &reread_variables;
  const int levels = gain_level_count < ModelGainLevels ? gain_level_count : ModelGainLevels;
  for (int a = 0; a < n; ++a) {
    AntennaSettings& m = antennas[a];
    const AntennaSettings& ca = c.antennas[a];
    const std::string label = AntennaLabel(a, n);

    ProgressStep();
    // Volume goes out on the 0..4095 scale, followed by the auto keyword when auto is on.
    if (ca.volume != m.volume || ca.volume_auto != m.volume_auto) {
      std::string suffix = ca.volume_auto ? std::string(" ") + KeywordText(5, 5) : "";
      SendChange(21, 2, label, std::to_string(Raw(ca.volume)), rr, suffix);
      m.volume = ca.volume;
      m.volume_auto = ca.volume_auto;
    }

    ProgressStep();
    bool changed = false, all_equal = true;
    for (int l = 0; l < levels; ++l) {
      changed |= ca.gain[l] != m.gain[l];
      all_equal &= ca.gain[l] == ca.gain[0];
    }
    // Gains that changed and are equal at every level go out as one line. Otherwise each changed
    // level is sent on its own, indexed by its height: height 100 gives "a1 : <word>[100]=<raw>".
    if (changed && all_equal) {
      SendChange(23, 2, label, std::to_string(Raw(ca.gain[0])), rr);
    } else if (changed) {
      for (int l = 0; l < levels; ++l) {
        if (ca.gain[l] == m.gain[l]) continue;
        std::string line = label + KeywordText(23, 2) + "[" + Number(gain_level_height[l]) +
                           "]=" + std::to_string(Raw(ca.gain[l]));
        SendLine(line, rr);
      }
    } else if (ca.gain_auto != m.gain_auto && ca.gain_auto == 0) {
      SendChange(23, 2, label, KeywordText(6, 5), rr);
    }
    // Auto on is sent after any gain values, so the values go out first.
    if ((changed || ca.gain_auto != m.gain_auto) && ca.gain_auto) SendChange(23, 2, label, KeywordText(5, 5), rr);
    m.gain_auto = ca.gain_auto;
    std::memcpy(m.gain, ca.gain, sizeof m.gain);

    ProgressStep();
    if (ca.range != m.range || ca.range_auto != m.range_auto) {
      SendChange(22, 2, label, ca.range, rr, ca.range_auto ? " auto" : " ");
      m.range = ca.range;
      m.range_auto = ca.range_auto;
    }

    ProgressStep();
    // Sender and receiver are compared as Speakers texts, which include swap, so a swap change
    // alone resends both.
    if (sender_receiver_known) {
      std::string m_send = Speakers(m.sender, m.swap), c_send = Speakers(ca.sender, ca.swap);
      std::string m_recv = Speakers(m.receiver, m.swap), c_recv = Speakers(ca.receiver, ca.swap);
      if (m_send != c_send) SendChange(24, 2, label, c_send, rr);
      if (m_recv != c_recv) SendChange(25, 2, label, c_recv, rr);
      std::memcpy(m.sender, ca.sender, sizeof m.sender);
      std::memcpy(m.receiver, ca.receiver, sizeof m.receiver);
      m.swap = ca.swap;
    }
  }
}

// Every failed port line raises reread_ports.
void CModVer::ApplyPorts(const CModVer& c) {
  const int p = port_count < ModelPorts ? port_count : ModelPorts;
  uint32_t* rr = &reread_ports;
  for (int port = 0; port < p; ++port) {
    PortRecord& m = ports[port];
    const PortRecord& cp = c.ports[port];
    const std::string label = m.name + " : ";
    ChangeText(26, 2, label, &m.protocol, cp.protocol, false, rr);
    // Compared after the protocol change, so a port switched to keyword (0,4) skips the remaining
    // serial settings.
    if (m.protocol != KeywordText(0, 4)) {
      ChangeText(27, 2, label, &m.time_zone, cp.time_zone, false, rr);
      // The generation is taken from the copy: generations 7 and 8 send no parity, baud or bits.
      if (c.device_generation != 7 && c.device_generation != 8) {
        ChangeText(28, 2, label, &m.parity, cp.parity, false, rr);
        ChangeText(30, 2, label, &m.baud, cp.baud, false, rr);
        ChangeInt(29, 2, label, &m.bits, cp.bits, rr);
      }
      ChangeText(31, 2, label, &m.height_set, cp.height_set, false, rr);
      if (c.device_generation == 2 || c.device_generation == 4) {
        ChangeSwitch(40, 2, label, &m.instantaneous, cp.instantaneous, rr);
      }
    }
    if (c.device_generation == 8) {
      // Port 3's socket change is warned about before it is sent.
      if (port == 3 && m.socket_number != cp.socket_number) {
        if (ModelHost* host = Host()) {
          host->ShowWarning(
              "You have changed the port number for the connection between the SODAR communication service and the "
              "Pultara programm (this).\n\nPlease remind the new port number: '" +
                  cp.socket_number + "' for the next login!",
              "Changing port number of socket 'n3' to " + cp.socket_number + " !");
        }
      }
      ChangeText(55, 2, label, &m.socket_number, cp.socket_number, false, rr);
    }
  }
}

// ---------------------------------------------------------------- validate

namespace {

// The first broken rule: its message string id, and a number to show with it if has_number is set.
struct Violation {
  int id = 0;
  long number = 0;
  int has_number = 0;
};

bool InRange(double x, double low, double high) { return x >= low && x <= high; }

}  // namespace

// Returns 1 when no rule is broken and 0 otherwise. Category 1 checks every group; categories 2 to
// 6 each check one group. Index picks an antenna (category 2) or a port (categories 4 and 5). The
// first rule broken, in code order, is the one reported.
int CModVer::ValidateRule(int category, int index, int* string_id, long* number, int* has_number) const {
  Violation v;
  auto fail = [&](int id, long value = 0, int with_number = 0) {
    v.id = id;
    v.number = value;
    v.has_number = with_number;
    return true;
  };
  auto check = [&]() -> bool {
    const int count = antenna_count < ModelAntennas ? antenna_count : ModelAntennas;
    const CModVer* in_force = ModelHostGet() ? ModelHostGet()->ModelInForce() : nullptr;
    if (category == 1 || category == 2) {
      int offset = antennas[0].azimuth_offset;
      // The azimuth offset must be 0, 90, 180 or 270. It is checked even when the index is outside
      // the antennas.
      if (offset != 0 && offset != 90 && offset != 180 && offset != 270) return fail(99);
      if (index >= 0 && index < count) {
        const AntennaSettings& a = antennas[index];
        if (a.azimuth < 0) return fail(33);
        // Zeniths may reach 89 with three or four antennas, and 90 otherwise.
        int limit = (antenna_count == 3 || antenna_count == 4) ? 89 : 90;
        for (int16_t z : a.zenith) {
          if (z > limit) return fail(34);
        }
        if (a.volume < 1 || a.volume > 100) return fail(35);
      }
    }
    if (category == 1 || category == 3) {
      // s is the step but never less than 5. c is 2 with more than four antennas, and 8 otherwise.
      const double s = step > 5 ? step : 5;
      const double c = antenna_count > 4 ? 2 : 8;
      const bool network = device_generation == 7 || device_generation == 8;
      // Frequencies are range-checked here only when the pulse length is 0.
      if (pulse_length == 0) {
        if (!InRange(transmit_frequency[0], 1000, 6000)) return fail(36);
        for (int i = 1; i < 5; ++i) {
          if (transmit_frequency[i] > 0 && !InRange(transmit_frequency[i], 1000, 6000)) return fail(36);
        }
      }
      // Lowest allowed minimum height. Step 10 gives 5 on a network station, 18 with four
      // antennas, and 9 with three (odd count, halved).
      double low = network ? s / 2 : s + c;
      if (!network && antenna_count % 2 == 1) low /= 2;
      if (min_height < low) return fail(45, static_cast<long>(low), 1);
      // Largest allowed step. Four antennas (c=8) and min 30 give 22, so step 25 fails with 43 and
      // shows 22. A limit of 5 or less fails with 44, shown without a number. Within the 100 cap,
      // 42 is used.
      double upper;
      if (network) {
        upper = 2 * min_height < 100 ? 2 * min_height : 100;
      } else {
        double t = antenna_count % 2 == 1 ? 2 * min_height - c : min_height - c;
        upper = t < 100 ? t : 100;
      }
      if (step < 5 || step > upper) {
        if (upper < 100) {
          if (static_cast<long>(upper) <= 5) return fail(44);
          return fail(43, static_cast<long>(upper), 1);
        }
        return fail(42);
      }
      if (min_height + step > max_height) return fail(41);
      // At most 48 steps. Min 30 and step 10 refuse a max above 510, and 510 is shown.
      if (min_height + 48 * step < max_height) return fail(46, static_cast<long>(min_height + 48 * step), 1);
      if (max_height >= noise_height) return fail(39);
      // An averaging time of 0 is allowed; anything else must be 60..3600.
      if (averaging_time != 0 && !InRange(averaging_time, 60, 3600)) return fail(37);
      if (dc_scheme_form != 0) {
        if (!InRange(test_value, 0, 100)) return fail(38);
        if (dc_scheme_form > 1 && !InRange(dac_offset, 0, 50)) return fail(40);
      }
    }
    const int ports_in_use = port_count < ModelPorts ? port_count : ModelPorts;
    const int first = index < 0 ? 0 : index;
    // A negative index checks every port. An index past the ports gives last = -1, so no port is
    // checked.
    const int last = index < 0 ? ports_in_use - 1 : (index < ports_in_use ? index : -1);
    if (category == 1 || category == 4) {
      const std::string none = KeywordText(0, 4);
      for (int p = first; p <= last; ++p) {
        // Any parity other than none needs 7 bits, and parity none needs 8.
        if (ports[p].parity != none && ports[p].bits == 8) return fail(47);
        if (ports[p].parity == none && ports[p].bits == 7) return fail(49);
      }
    }
    if (category == 1 || category == 5) {
      for (int p = first; p <= last; ++p) {
        // A height set may not be emptied while the model in force has one. Without a model in
        // force this check is not made.
        if (StringWordCount(ports[p].height_set.c_str()) == 0 && in_force &&
            StringWordCount(in_force->ports[p].height_set.c_str()) != 0) {
          return fail(50);
        }
      }
      // Three characters: an uppercase letter, then letters or digits. "A1b" passes and "1AB"
      // fails, unless the label equals the one in force.
      bool valid = label.size() == 3 && label[0] >= 'A' && label[0] <= 'Z';
      for (size_t i = 1; valid && i < 3; ++i) {
        char ch = label[i];
        valid = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
      }
      if (!valid && !(in_force && in_force->label == label)) return fail(65);
    }
    if (category == 1 || category == 6) {
      for (int i = 0; i < 5; ++i) {
        double f = transmit_frequency[i];
        if (f > 0 && !InRange(f, 1000, 6000)) return fail(36);
      }
      for (int i = 0; i < 5; ++i) {
        for (int j = i + 1; j < 5; ++j) {
          double f = transmit_frequency[i], g = transmit_frequency[j];
          // Positive frequencies must lie at least 100 apart: 1500 with 1580 fails with 93.
          if (f > 0 && g > 0 && std::fabs(f - g) < 100) return fail(93);
        }
      }
    }
    return false;
  };
  bool violated = check();
  // The string id is 0 when nothing is broken. Number and has_number are written either way, and
  // stay 0 then.
  if (string_id) *string_id = violated ? v.id : 0;
  if (number) *number = v.number;
  if (has_number) *has_number = v.has_number;
  return violated ? 0 : 1;
}

// Returns 1 when the rules hold. Otherwise the host shows the rule's string with its number, and 0
// is returned.
int CModVer::Validate(int category, int index) const {
  int id = 0, with_number = 0;
  long number = 0;
  if (ValidateRule(category, index, &id, &number, &with_number)) return 1;
  if (ModelHost* host = Host()) host->ShowString(id, number);
  return 0;
}
