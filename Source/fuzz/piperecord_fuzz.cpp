// What a client writes to a served pipe, through the real pipe server: messages of any
// length (too short for a header, oversize, texts without NUL, pieces with StatusMore, an
// end byte that is not 0). The server must answer every record it reads with one whole
// record, collect the pieces of a request and hand DispatchRequest a text that ends inside
// the length it is given; what it cannot read it drops without answering.
//
// Each message is a length byte and that many bytes (up to 255, above the record's 160).
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Source/HOOKS.h"
#include "Source/PIPES.h"
#include "Source/tests/report_double.h"

int DispatchRequest(char* text, uint32_t length, PipeRecord* request, PipeRecord* reply);

namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\FUZZ";
std::string g_root;
std::atomic<uint32_t> g_dispatched{0};

void Stop() {
  PipeExit();
  std::filesystem::remove_all(g_root);
}

void SetupOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/pipes_fuzz_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) __builtin_trap();
  g_root = tmpl;
  setenv("ZARIX_ROOT", tmpl, 1);
  unsetenv("ZarixRoot");
  service_hooks.dispatchRequest = DispatchRequest;
  if (PipeInit() != 0 || PipeStartServer(kPipe) != 0) __builtin_trap();
  std::atexit(Stop);
}

// One exchange; the reply's size (0 when the server dropped the client).
ssize_t Exchange(const void* data, size_t size, PipeRecord* reply) {
  zx::pipe::ConnectError error;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 1000; ++tries) fd = zx::pipe::Connect(kPipe, error);
  if (fd < 0) __builtin_trap();
  if (zx::pipe::Send(fd, data, size) != static_cast<ssize_t>(size)) {
    zx::pipe::Close(fd);
    return 0;
  }
  std::memset(reply, 0, sizeof *reply);
  const ssize_t got = zx::pipe::Receive(fd, reply, sizeof *reply, 10000);
  zx::pipe::Close(fd);
  return got;
}

}  // namespace

// Swapped addresses and the text's length and last byte; the text must end inside length.
int DispatchRequest(char* text, uint32_t length, PipeRecord* request, PipeRecord* reply) {
  if (text == nullptr || length == 0 || text[length - 1] != '\0') __builtin_trap();
  if (std::strlen(text) != length - 1) __builtin_trap();
  PipeClearRecord(reply);
  PipeSetHeader(reply, request->receiver, request->sender, request->type, request->session);
  std::snprintf(reply->text, sizeof reply->text, "%u", length - 1);
  ++g_dispatched;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetupOnce();
  ClearReportedErrors();
  size_t at = 0;
  while (at < size) {
    const size_t n = data[at] < size - at - 1 ? data[at] : size - at - 1;
    const uint8_t* message = data + at + 1;
    at += 1 + n;
    PipeRecord reply;
    const ssize_t got = Exchange(message, n, &reply);
    const bool readable = n >= offsetof(PipeRecord, text) && n <= sizeof(PipeRecord);
    if (readable != (got == static_cast<ssize_t>(sizeof reply))) __builtin_trap();
    if (got > 0 && (reply.end != 0 || strnlen(reply.text, sizeof reply.text) == sizeof reply.text)) {
      __builtin_trap();
    }
  }
  // A last whole record ends any request still collecting pieces, so that the next input
  // starts with an empty buffer.
  PipeRecord last;
  PipeClearRecord(&last);
  PipeSetHeader(&last, AddrKomm, AddrData, CmdLine, 0);
  const uint32_t before = g_dispatched;
  PipeRecord reply;
  if (Exchange(&last, sizeof last, &reply) != sizeof reply || g_dispatched != before + 1) __builtin_trap();
  return 0;
}
