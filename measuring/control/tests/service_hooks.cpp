// The service's hooks in every in-process test of the control side, set before any test
// runs, as Vandor's main sets them: reports become error events, allocations use the table.
#include "measuring/control/service_frame.h"

namespace {
[[maybe_unused]] const bool kInstalled = (ServiceInstallHooks(), true);
}  // namespace
