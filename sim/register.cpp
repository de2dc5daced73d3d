/*
 * Registers the simulator with the sound and LabJack layers under the name "sim"; each lambda
 * reaches the process-wide instrument only when a layer calls it, so registering builds nothing.
 */
#include "sim/register.h"

#include "platform/labjack/labjack.h"
#include "platform/sound/sound.h"
#include "sim/instrument.h"

namespace zx::sim {

void RegisterBackends() {
  sound::SoundBackend backend;
  backend.system = [] () -> sound::SoundSystem& { return InstrumentInUse().Sound(); };
  backend.relayPort = [] { return SimRelayPort(InstrumentInUse()); };
  sound::SoundBackendRegister("sim", backend);
  labjack::DeviceRegister("sim", [] () -> labjack::Device& { return InstrumentInUse().LabJack(); });
}

}  // namespace zx::sim
