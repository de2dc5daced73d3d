// Sound-card selection and mixer set-up: known cards are recognised by their device names
// and sorted into classes that the driver and the beam measurement adapt to.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/sound/sound.h"

enum class SoundDeviceKind { kWaveIn = 0, kWaveOut = 1, kMixer = 2 };

// A name matches when it contains `all` and, when set, also `also` (case-sensitive).
struct SoundCardPattern {
  const char* all = nullptr;
  const char* also = nullptr;
};

// One row of the class table; per device kind up to three alternative patterns.
struct SoundCardClassRow {
  int sound_class;
  SoundCardPattern patterns[3][3];  // [kind][alternative]
};

extern const SoundCardClassRow SoundCardClassTable[15];

// Class 1..12 of a device name for one kind; 1 when no row matches.
int SoundCardClassify(SoundDeviceKind kind, const std::string& name);

struct SoundDeviceChoice {
  int index = -1;
  int sound_class = -1;
};

// Picks the device with the highest class (the first among equals). names holds one entry per
// listed device, empty where its capabilities could not be read. No device: -1/-1; devices
// but none readable: index 0, class 0.
SoundDeviceChoice SoundDeviceChoose(SoundDeviceKind kind, const std::vector<std::optional<std::string>>& names);

// Chosen devices and their classes (-1 = none / before the selection).
extern int WaveInDevice, WaveOutDevice, MixerDevice;
extern int WaveInClass, WaveOutClass, MixerClass;

// Chooses the wave-in, wave-out and mixer devices of a sound system and sets the mixer up
// for measuring: line input recorded, playback path open, everything else muted.
void SoundCardSelect(zx::sound::SoundSystem& system);
// The same on the process's sound system.
inline void SoundCardSelect() { SoundCardSelect(zx::sound::SoundSystemInUse()); }

// Sets up one mixer (errors skip the line or control concerned).
void SoundCardMixerSetUp(zx::sound::SoundSystem& system, int mixer, int mixer_class);
