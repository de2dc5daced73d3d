// The computation of one beam: geometry and timing of the pulse and the captures, the range
// gates with their windows, the gate spectra and their sums (SpectraSums), and the averaging
// of the sums into a SpectraState block.
//
// Everything here is pure computation on explicit inputs; the device side (relays, playback,
// capture, sleeping) calls these functions around its own steps:
//   BeamEchoWaitMs -> BeamPrepare -> [noise capture] BeamProcessNoise -> [pulse, echo
//   capture] BeamProcessEcho -> BeamCountAdd.
#pragma once

#include <cstdint>

#include "measuring/measure/echo_sums.h"

// What one beam reads of the settings (a snapshot taken by the caller for antenna a).
struct BeamSettings {
  double minHeight = 30.0;     // min_height, m
  double step = 20.0;          // step, m
  double maxHeight = 210.0;    // max_height, m
  double noiseHeight = 270.0;  // noise, m
  double soundSpeed = 340.0;   // SoundSpeed, m/s
  double xmitFreq[kToneCount] = {};   // xmit_freq[f][a], Hz; tones in use are the leading > 0
  double zenithDeg[kToneCount] = {};  // zenith[f][a], degrees
  uint8_t range = 0;                  // range of the antenna
  double factorMinHeight = 0.0;       // FactorMinHeight, samples after the pulse end
  double rassXmitFrequency = 1.29e9;  // RassXmitFrequency, Hz
  bool useRoot3 = false;              // UseRoot3Attenuation
};

// Timing and FFT layout of one beam, derived from the settings (with AntennaDerived).
struct BeamPlan {
  int antenna = 0;
  int toneCount = 0;                        // n (the RASS antenna: 1)
  int fftSize = kFftMinSize;                // N
  int toneLine[kToneCount] = {};            // FFT line of each tone slot at size N
  double cosZenith[kToneCount] = {};        // cos(zenith[f][a])
  double toneDuration[kToneCount] = {};     // d[f], s; 0 for slots not in use
  double slant = 1.0;                       // z: cos(zenith[0][a]), 2.0 for RASS
  double zmin = 1.0;                        // smallest cos(zenith) of the tones in use
  double pulseLength = 0.0;                 // p, m
  double noiseSeconds = 0.0;                // length of the noise capture: 2N / 44100
  double noiseOffsetSeconds[kToneCount] = {};  // time of the noise height per tone
  double echoSeconds = 0.0;                 // length of the echo capture
  bool useQuarterPeriods = false;           // false for antenna 3 and the RASS antenna
  double quarterPeriod[kToneCount] = {};    // 0.25 / xmit_freq per tone in use
  int pulseCount = 0;                       // tone frequencies handed to the playback
  double pulseFreq[kToneCount] = {};
  double pulseDuration[kToneCount] = {};
  double pulseSeconds = 0.0;                // D: time to wait for the pulse
};

// The echo wait in ms before a beam (w'), less what has already passed since the last
// pulse. firstOfCycle: a is the first active antenna among 1..5 (or the RASS antenna with
// none of them active); such a wait is at least 1000 ms. The caller stores the result in
// ElapsedSincePulse and sleeps it when positive.
int32_t BeamEchoWaitMs(int a, const BeamSettings& s, bool firstOfCycle, int32_t elapsedSincePulse);

// Steps of the preparation: tones, pulse, FFT size, tone lines; fills the derived values of
// antenna a (gate times are left as they are) and returns the beam's plan.
BeamPlan BeamPrepare(int a, const BeamSettings& s, AntennaDerived& derived);

// RASS sweep half-width s (Hz) for sound speed c and the radio frequency.
double RassSweepHalfWidth(double soundSpeed, double rassXmitFrequency);

// Extra wait after the pulse write for an output device class, ms.
int32_t PulseClassDelayMs(int outputClass);

// Noise records 48 and 49 of each tone from the noise capture: tones[f] holds `samples`
// values (volts) for tone f. Writes their times into derived and adds their spectra into
// sumsAve / sumsInst (either may be null). Returns false when the FFT buffer could not be had.
bool BeamProcessNoise(const BeamPlan& plan, const BeamSettings& s, const float* const* tones,
                      int samples, AntennaDerived& derived, SpectraSumsBlock* sumsAve,
                      SpectraSumsBlock* sumsInst);

// Range gates of every tone from the echo capture; delaySeconds is dl, the time from the
// pulse end to the capture start. Writes the gate times into derived and adds the spectra.
// Returns false when the FFT buffer could not be had.
bool BeamProcessEcho(const BeamPlan& plan, const BeamSettings& s, const float* const* tones,
                     int samples, double delaySeconds, AntennaDerived& derived,
                     SpectraSumsBlock* sumsAve, SpectraSumsBlock* sumsInst);

// One beam added: the beam count of each given block grows by one.
void BeamCountAdd(SpectraSumsBlock* sumsAve, SpectraSumsBlock* sumsInst);

// Adds the 64 line powers of one spectrum of tone f to a record's sums.
void SpectraAccumulate(GateSums& rec, const double power[kLineCount], int f, bool useRoot3);

// What SpectraAverage needs besides the sums and the derived values.
struct AverageInputs {
  int antenna = 0;
  double xmitFreq = 0.0;    // xmit_freq[f][a]
  double soundSpeed = 340.0;
  bool useRoot3 = false;    // UseRoot3Attenuation
};

// Means, variances, noise removal and peak lines of tone f of one antenna into dst
// (instant: the instantaneous form with per-gate noise levels). vol and range of dst are
// left to the caller.
void SpectraAverage(SpectraBlock& dst, const SpectraSumsBlock& sums, const AntennaDerived& derived,
                    int f, const AverageInputs& in, bool instant);

// Objective noise level and spread of one gate spectrum (lines 2..61 of its mean).
void NoiseLevelHS(GateRecord& rec);

// Clears the spectra sums of all antennas (what the beam functions wrote into them since the
// last clear; the rest is zero already); withSensors also resets the sensor sums (level
// minimum +20, maximum -20).
void SpectraSumsClear(SpectraSums& sums, bool withSensors);
