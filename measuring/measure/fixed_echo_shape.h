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

// Whether the centre line c of a row of linear powers (noise removed) holds more than the
// air's echo reaching over it. spacing 2: a half-length window's row (every second line
// measured).
bool FixedEchoPresent(const double* y, int c, int spacing);
// Whether such a row holds a fixed echo beside a separate peak of the air: one that drags the
// air's velocity towards zero unless it is taken away.
bool FixedEchoBesideAirPowers(const double* y, double centre, int spacing = 1);
