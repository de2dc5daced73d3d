// The sound side of the SODAR driver as plain computations: the transmit pulse with its
// envelope, channel layout and class silences; the receive format; the beam-switch check on a
// capture; the conversion of captured frames to volts; and the multimedia error texts.
// Settings come in as parameters, so every piece is fed directly in tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr double kOutputRate = 44100.0;  // the pulse is always played at this rate
inline constexpr double kVolts16 = 3276.7;      // 16-bit value per volt (+/-10 V full scale)
inline constexpr double kVolts32 = 2.1474181e8;  // 32-bit container value per volt

// trunc(x + 0.5) for x >= 0, trunc(x - 0.5) below.
long RoundHalfAway(double x);

// 1.0 in the middle half (n/4 < i < 3n/4, integer quarters), a raised cosine towards the ends.
double TaperWindow(long i, long n);

// Silence around the pulse for an output class, in frames at 44100 Hz.
struct PulseSilence {
  long lead = 0;
  long trail = 0;
};
PulseSilence PulseSilenceOf(int output_class);

// The transmit pulse of antenna a (0..5; 5 = RASS chirp from freq[0] to freq[1]).
struct PulseBuffer {
  std::vector<int16_t> frames;  // interleaved left, right; lead + pulse + trail frames
  long samples = 0;             // frames of the pulse alone
  double seconds = 0;           // sum of the tone durations
};
PulseBuffer PulseSynthesize(int antenna, const double* freq, const double* dur, double vol, int n,
                            int output_class);

// Bytes per captured sample for an input class: 4 (24 valid bits) for classes 6..11, else 2.
int ReceiveBytesPerSample(int input_class);

// Frames of a capture of T seconds, grown by the largest quarter period when given.
long ReceiveFrameCount(double seconds, const double* quarter, int n, double rate);

// Range ratio of the two channels (larger / smaller), MISSING_VALUE when the smaller range is 0
// or no frame is examined: frames after the first 4096 (16-bit), or frames - 4096 frames from
// frame 2048 (32-bit, values shifted right by 8).
double BeamSwitchRatio(const void* frames, size_t count, int bytes_per_sample);

// The plausibility check of one echo: vertical beams (antenna index 2 and 5) want one quiet
// channel, inclined beams two alike. True when the check fails.
bool BeamSwitchSuspect(int antenna, double ratio, double min_vertical_ratio, double max_inclined_ratio);

// Converts a capture to volts for one tone: the left channel plus the right channel a quarter
// period later (linearly interpolated), or the right channel alone where that runs past the
// capture or no quarter period is given; times factor (a3_factor for antenna 3, else 1).
void ReceiveConvert(const void* frames, size_t count, int bytes_per_sample, double quarter_seconds,
                    double rate, double factor, float* out);

// "name --> error name" for a multimedia result code, in a static buffer of 256 bytes. The
// caller reports the sound-device error and counts invalid handles.
const char* MmErrorText(const char* name, int code);
