#include "measuring/control/handlers.h"

#include "measuring/control/protocols.h"
#include "measuring/control/shell.h"

namespace {

// A statement whose handler this build does not have yet.
int NotAvailable() {
  LogMessage(2, "not available");
  return 1;
}

}  // namespace

uint32_t ServiceHandlers::InterfaceBit(int token) {
  const int n = token - KW_N0;
  if (n < 0 || n >= kProtocolCount) return 0;
  for (int i = 0; i <= n; ++i) {
    if (protocols[i].name == nullptr) {  // the table ends before this interface
      LogMessage(7, "no protocol active on %s", KeywordWord(token));
      return 0;
    }
  }
  return 1u << n;
}

int ServiceHandlers::Control(int) { return NotAvailable(); }
int ServiceHandlers::ParameterSet(int, const char*) { return NotAvailable(); }
int ServiceHandlers::Exception(int, const char*) { return NotAvailable(); }
int ServiceHandlers::Select(int, const Selection&) { return NotAvailable(); }
int ServiceHandlers::Basis(const Selection&) { return NotAvailable(); }
int ServiceHandlers::Value(int, double, const Selection&) { return NotAvailable(); }
int ServiceHandlers::Range(int, bool, const Selection&) { return NotAvailable(); }
int ServiceHandlers::Volume(bool, double, bool, const Selection&) { return NotAvailable(); }
int ServiceHandlers::DcScheme(int) { return NotAvailable(); }
int ServiceHandlers::FrequencyAdd(double, Selection&) { return NotAvailable(); }
int ServiceHandlers::FrequenciesApply(const Selection&) { return NotAvailable(); }
int ServiceHandlers::Synchronize(int) { return NotAvailable(); }
int ServiceHandlers::Text(int, const char*) { return NotAvailable(); }
int ServiceHandlers::LevelAdd(double, double, Selection&) { return NotAvailable(); }
int ServiceHandlers::LevelsApply(const Selection&) { return NotAvailable(); }
int ServiceHandlers::TimeZone(int, bool, double, const Selection&) { return NotAvailable(); }
int ServiceHandlers::PortNumber(double, bool, const Selection&) { return NotAvailable(); }
