// CModVer: what the operator program knows of the measuring system (general parameters,
// antennas, output ports and their selections, system state, catalog of parameter sets,
// schedule rules), filled by the listing parsers and turned into change commands by Apply.
//
// The model in force belongs to the session controller; editing dialogs make a copy with
// operator=, edit it, Validate it and hand it to Apply on the model in force.
// The parsers run on the thread that delivers reply lines while the UI thread waits for the
// done flags; there is no lock around the model (the UI thread does not touch it then).
#pragma once
#include <cstdint>
#include <string>

class CModVer;

// Listing categories, shared with the session controller.
constexpr int QueryPorts = 0;
constexpr int QueryVariables = 1;
constexpr int QueryCatalog = 2;
constexpr int QueryStatus = 3;
constexpr int QueryExceptions = 6;
constexpr int QueryAll = 0xFFFF;

constexpr uint16_t CatalogNoSlot = 32767;

// What the model needs of the session controller, the progress dialog and the message boxes.
// The session controller installs one with ModelHostSet; without one, nothing is sent (every
// command counts as failed) and nothing is shown.
class ModelHost {
 public:
  virtual ~ModelHost() = default;
  // Sends one command-language line and waits for its echo; 1 sent, 0 failed.
  virtual int SendCommand(const std::string& line, int tries, bool with_progress, bool nak_prefix) = 0;
  // After a series of commands: 1 when the measuring side reported an error (then all
  // listings were read again).
  virtual int ReportPendingError() = 0;
  // The measuring side's refusal of a command sent since the last call (the text of the
  // error reply and the commands it may belong to), "" when none; the refusal is taken:
  // it is not shown again after the next change.
  virtual std::string TakeRefusal() { return ""; }
  // Reads one listing category (or QueryAll) again into the model in force.
  virtual int ReadAll(int query) = 0;
  // A parser saw the end of a listing: sets catalogDone, statusDone, portsDone or variablesDone.
  virtual void ListingDone(int query) = 0;
  // Seconds east of UTC of the measuring side's last time-stamped line.
  virtual int ZoneOffset() = 0;
  // The status listing arrived while no ports are known: string 23, the session is lost.
  virtual void PortsUnreadable() = 0;
  // A plain message box with string `string_id` of the program's string table; a text with
  // "%1!i!" is formatted with `number`.
  virtual void ShowString(int string_id, long number) = 0;
  // A warning box (exclamation icon, OK) with a text and caption of its own.
  virtual void ShowWarning(const std::string& text, const std::string& caption) = 0;
  // Progress dialog: open with a range and a title string, one step, status line, close.
  virtual void ProgressBegin(int range, int title_string) = 0;
  virtual void ProgressStep() = 0;
  virtual void ProgressStatus(const std::string& text) = 0;
  virtual void ProgressEnd() = 0;
  // A list failure of the catalog (module "C-ModVer").
  virtual void ReportError(const char* module, uint32_t code) = 0;
  // The model in force, for the rules that compare an edited copy with it; may be null.
  virtual const CModVer* ModelInForce() = 0;
};

void ModelHostSet(ModelHost* host);
ModelHost* ModelHostGet();

// The schedule part's rule list (the schedule exception records build on this).
class ScheduleRules {
 public:
  virtual ~ScheduleRules() = default;
  virtual void Clear() = 0;
  // One line of the exceptions listing; 1 / 0.
  virtual int ParseLine(char* line) = 0;
};

struct CatalogEntry {
  uint16_t slot = 0;
  uint16_t parent = 0;
  std::string date_time;  // "%d.%m.%y %H:%M:%S", local time
  std::string name;       // at most 32 characters, or 32 and "..."
  std::string start_time;
};

struct AntennaSettings {
  uint16_t spare = 0;
  int16_t azimuth = 0;
  int16_t azimuth_offset = 0;
  int16_t zenith[5] = {};
  int16_t volume = 0;  // percent
  int16_t gain[50] = {};  // percent per gain level
  std::string range;
  uint32_t sender[7] = {};    // speaker k + 1 sends
  uint32_t receiver[7] = {};  // speaker k + 1 receives
  uint32_t swap = 0;
  uint32_t range_auto = 0;
  uint32_t gain_auto = 0;
  uint32_t volume_auto = 0;
};

struct PortRecord {
  std::string name;
  std::string protocol;
  std::string time_zone;
  std::string parity;
  std::string baud;
  std::string height_set;
  std::string socket_number;
  uint16_t bits = 0;
  uint32_t instantaneous = 0;
};

constexpr int ModelPorts = 20;
constexpr int ModelAntennas = 6;
constexpr int ModelGainLevels = 50;

class CModVer {
 public:
  CModVer();
  ~CModVer();
  CModVer(const CModVer&) = delete;
  // Makes this model a working copy of source: no catalog, everything else field by field.
  CModVer& operator=(const CModVer& source);

  // Clears what one listing fills (QueryAll: every category); its values are then not read.
  void Reset(int category);
  // The listing of a category was read to its end: its values are the measuring side's.
  void MarkRead(int category);
  // False while a category's values are reset ones that no listing has filled since.
  bool IsRead(int category) const;
  void CatalogClear();
  uint16_t CatalogIndexByName(const std::string& name) const;
  std::string CatalogName(uint16_t slot) const;
  std::string CatalogStartTime(uint16_t slot) const;
  // The catalog entries in listing order.
  int CatalogCount() const;
  const CatalogEntry* CatalogAt(int index) const;
  int HasProgramList() const;
  int PortIndexByName(const std::string& name) const;
  uint32_t GetAntennaSelection(int quantity, int port) const;
  void SetAntennaSelection(int quantity, int port, uint32_t mask);
  uint32_t GetInstantSelection(int quantity, int port) const;
  void SetInstantSelection(int quantity, int port, uint32_t mask);
  void CopyAntennaSettings(const CModVer& source);
  void FitHeightSets();

  // Listing parsers: the line may be changed in place; 1 recognised, 0 not.
  int ParseReply(char* line, int query);
  int ParseVariables(char* line);
  int ParseCatalog(char* line);
  int ParsePorts(char* line);
  int ParseStatus(char* line);

  // Apply and validate.
  int Validate(int category, int index) const;
  // The first rule that the model breaks: 1 valid; 0 with the string id and the number for
  // "%1!i!" (has_number 0 when the message takes none).
  int ValidateRule(int category, int index, int* string_id, long* number, int* has_number) const;
  // 1 when the measuring side refused a change (shown; every listing was read again, so the
  // model holds the station's values), else 0.
  int Apply(const CModVer& copy);
  uint32_t AntennaMask() const;

  // Change builders: each advances the progress dialog by one step and sends only when M's
  // field differs from C's value; then M's field takes it.
  template <typename T>
  void ChangeInt(int word, int group, const std::string& prefix, T* field, T value, uint32_t* reread) {
    ProgressStep();
    if (*field == value) return;
    SendChange(word, group, prefix, std::to_string(static_cast<int>(value)), reread);
    *field = value;
  }
  void ChangeLong(int word, int group, const std::string& prefix, int32_t* field, int32_t value, uint32_t* reread);
  void ChangeNumber(int word, int group, const std::string& prefix, double* field, double value, uint32_t* reread);
  void ChangeSwitch(int word, int group, const std::string& prefix, uint32_t* field, uint32_t value,
                    uint32_t* reread);
  void ChangeText(int word, int group, const std::string& prefix, std::string* field, const std::string& value,
                  bool quoted, uint32_t* reread);
  void ChangeSelection(uint32_t* flag, int word, int group, int port, const std::string& selection_prefix,
                       uint32_t new_flag, uint32_t* reread);
  void SendChange(int word, int group, const std::string& prefix, const std::string& value, uint32_t* reread,
                  const std::string& suffix = "");

  // 1. Catalog part.
  int32_t catalog = 0;  // ChainList id of CatalogEntry*; 0 in a copy
  std::string program_list;
  uint32_t set_in_force_origin = 0;
  uint32_t start_times_shown = 1;
  uint32_t free_slots = 0;

  // 2. Schedule part (not owned; a copy names the same rule list).
  ScheduleRules* schedule = nullptr;

  // 3. Variables part.
  uint32_t sender_receiver_known = 0;
  std::string date_text;
  std::string label;
  std::string dc_scheme;
  uint16_t averaging_time = 0;
  uint16_t sy_offset = 0;
  double test_value = 0;
  double dac_offset = 0;
  double min_height = 0;
  double max_height = 0;
  double step = 0;
  double noise_height = 0;
  double transmit_frequency[5] = {};
  double pulse_length = 0;
  double fixed_echo = 0;
  double gain_level_height[ModelGainLevels] = {};
  uint16_t gain_level_count = 0;
  double rass_distance = 0;
  AntennaSettings antennas[ModelAntennas];
  int32_t abs_significance = 11;
  int32_t rel_significance = 23;
  int32_t sn_threshold = -9;
  int32_t int_ratio = 7;
  uint32_t incl_noise = 0;
  uint32_t tol_faulted = 0;
  uint8_t support_messaging[2] = {};  // {known, value}
  uint8_t send_to_host[2] = {};
  uint8_t support_two_hosts[2] = {};
  int32_t heartbeat = -1;
  uint16_t dc_scheme_form = 0;
  uint32_t fixed_echo_known = 0;
  uint32_t rass_antenna_listed = 0;
  uint16_t gain_counter = 0;

  // 4. Ports and status part.
  PortRecord ports[ModelPorts];
  uint16_t port_count = 0;
  uint16_t device_generation = 0;
  // Bit n: the listing of category n filled the values (a fresh model counts as read).
  uint32_t read_categories = ~0u;
  uint32_t averaged_selection[ModelPorts][18] = {};
  uint32_t antenna_selection[ModelPorts][ModelAntennas][11] = {};
  uint32_t instant_selection[ModelPorts][18] = {};
  uint32_t instant_antenna_selection[ModelPorts][ModelAntennas][11] = {};
  uint32_t service_mode = 0;
  uint32_t stopped = 0;
  uint32_t synchronized = 0;
  uint32_t schedule_mode = 0;
  std::string heater_state;
  double temperature = 0;
  uint32_t heater_known = 0;
  uint32_t thetasigma_row = 0;
  uint32_t gain_row = 0;
  uint32_t msigma_row = 0;
  uint32_t scalar_velocity_row = 0;
  uint32_t availability_row = 0;
  uint16_t antenna_count = 0;
  uint16_t antenna_kind = 0;
  uint16_t instantaneous_options = 0;

  // 5. Re-read flags.
  uint32_t reread_catalog = 0;
  uint32_t reread_schedule = 0;
  uint32_t reread_ports = 0;
  uint32_t reread_status = 0;
  uint32_t reread_variables = 0;

 private:
  static void ProgressStep();
  void CopyFields(const CModVer& source);
  void ParseAntennaTail(char* rest, int antenna);
  void ParseGains(char* words, int antenna);
  void ParseSpeakers(const char* line, int antenna);
  void ApplySelection(const CModVer& c);
  void ApplyGeneral(const CModVer& c);
  void ApplyAntennas(const CModVer& c);
  void ApplyPorts(const CModVer& c);
};

// The averaged per-antenna selection mask of a status listing cell: the letters and digits of
// the word around `position`, digit d giving bit d - 1 and any letter the bit of the last
// antenna (antenna_count - 1).
uint32_t CellAntennaMask(const char* line, int position, int antenna_count);

// A list of numbers in which ":" as a word joins the first and last value of a range, spelled
// out in steps of `step` (format per value, at most 24 characters each); values in
// [gap_start, gap_end) write gap_start once and jump to gap_end. 0 done, 1 at a word that is
// too long or not a number (out holds what was written so far).
int ExpandRangeList(const char* text, double step, std::string* out, const char* format, double minimum,
                    double gap_start, double gap_end);

// The parsers' process-wide state: the current antenna of the variables listing and the
// column table of the status listing (port index and the position of its name's last character).
uint16_t ParserCurrentAntenna();
void ParserStateClear();
