// The shape test of a fixed reflector's echo (mast, building) in one row of a gate's
// spectrum: part of the numeric core, so that both evaluations take the same test.
#pragma once

#include "measuring/measure/echo_sums.h"

// Lines of the rows the test reads (the completed spectrum's lines 16..47).
inline constexpr int kFixedEchoRowLines = 32;

// Part of a row's centre line beyond the air's echo (extended to it) that makes a fixed echo.
inline constexpr double kFixedEchoExcess = 0.6;
// A reflector's echo about the centre as the window shapes it: the two sides differ by at most
// this part of the centre line, one line off it holds at most the shoulder's part of it and two
// lines off the flank's; an air peak beside it counts from this part of the centre line, and
// the centre line counts from this part of the air's peak.
inline constexpr double kFixedEchoAsymmetry = 0.1, kFixedEchoShoulder = 0.75, kFixedEchoFlank = 0.3,
                        kFixedEchoAirWeight = 0.1;
// Beside the air (not symmetric about the centre) the centre line counts from this part of the
// air's peak.
inline constexpr double kFixedEchoBesideWeight = 0.3;

// A reflector returns far more from its range than the air does a gate away: its centre line
// stands many times above the same line of the neighbouring gate that holds less (a mast ten
// decibels over the air stood 1,100-2,400 times above it in five- and one-minute spectra).
// An air echo near zero Doppler whose speckle gives it a reflector's shape changes more
// smoothly from gate to gate, and drags nothing: in one-minute spectra of open sites it stood
// up to 15 times above its neighbours, and once, in a stable night's narrow spectra, 72 times.
// So in one-minute spectra a gate's line counts as a reflector's where it stands the second
// factor above them on one beam alone, or the first on two inclined beams of the gate at once
// (a mast or building is seen by the beams that pass it; speckle comes on one beam at a time;
// the mast's beams stood 120-2,400 times above their neighbours). The classic evaluation's
// blocks of five minutes and more take the first factor on each beam.
inline constexpr double kFixedEchoJump = 30.0, kFixedEchoJumpAlone = 300.0;

// Whether a gate's centre line `here` (linear, noise removed) jumps `factor` times above the
// same line of its neighbouring gates `below` and `above` (NaN where the gate has no such
// neighbour): above the smaller of them, or above `floor` (the noise at that line) where that
// is larger. False for a gate without neighbours.
bool FixedEchoStandsOut(double here, double below, double above, double floor, double factor = kFixedEchoJump);

// Whether the centre line c of a row of linear powers (noise removed) holds more than the
// air's echo reaching over it. spacing 2: a half-length window's row (every second line
// measured).
bool FixedEchoPresent(const double* y, int c, int spacing);
// Whether such a row holds a fixed echo beside a separate peak of the air: one that drags the
// air's velocity towards zero unless it is taken away.
bool FixedEchoBesideAirPowers(const double* y, double centre, int spacing = 1);
