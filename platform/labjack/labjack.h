// The LabJack U12 functions under the driver's names and with its contract: id -1 selects
// the first device found and is set to the device's id when one answers; demo 0.
// ZARIX_LABJACK=<name> gives the device registered under that name (the simulator registers
// itself as "sim" from the program's main or a test), anything else "no device".
#pragma once
#include <string>

namespace zx::labjack {
class Device;
// Registers a device before the first LabJack call; this layer never knows the simulator.
void DeviceRegister(const std::string& name, Device& (*device)());
}  // namespace zx::labjack

long EAnalogIn(long* idnum, long demo, long channel, long gain, long* overVoltage, float* voltage);
long EDigitalIn(long* idnum, long demo, long channel, long readD, long* state);
long EDigitalOut(long* idnum, long demo, long channel, long writeD, long state);
long DigitalIO(long* idnum, long demo, long* trisD, long trisIO, long* stateD, long* stateIO,
               long updateDigital, long* outputD);
long ECount(long* idnum, long demo, long resetCounter, double* count, double* ms);
float GetDriverVersion();
// Writes the error text into errorString, which holds at least 50 characters.
void GetErrorString(long errorcode, char* errorString);
