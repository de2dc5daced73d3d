/*
 * Implements the U12 driver's C functions over a Device chosen by name. DeviceRegister fills a
 * name-to-accessor map. The first call that goes through Open reads ZARIX_LABJACK once, looks the
 * name up and caches the result for the whole process, so a later registration cannot change the
 * choice. Each function asks Open for the device, returns kNoDevice when there is none, rejects
 * null out-pointers with kUnknownError, and passes the call on to the device.
 */
#include "platform/labjack/labjack.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/labjack/labjack_device.h"
#include <map>
#include <mutex>

namespace {

std::mutex g_devices_lock;  // registration may come from any thread before first use
// The map is a function-local static, so it exists even when DeviceRegister runs during another
// file's static initialisation.
std::map<std::string, zx::labjack::Device& (*)()>& Devices() {
  static std::map<std::string, zx::labjack::Device& (*)()> devices;
  return devices;
}

// The only place that picks the LabJack backend.
zx::labjack::Device* DeviceInUse() {
  // The lambda runs once under the language's thread-safe static initialisation. An unset or
  // unregistered name caches nullptr for good.
  static zx::labjack::Device* device = [] {
    const char* v = std::getenv("ZARIX_LABJACK");
    if (v == nullptr) return static_cast<zx::labjack::Device*>(nullptr);
    std::lock_guard<std::mutex> lock(g_devices_lock);
    auto it = Devices().find(v);
    return it == Devices().end() ? static_cast<zx::labjack::Device*>(nullptr) : &it->second();
  }();
  return device;
}

constexpr long kLocalId = 0;

// Resolves the id; -1 stays when no device answers.
zx::labjack::Device* Open(long* idnum, long demo) {
  if (idnum == nullptr) return nullptr;
  zx::labjack::Device* d = DeviceInUse();
  if (d == nullptr || demo != 0 || (*idnum != -1 && *idnum != kLocalId)) return nullptr;
  *idnum = kLocalId;
  return d;
}

}  // namespace

void zx::labjack::DeviceRegister(const std::string& name, Device& (*device)()) {
  std::lock_guard<std::mutex> lock(g_devices_lock);
  Devices()[name] = device;
}

long EAnalogIn(long* idnum, long demo, long channel, long gain, long* overVoltage, float* voltage) {
  zx::labjack::Device* d = Open(idnum, demo);
  if (d == nullptr) return zx::labjack::kNoDevice;
  if (overVoltage == nullptr || voltage == nullptr) return zx::labjack::kUnknownError;
  return d->AnalogIn(channel, gain, *overVoltage, *voltage);
}

long EDigitalIn(long* idnum, long demo, long channel, long readD, long* state) {
  zx::labjack::Device* d = Open(idnum, demo);
  if (d == nullptr) return zx::labjack::kNoDevice;
  if (state == nullptr) return zx::labjack::kUnknownError;
  return d->DigitalIn(channel, readD, *state);
}

long EDigitalOut(long* idnum, long demo, long channel, long writeD, long state) {
  zx::labjack::Device* d = Open(idnum, demo);
  if (d == nullptr) return zx::labjack::kNoDevice;
  return d->DigitalOut(channel, writeD, state);
}

long DigitalIO(long* idnum, long demo, long* trisD, long trisIO, long* stateD, long* stateIO,
               long updateDigital, long* outputD) {
  zx::labjack::Device* d = Open(idnum, demo);
  if (d == nullptr) return zx::labjack::kNoDevice;
  if (trisD == nullptr || stateD == nullptr || stateIO == nullptr || outputD == nullptr) {
    return zx::labjack::kUnknownError;
  }
  return d->DigitalIO(*trisD, trisIO, *stateD, *stateIO, updateDigital, *outputD);
}

long ECount(long* idnum, long demo, long resetCounter, double* count, double* ms) {
  zx::labjack::Device* d = Open(idnum, demo);
  if (d == nullptr) return zx::labjack::kNoDevice;
  if (count == nullptr || ms == nullptr) return zx::labjack::kUnknownError;
  return d->Count(resetCounter, *count, *ms);
}

float GetDriverVersion() { return 1.10f; }

void GetErrorString(long errorcode, char* errorString) {
  if (errorString == nullptr) return;
  const char* text = "Unknown error";
  switch (errorcode) {
    case zx::labjack::kNoError: text = "No error"; break;
    case zx::labjack::kNoDevice: text = "No LabJack found"; break;
    case zx::labjack::kBadChannel: text = "Invalid channel"; break;
    case zx::labjack::kBadGain: text = "Invalid gain"; break;
    default: break;
  }
  // Copies at most 49 bytes and ends the text at index 49, so the caller's buffer needs 50 bytes.
  // Each text here is shorter, so strncpy pads the rest with zeros.
  std::strncpy(errorString, text, 49);
  errorString[49] = '\0';
}
