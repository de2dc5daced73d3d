// Quilvex, the data repeater: stores the measuring system's data lines as current-block files
// and daily archives; runs under the service host until it is stopped.
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>

#include "Source/BUFFER.h"
#include "Source/CHAIN.h"
#include "Source/COM.h"
#include "Source/PIPES.h"
#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "platform/root/root.h"
#include "relay/Quilvex/quilvex.h"
#include "platform/buildinfo/arguments.h"
#include "platform/service/service.h"

int main(int argc, char** argv) {
  // A stop sent right after the start is held for the service host instead of ending the
  // process by the signal; made folders and files are not open to others whatever the mask.
  zx::service::PrepareServiceProcess();
  static const zx::ProgramUsage usage{"Quilvex", "[LINK] | --help | --version",
                                      "The data repeater: stores the data lines of n1 (a second instance: n2) (LINK: a start parameter naming the input port)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kStartParameters); done >= 0)
    return done;
  DataInstallHooks();
  // A file that may not grow further (a size limit) must fail the write like a full disk,
  // which the store reports and survives, not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "Quilvex";
  const char* service_name = DataText(2);
  char key[300];
  DataServiceKey(program, key, sizeof key);
  tzset();
  BufferInit();
  LinkInit();
  LinkUseDataReader(true);
  PipeInit();
  RegistrySetBaseKey(key);

  // The second instance reports under its own event source.
  const char* source = "Quilvex";
  char name[128];
  if (ExeBaseName(name, sizeof name, program)) {
    char second_key[300];
    DataServiceKey(name, second_key, sizeof second_key);
    RegistryScopedBaseKey scoped(second_key);
    uint32_t second = 0;
    if (RegistryReadDword("SecondDataService", &second) == 4 && second != 0) source = "Quilvex2";
  }

  // Each instance keeps its own block across a restart, under its service name.
  const std::string instance = ExeBaseName(name, sizeof name, program) ? name : "Quilvex";
  DataStoreKeepBlockIn(zx::StatePath("run/" + instance + ".block", true).c_str());

  const int ran = ServiceRun(source, service_name, ProcessData);

  PipeExit();
  LinkExit();
  DataStoreClose();
  BufferExit();
  ChainExit();
  return ran ? 0 : 1;  // a service that could not run says so in its exit code too
}
