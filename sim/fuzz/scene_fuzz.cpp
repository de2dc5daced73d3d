// A scene file of the instrument simulator: statements, numbers, profiles, antennas, device
// names, LabJack readings and faults. A scene that parses gives finite answers for every
// height and relay; one that does not names its line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zx::sim::Scene scene;
  std::string error;
  if (!zx::sim::SceneParse(text, scene, error)) {
    if (error.rfind("line ", 0) != 0) __builtin_trap();
    return 0;
  }
  for (double height : {-10.0, 0.0, 35.5, 1000.0, 1e6}) {
    scene.TemperatureAt(height);
    if (!std::isfinite(scene.SoundSpeedAt(height))) __builtin_trap();
    scene.u.At(height);
    scene.echo.At(height);
  }
  for (int relay = 0; relay < 6; ++relay) {
    scene.Vertical(relay);
    if (!std::isfinite(scene.ZenithDeg(relay, 1502.0))) __builtin_trap();
  }
  return 0;
}
