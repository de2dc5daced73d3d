/*
 * Connects the parser's callbacks to the service modules. Each method forwards one statement to
 * the function that owns its setting, handing on only the part of the Selection it needs: antennas
 * for measuring values, interfaces for output levels, time zone and port. The Add methods grow a
 * list inside the Selection, and the matching Apply methods later pass the whole list on. Results
 * come back unchanged, except where TimeZone returns early.
 */
#include "measuring/control/handlers.h"

#include "measuring/control/oselect.h"
#include "measuring/control/paramsets.h"
#include "measuring/station/interfaces.h"
#include "measuring/control/scheduler.h"
#include "measuring/station/messages.h"
#include "measuring/control/setting_commands.h"

// A token's offset from KW_N0 gives the interface index, so KW_N0 + 2 gives 1 << 2 = 4. Tokens
// outside 0..kProtocolCount-1 give 0.
uint32_t ServiceHandlers::InterfaceBit(int token) {
  const int n = token - KW_N0;
  if (n < 0 || n >= kProtocolCount) return 0;
  // An inactive interface keeps its bit: an empty mask would mean n0 to the handlers, so
  // each of them refuses the mask instead (InterfaceMaskRefused).
  if (!InterfaceActive(n)) LogMessage(7, "no protocol active on %s", KeywordWord(token));
  return 1u << n;
}

int ServiceHandlers::Control(int keyword) { return ControlCommand(keyword); }
int ServiceHandlers::ParameterSet(int keyword, const char* name) { return SetCommand(keyword, name); }
int ServiceHandlers::Exception(int keyword, const char* name) { return ExceptionCommand(keyword, name); }
int ServiceHandlers::Select(int item, const Selection& sel) { return OutputSelect(item, sel); }
int ServiceHandlers::Basis(const Selection& sel) { return BasisSet(sel.antennas); }
int ServiceHandlers::Value(int keyword, double value, const Selection& sel) {
  return ValueSetter(keyword, value, sel.antennas);
}
int ServiceHandlers::Range(int position, bool automatic, const Selection& sel) {
  return RangeSet(position, automatic, sel.antennas);
}
int ServiceHandlers::Volume(bool has_value, double value, bool automatic, const Selection& sel) {
  return VolumeSet(has_value, value, automatic, sel.antennas);
}
int ServiceHandlers::DcScheme(int scheme) { return DcSchemeSet(scheme); }
// The selection is changed, so frequencies gather over the statement until FrequenciesApply hands
// them on.
int ServiceHandlers::FrequencyAdd(double value, Selection& sel) { return FreqListAdd(sel.frequencies, value); }
int ServiceHandlers::FrequenciesApply(const Selection& sel) { return XmitFreqApply(sel.frequencies, sel.antennas); }
int ServiceHandlers::Synchronize(int mode) { return SyncSet(mode); }
int ServiceHandlers::Text(int keyword, const char* text) { return StringSetting(keyword, text); }
// Each range joins sel.levels, and LevelsApply later sets them for the selected interfaces.
int ServiceHandlers::LevelAdd(double from, double to, Selection& sel) { return LevelRangeAdd(sel.levels, from, to); }
int ServiceHandlers::LevelsApply(const Selection& sel) { return OutputLevelsSet(sel.interfaces, sel.levels); }
int ServiceHandlers::TimeZone(int zone, bool has_offset, double offset, const Selection& sel) {
  const int32_t index = ZoneFromWords(zone, has_offset, offset);
  // A zone that ZoneFromWords cannot resolve ends here with 1 and never reaches TimeZoneSet.
  if (index < 0) return 1;
  return TimeZoneSet(sel.interfaces, index);
}
int ServiceHandlers::PortNumber(double port, bool automatic, const Selection& sel) {
  return PortSet(port, automatic, sel.interfaces);
}
