// The hooks through which the service frame, the link and the pipe server call Quilvex;
// main installs them.
#include "Source/COM.h"
#include "Source/HOOKS.h"
#include "Source/PIPES.h"
#include "Source/SERVICE.h"
#include "relay/Quilvex/quilvex.h"

namespace {

uint16_t ServiceInit(const char* parameters) { return DataServiceInit(parameters); }

int ServiceExit(void) { return 0; }

int ServiceOnPause(void) {
  PipeStopAll();
  LinkSuspend();
  return 0;
}

int ServiceOnContinue(void) {
  PipeRestartAll();
  LinkResume();
  return 0;
}

int DispatchRequest(char* text, uint32_t length, PipeRecord* request, PipeRecord* reply) {
  return DataDispatch(text, length, request, reply);
}

void ProcessReceived(int32_t buffer_id) { DataProcessReceived(buffer_id); }

// The link's reader asks for the port only while it is between connections.
int ReadProtocolPort(char* text, int interface_number) {
  DataLinkInterrupted();
  return DataReadProtocolPort(text, interface_number);
}

}  // namespace

void DataInstallHooks() {
  service_hooks.serviceInit = ServiceInit;
  service_hooks.serviceExit = ServiceExit;
  service_hooks.serviceOnPause = ServiceOnPause;
  service_hooks.serviceOnContinue = ServiceOnContinue;
  service_hooks.reportError = ServiceReportError;
  service_hooks.dispatchRequest = DispatchRequest;
  service_hooks.processReceived = ProcessReceived;
  service_hooks.readProtocolPort = ReadProtocolPort;
}
