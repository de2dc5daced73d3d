// Linvara, the communication service: host sessions on n3, the link to the measuring
// system, the pipe DATA_TO_KOMM. Runs under the service frame until it is stopped.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Source/BUFFER.h"
#include "Source/CHAIN.h"
#include "Source/COM.h"
#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "relay/Linvara/linvara.h"
#include "platform/buildinfo/arguments.h"

namespace {

// "SYSTEM\CurrentControlSet\Services\<name>\Parameters" with the program's name: argv[0]
// after its last '\' or '/' and any ':', cut at the first '.'.
void ParametersKey(const char* program, char* out, size_t size) {
  const char* base = program != nullptr ? program : "";
  for (const char* p = base; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
  }
  char name[128];
  std::snprintf(name, sizeof name, "%s", base);
  if (char* dot = std::strchr(name, '.')) *dot = '\0';
  std::snprintf(out, size, "SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters", name);
}

}  // namespace

int main(int argc, char** argv) {
  // First thing: the timer thread starts before the dispatcher and must not take the control
  // signals, and a stop sent right after the start is held instead of ending the process.
  zx::service::PrepareServiceProcess();
  static const zx::ProgramUsage usage{"Linvara", "[LINK] | --help | --version",
                                      "The communication service: host sessions on n3, the link to the measuring service (LINK: a start parameter naming the link's port)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kStartParameters); done >= 0)
    return done;
  LinvaraInstallHooks();
  LinvaraChooseLanguage();
  char key[256];
  ParametersKey(argc > 0 ? argv[0] : "", key, sizeof key);

  if (zx::registry::KeyExists(zx::registry::Hive::LocalMachine, kErrorServiceKey) == zx::registry::kOk) {
    g_no_error_service = false;
  }
  tzset();
  std::setlocale(LC_TIME, "");
  TimerStart();

  BufferInit();
  HostQueueInit();
  LinkInit();
  PipeInit();
  RegistrySetBaseKey(key);

  const int ran = ServiceRun(kLinvaraSource, LinvaraText(1), ProcessKomm);

  LinvaraStopWaits();
  TimerStop();
  ProtocolStopAll();
  HostQueueExit();
  HostLogout();
  PipeRemoveAll();
  PipeExit();
  LinkExit();
  BufferExit();
  RegistryClearBaseKey();
  ChainExit();
  RepeatClear();
  return ran ? 0 : 1;  // a service that could not run says so in its exit code too
}
