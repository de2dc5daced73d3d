// The ALSA backend opened for real on ALSA's "null" device, which needs no hardware.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/sound/alsa_backend.h"

namespace alsa_test {

namespace {

// SetUp first opens ALSA's "null" device directly, so that a machine without it skips every test
// instead of failing them, and then sets ZARIX_ALSA_EXTRA to "null" before the system under test
// is created, so that the device can appear in its lists.
class AlsaNull : public ::testing::Test {
 protected:
  void SetUp() override {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "null", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
      GTEST_SKIP() << "ALSA has no \"null\" device here (no alsa-lib configuration installed?)";
    }
    snd_pcm_close(pcm);
    ::setenv("ZARIX_ALSA_EXTRA", "null", 1);
    system_ = zx::sound::AlsaSoundSystemCreate();
  }

  // The index of the "null" device in a list.
  int NullIndex(bool input) {
    // Scans the input or the output list and returns the first index whose caps read kOk with the
    // name "null", else -1; the format mask must hold the 44.1 kHz stereo 16-bit bit.
    int n = input ? system_->InputCount() : system_->OutputCount();
    for (int i = 0; i < n; ++i) {
      zx::sound::DeviceCaps caps;
      int rc = input ? system_->InputCaps(i, caps) : system_->OutputCaps(i, caps);
      if (rc == zx::sound::kOk && caps.name == "null") {
        EXPECT_NE(caps.formats & zx::sound::kFmt44S16, 0u);
        return i;
      }
    }
    return -1;
  }

  template <typename T>
  static bool PollDone(T& handle) {
    // 10000 polls with a 1 ms sleep each: at least 10 s, since a sleep can last longer than asked.
    for (int i = 0; i < 10000; ++i) {  // up to 10 s of real time
      if (handle.Done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::unique_ptr<zx::sound::SoundSystem> system_;
};

TEST_F(AlsaNull, ListsTheNullDeviceBothWays) {
  EXPECT_GE(NullIndex(false), 0);
  EXPECT_GE(NullIndex(true), 0);
  zx::sound::DeviceCaps caps;
  // The count is one past the last valid index, so it and -1 are both refused with kBadDeviceId.
  EXPECT_EQ(system_->OutputCaps(system_->OutputCount(), caps), zx::sound::kBadDeviceId);
  EXPECT_EQ(system_->InputCaps(-1, caps), zx::sound::kBadDeviceId);
}

TEST_F(AlsaNull, PlaysAPulseAndReportsDone) {
  int dev = NullIndex(false);
  ASSERT_GE(dev, 0);
  // 4410 stereo frames are 8820 int16 values, 0.1 s at 44100 Hz; PlayStart takes the count in
  // frames.
  std::vector<int16_t> frames(2 * 4410, 1000);
  std::unique_ptr<zx::sound::Playback> play;
  ASSERT_EQ(system_->PlayStart(dev, frames.data(), 4410, play), zx::sound::kOk);
  ASSERT_TRUE(PollDone(*play));
  EXPECT_EQ(play->Close(), zx::sound::kOk);
  // A second Close of an already closed playback gives kInvalidHandle.
  EXPECT_EQ(play->Close(), zx::sound::kInvalidHandle);
}

TEST_F(AlsaNull, ResetStopsALongPulse) {
  int dev = NullIndex(false);
  ASSERT_GE(dev, 0);
  // 20 s of frames (882000 frames, 1764000 values), so Reset is called long before the end and
  // must make Done true at once.
  std::vector<int16_t> frames(2 * 44100 * 20, 0);  // 20 s
  std::unique_ptr<zx::sound::Playback> play;
  ASSERT_EQ(system_->PlayStart(dev, frames.data(), 44100 * 20, play), zx::sound::kOk);
  EXPECT_EQ(play->Reset(), zx::sound::kOk);
  EXPECT_TRUE(play->Done());
  EXPECT_EQ(play->Close(), zx::sound::kOk);
}

TEST_F(AlsaNull, CapturesSilenceIn16And32Bits) {
  int dev = NullIndex(true);
  ASSERT_GE(dev, 0);
  // 2205 frames are 50 ms at 44100 Hz; the reported start time may not be earlier than the wall
  // clock read just before the call.
  for (int bytes : {2, 4}) {
    std::unique_ptr<zx::sound::Capture> cap;
    int64_t before = zx::ClockWallMs(), start = 0;
    ASSERT_EQ(system_->CaptureStart(dev, 44100, bytes, 2205, cap, start), zx::sound::kOk) << bytes;
    EXPECT_GE(start, before);
    ASSERT_TRUE(PollDone(*cap)) << bytes;
    EXPECT_EQ(cap->Stop(), zx::sound::kOk);
    EXPECT_EQ(cap->FramesRecorded(), 2205u);
    EXPECT_EQ(cap->BytesPerSample(), bytes);
    const uint8_t* d = static_cast<const uint8_t*>(cap->Data());
    // Checks 2205 frames x 2 channels x bytes per sample, e.g. 8820 bytes for 2-byte samples: the
    // null device captures all zeros.
    for (size_t i = 0; i < 2205u * 2 * bytes; ++i) ASSERT_EQ(d[i], 0) << i;
    EXPECT_EQ(cap->Close(), zx::sound::kOk);
  }
}

TEST_F(AlsaNull, RefusesBadRequests) {
  std::unique_ptr<zx::sound::Capture> cap;
  int64_t start = 0;
  int dev = NullIndex(true);
  // 3 bytes per sample is neither 2 nor 4 (kBadFormat), 1000 lies past the device list
  // (kBadDeviceId), and null frames give kInvalidParam.
  EXPECT_EQ(system_->CaptureStart(dev, 44100, 3, 100, cap, start), zx::sound::kBadFormat);
  EXPECT_EQ(system_->CaptureStart(1000, 44100, 2, 100, cap, start), zx::sound::kBadDeviceId);
  std::unique_ptr<zx::sound::Playback> play;
  EXPECT_EQ(system_->PlayStart(dev, nullptr, 10, play), zx::sound::kInvalidParam);
}

TEST_F(AlsaNull, MixerWritesNeedTheSetting) {
  ::unsetenv("ZARIX_MIXER_WRITE");
  zx::sound::MixerLine line;
  zx::sound::MixerControl control;
  // With ZARIX_MIXER_WRITE unset, the write is refused with kNotEnabled even for default line and
  // control values.
  EXPECT_EQ(system_->MixerSet(0, line, control, {1}), zx::sound::kNotEnabled);
}

}  // namespace

}  // namespace alsa_test
