// The hooks through which the service frame, the link and the pipe server call Quilvex.
#include "Source/COM.h"
#include "Source/COMMON.h"
#include "Source/PIPES.h"
#include "Source/SERVICE.h"
#include "relay/Quilvex/quilvex.h"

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

int ReportError(const char* file, int line, uint32_t code) { return ServiceReportError(file, line, code); }

int DispatchRequest(char* text, uint32_t length, PipeRecord* request, PipeRecord* reply) {
  return DataDispatch(text, length, request, reply);
}

void ProcessReceived(int32_t buffer_id) { DataProcessReceived(buffer_id); }

// The link's reader asks for the port only while it is between connections.
int ReadProtocolPort(char* text, int interface_number) {
  DataLinkInterrupted();
  return DataReadProtocolPort(text, interface_number);
}
