/*
 * Recognises the sound devices of a sound system by their names and sets the chosen mixer up for
 * measuring. SoundCardSelect lists the device names of each kind through DeviceNames.
 * SoundDeviceChoose keeps the device that SoundCardClassify ranks highest against the class table,
 * and the index and class of each choice go into the six globals. When a mixer is chosen,
 * SoundCardMixerSetUp walks its destinations and their source lines, and LineSetUp writes each
 * line's switches and faders. A failed query skips only the device, line or control concerned.
 */
#include "Source/SOUNDCARD.h"

#include <cstring>

using zx::sound::ControlKind;
using zx::sound::LineType;

// Columns: wave-in, wave-out, mixer; tested in this order, the first match wins.
const SoundCardClassRow SoundCardClassTable[15] = {
    {6, {{{"VIA HD Audio Input"}}, {{"VIA HD Audio Output"}}, {{"VIA HD Audio Output"}}}},
    {5, {{{"VIA AC'97 Audio (WAVE)"}}, {{"VIA AC'97 Audio (WAVE)"}}, {{"VIA AC'97 Audio (WAVE)"}}}},
    {3, {{{"Xpress"}}, {{"Xpress"}}, {{"Xpress"}}}},
    {2, {{{"PCI512"}}, {{"PCI512"}}, {{"PCI512"}}}},
    {8, {{{"ASUS Xonar D1"}}, {{"ASUS Xonar D1"}}, {{"ASUS Xonar D1"}}}},
    {9, {{{"EWX 24/96 Wave Analog"}}, {{"EWX 24/96 Wave Analog"}}, {{"EWX 24/96 Wave Analog"}}}},
    {10,
     {{{"M-Audio Delta"}, {"M-Audio Delta Audio"}},
      {{"M-Audio Delta"}, {"M-Audio Delta Audio"}},
      {{"M-Audio Delta"}, {"M-Audio Delta Audio"}}}},
    {11, {{{"Juli@"}}, {{"Juli@"}}, {{"Juli@"}}}},
    {7,
     {{{"Line-In (SB X-Fi Xtreme Audio)"}},
      {{"Speakers (SB X-Fi Xtreme Audio)"}},
      {{"Line-In (SB X-Fi Xtreme Audio)"}}}},
    {7,
     {{{"SB X-Fi Audio"}, {"SB X-Fi Xtreme"}, {"Sound Blaster X-Fi Xtreme Audio"}},
      {{"SB X-Fi Audio"}, {"Sound Blaster X-Fi Xtreme Audio"}},
      {{"SB X-Fi Audio"}, {"Sound Blaster X-Fi Xtreme Audio"}}}},
    {7,
     {{{"Line-In", "Creative SB X"}},
      {{"Loudspeaker)", "Creative SB X"}},
      {{"Loudspeaker)", "Creative SB X"}}}},
    {7, {{{"Microphone", "Creative SB X"}}, {}, {}}},
    {7,
     {{{"Mikrofon", "Creative SB X"}},
      {{"Lautsprecher", "Creative SB X"}},
      {{"Lautsprecher", "Creative SB X"}}}},
    {4, {{{"Realtek HD Audio"}}, {{"Realtek HD Audio"}}, {{"Realtek HD Audio"}}}},
    {12, {{{"USB Audio CODE"}}, {{"USB Audio CODE"}}, {{"USB Audio CODE"}}}},
};

// All three stay -1 only when the sound system lists no device of that kind.
int WaveInDevice = -1, WaveOutDevice = -1, MixerDevice = -1;
// 0 when devices were listed but none could be read, else the SoundCardClassify result of the
// chosen device.
int WaveInClass = -1, WaveOutClass = -1, MixerClass = -1;

namespace {

bool Matches(const SoundCardPattern& p, const std::string& name) {
  // An empty slot in the table never matches, so the Creative row with only a wave-in pattern
  // classifies no wave-out or mixer device.
  if (p.all == nullptr) return false;
  if (name.find(p.all) == std::string::npos) return false;
  return p.also == nullptr || name.find(p.also) != std::string::npos;
}

}  // namespace

int SoundCardClassify(SoundDeviceKind kind, const std::string& name) {
  // The enum value 0, 1 or 2 picks the table column.
  const int k = static_cast<int>(kind);
  for (const SoundCardClassRow& row : SoundCardClassTable) {
    for (const SoundCardPattern& p : row.patterns[k]) {
      if (Matches(p, name)) return row.sound_class;
    }
  }
  // Every name gets at least 1, so a readable device always outranks the class 0 that
  // SoundDeviceChoose starts with.
  return 1;
}

SoundDeviceChoice SoundDeviceChoose(SoundDeviceKind kind, const std::vector<std::optional<std::string>>& names) {
  SoundDeviceChoice choice;
  if (names.empty()) return choice;
  // From here the index is at least 0, so a list of only unreadable devices still yields device 0
  // with class 0.
  choice.index = 0;
  choice.sound_class = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i]) continue;
    int c = SoundCardClassify(kind, *names[i]);
    // Strictly greater keeps the earliest of equal classes; classes 1, 7, 7 give index 1.
    if (c > choice.sound_class) {
      choice.index = static_cast<int>(i);
      choice.sound_class = c;
    }
  }
  return choice;
}

namespace {

std::vector<std::optional<std::string>> DeviceNames(zx::sound::SoundSystem& s, SoundDeviceKind kind) {
  std::vector<std::optional<std::string>> names;
  int n = kind == SoundDeviceKind::kWaveIn ? s.InputCount()
          : kind == SoundDeviceKind::kWaveOut ? s.OutputCount()
                                              : s.MixerCount();
  for (int i = 0; i < n; ++i) {
    int rc;
    std::string name;
    if (kind == SoundDeviceKind::kMixer) {
      zx::sound::MixerCaps caps;
      rc = s.MixerCapsOf(i, caps);
      name = caps.name;
    } else {
      zx::sound::DeviceCaps caps;
      rc = kind == SoundDeviceKind::kWaveIn ? s.InputCaps(i, caps) : s.OutputCaps(i, caps);
      name = caps.name;
    }
    // An unreadable device keeps an empty slot, so each position still equals the system's device
    // index.
    names.push_back(rc == zx::sound::kOk ? std::optional<std::string>(name) : std::nullopt);
  }
  return names;
}

// Writes the switches and faders of one line.
void LineSetUp(zx::sound::SoundSystem& s, int mixer, int mixer_class, const zx::sound::MixerLine& line,
               int line_in_item) {
  // These two lines stay audible; every other line is muted and faded down below.
  const bool speakers = line.source == -1 && line.type == LineType::kSpeakers;
  const bool wave_out = line.source >= 0 && line.type == LineType::kWaveOut;
  // Class 3 devices are always driven as one channel, and a reported channel count of 0 also
  // counts as 1.
  const int channels = mixer_class == 3 ? 1 : (line.channels > 0 ? line.channels : 1);
  for (size_t c = 0; c < line.controls.size() && c < 16; ++c) {
    const zx::sound::MixerControl& ctl = line.controls[c];
    std::vector<int32_t> values;
    switch (ctl.kind) {
      case ControlKind::kMute:
      case ControlKind::kOnOff:
      case ControlKind::kSelector: {
        // One value per item and channel only while that product stays below 20: 4 items on 2
        // channels give 8 values, 10 items give 20 and fall back to one value per channel.
        const bool per_item = ctl.items > 0 && ctl.items * channels < 20;
        const int count = per_item ? ctl.items * channels : channels;
        // Mute switches are set to 1 on every line except the speakers and wave-out lines; all
        // other switches and selectors start at 0.
        int32_t v = (ctl.kind == ControlKind::kMute && !speakers && !wave_out) ? 1 : 0;
        values.assign(static_cast<size_t>(count), v);
        if (ctl.kind == ControlKind::kSelector && line.source == -1 && line.type == LineType::kWaveIn &&
            ctl.items > 0) {
          if (line_in_item < 0 || line_in_item >= ctl.items) continue;  // no line input: keep it
          if (per_item) {
            // Item i's values sit at i*channels+ch: line_in_item 1 on 2 channels sets entries 2
            // and 3, so only the line input is recorded.
            for (int ch = 0; ch < channels; ++ch) values[static_cast<size_t>(line_in_item * channels + ch)] = 1;
          }
        }
        break;
      }
      case ControlKind::kVolume:
      case ControlKind::kOtherFader: {
        int32_t v = ctl.minimum;
        if (speakers) {
          // Halving each bound before adding keeps the midpoint inside the int32 range: 0 and
          // 65535 give 32767.
          v = ctl.kind == ControlKind::kVolume ? ctl.maximum : ctl.minimum / 2 + ctl.maximum / 2;
        } else if (line.source >= 0 && line.type == LineType::kLineIn) {
          // A line-in source is at full level under destinations after the first and at minimum
          // under destination 0.
          v = line.destination > 0 ? ctl.maximum : ctl.minimum;
        } else if (wave_out) {
          v = ctl.maximum;
        }
        values.assign(static_cast<size_t>(channels), v);
        break;
      }
    }
    s.MixerSet(mixer, line, ctl, values);  // a refused write only skips this control
  }
}

}  // namespace

void SoundCardMixerSetUp(zx::sound::SoundSystem& s, int mixer, int mixer_class) {
  zx::sound::MixerCaps caps;
  if (s.MixerCapsOf(mixer, caps) != zx::sound::kOk) return;
  for (int d = 0; d < caps.destinations; ++d) {
    int connections = 0;
    // A failed count is treated as no sources, so only the destination line itself is written.
    if (s.MixerConnections(mixer, d, connections) != zx::sound::kOk) connections = 0;
    std::vector<zx::sound::MixerLine> sources;
    int line_in_item = -1;
    // The line input's selector item is found before the destination's selector is written.
    for (int src = 0; src < connections; ++src) {
      zx::sound::MixerLine line;
      if (s.MixerLineInfo(mixer, d, src, line) != zx::sound::kOk) continue;
      // Selector items run opposite to the source order: with 5 connections, source 1 is item 3.
      // Destination 0 never sets it, so its selector is left unwritten.
      if (d > 0 && line.type == LineType::kLineIn) line_in_item = connections - 1 - src;
      sources.push_back(line);
    }
    zx::sound::MixerLine dest;
    // The destination is written before its sources, and all of them get the same line_in_item.
    if (s.MixerLineInfo(mixer, d, -1, dest) == zx::sound::kOk) LineSetUp(s, mixer, mixer_class, dest, line_in_item);
    for (const zx::sound::MixerLine& line : sources) LineSetUp(s, mixer, mixer_class, line, line_in_item);
  }
}

void SoundCardSelect(zx::sound::SoundSystem& s) {
  WaveInClass = WaveOutClass = MixerClass = -1;
  SoundDeviceChoice in = SoundDeviceChoose(SoundDeviceKind::kWaveIn, DeviceNames(s, SoundDeviceKind::kWaveIn));
  WaveInDevice = in.index;
  WaveInClass = in.sound_class;
  SoundDeviceChoice out = SoundDeviceChoose(SoundDeviceKind::kWaveOut, DeviceNames(s, SoundDeviceKind::kWaveOut));
  WaveOutDevice = out.index;
  WaveOutClass = out.sound_class;
  SoundDeviceChoice mix = SoundDeviceChoose(SoundDeviceKind::kMixer, DeviceNames(s, SoundDeviceKind::kMixer));
  MixerDevice = mix.index;
  MixerClass = mix.sound_class;
  // The set-up is tried whenever a mixer is listed, even one whose name could not be read.
  if (MixerDevice >= 0) SoundCardMixerSetUp(s, MixerDevice, MixerClass);
}
