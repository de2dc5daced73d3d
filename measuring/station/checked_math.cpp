#include "measuring/station/checked_math.h"

#include <cmath>

#include "measuring/station/messages.h"
#include "measuring/station/settings.h"

// ---- Checked math.

int MathErrorHook(MathErrorRecord* record) {
  static const char* const kTypeText[] = {"unknown error", "domain error", "singularity", "overflow"};
  record->retval = MISSING_VALUE;
  if (record->type >= 0 && record->type <= 3) {
    LogMessage(5, "%s in function %s", kTypeText[record->type], record->name);
  }
  return 1;
}

namespace {

// Classifies a finished call: NaN from non-NaN arguments or a NaN argument is a domain
// error, an infinite result from finite arguments an overflow (or the given pole type).
// Underflow keeps the (tiny) result.
double Checked(const char* name, double a1, double a2, double result, bool pole) {
  int type = -1;
  if (std::isnan(result)) {
    type = 1;
  } else if (std::isinf(result) && std::isfinite(a1) && std::isfinite(a2)) {
    type = pole ? 2 : 3;
  }
  if (type < 0) return result;
  MathErrorRecord record{type, name, a1, a2, result};
  MathErrorHook(&record);
  return record.retval;
}

}  // namespace

double MathSqrt(double x) { return Checked("sqrt", x, 0.0, std::sqrt(x), false); }
double MathLog(double x) { return Checked("log", x, 0.0, std::log(x), x == 0.0); }
double MathLog10(double x) { return Checked("log10", x, 0.0, std::log10(x), x == 0.0); }
double MathExp(double x) { return Checked("exp", x, 0.0, std::exp(x), false); }
double MathPow(double x, double y) { return Checked("pow", x, y, std::pow(x, y), x == 0.0 && y < 0.0); }
double MathAsin(double x) { return Checked("asin", x, 0.0, std::asin(x), false); }
double MathAcos(double x) { return Checked("acos", x, 0.0, std::acos(x), false); }
double MathAtan2(double y, double x) { return Checked("atan2", y, x, std::atan2(y, x), false); }

