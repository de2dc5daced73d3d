// The sound devices as the measurement sees them: device lists with names and format masks,
// one pulse played while the caller goes on, one capture of a fixed number of frames, and
// the mixers' lines and controls. Backends: ALSA (alsa_backend.cpp) and the instrument
// simulator (sim/). Result codes follow the multimedia numbering the driver reports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zx::sound {

// Result codes of every call.
enum Result : int {
  kOk = 0,
  kError = 1,
  kBadDeviceId = 2,
  kNotEnabled = 3,
  kAllocated = 4,
  kInvalidHandle = 5,
  kNoDriver = 6,
  kNoMem = 7,
  kNotSupported = 8,
  kInvalidParam = 11,
  kBadFormat = 32,
  kStillPlaying = 33,
};

// Format mask bits: rate x channels x sample width, in this order of rates.
enum FormatBits : uint32_t {
  kFmt11M08 = 1u << 0, kFmt11S08 = 1u << 1, kFmt11M16 = 1u << 2, kFmt11S16 = 1u << 3,
  kFmt22M08 = 1u << 4, kFmt22S08 = 1u << 5, kFmt22M16 = 1u << 6, kFmt22S16 = 1u << 7,
  kFmt44M08 = 1u << 8, kFmt44S08 = 1u << 9, kFmt44M16 = 1u << 10, kFmt44S16 = 1u << 11,
  kFmt48M08 = 1u << 12, kFmt48S08 = 1u << 13, kFmt48M16 = 1u << 14, kFmt48S16 = 1u << 15,
  kFmt96M08 = 1u << 16, kFmt96S08 = 1u << 17, kFmt96M16 = 1u << 18, kFmt96S16 = 1u << 19,
};

struct DeviceCaps {
  std::string name;      // the name the class table is matched against
  uint32_t formats = 0;  // FormatBits
};

// A pulse being played. Destroying it stops and closes the device.
class Playback {
 public:
  virtual ~Playback() = default;
  virtual bool Done() = 0;   // every frame has been played (or the playback was reset)
  virtual int Reset() = 0;   // stops at once and marks the pulse done
  virtual int Close() = 0;   // kStillPlaying while not done
};

// A capture of a fixed number of stereo frames. Destroying it stops and closes the device.
class Capture {
 public:
  virtual ~Capture() = default;
  virtual bool Done() = 0;                // the buffer is full
  virtual int Reset() = 0;                // stops at once; what was recorded stays
  virtual int Stop() = 0;                 // stops recording
  virtual size_t FramesRecorded() = 0;    // valid after Stop or Reset
  virtual const void* Data() = 0;         // interleaved left, right; valid after Stop or Reset
  virtual int BytesPerSample() = 0;       // 2 (16-bit) or 4 (24 valid bits in 32)
  virtual int Close() = 0;
};

// Mixer model: destination lines, each with its source lines; each line has controls.
enum class LineType { kSpeakers, kWaveIn, kOtherDestination, kLineIn, kWaveOut, kOtherSource };
enum class ControlKind { kMute, kOnOff, kSelector, kVolume, kOtherFader };

struct MixerControl {
  int id = 0;
  ControlKind kind = ControlKind::kOtherFader;
  std::string name;
  int32_t minimum = 0;
  int32_t maximum = 0;
  int items = 0;  // selector items (0: none)
};

struct MixerLine {
  int destination = 0;
  int source = -1;  // -1: the destination line itself
  LineType type = LineType::kOtherSource;
  std::string name;
  int channels = 1;
  std::vector<MixerControl> controls;
};

struct MixerCaps {
  std::string name;
  int destinations = 0;
};

class SoundSystem {
 public:
  virtual ~SoundSystem() = default;

  virtual int InputCount() = 0;
  virtual int InputCaps(int index, DeviceCaps& caps) = 0;
  virtual int OutputCount() = 0;
  virtual int OutputCaps(int index, DeviceCaps& caps) = 0;

  // Starts playing frames (stereo, 16-bit, 44100 Hz); the frames are copied.
  virtual int PlayStart(int device, const int16_t* frames, size_t count,
                        std::unique_ptr<Playback>& out) = 0;
  // Opens the capture of `frames` stereo frames at `rate` with 2- or 4-byte samples and starts
  // it; start_wall_ms is the clock's UTC time taken just before the start.
  virtual int CaptureStart(int device, int rate, int bytes_per_sample, size_t frames,
                           std::unique_ptr<Capture>& out, int64_t& start_wall_ms) = 0;

  virtual int MixerCount() = 0;
  virtual int MixerCapsOf(int mixer, MixerCaps& caps) = 0;
  // The line of destination d, or its source s (s = -1: the destination itself).
  virtual int MixerLineInfo(int mixer, int destination, int source, MixerLine& line) = 0;
  // Number of sources of destination d (connections).
  virtual int MixerConnections(int mixer, int destination, int& count) = 0;
  // Writes a control's values: one per channel, or per item and channel for selectors.
  virtual int MixerSet(int mixer, const MixerLine& line, const MixerControl& control,
                       const std::vector<int32_t>& values) = 0;
};

// The process-wide sound system: ZARIX_SOUND=<name> gives the backend registered under that
// name (the simulator registers itself as "sim"), anything else ALSA.
SoundSystem& SoundSystemInUse();

class RelayPort;
// A backend that registers itself from above (the program's main or a test) before the first
// SoundSystemInUse or RelayPortOpen; this layer never knows the simulator itself.
struct SoundBackend {
  SoundSystem& (*system)() = nullptr;
  std::unique_ptr<RelayPort> (*relayPort)() = nullptr;
};
void SoundBackendRegister(const std::string& name, SoundBackend backend);

// Writes beam-relay bytes: bit k selects relay k, 0x40 is the transmit relay.
class RelayPort {
 public:
  virtual ~RelayPort() = default;
  virtual int Write(uint8_t value) = 0;  // kOk when the byte was written
};

// Opens the relay port named like a Windows port ("COM1"): with a registered backend chosen
// by ZARIX_SOUND its port; otherwise COM<n> is $ZARIX_ROOT/dev/COM<n> when that exists, else
// /dev/ttyS<n-1>, and other names are device paths. Null when it cannot be opened.
std::unique_ptr<RelayPort> RelayPortOpen(const std::string& name);

}  // namespace zx::sound
