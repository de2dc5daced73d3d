// What the station floor calls above itself. The program's main (or a test) installs the
// hooks before the settings are first loaded; a null hook is skipped. This and the
// measurement's MeasureHooks (measuring/measure/cycle.h) are the service's one way of calling
// upward: plain records of function pointers, never weak symbols.
#pragma once

struct StationHooks {
  // Reloads the heating settings; every settings load calls it (measurement side).
  int (*heatingLoadSettings)(int reselect) = nullptr;
};
extern StationHooks station_hooks;
