// Every request, from the pipe DATA_TO_KOMM or from the host link, routed by its receiver.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Source/COM.h"
#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "relay/Linvara/linvara.h"

namespace {

// Each forwarded request gives the other service this many milliseconds to answer.
constexpr uint32_t kForwardTimeoutMs = 5000;

void SetText(PipeRecord* record, const char* text) {
  // Clearing the whole buffer first leaves no bytes of an earlier text behind the terminator;
  // snprintf then cuts the text to the buffer and always terminates it.
  std::memset(record->text, 0, sizeof record->text);
  std::snprintf(record->text, sizeof record->text, "%s", text);
}

// Passes the request on to another service's pipe; that service's reply becomes ours.
void Forward(const char* text, PipeRecord* request, PipeRecord* reply, const char* pipe_name) {
  // Set before the transact, so the reply still says passed on unless the other service's answer
  // overwrites it.
  reply->status = StatusPassedOn;
  // The transact gets a copy, so anything written into its record leaves the caller's request as
  // it was.
  PipeRecord copy = *request;
  PipeTransact(text, static_cast<uint32_t>(std::strlen(text)), &copy, reply, pipe_name,
               kForwardTimeoutMs);
}

// A host sets the flag from its text and cancels any pending setting. Other senders act only while
// the flag is on: data arms the delayed setting when set_device_time is 0, and komm writes the
// device time at once when it is not.
void TimeSyncCommand(const PipeRecord* request) {
  if (request->sender == AddrHost) {
    // The request text may lack a terminator, so atoi reads a terminated copy. "1" gives 1, and a
    // non-numeric text gives 0, which turns syncing off.
    char text[kPipeTextSize];
    std::memcpy(text, request->text, sizeof text);
    text[kPipeTextSize - 1] = '\0';
    const uint32_t value = static_cast<uint32_t>(std::atoi(text));
    g_settings.time_sync = value;
    RegistryWriteDword("TimeSync", value);
    TimeSyncCancel();
    return;
  }
  if (g_settings.time_sync == 0) return;
  if (request->sender == AddrData) {
    if (g_settings.set_device_time == 0) TimeSyncFromData();
  } else if (request->sender == AddrKomm && g_settings.set_device_time != 0) {
    WriteDeviceTime();
  }
}

}  // namespace

void LocalCommand(const PipeRecord* request, PipeRecord* reply) {
  // Cases that set no status keep this one; CmdTimeSync leaves it refused with an empty text.
  reply->status = StatusRefused;
  std::memset(reply->text, 0, sizeof reply->text);
  switch (request->type) {
    case CmdLogin:
    case CmdLoginForce:
      SetText(reply, g_settings.baud_rate != 0 ? "T" : "N");
      reply->status = StatusOk;
      break;
    case CmdLogout: {
      HostLogoutRequested();
      reply->status = StatusOk;
      g_relisten = true;
      break;
    }
    case CmdStatus: {
      // Said while it is wrong: the link to the measuring system can go long after the start.
      char text[kPipeTextSize];
      const char sync = g_settings.time_sync != 0 ? '1' : '0';
      if (g_state == 1 && !LinkIsUp()) {
        // The size limit keeps the text to kPipePieceMax characters, and the first of them is the
        // sync flag '1' or '0'.
        std::snprintf(text, kPipePieceMax + 1, "%c%s: %s", sync, LinvaraText(3), LinvaraText(4));
      } else {
        std::snprintf(text, kPipePieceMax + 1, "%c%s", sync, LinvaraText(g_state == 1 ? 2 : 3));
      }
      SetText(reply, text);
      reply->status = StatusOk;
      break;
    }
    case CmdPoll:
      HostQueuePoll(request->text[0] == 'M', reply);
      break;
    case CmdTestInput:
      reply->status = ReceivedTestInput() == 0 ? StatusOk : StatusMore;
      break;
    case CmdTimeSync:
      TimeSyncCommand(request);
      break;
    case CmdPort:
      // Without this flag the port request falls through and is refused.
      if (g_no_error_service) {
        char text[kPipeTextSize];
        const std::string port = LinvaraPort();
        // With a baud rate the text is "port:baud"; with 0 it is the port alone.
        if (g_settings.baud_rate != 0) {
          std::snprintf(text, sizeof text, "%s:%u", port.c_str(), g_settings.baud_rate.load());
        } else {
          std::snprintf(text, sizeof text, "%s", port.c_str());
        }
        SetText(reply, text);
        reply->status = StatusOk;
        break;
      }
      [[fallthrough]];
    default:
      SetText(reply, kReplyNotPossible);
      reply->status = StatusRefused;
      break;
  }
}

int DispatchRequest(char* text, uint32_t length, PipeRecord* request, PipeRecord* reply) {
  // The text is NUL-terminated within length (the library guarantees it); stay inside it.
  const size_t text_length = text != nullptr ? strnlen(text, length) : 0;
  static char empty[1] = "";
  // A text that is null or has no NUL within length becomes empty, so the strlen calls below stay
  // inside the buffer.
  if (text == nullptr || text_length == length) text = empty;

  PipeClearRecord(reply);
  SetText(reply, kReplyPrefill);
  reply->sender = AddrKomm;
  reply->receiver = request->sender;
  reply->type = request->type;
  reply->session = HostSessionByte();

  // A failed session check answers "not logged in" and skips the routing.
  if (HostSessionCheck(request, reply) == 0) {
    reply->status = StatusNotLoggedIn;
    return 0;
  }
  switch (request->receiver) {
    case AddrKomm:
      LocalCommand(request, reply);
      break;
    case AddrError:
      Forward(text, request, reply, kPipeToError);
      break;
    case AddrData:
      Forward(text, request, reply, kPipeToData);
      break;
    case AddrHost: {
      reply->status = StatusPassedOn;
      PipeRecord header = *request;
      header.session = HostSessionByte();
      // The length counts the terminating NUL, so the text goes on terminated.
      HostQueuePut(text, static_cast<uint32_t>(std::strlen(text) + 1), &header);
      break;
    }
    case AddrDevice:
      reply->status = LinvaraLinkWrite(text, static_cast<uint32_t>(std::strlen(text) + 1)) == 0
                          ? StatusWritten
                          : StatusPassedOn;
      break;
    default:
      SetText(reply, kReplyUnknownReceiver);
      reply->status = StatusRefused;
      break;
  }
  return 0;
}
