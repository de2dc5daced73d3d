// The device behind the LabJack U12 functions: the simulator implements it; without a device
// the functions answer "no LabJack found". Calls return 0 on success or a driver error code.
#pragma once

namespace zx::labjack {

enum ErrorCode : long {
  kNoError = 0,
  kUnknownError = 1,
  kNoDevice = 2,
  kBadChannel = 3,
  kBadGain = 4,
};

class Device {
 public:
  virtual ~Device() = default;
  virtual long AnalogIn(long channel, long gain, long& over_voltage, float& volts) = 0;
  // read_d: 1 = D line, 0 = IO line.
  virtual long DigitalIn(long channel, long read_d, long& state) = 0;
  virtual long DigitalOut(long channel, long write_d, long state) = 0;
  // update 0 reads (directions and states come back), 1 writes the output lines.
  virtual long DigitalIO(long& tris_d, long tris_io, long& state_d, long& state_io, long update,
                         long& output_d) = 0;
  virtual long Count(long reset, double& count, double& ms) = 0;
};

}  // namespace zx::labjack
