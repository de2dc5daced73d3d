// BeamMeasure: one beam of one antenna on the devices, around the beam computation of
// beam.h: echo wait, noise capture, pulse, echo capture, gates and spectra into the sums.
#pragma once
#include "measuring/control/variab.h"
#include "measuring/measure/beam.h"
#include "measuring/measure/echo_sums.h"

// The beam settings of antenna a as they are in force (settings read without a lock).
BeamSettings BeamSettingsOf(int a, const AntennaRecord& rec);

// With no sums: computes the derived values of antenna a and sleeps the echo wait. With
// sums: measures the beam and adds its spectra to both blocks. Runs on MeasureThread only.
void BeamMeasure(int a, AntennaRecord& rec, SpectraSumsBlock* sumsAve, SpectraSumsBlock* sumsInst);

// Sleeps ms of clock time in short steps; returns early (false) when drv_stop is set.
bool MeasureSleepMs(int64_t ms);
