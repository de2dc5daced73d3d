// The data repeater's pipe client: the library's exchange without its host route, so that a
// record for the host (a new block) also goes through the communication service's pipe.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "Source/COMMON.h"
#include "Source/SERVICE.h"
#include "platform/pipe/pipe.h"
#include "relay/Quilvex/quilvex.h"

namespace {

// A broken exchange sets the service's exit code when it is the first error; the next
// exchange that succeeds shows the communication service is back, and gives the code back.
// Only the link reader exchanges records.
bool g_broken_owns_exit_code = false;

void ReportBroken() {
  const bool exit_code_free = ServiceExitCode.load() == 0;
  ZX_REPORT(ErrorBrokenPipe);
  if (exit_code_free && ServiceExitCode.load() == ErrorBrokenPipe) g_broken_owns_exit_code = true;
}

void ExchangeWorked() {
  if (!g_broken_owns_exit_code) return;
  g_broken_owns_exit_code = false;
  uint32_t mine = ErrorBrokenPipe;
  ServiceExitCode.compare_exchange_strong(mine, 0);
}

}  // namespace

int DataPipeTransact(const char* text, uint32_t length, PipeRecord* request, PipeRecord* reply,
                     const char* pipe_name, uint32_t timeout_ms) {
  if (request == nullptr || reply == nullptr || pipe_name == nullptr || request->receiver == 0 ||
      request->sender == 0 || request->receiver == request->sender) {
    return 0;
  }
  PipeClientSemaphore.acquire();
  if (text == nullptr) length = 0;  // one record with an empty text
  PipeClearRecord(reply);
  int64_t remaining = timeout_ms != 0 ? timeout_ms : static_cast<int64_t>(length) * 4 + 5600;
  int result = 1;
  uint32_t done = 0;
  do {
    zx::pipe::ConnectError error;
    int fd;
    for (;;) {
      fd = zx::pipe::Connect(pipe_name, error);
      if (fd >= 0 || error != zx::pipe::ConnectError::Busy || remaining < 100) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      remaining -= 50;
    }
    if (fd < 0) {
      reply->status = StatusTimeout;
      result = 0;
      break;
    }
    uint32_t piece = length - done < static_cast<uint32_t>(kPipePieceMax) ? length - done : kPipePieceMax;
    std::memset(request->text, 0, sizeof request->text);
    if (piece > 0) std::memcpy(request->text, text + done, piece);
    request->end = 0;
    done += piece;
    request->status = done < length ? StatusMore : StatusOk;

    PipeRecord answer;
    std::memset(&answer, 0, sizeof answer);
    int wait = remaining > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(remaining);
    ssize_t sent = zx::pipe::Send(fd, request, sizeof *request);
    ssize_t got = sent == static_cast<ssize_t>(sizeof *request)
                      ? zx::pipe::Receive(fd, &answer, sizeof answer, wait)
                      : -1;
    zx::pipe::Close(fd);
    if (got <= 0) {
      if (!(got < 0 && errno == ETIMEDOUT)) ReportBroken();
      PipeClearRecord(reply);
      reply->status = StatusTimeout;
      result = 0;
      break;
    }
    std::memcpy(reply, &answer, sizeof answer);
    reply->text[kPipeTextSize - 1] = '\0';
    reply->end = 0;
  } while (done < length);
  if (result == 1) ExchangeWorked();
  PipeClientSemaphore.release();
  return result;
}
