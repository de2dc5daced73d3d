// BeamMeasure: one beam of one antenna on the devices, around the beam computation of
// beam.h: echo wait, noise capture, pulse, echo capture, gates and spectra into the sums.
#pragma once
#include <atomic>

#include "measuring/station/settings.h"
#include "measuring/measure/beam.h"
#include "measuring/measure/echo_sums.h"
#include "measuring/measure/measurement.h"

// The beam settings of antenna a as they are in force (settings read without a lock).
BeamSettings BeamSettingsOf(int a, const AntennaRecord& rec);

// With no sums: computes the derived values of antenna a into the record and sleeps the echo
// wait. With sums: measures the beam and adds its spectra to both blocks; the record keeps
// the pulse's end and length, the time since it and the beam-switch checks. Runs on
// MeasureThread only. Writes FreqResolution (measurement.h).
void BeamMeasure(Measurement& m, int a, AntennaRecord& rec, SpectraSumsBlock* sumsAve, SpectraSumsBlock* sumsInst);

// MeasureSleepMs: measuring/station/helper_programs.h.
#include "measuring/station/helper_programs.h"
