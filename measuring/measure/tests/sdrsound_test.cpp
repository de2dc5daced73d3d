// The driver's sound computations against the numbers the instrument depends on.
#include "measuring/measure/sdrsound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "measuring/station/settings.h"

namespace sdrsound_test {

namespace {

// Frames are interleaved left/right int16 values. With sine on one channel and cosine on the
// other, their hypot is the envelope times the amplitude at any phase.
double Magnitude(const PulseBuffer& p, long frame) {
  return std::hypot(p.frames[2 * frame], p.frames[2 * frame + 1]);
}

// Each 0.040 s tone is 0.040 x 44100 = 1764 samples, 3528 in all. The last tone (1500 Hz) is
// emitted first, and frames holds two values per sample.
TEST(Pulse, TwoTonesOfFortyMillisecondsLastToneFirst) {
  const double freq[2] = {2000.0, 1500.0}, dur[2] = {0.040, 0.040};
  PulseBuffer p = PulseSynthesize(0, freq, dur, 1.0, 2, 1);
  EXPECT_EQ(p.samples, 3528);
  EXPECT_DOUBLE_EQ(p.seconds, 0.080);
  ASSERT_EQ(p.frames.size(), 2u * 3528);
  // Frame 0 starts the second tone (1500 Hz): its cosine on the right channel begins at 1.
  EXPECT_GT(p.frames[1], 0);
  // Zero crossings of the right channel in each segment give the tone.
  auto crossings = [&](long from, long to) {
    int c = 0;
    for (long i = from + 1; i < to; ++i) {
      // Compares the right channel's sign at frames i - 1 and i (index 2 i + 1 is the right
      // value).
      if ((p.frames[2 * i - 1] < 0) != (p.frames[2 * i + 1] < 0)) ++c;
    }
    return c;
  };
  // A tone of f Hz over 0.040 s crosses zero 2 f x 0.040 times: 120 for 1500 Hz and 160 for 2000
  // Hz, with 2 of slack at the segment edges.
  EXPECT_NEAR(crossings(0, 1764), 2 * 1500 * 0.040, 2);
  EXPECT_NEAR(crossings(1764, 3528), 2 * 2000 * 0.040, 2);
  // Left is sine, right cosine: a quarter period apart.
  EXPECT_EQ(p.frames[2 * 1764], 0);
  EXPECT_GT(p.frames[2 * 1764 + 1], 0);
}

TEST(Pulse, EnvelopeIsOneAtTheCentreAndExpMinus4Point5AtTheEdges) {
  const double freq[1] = {1000.0}, dur[1] = {0.040};
  PulseBuffer p = PulseSynthesize(0, freq, dur, 1.0, 1, 1);
  // The 1764-sample segment peaks at its centre, frame 882. Its edge value is exp(-4.5) x 32767,
  // about 361.
  EXPECT_NEAR(Magnitude(p, 882), 32767, 1.5);
  EXPECT_NEAR(Magnitude(p, 0), std::exp(-4.5) * 32767, 1.5);
  EXPECT_NEAR(std::exp(-4.5), 0.011, 0.0005);
  // Volume scales the whole pulse.
  PulseBuffer half = PulseSynthesize(0, freq, dur, 0.5, 1, 1);
  EXPECT_NEAR(Magnitude(half, 882), 32767 / 2.0, 1.5);
}

TEST(Pulse, UnequalSegmentsFollowEachOtherWithoutGap) {
  const double freq[3] = {2500.0, 2000.0, 1500.0}, dur[3] = {0.0371, 0.0402, 0.0455};
  PulseBuffer p = PulseSynthesize(1, freq, dur, 1.0, 3, 1);
  // Lengths round d x 44100: 1636.11 gives 1636, 1772.82 gives 1773 and 2006.55 gives 2007. In
  // reverse order the third tone fills frames 0..2006, the second starts at 2007 and the first at
  // 3780.
  const long l0 = 1636, l1 = 1773, l2 = 2007;  // trunc(d * 44100 + 0.5)
  EXPECT_EQ(p.samples, l0 + l1 + l2);
  // Each segment peaks at its own centre: the third tone first.
  EXPECT_NEAR(Magnitude(p, l2 / 2), 32767, 1.5);
  EXPECT_NEAR(Magnitude(p, l2 + l1 / 2), 32767, 1.5);
  EXPECT_NEAR(Magnitude(p, l2 + l1 + l0 / 2), 32767, 1.5);
  // Segment edges meet: the last frame of one and the first of the next are both edge values.
  EXPECT_LT(Magnitude(p, l2 - 1), 0.02 * 32767);
  EXPECT_LT(Magnitude(p, l2), 0.02 * 32767);
  EXPECT_LT(Magnitude(p, l2 + l1 + l0 - 1), 0.02 * 32767);
}

// The output class adds silent lead and trail frames around the pulse. They count in frames.size()
// but not in samples. Classes 6, 9 and 10 put the left channel one sample ahead.
TEST(Pulse, SilencesAndLeftChannelLeadByOutputClass) {
  struct Case {
    int cls;
    long lead, trail;
  } cases[] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {6, 0, 529}, {7, 0, 1852}, {8, 0, 1411},
               {9, 2822, 0}, {10, 0, 0}, {11, 0, 1411}, {12, 0, 1058}, {0, 0, 0}};
  const double freq[2] = {2000.0, 1500.0}, dur[2] = {0.040, 0.040};
  for (const Case& c : cases) {
    PulseSilence s = PulseSilenceOf(c.cls);
    EXPECT_EQ(s.lead, c.lead) << c.cls;
    EXPECT_EQ(s.trail, c.trail) << c.cls;
    PulseBuffer p = PulseSynthesize(0, freq, dur, 1.0, 2, c.cls);
    ASSERT_EQ(p.frames.size(), static_cast<size_t>(2 * (c.lead + 3528 + c.trail))) << c.cls;
    EXPECT_EQ(p.samples, 3528);
    // The second tone starts after the lead: the right channel's cosine is at its edge value.
    EXPECT_NEAR(p.frames[2 * c.lead + 1], std::exp(-4.5) * 32767, 1.0) << c.cls;
    bool ahead = c.cls == 6 || c.cls == 9 || c.cls == 10;
    // An ahead left channel starts at phase step 1 of the 1500 Hz sine instead of 0, scaled by the
    // edge envelope.
    double expected_left = std::sin(2 * M_PI * 1500 / 44100 * (ahead ? 1 : 0)) * std::exp(-4.5) * 32767;
    EXPECT_EQ(p.frames[2 * c.lead], RoundHalfAway(expected_left)) << c.cls;
    for (long i = 0; i < c.lead; ++i) ASSERT_EQ(p.frames[2 * i], 0);
  }
}

// Class 5 gives one tapered chirp, the same on both channels. The raised cosine 0.5 - 0.5 cos(4 pi
// i / L) rises over the first quarter: just below 1 at L / 4 = 1102 and flat at 1 from 1103. It is
// 0 at frame 0, so the first sample is 0.
TEST(Pulse, RassChirpIsTaperedAndAlike) {
  const double freq[2] = {2900.0, 3100.0}, dur[1] = {0.1};
  PulseBuffer p = PulseSynthesize(5, freq, dur, 1.0, 1, 1);
  const long L = 4410;
  EXPECT_EQ(p.samples, L);
  for (long i = 0; i < L; ++i) ASSERT_EQ(p.frames[2 * i], p.frames[2 * i + 1]);
  EXPECT_DOUBLE_EQ(TaperWindow(0, L), 0.0);
  EXPECT_DOUBLE_EQ(TaperWindow(L / 2, L), 1.0);
  EXPECT_DOUBLE_EQ(TaperWindow(L / 4 + 1, L), 1.0);
  EXPECT_LT(TaperWindow(L / 4, L), 1.0);
  EXPECT_NEAR(TaperWindow(L - 1, L), 0.0, 1e-5);
  EXPECT_DOUBLE_EQ(TaperWindow(L / 8, L), 0.5 - 0.5 * std::cos(4 * M_PI * (L / 8) / static_cast<double>(L)));
  EXPECT_EQ(p.frames[0], 0);
}

TEST(Pulse, RoundsHalfAwayFromZeroAndClipsOverfullVolume) {
  EXPECT_EQ(RoundHalfAway(2.5), 3);
  EXPECT_EQ(RoundHalfAway(-2.5), -3);
  EXPECT_EQ(RoundHalfAway(2.49), 2);
  EXPECT_EQ(RoundHalfAway(-0.4), 0);
  const double freq[1] = {1000.0}, dur[1] = {0.01};
  // Volume 3 overdrives the pulse. 0.01 s is 441 samples, and the right channel's cosine peak at
  // centre frame 220 clips to 32767.
  PulseBuffer p = PulseSynthesize(0, freq, dur, 3.0, 1, 1);
  for (int16_t v : p.frames) ASSERT_GE(v, -32768);
  EXPECT_EQ(p.frames[2 * 220 + 1], 32767);
}

TEST(Receive, FormatByInputClassAndFrameCount) {
  // Input classes 6..11 use 4-byte samples and the others 2 bytes.
  for (int c = 0; c <= 12; ++c) EXPECT_EQ(ReceiveBytesPerSample(c), c >= 6 && c <= 11 ? 4 : 2) << c;
  const double q[2] = {0.25 / 2000, 0.25 / 1500};
  // With quarter periods given the capture grows by 0.25 / 1500 s, the larger of the two: 44100 x
  // 1.000167 gives 44107 frames. Without them it is exactly seconds x rate.
  EXPECT_EQ(ReceiveFrameCount(1.0, q, 2, 44100), static_cast<long>(44100 * (1.0 + 0.25 / 1500)));
  EXPECT_EQ(ReceiveFrameCount(1.0, nullptr, 2, 44100), 44100);
}

// 32767 maps to 10 V, so a 16-bit count is 1 / 3276.7 V. The 24-bit full scale in a 32-bit
// container also gives 10 V.
TEST(Receive, FullScaleIsTenVolts) {
  int16_t f16[2] = {0, 32767};
  float v = 0;
  ReceiveConvert(f16, 1, 2, 0, 44100, 1.0, &v);
  EXPECT_NEAR(v, 10.0, 1e-6);
  int32_t f32[2] = {0, 8388607 * 256};
  ReceiveConvert(f32, 1, 4, 0, 44100, 1.0, &v);
  EXPECT_NEAR(v, 10.0, 1e-3);
  // Antenna 3's factor scales the value; other sample widths give zeros.
  ReceiveConvert(f16, 1, 2, 0, 44100, 0.5, &v);
  EXPECT_NEAR(v, 5.0, 1e-6);
  ReceiveConvert(f16, 1, 3, 0, 44100, 1.0, &v);
  EXPECT_EQ(v, 0.0f);
}

// A quarter of 2.5 frames adds the right channel interpolated at i + 2.5 (the mean of frames i + 2
// and i + 3) to the left value. For i = 7..9 frame i + 3 is past the end, so the right value at i
// is used alone.
TEST(Receive, QuarterPeriodCombinationAndFallbackAtTheEnd) {
  // Left = i, right = 1000 + 10 i; a quarter of 2.5 frames.
  const size_t n = 10;
  std::vector<int16_t> f(2 * n);
  for (size_t i = 0; i < n; ++i) {
    f[2 * i] = static_cast<int16_t>(i);
    f[2 * i + 1] = static_cast<int16_t>(1000 + 10 * i);
  }
  std::vector<float> out(n);
  const double rate = 44100, quarter = 2.5 / rate;
  ReceiveConvert(f.data(), n, 2, quarter, rate, 1.0, out.data());
  for (size_t i = 0; i < n; ++i) {
    double expected = i + 3 < n ? i + (1000 + 10 * (i + 2)) + 0.5 * 10 : 1000 + 10 * i;
    EXPECT_NEAR(out[i], expected / 3276.7, 1e-5) << i;
  }
}

// For 16-bit samples the channel amplitudes 10 and 500 give 50. Only 4096 frames, or a silent left
// channel, give MISSING_VALUE.
TEST(Receive, BeamSwitchRatioAndCheck) {
  // 16-bit: the first 4096 frames are not looked at.
  const size_t n = 5000;
  std::vector<int16_t> f(2 * n, 0);
  f[0] = 30000;  // ignored
  for (size_t i = 4096; i < n; ++i) {
    f[2 * i] = static_cast<int16_t>(i % 2 ? 10 : -10);
    f[2 * i + 1] = static_cast<int16_t>(i % 2 ? 500 : -500);
  }
  EXPECT_DOUBLE_EQ(BeamSwitchRatio(f.data(), n, 2), 50.0);
  EXPECT_EQ(BeamSwitchRatio(f.data(), 4096, 2), MISSING_VALUE);
  for (size_t i = 0; i < n; ++i) f[2 * i] = 0;
  EXPECT_EQ(BeamSwitchRatio(f.data(), n, 2), MISSING_VALUE);  // a silent channel: unknown

  // 32-bit: frames 2048 .. n - 2049, values shifted right by 8.
  std::vector<int32_t> g(2 * n, 0);
  for (size_t i = 2048; i < n - 2048; ++i) {
    g[2 * i] = (i % 2 ? 300 : -300) * 256;
    g[2 * i + 1] = (i % 2 ? 100 : -100) * 256;
  }
  // Frame 4999 lies past the last frame read (n - 2049 = 2951), so the large value there changes
  // nothing. The amplitudes 300 and 100 give 3.
  g[2 * (n - 1)] = 1 << 30;  // beyond the frames looked at
  EXPECT_DOUBLE_EQ(BeamSwitchRatio(g.data(), n, 4), 3.0);

  struct Case {
    int antenna;
    double ratio;
    bool suspect;
  } cases[] = {{2, 19.9, true}, {2, 20.0, false}, {5, 5.0, true}, {2, MISSING_VALUE, false},
               {0, 50.0, false}, {0, 50.1, true}, {4, 80.0, true}, {3, MISSING_VALUE, false}};
  // With limits 20 and 50, antenna 2 is suspect below 20 but not at 20, and antenna 5 is suspect
  // at 5. Antenna 0 is suspect above 50 and antenna 4 at 80. A missing ratio is not suspect for
  // antennas 2 and 3.
  for (const Case& c : cases) EXPECT_EQ(BeamSwitchSuspect(c.antenna, c.ratio, 20.0, 50.0), c.suspect);
}

TEST(MmError, NamesByCode) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "waveInOpen --> MMSYSERR_NOERROR"},   {5, "waveInOpen --> MMSYSERR_INVALHANDLE"},
               {21, "waveInOpen --> MMSYSERR_MOREDATA"}, {22, "waveInOpen --> UNKNOWN_ERROR"},
               {32, "waveInOpen --> WAVERR_BADFORMAT"},  {35, "waveInOpen --> WAVERR_SYNC"},
               {36, "waveInOpen --> UNKNOWN_ERROR"},     {-1, "waveInOpen --> UNKNOWN_ERROR"}};
  // The cases sit on both sides of each named group: 21 and 32 are named, while 22, 36 and -1 give
  // UNKNOWN_ERROR.
  for (const Case& c : cases) EXPECT_STREQ(MmErrorText("waveInOpen", c.code), c.text);
  std::string long_name(400, 'n');
  // A 400-character name still yields a text cut to 255 characters.
  EXPECT_EQ(std::strlen(MmErrorText(long_name.c_str(), 1)), 255u);
}

}  // namespace

}  // namespace sdrsound_test
