// The parameter model: construction, working copies, reset by category, catalog lookups and
// the small operations the dialogs call.
#include "operator/model/modver.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Source/CHAIN.h"
#include "Source/STRING.h"

namespace {

// The single host shared by every model in the process. Error reports and progress steps go
// through it only when it is set, so calls made while it is null report nothing.
ModelHost* g_host = nullptr;

// Codes passed to ReportError under the name C-ModVer, one for a catalog node that cannot be
// removed and one for a chain that cannot be destroyed.
constexpr uint32_t kCodeCatalogRemove = 0xE0004E27;
constexpr uint32_t kCodeCatalogDestroy = 0xE0004E28;

// Averaged per-antenna selection: slot of each group-8 word (-1: none).
constexpr int kAntennaSlot[11] = {1, 2, 3, 4, 5, 6, 7, 9, 0, -1, 8};
// Instantaneous per-antenna selection: slot of each group-10 word.
constexpr int kInstantSlot[8] = {10, 2, 3, 4, 1, 0, 9, 8};

}  // namespace

// Replaces the host for all models at once, including ones already built, since each call reads
// g_host when it runs.
void ModelHostSet(ModelHost* host) { g_host = host; }
ModelHost* ModelHostGet() { return g_host; }

// The chain library is initialised before the catalog chain is created. If creation fails, catalog
// stays 0 and every catalog method then behaves as an empty catalog. Reset(QueryAll) then gives
// the variables their non-zero defaults and clears the status, ports, catalog and exceptions.
CModVer::CModVer() {
  ChainInit();
  if (ChainCreate(&catalog) != 0) catalog = 0;
  Reset(QueryAll);
}

// A model without a catalog has nothing to free. Otherwise the entries are deleted first through
// CatalogClear, and only then is the chain destroyed.
CModVer::~CModVer() {
  if (catalog == 0) return;
  CatalogClear();
  if (ChainDestroy(&catalog) != 0 && g_host) g_host->ReportError("C-ModVer", kCodeCatalogDestroy);
}

// Produces a working copy: parameters, ports, selections and status are copied, but the catalog
// and program list are not. A target that owned a catalog deletes its entries and chain first, so
// afterwards it holds no catalog and its destructor frees nothing.
CModVer& CModVer::operator=(const CModVer& source) {
  if (this == &source) return *this;
  // A working copy owns no catalog; a model that had one gives it up first.
  if (catalog != 0) {
    CatalogClear();
    ChainDestroy(&catalog);
  }
  catalog = 0;
  program_list.clear();
  CopyFields(source);
  return *this;
}

// Field-by-field copy used by assignment. A field added to the model but not listed here keeps its
// old value in a working copy. Fixed-size arrays are copied by memcpy over their full size, and
// ports and antennas element by element.
void CModVer::CopyFields(const CModVer& s) {
  schedule = s.schedule;
  read_categories = s.read_categories;
  sender_receiver_known = s.sender_receiver_known;
  date_text = s.date_text;
  label = s.label;
  dc_scheme = s.dc_scheme;
  averaging_time = s.averaging_time;
  sy_offset = s.sy_offset;
  test_value = s.test_value;
  dac_offset = s.dac_offset;
  min_height = s.min_height;
  max_height = s.max_height;
  step = s.step;
  noise_height = s.noise_height;
  std::memcpy(transmit_frequency, s.transmit_frequency, sizeof transmit_frequency);
  pulse_length = s.pulse_length;
  fixed_echo = s.fixed_echo;
  std::memcpy(gain_level_height, s.gain_level_height, sizeof gain_level_height);
  gain_level_count = s.gain_level_count;
  rass_distance = s.rass_distance;
  for (int a = 0; a < ModelAntennas; ++a) antennas[a] = s.antennas[a];
  abs_significance = s.abs_significance;
  rel_significance = s.rel_significance;
  sn_threshold = s.sn_threshold;
  int_ratio = s.int_ratio;
  incl_noise = s.incl_noise;
  tol_faulted = s.tol_faulted;
  std::memcpy(support_messaging, s.support_messaging, 2);
  std::memcpy(send_to_host, s.send_to_host, 2);
  std::memcpy(support_two_hosts, s.support_two_hosts, 2);
  heartbeat = s.heartbeat;
  dc_scheme_form = s.dc_scheme_form;
  fixed_echo_known = s.fixed_echo_known;
  rass_antenna_listed = s.rass_antenna_listed;
  gain_counter = s.gain_counter;

  for (int p = 0; p < ModelPorts; ++p) ports[p] = s.ports[p];
  port_count = s.port_count;
  device_generation = s.device_generation;
  std::memcpy(averaged_selection, s.averaged_selection, sizeof averaged_selection);
  std::memcpy(antenna_selection, s.antenna_selection, sizeof antenna_selection);
  std::memcpy(instant_selection, s.instant_selection, sizeof instant_selection);
  std::memcpy(instant_antenna_selection, s.instant_antenna_selection, sizeof instant_antenna_selection);
  service_mode = s.service_mode;
  stopped = s.stopped;
  synchronized = s.synchronized;
  schedule_mode = s.schedule_mode;
  heater_state = s.heater_state;
  temperature = s.temperature;
  heater_known = s.heater_known;
  thetasigma_row = s.thetasigma_row;
  gain_row = s.gain_row;
  msigma_row = s.msigma_row;
  scalar_velocity_row = s.scalar_velocity_row;
  availability_row = s.availability_row;
  antenna_count = s.antenna_count;
  antenna_kind = s.antenna_kind;
  instantaneous_options = s.instantaneous_options;

  reread_catalog = s.reread_catalog;
  reread_schedule = s.reread_schedule;
  reread_ports = s.reread_ports;
  reread_status = s.reread_status;
  reread_variables = s.reread_variables;
}

// Each category owns one bit of read_categories, so only categories 0 to 31 can be marked. Any
// other number is ignored, and IsRead reports false for it.
void CModVer::MarkRead(int category) {
  if (category >= 0 && category < 32) read_categories |= 1u << category;
}

bool CModVer::IsRead(int category) const {
  return category >= 0 && category < 32 && (read_categories & (1u << category)) != 0;
}

// Clears the read bit first, then the data. QueryAll resets the five categories one after another
// and returns before the switch; if QueryAll is itself below 32, its own bit is cleared too.
void CModVer::Reset(int category) {
  if (category >= 0 && category < 32) read_categories &= ~(1u << category);
  if (category == QueryAll) {
    Reset(QueryStatus);
    Reset(QueryVariables);
    Reset(QueryPorts);
    Reset(QueryCatalog);
    Reset(QueryExceptions);
    return;
  }
  switch (category) {
    case QueryStatus:
      service_mode = stopped = synchronized = schedule_mode = 0;
      temperature = 0;
      heater_state.clear();
      heater_known = 0;
      thetasigma_row = gain_row = msigma_row = scalar_velocity_row = availability_row = 0;
      instantaneous_options = 0;
      std::memset(averaged_selection, 0, sizeof averaged_selection);
      std::memset(antenna_selection, 0, sizeof antenna_selection);
      std::memset(instant_selection, 0, sizeof instant_selection);
      std::memset(instant_antenna_selection, 0, sizeof instant_antenna_selection);
      break;
    case QueryVariables:
      // Marking sender and receiver unknown stops CopyAntennaSettings from copying this model's
      // stale sender and receiver arrays into another model.
      sender_receiver_known = 0;
      date_text.clear();
      label.clear();
      dc_scheme.clear();
      averaging_time = 0;
      test_value = 0;
      min_height = max_height = step = noise_height = 0;
      for (double& f : transmit_frequency) f = 0;
      pulse_length = 0;
      for (AntennaSettings& a : antennas) {
        // The azimuth offset stays until a listing line overwrites it.
        int16_t offset = a.azimuth_offset;
        a = AntennaSettings();
        a.azimuth_offset = offset;
      }
      // A variables reset leaves these four values and a heartbeat of -1 rather than zero, so a
      // listing that omits them still shows these values.
      abs_significance = 11;
      rel_significance = 23;
      sn_threshold = -9;
      int_ratio = 7;
      incl_noise = tol_faulted = 0;
      std::memset(support_messaging, 0, 2);
      std::memset(send_to_host, 0, 2);
      std::memset(support_two_hosts, 0, 2);
      heartbeat = -1;
      dc_scheme_form = 0;
      rass_antenna_listed = 0;
      gain_counter = 0;
      break;
    case QueryPorts:
      // Every port record returns to its default, including those past the old count.
      for (PortRecord& p : ports) p = PortRecord();
      port_count = 0;
      // The generation is the device's own and cannot change within a login (a new login
      // makes a new model): a ports listing that did not come keeps it, so the program does
      // not turn into another kind of station until the next read.
      break;
    case QueryCatalog:
      CatalogClear();
      break;
    case QueryExceptions:
      // The schedule may be absent; then there is nothing to clear.
      if (schedule) schedule->Clear();
      break;
    default:
      break;
  }
}

// Frees each entry object as its node leaves the chain. It also empties program_list, even when
// there is no catalog.
void CModVer::CatalogClear() {
  if (catalog != 0 && ChainRewind(catalog) != nullptr) {
    while (ChainCurrent(catalog) != nullptr) {
      // The entry pointer is taken before the node is removed, so the object can still be deleted
      // afterwards.
      auto* entry = static_cast<CatalogEntry*>(ChainCurrent(catalog));
      // On a failed removal the loop stops after one report, and that entry is not deleted and
      // stays in the chain.
      if (ChainRemove(catalog, ChainRemoveNext) != 0) {
        if (g_host) g_host->ReportError("C-ModVer", kCodeCatalogRemove);
        break;
      }
      delete entry;
    }
  }
  program_list.clear();
}

// Counts by walking the chain from its first node on each call; a catalog of 0 counts as empty.
int CModVer::CatalogCount() const {
  int n = 0;
  const ChainList* list = catalog ? ChainLookup(catalog) : nullptr;
  for (const ChainNode* node = list ? list->first : nullptr; node; node = node->next) ++n;
  return n;
}

// Walks from the first node to position index, so looping over all entries with CatalogAt costs
// time that grows with the square of the count. Indexes that are negative or out of range give
// null.
const CatalogEntry* CModVer::CatalogAt(int index) const {
  const ChainList* list = catalog ? ChainLookup(catalog) : nullptr;
  int i = 0;
  for (const ChainNode* node = list ? list->first : nullptr; node; node = node->next, ++i) {
    if (i == index) return static_cast<const CatalogEntry*>(node->data);
  }
  return nullptr;
}

// Uses an exact, case-sensitive comparison. The first entry with that name gives its slot, and
// CatalogNoSlot means no match.
uint16_t CModVer::CatalogIndexByName(const std::string& name) const {
  for (int i = 0, n = CatalogCount(); i < n; ++i) {
    const CatalogEntry* e = CatalogAt(i);
    if (e && e->name == name) return e->slot;
  }
  return CatalogNoSlot;
}

// The first entry holding slot wins; an unknown slot gives an empty string.
std::string CModVer::CatalogName(uint16_t slot) const {
  for (int i = 0, n = CatalogCount(); i < n; ++i) {
    const CatalogEntry* e = CatalogAt(i);
    if (e && e->slot == slot) return e->name;
  }
  return "";
}

std::string CModVer::CatalogStartTime(uint16_t slot) const {
  for (int i = 0, n = CatalogCount(); i < n; ++i) {
    const CatalogEntry* e = CatalogAt(i);
    if (e && e->slot == slot) return e->start_time;
  }
  return "";
}

// Counts words rather than testing for an empty string, so a list holding only blanks counts as no
// program list.
int CModVer::HasProgramList() const { return StringWordCount(program_list.c_str()) > 0 ? 1 : 0; }

// Searches at most ModelPorts records even when port_count is larger. A miss returns port_count,
// one past the last port; for example, with 3 ports an unknown name gives 3, so callers test the
// result against port_count.
int CModVer::PortIndexByName(const std::string& name) const {
  int count = port_count < ModelPorts ? port_count : ModelPorts;
  for (int p = 0; p < count; ++p) {
    if (ports[p].name == name) return p;
  }
  return port_count;
}

// quantity is a group-8 word id (0 to 10) mapped through kAntennaSlot. Bit a of the result is set
// when antenna a is selected for that quantity on that port. Example: quantity 0 uses slot 1, and
// antennas 0 and 2 selected give mask 5; quantity 9 has slot -1 and always gives 0.
uint32_t CModVer::GetAntennaSelection(int quantity, int port) const {
  if (quantity < 0 || quantity > 10 || port < 0 || port >= ModelPorts) return 0;
  int slot = kAntennaSlot[quantity];
  if (slot < 0) return 0;
  uint32_t mask = 0;
  for (int a = 0; a < antenna_count && a < ModelAntennas; ++a) {
    if (antenna_selection[port][a][slot]) mask |= 1u << a;
  }
  return mask;
}

// Writes one flag per antenna below antenna_count from the matching mask bit. Bits for higher
// antennas are ignored, and flags beyond antenna_count keep their values.
void CModVer::SetAntennaSelection(int quantity, int port, uint32_t mask) {
  if (quantity < 0 || quantity > 10 || port < 0 || port >= ModelPorts) return;
  int slot = kAntennaSlot[quantity];
  if (slot < 0) return;
  for (int a = 0; a < antenna_count && a < ModelAntennas; ++a) antenna_selection[port][a][slot] = (mask >> a) & 1;
}

// Uses the same scheme for group-10 words 0 to 7 through kInstantSlot. All of its entries are
// valid slots, so no -1 test is needed.
uint32_t CModVer::GetInstantSelection(int quantity, int port) const {
  if (quantity < 0 || quantity > 7 || port < 0 || port >= ModelPorts) return 0;
  int slot = kInstantSlot[quantity];
  uint32_t mask = 0;
  for (int a = 0; a < antenna_count && a < ModelAntennas; ++a) {
    if (instant_antenna_selection[port][a][slot]) mask |= 1u << a;
  }
  return mask;
}

void CModVer::SetInstantSelection(int quantity, int port, uint32_t mask) {
  if (quantity < 0 || quantity > 7 || port < 0 || port >= ModelPorts) return;
  int slot = kInstantSlot[quantity];
  for (int a = 0; a < antenna_count && a < ModelAntennas; ++a) {
    instant_antenna_selection[port][a][slot] = (mask >> a) & 1;
  }
}

// Copies the per-antenna settings of every model antenna, not just the counted ones, plus
// rass_distance. Sender and receiver come over only when the source knows them; otherwise this
// model keeps its own.
void CModVer::CopyAntennaSettings(const CModVer& source) {
  for (int i = 0; i < ModelAntennas; ++i) {
    AntennaSettings& d = antennas[i];
    const AntennaSettings& s = source.antennas[i];
    d.spare = s.spare;
    d.azimuth = s.azimuth;
    d.azimuth_offset = s.azimuth_offset;
    std::memcpy(d.zenith, s.zenith, sizeof d.zenith);
    std::memcpy(d.gain, s.gain, sizeof d.gain);
    d.range = s.range;
    d.volume = s.volume;
    d.volume_auto = s.volume_auto;
    d.gain_auto = s.gain_auto;
    d.swap = s.swap;
    d.range_auto = s.range_auto;
    if (source.sender_receiver_known) {
      std::memcpy(d.sender, s.sender, sizeof d.sender);
      std::memcpy(d.receiver, s.receiver, sizeof d.receiver);
    }
  }
  rass_distance = source.rass_distance;
}

// Rewrites every counted port's height set through ExpandRangeList. The lowest value is h0 + s/2,
// and values from top up to hn + s/2 fold into top. q counts steps between the heights and is
// capped at 48.
void CModVer::FitHeightSets() {
  const double h0 = min_height, h1 = max_height, s = step, hn = noise_height;
  if (!(s > 0)) return;  // no height grid known yet
  double q = (h1 - h0) / s;
  double n = std::floor(q);
  if (q >= 48) n = q = 48;
  // Example: h0 40, h1 200 and s 20 give q = n = 8 and top = 7.5 * 20 + 40 = 190. With h1 210, q
  // is 8.5, n is 8 and top = (160 + 40 + 210) / 2 = 205.
  double top = q > n ? (n * s + h0 + h1) / 2 : (n - 0.5) * s + h0;
  int count = port_count < ModelPorts ? port_count : ModelPorts;
  for (int p = 0; p < count; ++p) {
    std::string out;
    // The format prints each value with %g followed by a blank.
    ExpandRangeList(ports[p].height_set.c_str(), s, &out, "%g ", h0 + s / 2, top, hn + s / 2);
    ports[p].height_set = out;
  }
}

// Only antenna counts 3 to 6 give a mask, with the low count bits set; for example, 4 gives 15,
// while any other count gives 0.
uint32_t CModVer::AntennaMask() const {
  switch (antenna_count) {
    case 3: return 7;
    case 4: return 15;
    case 5: return 31;
    case 6: return 63;
    default: return 0;
  }
}

void CModVer::ProgressStep() {
  if (g_host) g_host->ProgressStep();
}

namespace {

// The word at p, cut at 24 characters' limit check by the caller.
bool NumberWord(const char* p, double* value) {
  // A word longer than 24 characters is refused, so the word and its terminator fit in word.
  int length = StringWordLength(p);
  if (length == 0 || length > 24) return false;
  char word[25];
  StringCopyLeft(StringSkipBlanks(p), length, word);
  *value = std::atof(word);
  // atof gives 0 for text that is not a number, so a zero result is accepted only when
  // StringIsNumber accepts the word; 0 passes, while a word such as x fails.
  return !(*value == 0 && !StringIsNumber(word));
}

// snprintf is limited to 25 bytes, so one value adds at most 24 characters; the result is always
// true.
bool Append(std::string* out, const char* format, double value) {
  char text[32];
  std::snprintf(text, 25, format, value);
  out->append(text);
  return true;
}

}  // namespace

// Expands a blank-separated list of single values and of ranges written as first : last, with the
// colon as its own word. Returns 0 for success or empty input. Returns 1 for a bad word, a range
// with no positive step, or reaching kMaxValues, leaving in out whatever was written so far.
int ExpandRangeList(const char* text, double step, std::string* out, const char* format, double minimum,
                    double gap_start, double gap_end) {
  // A bound on the values one list can spell out, so a tiny step cannot exhaust memory.
  constexpr int kMaxValues = 10000;
  out->clear();
  const char* p = StringSkipBlanks(text);
  if (*p == '\0') return 0;
  int written = 0;
  while (*p != '\0') {
    double first = 0;
    if (!NumberWord(p, &first)) return 1;
    p = StringNextWord(p);
    if (StringWordLength(p) == 1 && *p == ':') {
      p = StringNextWord(p);
      double last = 0;
      if (!NumberWord(p, &last)) return 1;
      p = StringNextWord(p);
      if (!(step > 0)) return 1;  // a range needs a step
      double v = first;
      // When minimum is positive, a range starting below it keeps its first value and then jumps
      // to minimum; with no gap met, 10 : 90 with step 20 and minimum 50 gives 10 50 70 90.
      if (v < minimum && minimum > 0) {
        Append(out, format, v);
        v = minimum;
      }
      while (v <= last && written < kMaxValues) {
        // Values from gap_start up to gap_end collapse into one gap_start. For example, 50 : 250
        // with step 20 and a gap from 190 to 230 gives 50 up to 170, then 190, 230 and 250.
        if (gap_start <= v && v < gap_end) {
          Append(out, format, gap_start);
          ++written;
          v = gap_end;
          // A range that ends inside the gap stops after the gap value.
          if (last < gap_end) break;
          continue;
        }
        Append(out, format, v);
        ++written;
        v += step;
      }
      // Only ranges are checked against the limit; single values are counted but never stop the
      // parse.
      if (written >= kMaxValues) return 1;
    } else {
      // A single value is written as given, with neither the minimum nor the gap applied.
      Append(out, format, first);
      ++written;
    }
  }
  return 0;
}
