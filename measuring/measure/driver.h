// The SODAR driver's start and stop, as the service shell calls them.
#pragma once

// Starts the measurement (port writer and MeasureThread). 0 started.
int DriverStart();
// Stops the measurement; a second call finds it stopped and does nothing.
int DriverStop();
