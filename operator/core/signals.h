// Ending the program by a signal: SIGTERM, SIGHUP (also a closed terminal) and SIGINT are
// taken by a thread of their own (never in a handler), which runs the program's ending
// step, so that the host session is given back as on Exit instead of staying held until
// the communication service notices the silence.
#pragma once
#include <functional>

namespace pultara {

// The signals taken: SIGTERM, SIGHUP, SIGINT.
// Blocks them in the calling thread (call it first in main, before any other thread starts,
// so every thread inherits the mask) and starts the thread that waits for them. On the first
// one it calls onSignal(signal number) on that thread; onSignal ends the process.
void StartSignalLogout(std::function<void(int)> onSignal);

}  // namespace pultara
