/*
 * Builds the text of the sound-card check from a SoundSystem. ReportKind handles each kind in the
 * order of kKinds. It prints the device count and one line per readable device with the class
 * SoundCardClassify gives. Wave devices also get their format bits. It ends with the device
 * SoundDeviceChoose picks. All text goes through Append into one growing string, and
 * TonprobeClassName gives the printed class names.
 */
#include "tools/Tonprobe/report.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "Source/SOUNDCARD.h"

namespace {

// printf into a string of any length (device names come from the platform).
void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: the first vsnprintf with a null buffer only measures and the second writes.
// va_copy is needed because the first call uses up args. A length of 0 or a format error appends
// nothing.
void Append(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, again);
    out.append(buf.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

struct KindTexts {
  SoundDeviceKind kind;
  const char* count_line;
  const char* device_line;  // index, name
  const char* class_label;
  const char* format_line;  // nullptr for mixers
  const char* result_line;
};

// The order of these entries is the order of the report. Mixers have no format line.
const KindTexts kKinds[3] = {
    {SoundDeviceKind::kWaveIn, "There are %d waveIn devices present !\n", "%02d:  inCaps.szPname = '%s';",
     "scardIn = ", "\nInCaps.dwFormats = 0x%lx/%ld !\n\n", "\n>>> Resulting scardIn: index = %02d; "},
    {SoundDeviceKind::kWaveOut, "There are %d waveOut devices present !\n", "%02d: OutCaps.szPname = '%s';",
     "scardOut = ", "\nOutCaps.dwFormats = 0x%lx/%ld !\n\n", "\n>>> Resulting scardOut: index = %02d; "},
    {SoundDeviceKind::kMixer, "There are %d mixer devices present !\n", "%02d: MixCaps.szPname = '%s';",
     "scardMix = ", nullptr, "\n>>> Resulting scardMix: index = %02d; "},
};

void ReportKind(zx::sound::SoundSystem& s, const KindTexts& t, std::string& out) {
  const int count = t.kind == SoundDeviceKind::kWaveIn    ? s.InputCount()
                    : t.kind == SoundDeviceKind::kWaveOut ? s.OutputCount()
                                                          : s.MixerCount();
  Append(out, t.count_line, count);
  // Keeps one entry per device index, with unreadable devices as empty optionals, so the chosen
  // index matches the printed device index.
  std::vector<std::optional<std::string>> names;
  for (int i = 0; i < count; ++i) {
    std::string name;
    uint32_t formats = 0;
    int rc;
    if (t.kind == SoundDeviceKind::kMixer) {
      zx::sound::MixerCaps caps;
      rc = s.MixerCapsOf(i, caps);
      name = caps.name;
    } else {
      zx::sound::DeviceCaps caps;
      rc = t.kind == SoundDeviceKind::kWaveIn ? s.InputCaps(i, caps) : s.OutputCaps(i, caps);
      name = caps.name;
      formats = caps.formats;
    }
    if (rc != zx::sound::kOk) {
      names.emplace_back(std::nullopt);  // unreadable: skipped without output
      continue;
    }
    names.emplace_back(name);
    std::string line;
    Append(line, t.device_line, i, name.c_str());
    // Pads the device line to 54 characters so the class labels line up. Longer lines are not cut,
    // and the label then follows directly.
    Append(out, "%-54s%s%s\n", line.c_str(), t.class_label, TonprobeClassName(SoundCardClassify(t.kind, name)));
    if (t.format_line != nullptr) {
      // Prints the same bits as unsigned hex and as a signed 32-bit number, e.g. 0xFFFFFFFF gives
      // 0xffffffff/-1.
      Append(out, t.format_line, static_cast<unsigned long>(formats), static_cast<long>(static_cast<int32_t>(formats)));
    }
  }
  // With no device at all, only the count line appears. If every device is unreadable, a result
  // line is still printed.
  if (count <= 0) return;
  // The measuring service's own choice: the highest class, the first among equals.
  const SoundDeviceChoice choice = SoundDeviceChoose(t.kind, names);
  Append(out, t.result_line, choice.index);
  Append(out, "%s <<<\n\n\n", TonprobeClassName(choice.sound_class));
}

}  // namespace

const char* TonprobeClassName(int sound_class) {
  static const char* const kNames[] = {"SBPCI128",     "SBPCI512",           "CXXPRESS",   "Realtek HD",
                                       "VIA_AC97",     "VIA HD Audio",       "Sound Blaster X-Fi",
                                       "ASUS Xonar",   "EWX24/96",           "Delta Audiophile 2496",
                                       "ESI Juli@",    "UCA202/222"};
  if (sound_class < 1 || sound_class > 12) return "???";
  return kNames[sound_class - 1];
}

std::string TonprobeReport(zx::sound::SoundSystem& system) {
  std::string out;
  for (const KindTexts& t : kKinds) ReportKind(system, t, out);
  return out;
}
