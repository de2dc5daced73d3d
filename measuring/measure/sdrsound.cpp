/*
 * Builds interleaved 16-bit stereo transmit pulses: a tapered frequency sweep for antenna 5,
 * Gaussian-enveloped tone segments otherwise, padded with silence chosen by output class. It sizes
 * received recordings and turns their two channels into one scaled float signal, adding the second
 * channel with a fractional delay. It flags suspect beam switching from the ratio of the channels'
 * peak-to-peak spans. It also formats multimedia error codes as text. ReceiveBytesPerSample gives
 * the sample width that BeamSwitchRatio and ReceiveConvert expect.
 */
#include "measuring/measure/sdrsound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "measuring/station/settings.h"

// Rounds half away from zero: 2.5 gives 3 and -2.5 gives -3.
long RoundHalfAway(double x) { return x >= 0 ? static_cast<long>(x + 0.5) : static_cast<long>(x - 0.5); }

// Flat 1 over the middle half, with raised-cosine edges over the outer quarters. For n = 8: i = 0
// gives 0, i = 1 gives 0.5, i = 2 gives 1 and i = 7 gives 0.5.
double TaperWindow(long i, long n) {
  if (n <= 0) return 0;
  if (n / 4 < i && i < 3 * n / 4) return 1.0;
  return 0.5 - 0.5 * std::cos(4 * M_PI * static_cast<double>(i) / static_cast<double>(n));
}

// Silence lengths in output frames, ms * kOutputRate / 1000. Only class 9 gets leading silence,
// and classes without a case get none.
PulseSilence PulseSilenceOf(int output_class) {
  auto frames = [](double ms) { return static_cast<long>(ms * kOutputRate * 0.001); };
  PulseSilence s;
  switch (output_class) {
    case 6: s.trail = frames(12); break;
    case 7: s.trail = frames(42); break;
    case 8:
    case 11: s.trail = frames(32); break;
    case 9: s.lead = frames(64); break;
    case 12: s.trail = frames(24); break;
    default: break;
  }
  return s;
}

namespace {

int16_t Sample(double x) {
  // A volume above 1 would overflow the 16-bit sample: clip instead of wrapping.
  return static_cast<int16_t>(std::clamp(RoundHalfAway(x), -32768L, 32767L));
}

}  // namespace

// Each duration is rounded to whole frames, and antenna 5 uses only dur[0] with freq[0] and
// freq[1]. frames holds two samples per frame: leading silence, then the pulse, then trailing
// silence, all zero-initialised.
PulseBuffer PulseSynthesize(int antenna, const double* freq, const double* dur, double vol, int n,
                            int output_class) {
  PulseBuffer p;
  const double r = kOutputRate;
  std::vector<long> lengths;
  if (antenna == 5) {
    lengths.push_back(static_cast<long>(dur[0] * r + 0.5));
    p.seconds = dur[0];
  } else {
    for (int k = 0; k < n; ++k) {
      lengths.push_back(static_cast<long>(dur[k] * r + 0.5));
      p.seconds += dur[k];
    }
  }
  long total = 0;
  for (long l : lengths) total += std::max(0L, l);
  p.samples = total;
  PulseSilence silence = PulseSilenceOf(output_class);
  p.frames.assign(static_cast<size_t>(2 * (silence.lead + total + silence.trail)), 0);
  int16_t* out = p.frames.data() + 2 * silence.lead;

  if (antenna == 5) {
    // A linear sweep from freq[0] toward freq[1]: the phase (w0 + dw * i / L) * i / r gives both
    // channels the same tapered sample.
    const double w0 = 2 * M_PI * freq[0], dw = 2 * M_PI * (freq[1] - freq[0]);
    const long L = total;
    for (long i = 0; i < L; ++i) {
      double s = TaperWindow(i, L) * std::sin((w0 + dw * i / L) * i / r) * vol * 32767;
      out[2 * i] = out[2 * i + 1] = Sample(s);
    }
    return p;
  }
  // The tones go out last first: segment k carries tone n-1-k.
  const bool left_ahead = output_class == 6 || output_class == 9 || output_class == 10;
  long start = 0;
  for (int k = 0; k < n; ++k) {
    const int f = n - 1 - k;
    const long m = std::max(0L, lengths[static_cast<size_t>(f)]);
    const double w = 2 * M_PI * freq[f] / r;
    for (long i = 0; i < m; ++i) {
      const double j = static_cast<double>(i - m / 2);
      // Gaussian envelope centred on the segment: at its ends j = ±m/2, so the factor is exp(-4.5)
      // ≈ 0.011.
      const double e = std::exp(-18.0 * j * j / (static_cast<double>(m) * static_cast<double>(m)));
      const double pl = w * static_cast<double>(left_ahead ? i + 1 : i), pr = w * static_cast<double>(i);
      out[2 * (start + i)] = Sample(std::sin(pl) * e * vol * 32767);
      out[2 * (start + i) + 1] = Sample(std::cos(pr) * e * vol * 32767);
    }
    start += m;
  }
  return p;
}

int ReceiveBytesPerSample(int input_class) { return input_class >= 6 && input_class <= 11 ? 4 : 2; }

// Adds the largest quarter delay so every delayed read in ReceiveConvert has recorded frames; the
// product is truncated toward zero.
long ReceiveFrameCount(double seconds, const double* quarter, int n, double rate) {
  double t = seconds;
  if (quarter != nullptr && n > 0) t += *std::max_element(quarter, quarter + n);
  return static_cast<long>(rate * t);
}

namespace {

// A sample read from the frames as one load of its own type (the frames are in the machine's
// byte order, each sample at its natural alignment: the sanitizer build checks that). Not a
// memcpy into a local: in the sanitizer build that local lives on the stack, poisoned and
// checked at every sample; nor an unaligned load, which the thread checker takes on its slow
// path.
template <class T>
T LoadSample(const uint8_t* at) {
  typedef const T __attribute__((may_alias)) Aliased;
  return *reinterpret_cast<Aliased*>(at);
}

// Channel ch of frame i as a signed value (32-bit containers: the raw container).
inline long ChannelValue(const void* frames, int bytes, size_t i, int ch) {
  const uint8_t* base = static_cast<const uint8_t*>(frames);
  if (bytes == 2) return LoadSample<int16_t>(base + (2 * i + ch) * 2);
  return LoadSample<int32_t>(base + (2 * i + ch) * 4);
}

}  // namespace

// Skips the first frames: 4096 for 16-bit samples, or 2048 at both start and end for 32-bit
// samples (count 10000 reads frames 2048..7951). The result is the larger channel span over the
// smaller, so at least 1; a flat channel or too few frames gives MISSING_VALUE.
double BeamSwitchRatio(const void* frames, size_t count, int bytes) {
  size_t first = 0, end = 0;
  if (bytes == 2) {
    first = 4096;
    end = count;
  } else if (bytes == 4) {
    first = 2048;
    end = count > 4096 ? 2048 + (count - 4096) : 0;
  }
  if (frames == nullptr || end <= first) return MISSING_VALUE;
  // Per channel, in scalars rather than arrays indexed by channel (kept in registers in the
  // sanitizer build too).
  long lo_left = 0, hi_left = 0, lo_right = 0, hi_right = 0;
  // 32-bit containers are shifted right by 8 before the spans are taken.
  const int shift = bytes == 4 ? 8 : 0;
  for (size_t i = first; i < end; ++i) {
    const long l = ChannelValue(frames, bytes, i, 0) >> shift, r = ChannelValue(frames, bytes, i, 1) >> shift;
    if (i == first || l < lo_left) lo_left = l;
    if (i == first || l > hi_left) hi_left = l;
    if (i == first || r < lo_right) lo_right = r;
    if (i == first || r > hi_right) hi_right = r;
  }
  double left = static_cast<double>(hi_left - lo_left), right = static_cast<double>(hi_right - lo_right);
  double small = std::min(left, right), large = std::max(left, right);
  return small == 0 ? MISSING_VALUE : large / small;
}

// Antennas 2 and 5 are suspect below min_vertical, the others above max_inclined. A missing ratio
// is never suspect.
bool BeamSwitchSuspect(int antenna, double ratio, double min_vertical, double max_inclined) {
  if (ratio == MISSING_VALUE) return false;
  if (antenna == 2 || antenna == 5) return ratio < min_vertical;
  return ratio > max_inclined;
}

// q is the quarter delay in frames, split into whole frames qi and fraction qf. For q = 2.25,
// right samples i+2 and i+3 give r0 + 0.25 (r1 - r0), added to left sample i. When q is zero or i
// + qi + 1 reaches count, only right sample i is used. An unsupported width fills out with zeros.
void ReceiveConvert(const void* frames, size_t count, int bytes, double quarter, double rate, double factor,
                    float* out) {
  if (bytes != 2 && bytes != 4) {
    std::fill(out, out + count, 0.0f);
    return;
  }
  const double scale = bytes == 2 ? kVolts16 : kVolts32;
  const double q = rate * quarter;
  const size_t qi = static_cast<size_t>(q);
  const double qf = q - static_cast<double>(qi);
  for (size_t i = 0; i < count; ++i) {
    double v;
    if (q == 0 || i + qi + 1 >= count) {
      v = static_cast<double>(ChannelValue(frames, bytes, i, 1));
    } else {
      double r0 = static_cast<double>(ChannelValue(frames, bytes, i + qi, 1));
      double r1 = static_cast<double>(ChannelValue(frames, bytes, i + qi + 1, 1));
      v = static_cast<double>(ChannelValue(frames, bytes, i, 0)) + r0 + qf * (r1 - r0);
    }
    out[i] = static_cast<float>(v * factor / scale);
  }
}

// Codes 0..21 and 32..35 have names; any other code reads UNKNOWN_ERROR, and a null name prints as
// empty. The text lives in one static buffer, so each call overwrites the text returned by the
// previous call.
const char* MmErrorText(const char* name, int code) {
  static char text[256];
  static const char* const kNames[] = {
      "MMSYSERR_NOERROR",     "MMSYSERR_ERROR",      "MMSYSERR_BADDEVICEID", "MMSYSERR_NOTENABLED",
      "MMSYSERR_ALLOCATED",   "MMSYSERR_INVALHANDLE", "MMSYSERR_NODRIVER",   "MMSYSERR_NOMEM",
      "MMSYSERR_NOTSUPPORTED", "MMSYSERR_BADERRNUM", "MMSYSERR_INVALFLAG",   "MMSYSERR_INVALPARAM",
      "MMSYSERR_HANDLEBUSY",  "MMSYSERR_INVALIDALIAS", "MMSYSERR_BADDB",     "MMSYSERR_KEYNOTFOUND",
      "MMSYSERR_READERROR",   "MMSYSERR_WRITEERROR", "MMSYSERR_DELETEERROR", "MMSYSERR_VALNOTFOUND",
      "MMSYSERR_NODRIVERCB",  "MMSYSERR_MOREDATA",
  };
  static const char* const kWaveNames[] = {"WAVERR_BADFORMAT", "WAVERR_STILLPLAYING", "WAVERR_UNPREPARED",
                                           "WAVERR_SYNC"};
  const char* err = "UNKNOWN_ERROR";
  if (code >= 0 && code <= 21) err = kNames[code];
  if (code >= 32 && code <= 35) err = kWaveNames[code - 32];
  std::snprintf(text, sizeof text, "%s --> %s", name != nullptr ? name : "", err);
  return text;
}
