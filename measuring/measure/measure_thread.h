// The measuring thread's start and stop: the service starts the measurement here (settings
// published, the service's steps installed, the first heating step, the driver opened,
// MeasureThread started) and stops it in the reverse order.
#pragma once

// Starts the measurement (the driver's port writer and MeasureThread). 0 started (or running
// already), -1 after a level-8 message.
int MeasurementStart();
// Stops the measurement: stop flag, pulse in flight closed, MeasureThread joined (a late one
// is said on stderr and still waited for), the driver closed. A second call finds it stopped
// and does nothing. 0, or -1 when MeasureThread did not end within 10 s.
int MeasurementStop();

// MeasurementStart installs the service's own steps (MeasureHooksInstallService) while this
// is true; the service installs them once itself and tests install their own, and clear it.
// Set before MeasurementStart, on the thread that starts the measurement.
extern bool MeasurementServiceHooks;
