// Dorvenna, the send service: runs under the service frame until it is stopped.
#include <cstdio>
#include <ctime>
#include <string>

#include "Source/BUFFER.h"
#include "Source/CHAIN.h"
#include "Source/COM.h"
#include "Source/MESSAGE.h"
#include "Source/PIPES.h"
#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "platform/paths/paths.h"
#include "relay/Dorvenna/send.h"
#include "platform/buildinfo/arguments.h"
#include "platform/service/service.h"

int main(int argc, char** argv) {
  // A stop sent right after the start is held for the service host instead of ending the
  // process by the signal; made folders and files are not open to others whatever the mask.
  zx::service::PrepareServiceProcess();
  static const zx::ProgramUsage usage{"Dorvenna", "[PORT] | --help | --version",
                                      "The send service: takes lines on n4 and passes them to the hosts on n5 and n6 (PORT: a start parameter in place of MessagePort)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kStartParameters); done >= 0)
    return done;
  SendInstallHooks();
  const char* name = SendServiceName();
  // The registry key follows the program's own name, as the service host starts it.
  const std::string base = zx::paths::ProgramBaseName(argc > 0 && argv[0] != nullptr ? argv[0] : "Dorvenna");
  char key[300];
  std::snprintf(key, sizeof key, "SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters", base.c_str());

  tzset();
  MessageUseSendTable(true);
  BufferInit();
  LinkInit();
  PipeInit();
  RegistrySetBaseKey(key);

  const int ran = ServiceRun("Dorvenna", name, ProcessSend);

  PipeExit();
  LinkExit();
  BufferExit();
  RegistryClearBaseKey();
  ChainExit();
  return ran ? 0 : 1;  // a service that could not run says so in its exit code too
}
