// The ALSA backend of the sound devices: every card's PCM devices (opened as plughw, so the
// card's own rates and widths are converted), plus the PCM names in ZARIX_ALSA_EXTRA
// (comma-separated, e.g. "null"), and each card's simple mixer. Mixer writes are refused
// (kNotEnabled) unless ZARIX_MIXER_WRITE=1.
#pragma once
#include <memory>

#include "platform/sound/sound.h"

namespace zx::sound {

std::unique_ptr<SoundSystem> AlsaSoundSystemCreate();

}  // namespace zx::sound
