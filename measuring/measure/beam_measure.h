// BeamMeasure: one beam of one antenna on the devices, around the beam computation of
// beam.h: echo wait, noise capture, pulse, echo capture, gates and spectra into the sums.
#pragma once
#include <atomic>

#include "measuring/station/settings.h"
#include "measuring/measure/beam.h"
#include "measuring/measure/echo_sums.h"

// The beam settings of antenna a as they are in force (settings read without a lock).
BeamSettings BeamSettingsOf(int a, const AntennaRecord& rec);

// With no sums: computes the derived values of antenna a and sleeps the echo wait. With
// sums: measures the beam and adds its spectra to both blocks. Runs on MeasureThread only.
void BeamMeasure(int a, AntennaRecord& rec, SpectraSumsBlock* sumsAve, SpectraSumsBlock* sumsInst);

// Frequency resolution (Hz) of each acoustic antenna's last measurement, written by the beam
// measurement and read by the frequency commands on the command thread (hence atomic);
// 0 = not measured yet. The largest is the least distance between two
// transmit frequencies (read by the frequency commands).
extern std::atomic<double> FreqResolution[5];
double FreqMinDistance();

// MeasureSleepMs: measuring/station/helper_programs.h.
#include "measuring/station/helper_programs.h"
