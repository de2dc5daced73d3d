// The sound-card report: every wave-in, wave-out and mixer device with its class, and the
// device of each kind that the measuring service would choose.
#pragma once
#include <string>

#include "platform/sound/sound.h"

// The report's text for the devices of one sound system.
std::string TonprobeReport(zx::sound::SoundSystem& system);

// The printed name of a sound-card class; "???" for any other class.
const char* TonprobeClassName(int sound_class);
