/*
 * Provides the sound system over ALSA: playback and capture devices are every card's PCM devices
 * for that stream plus extra PCM names from ZARIX_ALSA_EXTRA, and a device index is a position in
 * that list, rebuilt on each call. Playback always opens 16-bit stereo at 44100 Hz, capture opens
 * stereo at the caller's rate, and each runs a worker thread that owns the handle until it is
 * joined and closed. Each card's simple mixer is loaded once, under mu_, and shown as two
 * destinations: playback elements under 0 with Master as the line itself, capture elements under
 * 1. Mixer writes happen only when ZARIX_MIXER_WRITE is "1".
 */
#include "platform/sound/alsa_backend.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"

namespace zx::sound {
namespace {

// For extra PCMs both fields hold the same string.
struct PcmDevice {
  std::string name;  // shown and classified
  std::string pcm;   // opened
};

// Splits the variable at commas, dropping empty items and items of 128 characters or more, and
// keeps at most 16; "a,,b" gives {"a", "b"}.
std::vector<std::string> ExtraPcms() {
  std::vector<std::string> out;
  const char* v = std::getenv("ZARIX_ALSA_EXTRA");
  if (v == nullptr) return out;
  std::string s = v;
  size_t pos = 0;
  while (pos <= s.size() && out.size() < 16) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!item.empty() && item.size() < 128) out.push_back(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// snd_card_next starts at -1 and sets -1 after the last card; each card's devices are walked the
// same way with snd_ctl_pcm_next_device. Hardware entries are opened through plughw so ALSA can
// convert rate and format.
std::vector<PcmDevice> ListPcms(snd_pcm_stream_t stream) {
  std::vector<PcmDevice> out;
  snd_ctl_card_info_t* info;
  snd_pcm_info_t* pcm_info;
  snd_ctl_card_info_alloca(&info);
  snd_pcm_info_alloca(&pcm_info);
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    std::string hw = "hw:" + std::to_string(card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, hw.c_str(), 0) < 0) continue;
    if (snd_ctl_card_info(ctl, info) < 0) {
      snd_ctl_close(ctl);
      continue;
    }
    std::string card_name = snd_ctl_card_info_get_name(info);
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
      snd_pcm_info_set_device(pcm_info, static_cast<unsigned>(dev));
      snd_pcm_info_set_subdevice(pcm_info, 0);
      snd_pcm_info_set_stream(pcm_info, stream);
      // A device without this stream direction fails here and is skipped.
      if (snd_ctl_pcm_info(ctl, pcm_info) < 0) continue;
      std::string id = std::to_string(card) + "," + std::to_string(dev);
      // Card 0, device 3 is shown as "<card>: <device> (hw:0,3)" and opened as "plughw:0,3".
      out.push_back({card_name + ": " + snd_pcm_info_get_name(pcm_info) + " (hw:" + id + ")", "plughw:" + id});
    }
    snd_ctl_close(ctl);
  }
  // Extras come after all hardware entries, so they never shift a hardware device's index.
  for (const std::string& extra : ExtraPcms()) out.push_back({extra, extra});
  return out;
}

// ALSA returns negative errno values, hence the negation; anything not listed becomes kError.
int MapError(int err) {
  switch (-err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return kBadDeviceId;
    case EBUSY: return kAllocated;
    case ENOMEM: return kNoMem;
    case EINVAL: return kBadFormat;
    default: return kError;
  }
}

// Returns 20 bits, four per rate in the order of rates; 44100 Hz (r = 2) 16-bit stereo is bit 2*4
// + 1*2 + 1 = 11. A device that cannot be opened now reports 0.
uint32_t FormatMask(const std::string& pcm_name, snd_pcm_stream_t stream) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, pcm_name.c_str(), stream, SND_PCM_NONBLOCK) < 0) return 0;
  snd_pcm_hw_params_t *all, *tmp;
  snd_pcm_hw_params_alloca(&all);
  snd_pcm_hw_params_alloca(&tmp);
  uint32_t mask = 0;
  if (snd_pcm_hw_params_any(pcm, all) >= 0) {
    const unsigned rates[5] = {11025, 22050, 44100, 48000, 96000};
    const snd_pcm_format_t formats[2] = {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE};
    for (int r = 0; r < 5; ++r) {
      for (int ch = 0; ch < 2; ++ch) {
        for (int f = 0; f < 2; ++f) {
          // Each combination starts from the full configuration space, since every set call
          // narrows tmp.
          snd_pcm_hw_params_copy(tmp, all);
          if (snd_pcm_hw_params_set_format(pcm, tmp, formats[f]) == 0 &&
              snd_pcm_hw_params_set_channels(pcm, tmp, static_cast<unsigned>(ch + 1)) == 0 &&
              snd_pcm_hw_params_set_rate(pcm, tmp, rates[r], 0) == 0) {
            // Bits run 8-bit mono, 8-bit stereo, 16-bit mono, 16-bit stereo per rate.
            mask |= 1u << (r * 4 + f * 2 + ch);
          }
        }
      }
    }
  }
  snd_pcm_close(pcm);
  return mask;
}

// The non-blocking open makes a busy device fail at once. The stream is two interleaved channels,
// with software resampling allowed. A parameter or prepare failure closes the handle and gives
// kBadFormat; out is written only on kOk.
int OpenPcm(const std::string& name, snd_pcm_stream_t stream, snd_pcm_format_t format,
            unsigned rate, snd_pcm_t*& out) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
  if (err < 0) return MapError(err);
  // Half a second of buffer: the pulse and the capture are each one block of the caller's.
  err = snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, 2, rate, 1, 500000);
  if (err >= 0) err = snd_pcm_prepare(pcm);
  if (err < 0) {
    snd_pcm_close(pcm);
    return kBadFormat;
  }
  out = pcm;
  return kOk;
}

// Copies count stereo frames (count*2 samples), so the caller's buffer is not used after
// construction; the worker starts writing at once.
class AlsaPlayback : public Playback {
 public:
  AlsaPlayback(snd_pcm_t* pcm, const int16_t* frames, size_t count)
      : pcm_(pcm), frames_(frames, frames + count * 2) {
    worker_ = std::thread([this] { Run(); });
  }
  ~AlsaPlayback() override {
    stop_ = true;
    Finish();
  }
  bool Done() override { return done_; }
  // Stops and joins the worker, which drops what is still queued; after Close this returns
  // kInvalidHandle.
  int Reset() override {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (closed_) return kInvalidHandle;
    done_ = true;
    return kOk;
  }
  // Refuses while the worker may still write; a caller waits for Done or calls Reset first.
  int Close() override {
    if (closed_) return kInvalidHandle;
    if (!done_) return kStillPlaying;
    Finish();
    return kOk;
  }

 private:
  // With the non-blocking handle, -EAGAIN means no room and waits up to 10 ms; other errors, such
  // as an underrun, go through snd_pcm_recover, and one it cannot recover ends the write loop.
  void Run() {
    const size_t n = frames_.size() / 2;
    size_t pos = 0;
    while (!stop_ && pos < n) {
      snd_pcm_sframes_t w = snd_pcm_writei(pcm_, &frames_[2 * pos], n - pos);
      if (w == -EAGAIN) {
        snd_pcm_wait(pcm_, 10);
      } else if (w < 0) {
        if (snd_pcm_recover(pcm_, static_cast<int>(w), 1) < 0) break;
      } else {
        pos += static_cast<size_t>(w);
      }
    }
    if (!stop_) {
      // Let the last frames play out; the real time allowed is the pulse length plus 2 s.
      auto limit = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int64_t>(n * 1000 / 44100) + 2000);
      // In non-blocking mode drain returns -EAGAIN while frames still play, so the state is polled
      // every millisecond until draining ends, a stop arrives or the limit passes.
      int err = snd_pcm_drain(pcm_);
      while (!stop_ && err == -EAGAIN && snd_pcm_state(pcm_) == SND_PCM_STATE_DRAINING &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (stop_) snd_pcm_drop(pcm_);
    // Set last, so Done turns true only once the worker has finished with the handle.
    done_ = true;
  }
  // Joins before closing so the worker never touches a closed handle; the null check makes a
  // second call from the destructor do nothing.
  void Finish() {
    if (worker_.joinable()) worker_.join();
    if (pcm_ != nullptr) {
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
      closed_ = true;
    }
  }

  snd_pcm_t* pcm_;
  std::vector<int16_t> frames_;
  std::thread worker_;
  std::atomic<bool> stop_{false}, done_{false};
  // Read and written only by the caller's thread, unlike the atomics that the worker shares.
  bool closed_ = false;
};

// The buffer holds frames stereo frames of bytes per sample. The worker fills it while
// FramesRecorded and Done read the atomic count from other threads, and Data is valid up to
// FramesRecorded frames.
class AlsaCapture : public Capture {
 public:
  AlsaCapture(snd_pcm_t* pcm, int bytes, size_t frames)
      : pcm_(pcm), bytes_(bytes), frames_(frames), data_(frames * 2 * static_cast<size_t>(bytes), 0) {
    worker_ = std::thread([this] { Run(); });
  }
  ~AlsaCapture() override {
    Stop();
    Close();
  }
  bool Done() override { return filled_ >= frames_; }
  int Reset() override { return Stop(); }
  // Leaves the handle open and the data readable; after Close it returns kInvalidHandle.
  int Stop() override {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (pcm_ != nullptr) snd_pcm_drop(pcm_);
    return pcm_ != nullptr ? kOk : kInvalidHandle;
  }
  size_t FramesRecorded() override { return filled_; }
  const void* Data() override { return data_.data(); }
  int BytesPerSample() override { return bytes_; }
  int Close() override {
    if (pcm_ == nullptr) return kInvalidHandle;
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    return kOk;
  }

 private:
  // After a recovery, such as an overrun, the stream is started again so reading resumes; an error
  // recover cannot handle ends the capture early.
  void Run() {
    const size_t frame_bytes = 2 * static_cast<size_t>(bytes_);
    while (!stop_ && filled_ < frames_) {
      // With 2-byte samples a stereo frame is 4 bytes, so frame 10 starts at byte 40.
      snd_pcm_sframes_t r = snd_pcm_readi(pcm_, data_.data() + filled_ * frame_bytes, frames_ - filled_);
      if (r == -EAGAIN) {
        snd_pcm_wait(pcm_, 10);
      } else if (r < 0) {
        if (snd_pcm_recover(pcm_, static_cast<int>(r), 1) < 0) break;
        snd_pcm_start(pcm_);
      } else {
        filled_ += static_cast<size_t>(r);
      }
    }
  }

  snd_pcm_t* pcm_;
  int bytes_;
  size_t frames_;
  std::vector<uint8_t> data_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> filled_{0};
};

// ---- mixer: playback elements under destination 0, capture elements under destination 1 ----

struct Element {
  snd_mixer_elem_t* elem;
  std::string name;
  LineType type;
  // Capture elements record mono or stereo; playback elements are stored as 2 and
  // AddPlaybackControls recomputes the count when a line is described.
  int channels;
};

// One per card that loaded. The first "Master" element is the playback destination line itself;
// capture_enum, the first enumerated capture element, is what the capture-source selector sets.
struct Mixer {
  std::string card;  // "hw:N"
  std::string name;
  snd_mixer_t* handle = nullptr;
  snd_mixer_elem_t* master = nullptr;
  snd_mixer_elem_t* capture_enum = nullptr;
  std::vector<Element> playback, capture;
};

// Only the exact value "1" enables writes.
bool Writable() {
  const char* v = std::getenv("ZARIX_MIXER_WRITE");
  return v != nullptr && std::string(v) == "1";
}

// "PCM" is the wave output only on the playback side; any name starting with "Line" is a line
// input.
LineType SourceType(const std::string& name, bool playback) {
  if (playback && name == "PCM") return LineType::kWaveOut;
  if (name.rfind("Line", 0) == 0) return LineType::kLineIn;
  return LineType::kOtherSource;
}

class AlsaSystem : public SoundSystem {
 public:
  ~AlsaSystem() override {
    for (Mixer& m : mixers_) {
      if (m.handle != nullptr) snd_mixer_close(m.handle);
    }
  }

  // Re-enumerates on every call, as every index lookup does.
  int InputCount() override { return static_cast<int>(ListPcms(SND_PCM_STREAM_CAPTURE).size()); }
  int OutputCount() override { return static_cast<int>(ListPcms(SND_PCM_STREAM_PLAYBACK).size()); }
  int InputCaps(int index, DeviceCaps& caps) override { return Caps(SND_PCM_STREAM_CAPTURE, index, caps); }
  int OutputCaps(int index, DeviceCaps& caps) override { return Caps(SND_PCM_STREAM_PLAYBACK, index, caps); }

  // A null buffer is accepted only when count is 0.
  int PlayStart(int device, const int16_t* frames, size_t count, std::unique_ptr<Playback>& out) override {
    if (frames == nullptr && count > 0) return kInvalidParam;
    std::string pcm_name;
    if (!Find(SND_PCM_STREAM_PLAYBACK, device, pcm_name)) return kBadDeviceId;
    snd_pcm_t* pcm = nullptr;
    int rc = OpenPcm(pcm_name, SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 44100, pcm);
    if (rc != kOk) return rc;
    out = std::make_unique<AlsaPlayback>(pcm, frames, count);
    return kOk;
  }

  int CaptureStart(int device, int rate, int bytes_per_sample, size_t frames, std::unique_ptr<Capture>& out,
                   int64_t& start_wall_ms) override {
    // Rates from 1 to 192000 Hz; 2-byte samples open as S16_LE and 4-byte samples as S32_LE.
    if (rate <= 0 || rate > 192000 || (bytes_per_sample != 2 && bytes_per_sample != 4)) return kBadFormat;
    // 100 million frames of 4-byte stereo would already be 800 MB of buffer.
    if (frames > 100u * 1000u * 1000u) return kNoMem;
    std::string pcm_name;
    if (!Find(SND_PCM_STREAM_CAPTURE, device, pcm_name)) return kBadDeviceId;
    snd_pcm_t* pcm = nullptr;
    int rc = OpenPcm(pcm_name, SND_PCM_STREAM_CAPTURE,
                     bytes_per_sample == 2 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S32_LE,
                     static_cast<unsigned>(rate), pcm);
    if (rc != kOk) return rc;
    // Taken just before the stream starts, so the wall time marks the start of the first recorded
    // frame.
    start_wall_ms = ClockWallMs();
    int err = snd_pcm_start(pcm);
    if (err < 0) {
      snd_pcm_close(pcm);
      return MapError(err);
    }
    out = std::make_unique<AlsaCapture>(pcm, bytes_per_sample, frames);
    return kOk;
  }

  int MixerCount() override {
    std::lock_guard<std::mutex> lock(mu_);
    LoadMixers();
    return static_cast<int>(mixers_.size());
  }

  int MixerCapsOf(int mixer, MixerCaps& caps) override {
    std::lock_guard<std::mutex> lock(mu_);
    Mixer* m = Get(mixer);
    if (m == nullptr) return kBadDeviceId;
    caps.name = m->name;
    caps.destinations = 2;
    return kOk;
  }

  int MixerConnections(int mixer, int destination, int& count) override {
    std::lock_guard<std::mutex> lock(mu_);
    Mixer* m = Get(mixer);
    if (m == nullptr) return kBadDeviceId;
    if (destination < 0 || destination > 1) return kInvalidParam;
    count = static_cast<int>(destination == 0 ? m->playback.size() : m->capture.size());
    return kOk;
  }

  // source -1 describes the destination line itself; 0 to connections-1 index the playback or
  // capture list.
  int MixerLineInfo(int mixer, int destination, int source, MixerLine& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    Mixer* m = Get(mixer);
    if (m == nullptr) return kBadDeviceId;
    if (destination < 0 || destination > 1) return kInvalidParam;
    line = {};
    line.destination = destination;
    line.source = source;
    std::vector<Element>& list = destination == 0 ? m->playback : m->capture;
    if (source < -1 || source >= static_cast<int>(list.size())) return kInvalidParam;
    if (source == -1 && destination == 0) {
      line.type = LineType::kSpeakers;
      line.name = "Master";
      if (m->master != nullptr) AddPlaybackControls(m->master, line);
      return kOk;
    }
    if (source == -1) {
      line.type = LineType::kWaveIn;
      line.name = "Capture";
      line.channels = 1;
      // Selector item i stands for source (connections - 1 - i).
      if (!m->capture.empty()) {
        // One item per capture source, in reverse: with 3 sources, item 0 stands for source 2.
        line.controls.push_back({1, ControlKind::kSelector, "Capture Source", 0, 1,
                                 static_cast<int>(m->capture.size())});
      }
      return kOk;
    }
    const Element& e = list[static_cast<size_t>(source)];
    line.type = e.type;
    line.name = e.name;
    if (destination == 0) {
      AddPlaybackControls(e.elem, line);
    } else {
      line.channels = e.channels;
      long lo = 0, hi = 0;
      if (snd_mixer_selem_has_capture_volume(e.elem) &&
          snd_mixer_selem_get_capture_volume_range(e.elem, &lo, &hi) == 0) {
        line.controls.push_back({0, ControlKind::kVolume, "Capture Volume", static_cast<int32_t>(lo),
                                 static_cast<int32_t>(hi), 0});
      }
    }
    return kOk;
  }

  int MixerSet(int mixer, const MixerLine& line, const MixerControl& control,
               const std::vector<int32_t>& values) override {
    // Checked before the lock, so a disabled write never loads the mixers.
    if (!Writable()) return kNotEnabled;
    std::lock_guard<std::mutex> lock(mu_);
    Mixer* m = Get(mixer);
    if (m == nullptr) return kBadDeviceId;
    if (values.empty()) return kInvalidParam;
    std::vector<Element>& list = line.destination == 0 ? m->playback : m->capture;
    if (line.destination == 1 && line.source == -1 && control.kind == ControlKind::kSelector) {
      size_t n = m->capture.size();
      // Takes one value per item, or two when enough are given, using only the first of each; with
      // 3 sources and 6 values the items are read at 0, 2 and 4.
      size_t per_item = values.size() >= n * 2 ? 2 : 1;
      if (values.size() < n * per_item) return kInvalidParam;
      for (size_t item = 0; item < n; ++item) {
        Element& e = m->capture[n - 1 - item];
        bool on = values[item * per_item] != 0;
        if (snd_mixer_selem_has_capture_switch(e.elem)) snd_mixer_selem_set_capture_switch_all(e.elem, on);
        // When several items are on, the last one set wins, which is the lowest capture index.
        if (on && m->capture_enum != nullptr) SelectEnumItem(m->capture_enum, e.name);
      }
      return kOk;
    }
    snd_mixer_elem_t* elem = nullptr;
    if (line.source == -1 && line.destination == 0) {
      elem = m->master;
    } else if (line.source >= 0 && line.source < static_cast<int>(list.size())) {
      elem = list[static_cast<size_t>(line.source)].elem;
    }
    if (elem == nullptr) return kInvalidParam;
    int err = 0;
    if (control.kind == ControlKind::kMute && line.destination == 0) {
      // A nonzero mute value turns the playback switch off, since an ALSA switch at 1 lets sound
      // through.
      err = snd_mixer_selem_set_playback_switch_all(elem, values[0] ? 0 : 1);
    } else if (control.kind == ControlKind::kVolume && line.destination == 0) {
      err = snd_mixer_selem_set_playback_volume_all(elem, values[0]);
    } else if (control.kind == ControlKind::kVolume) {
      err = snd_mixer_selem_set_capture_volume_all(elem, values[0]);
    } else {
      // Mute on a capture line and other kinds reach here and are refused.
      return kNotSupported;
    }
    return err < 0 ? kError : kOk;
  }

 private:
  // The format probe opens the device, so a device that is busy now reports no formats.
  int Caps(snd_pcm_stream_t stream, int index, DeviceCaps& caps) {
    std::vector<PcmDevice> list = ListPcms(stream);
    if (index < 0 || index >= static_cast<int>(list.size())) return kBadDeviceId;
    caps.name = list[static_cast<size_t>(index)].name;
    caps.formats = FormatMask(list[static_cast<size_t>(index)].pcm, stream);
    return kOk;
  }

  bool Find(snd_pcm_stream_t stream, int index, std::string& pcm) {
    std::vector<PcmDevice> list = ListPcms(stream);
    if (index < 0 || index >= static_cast<int>(list.size())) return false;
    pcm = list[static_cast<size_t>(index)].pcm;
    return true;
  }

  static void AddPlaybackControls(snd_mixer_elem_t* e, MixerLine& line) {
    line.channels = snd_mixer_selem_is_playback_mono(e) ? 1 : 2;
    long lo = 0, hi = 0;
    if (snd_mixer_selem_has_playback_volume(e) && snd_mixer_selem_get_playback_volume_range(e, &lo, &hi) == 0) {
      line.controls.push_back({0, ControlKind::kVolume, "Playback Volume", static_cast<int32_t>(lo),
                               static_cast<int32_t>(hi), 0});
    }
    if (snd_mixer_selem_has_playback_switch(e)) {
      line.controls.push_back({1, ControlKind::kMute, "Playback Switch", 0, 1, 0});
    }
  }

  // Matches when either name starts with the other, so element "Mic Boost" selects enum item
  // "Mic"; only the first match is set.
  static void SelectEnumItem(snd_mixer_elem_t* e, const std::string& source) {
    int items = snd_mixer_selem_get_enum_items(e);
    for (int i = 0; i < items; ++i) {
      char name[64] = {0};
      if (snd_mixer_selem_get_enum_item_name(e, static_cast<unsigned>(i), sizeof name - 1, name) < 0) continue;
      if (source.rfind(name, 0) == 0 || std::string(name).rfind(source, 0) == 0) {
        snd_mixer_selem_set_enum_item(e, SND_MIXER_SCHN_MONO, static_cast<unsigned>(i));
        return;
      }
    }
  }

  // Opens every card's simple mixer once.
  void LoadMixers() {
    // Set before loading, so cards that fail are not retried and cards added later are never seen.
    if (loaded_) return;
    loaded_ = true;
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
      Mixer m;
      m.card = "hw:" + std::to_string(card);
      char* name = nullptr;
      // snd_card_get_name allocates the name; it is copied and freed, and "hw:N" stands in when it
      // fails.
      m.name = snd_card_get_name(card, &name) == 0 && name != nullptr ? name : m.card;
      std::free(name);
      if (snd_mixer_open(&m.handle, 0) < 0) continue;
      if (snd_mixer_attach(m.handle, m.card.c_str()) < 0 || snd_mixer_selem_register(m.handle, nullptr, nullptr) < 0 ||
          snd_mixer_load(m.handle) < 0) {
        snd_mixer_close(m.handle);
        continue;
      }
      for (snd_mixer_elem_t* e = snd_mixer_first_elem(m.handle); e != nullptr; e = snd_mixer_elem_next(e)) {
        if (!snd_mixer_selem_is_active(e)) continue;
        std::string ename = snd_mixer_selem_get_name(e);
        // The first enumerated capture element becomes the source selector and is not listed as a
        // source; later ones are skipped.
        if (snd_mixer_selem_is_enum_capture(e)) {
          if (m.capture_enum == nullptr) m.capture_enum = e;
          continue;
        }
        // An element with both directions is listed under both destinations.
        bool playback = snd_mixer_selem_has_playback_volume(e) || snd_mixer_selem_has_playback_switch(e);
        bool capture = snd_mixer_selem_has_capture_volume(e) || snd_mixer_selem_has_capture_switch(e);
        if (playback) {
          if (ename == "Master" && m.master == nullptr) {
            m.master = e;
          } else {
            m.playback.push_back({e, ename, SourceType(ename, true), 2});
          }
        }
        // The "Capture" element is the converter's own gain: left as the card has it.
        if (capture && ename != "Capture") {
          m.capture.push_back({e, ename, SourceType(ename, false), snd_mixer_selem_is_capture_mono(e) ? 1 : 2});
        }
      }
      mixers_.push_back(std::move(m));
    }
  }

  // Loads the mixers on first use; cards that failed to load are skipped, so a mixer index need
  // not equal the card number.
  Mixer* Get(int index) {
    LoadMixers();
    if (index < 0 || index >= static_cast<int>(mixers_.size())) return nullptr;
    return &mixers_[static_cast<size_t>(index)];
  }

  std::mutex mu_;  // the mixers; the measurement and a tool may ask from different threads
  bool loaded_ = false;
  std::vector<Mixer> mixers_;
};

}  // namespace

std::unique_ptr<SoundSystem> AlsaSoundSystemCreate() { return std::make_unique<AlsaSystem>(); }

}  // namespace zx::sound
