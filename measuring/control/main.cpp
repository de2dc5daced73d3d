// Vandor, the measuring service: loads its settings, then runs under the service frame
// until it is stopped.
#include <clocale>
#include <ctime>

#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "measuring/control/scheduler.h"
#include "measuring/control/service_frame.h"
#include "measuring/measure/cycle.h"
#include "measuring/measure/heating.h"
#include "measuring/measure/measure_thread.h"
#include "measuring/station/hooks.h"
#include "measuring/station/settings.h"
#include "measuring/station/store_writer.h"
#include "platform/buildinfo/arguments.h"
#include "platform/service/service.h"
#include "sim/register.h"

int main(int argc, char** argv) {
  // A stop sent right after the start is held for the service host instead of ending the
  // process by the signal; made folders and files are not open to others whatever the mask.
  zx::service::PrepareServiceProcess();
  static const zx::ProgramUsage usage{"Vandor", "[--help | --version]",
                                      "The measuring service: drives the SODAR and serves n0-n2 (svcctl or systemd starts it)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kNone); done >= 0) return done;
  // The service frame's hooks first: the state check below may already report an error.
  ServiceInstallHooks();
  tzset();
  std::setlocale(LC_TIME, "");
  // Settings over a store that cannot be read would all be defaults, silently.
  if (!ServiceCheckState("Vandor")) return 1;

  char service_key[300];
  ShellServiceKeyFromPath(argc > 0 ? argv[0] : "", service_key, sizeof service_key);
  ShellReadImagePath(service_key);

  // The upward hooks of the lower floors and the simulator's backends, before anything runs.
  station_hooks.heatingLoadSettings = HeatingLoadSettings;
  MeasureHooksInstallService();
  MeasurementServiceHooks = false;  // installed here once; MeasurementStart leaves them as they are
  // The tick takes the scheduler's mutex (a statement holds it while it waits for the store)
  // and reads the store: it runs on the store's thread, asked for by the measurement at each
  // interval start, which never waits for it.
  measure_hooks.schedulerTick = [] { StoreJobLater(SchedulerTick); };
  zx::sim::RegisterBackends();

  RegistryClearBaseKey();
  SchedulerMutexCreate();
  SettingsInit();

  const int ran = ServiceRun("Vandor", "", ProcessMeasure);

  ServiceExit();
  SchedulerMutexClose();
  return ran ? 0 : 1;
}
