#include "report_double.h"

#include <mutex>

#include "Source/COMMON.h"
#include "Source/HOOKS.h"

namespace {
std::mutex g_lock;
std::vector<ReportedError> g_errors;
}  // namespace

std::vector<ReportedError>& ReportedErrors() { return g_errors; }

void ClearReportedErrors() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_errors.clear();
}

namespace {

int RecordError(const char* file, int line, uint32_t code) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_errors.push_back({file ? file : "", line, code});
  return 0;
}

// Set before any test runs: every test program this object is linked into records reports.
[[maybe_unused]] const bool kInstalled = (service_hooks.reportError = RecordError, true);

}  // namespace
