// The service host: plays the service control manager for one service process.
//
// Controls arrive as signals: SIGTERM or SIGINT = stop, SIGUSR1 = pause, SIGUSR2 = continue,
// and ControlSignal() carrying the control as its value (what svcctl sends, see SendControl).
// They are taken with a signalfd on the dispatching thread (never in a signal handler) and
// handed to the registered handler there. The service's status goes to run/<Name>.status
// and its pid to run/<Name>.pid under the state root; <Name> is the base name of the
// process's argv[0], the name the service was started under.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zx::service {

// Service states with their Windows values.
enum : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Controls handed to the handler.
enum : uint32_t { kControlStop = 1, kControlPause = 2, kControlContinue = 3, kControlInterrogate = 4 };

// Controls a status accepts.
enum : uint32_t { kAcceptStop = 1, kAcceptPauseContinue = 2 };

// Exit code the host reports when the service's main returned without reporting STOPPED.
constexpr uint32_t kExitProcessAborted = 1067;

using MainFunction = void (*)(int argc, char** argv);
using HandlerFunction = void (*)(uint32_t control);

// The real-time signal whose value is a control (kControlStop, kControlPause,
// kControlContinue). Signals of one real-time number queue and are taken in the order they
// were sent; two different plain signals pending at once are taken lowest number first, so a
// pause sent right after a continue (SIGUSR1 after SIGUSR2) would be handled before it and
// the service left running.
int ControlSignal();

// Sends a control to the service process `pid` through ControlSignal(). 0, or an errno value.
int SendControl(pid_t pid, uint32_t control);

// Blocks the control signals in the calling thread (threads created later inherit this) and
// ignores SIGPIPE. RunDispatcher does it too; a program that starts threads before it calls
// this first so that no thread of it takes a control signal's default action.
void BlockControlSignals();
// What every service does first thing in main, before anything that may take time or start
// a thread: BlockControlSignals (a stop sent right after the start is then held for the
// dispatcher instead of ending the process by the signal) and LimitCreationModes (folders
// 0750, files 0640 at most whatever the mask it was started under). RunDispatcher does it too.
void PrepareServiceProcess();

// Runs the service: writes the pid file, calls main(argc, argv) on a thread of its own with
// argv[0] = the service name and argv[1..] = the process's arguments, delivers controls until
// main returns, then removes the pid file. Returns 0, or an errno value when it could not run
// (main was not called). When main returned without reporting STOPPED, the host reports it
// with kExitProcessAborted.
int RunDispatcher(MainFunction main);
// The same with an explicit argv (argv[0]'s base name is the service name).
int RunDispatcher(MainFunction main, const std::vector<std::string>& argv);

// Registers the control handler of the running service. 0, or ENOENT outside RunDispatcher.
int RegisterHandler(HandlerFunction handler);

// Reports the status (written atomically to the status file). 0, or an errno value.
// Once STOPPED has been reported, later calls change nothing.
// A stop that arrives while the status accepts no stop is held and delivered as soon as
// a status accepts it.
int SetStatus(uint32_t state, uint32_t exit_code, uint32_t checkpoint, uint32_t wait_hint,
              uint32_t controls_accepted);

struct Status {
  uint32_t state = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint = 0;
  uint32_t exit_code = 0;
  uint32_t controls_accepted = 0;
  pid_t pid = 0;
};

// Reads run/<name>.status. 0, ENOENT when there is none, EINVAL when it cannot be parsed,
// ENXIO when something else than a regular file lies under the name (never waiting on it).
int ReadStatus(const std::string& name, Status& status);

// "RUNNING", "STOPPED", ... ("UNKNOWN" for other values).
const char* StateName(uint32_t state);

// True for a name usable as a service (and file) name: 1-64 of [A-Za-z0-9_.-], not
// starting with '.'.
bool ValidServiceName(const std::string& name);

std::string StatusPath(const std::string& name);
std::string PidPath(const std::string& name);

// The service name of this process (empty outside RunDispatcher).
std::string CurrentServiceName();

}  // namespace zx::service
