// Vandor, the measuring service: loads its settings, then runs under the service frame
// until it is stopped.
#include <clocale>
#include <ctime>

#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "measuring/control/scheduler.h"
#include "measuring/control/shell.h"
#include "measuring/control/variab.h"

int main(int argc, char** argv) {
  tzset();
  std::setlocale(LC_TIME, "");

  char service_key[300];
  ShellServiceKeyFromPath(argc > 0 ? argv[0] : "", service_key, sizeof service_key);
  ShellReadImagePath(service_key);

  RegistryClearBaseKey();
  SchedulerMutexCreate();
  SettingsInit();

  ServiceRun("Vandor", "", ProcessMeasure);

  ServiceExit();
  SchedulerMutexClose();
  return 0;
}
