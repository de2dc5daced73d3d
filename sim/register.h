// The simulator as a backend of the sound and LabJack layers: registered from above (a
// program's main or a test) under the name "sim", then chosen by ZARIX_SOUND=sim and
// ZARIX_LABJACK=sim. The instrument itself is made only when a layer picks it.
#pragma once

namespace zx::sim {
void RegisterBackends();
}  // namespace zx::sim
