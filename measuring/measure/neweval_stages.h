// The stages of the new evaluation that NewEvaluator::Evaluate runs on one cycle, the routines
// they share, and the default stage table the measuring service installs at start.
//
// Every stage reads and writes the cycle's CycleProfiles arrays and sets GateFlags:
//   2  peak search: no combinable spectrum, a peak of the wrong shape or outside the axis
//   4  peak search: signal ratio of the combined spectrum below -5 dB
//   8  time consistency: velocity outside the band of its neighbours in height and time
//   9  spectral width: signal ratio below -2 dB; vertical gate whose oblique gate has 4, 2, 8;
//      peak search (with 2): a hum line beside the peak, or a row's first gate beside a hum
//   10 peak search: no neighbour spectra; time consistency: outlier with <= 3 supporters
//   11 spectral width: no usable spectrum, or the corrected width invalid or missing
//   5  echo test: the beam delivered no spectra for the gate this interval; velocity removed
//   7  echo test: no peak of the gate's own spectra stood out of the noise; velocity removed
#pragma once

#include <vector>

#include "measuring/measure/neweval.h"

// The stages, in the order Evaluate runs them.
void SignalLevelStage(NewEvaluator& ev, int slot);
void PeakSearchStage(NewEvaluator& ev, int slot, int a);
void EchoStage(NewEvaluator& ev, int slot, int a);
void WindStage(NewEvaluator& ev, int slot);
void SpectralWidthStage(NewEvaluator& ev, int slot, int a);
// Takes the wind away where every beam of one of its two directions carries flag 9.
void UnusableBeamsStage(NewEvaluator& ev, int slot);
void PhiSigmaStage(NewEvaluator& ev, int slot);
void BackscatterStage(NewEvaluator& ev, int slot);
void ClassLetterStage(NewEvaluator& ev, int slot);
void LayerStage(NewEvaluator& ev, int slot);
void ShearStage(NewEvaluator& ev, int slot);

// All of the above.
extern const NewEvalStageTable NewEvalDefaultStages;

// ---- Shared routines --------------------------------------------------------------------

// Appends to out/weights (weight 1.0) the existing spectra of antenna a of cycle X around
// height h: `down` gates below and up to `up` gates above the first gate reaching h, over
// X's frequency slots except slot 1, while fewer than `room` were appended. Returns how
// many were appended. lines: the spectra's FFT lines (ProfileCycle::LineSpectrum) instead.
int CollectNeighbours(const ProfileCycle& X, double h, int a, int room, int up, int down,
                      std::vector<const DopplerSpectrum*>& out, std::vector<double>& weights,
                      bool lines = false);
// Geometric-mean combination of the spectra (all pairs); null when none is present.
// Spectra on another axis than the first present one are left out.
std::unique_ptr<DopplerSpectrum> CombineNeighbours(const std::vector<const DopplerSpectrum*>& s,
                                                   const std::vector<double>& w);
// Tests the values of list 0 against their neighbours in height (gates g-4..g) and in time
// (lists 1..m-1); flags outliers with flag k and replaces well-supported ones by the mean.
void TimeConsistencyTest(bool vertical, std::vector<GateProfile*>& values,
                         std::vector<std::vector<GateFlags>*>& flags, int n, int k);
// Deselects the selected values (selection[i] != 0) outside the band around the terciles;
// m is the number selected. Returns the number still selected.
int TercileTest(const double* values, std::vector<char>& selection, int n, int m);
// The k-th smallest of a[0..n-1] (0-based); reorders a.
double QuickSelect(double* a, int n, int k);
// Smallest value above -1e10; 1e10 when there is none.
double MinAboveFloor(const double* values, int n);
// How deep each gate's window in height may reach where the profiles bend. reads[b][d]: beam
// b's velocity at each gate read through a window of depth d (d = 0: the gate's own spectra
// alone; missing where they showed no sure peak); maxDepth: the window's depth at each gate
// where the profiles are straight. A window reads a straight profile as it stands, but a
// bent one as a mean over its depth (a jet's nose some 2.5 m/s low over five gates). A gate
// keeps maxDepth unless its full window's readings differ from its own by more than the own
// readings' noise explains (chi-square over the beams, exceeded in one gate of twenty) and the
// windows of the gates beside it are pulled the same way (a bend, not an error of the gate's
// own reading); then its depth is the one whose bias (from the bend so measured) and noise
// weigh least. scatter: one gate's own reading's noise (m/s); missing: from the profiles'
// second differences. opposite[b]: the beam that looks the other way (-1: none); where opposite
// beams' windows differ from their own readings alike rather than mirrored, the gate keeps its
// window (what one beam hears of its own is no bend of the wind).
std::vector<int> CurvedWindowDepths(const std::vector<std::vector<GateProfile>>& reads,
                                    const std::vector<int>& maxDepth, double scatter = MISSING_VALUE,
                                    const std::vector<int>& opposite = {});
// Gate g of the slot's cycle has no bad oblique peak (flags 2, 4) and no oblique beam without
// an echo or without spectra (flags 7, 5) among the antennas fed.
bool GateGood(const NewEvaluator& ev, int slot, int g);
