/*
 * Runs named-pipe servers, each on its own thread, and is the client that sends requests to them.
 * PipeNewServer lists a server under g_lock with a new id, PipeCreate makes its pipe and
 * PipeStartThread starts the thread. That thread takes one client at a time, gathers StatusMore
 * pieces in the server's buffer and passes the complete text to service_hooks.dispatchRequest.
 * PipeStop wakes the thread through its eventfd; PipeRemove also takes the server off the list and
 * frees it. PipeTransact sends a text in pieces, each over its own connection or as a host line.
 */
#include "Source/PIPES.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "Source/BUFFER.h"
#include "Source/CHAIN.h"
#include "Source/COMMON.h"
#include "Source/HOOKS.h"
#include "Source/MEMORY.h"
#include "Source/PROTOCOL.h"
#include "Source/SERVICE.h"
#include "Source/UTILITY.h"

// PipeTransact holds this from its checks to its return, so only one client exchange runs at a
// time in the process.
std::binary_semaphore PipeClientSemaphore{1};

namespace {

// Guards the pipe list (its nodes and current node), the id counter and the init flag.
std::mutex g_lock;
// -1 until PipeInit creates the chain, and again after PipeExit.
int32_t g_list = -1;
// Ids are handed out in rising order and are not reused while the process runs, so a stale id
// finds no server.
int32_t g_next_id = 1;
bool g_init = false;
// The host link of PipeTransact; set by the program before its pipes run.
std::atomic<ProtocolRecord*> g_host_link{nullptr};

// A connected client that never sends is given up after this long.
constexpr int kServerReadTimeoutMs = 10000;
// How long PipeStartThread waits for a new thread to set its ready flag.
constexpr int kPipeStartWaitMs = 2000;
// Pause between attempts to make a pipe again while its name cannot be created.
constexpr int kRecreateRetryMs = 1000;

// Walks the list to the node of server (made current); true when found. Caller holds g_lock.
bool FindNode(PipeServer* server) {
  // Leaves the found node as the chain's current node. PipeRemove relies on this for ChainRemove,
  // which is why the caller must hold g_lock.
  if (ChainRewind(g_list) == nullptr) return false;
  for (void* d = ChainCurrent(g_list); d != nullptr; d = ChainNext(g_list)) {
    if (d == server) return true;
  }
  return false;
}

// The same walk by id, which also moves the current node; the caller holds g_lock.
PipeServer* LookupLocked(int32_t id) {
  if (ChainRewind(g_list) == nullptr) return nullptr;
  for (void* d = ChainCurrent(g_list); d != nullptr; d = ChainNext(g_list)) {
    auto* s = static_cast<PipeServer*>(d);
    if (s->id == id) return s;
  }
  return nullptr;
}

// A thread checks that its server is still listed before it touches the server.
bool IsListed(PipeServer* server) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_init && FindNode(server);
}

// The eventfd is non-blocking, so the reads stop once the counter is empty. A leftover stop signal
// would otherwise end the next thread at once.
void Drain(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

void FreeServer(PipeServer* server) {
  if (server->wake_fd >= 0) ::close(server->wake_fd);
  if (server->name != nullptr) LocalFree(server->name);
  delete server;
}

// Puts a NUL in the last text byte so that strnlen and text uses stay inside the record, whatever
// the peer sent.
void ForceText(PipeRecord* record) {
  record->text[kPipeTextSize - 1] = '\0';
  record->end = 0;
}

void PauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void PipeSetHostLink(ProtocolRecord* record) { g_host_link.store(record); }

// Repeated calls after a success return 0 without doing anything; the whole start runs under
// g_lock.
int PipeInit(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_init) return 0;
  if (BufferInit() != 0) return 1;
  ChainInit();
  if (ChainCreate(&g_list) != 0) {
    ReportError(__FILE__, __LINE__, MessageListNotCreated);
    return 1;
  }
  g_init = true;
  return 0;
}

// Servers are removed first, without g_lock held, because PipeRemoveAll takes the lock itself;
// only then is the chain destroyed.
void PipeExit(void) {
  PipeRemoveAll();
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_list >= 0 && ChainDestroy(&g_list) != 0) {
    ReportError(__FILE__, __LINE__, MessageListNotReleased);
  }
  g_list = -1;
  g_init = false;
}

// Each failure path releases what was already made (buffer, name, eventfd) before returning null.
// The server is listed only after all of them exist.
PipeServer* PipeNewServer(const char* pipe_name) {
  if (pipe_name == nullptr) return nullptr;
  auto* server = new (std::nothrow) PipeServer;
  if (server == nullptr) {
    ReportError(__FILE__, __LINE__, ErrorNotEnoughMemory);
    return nullptr;
  }
  if (BufferCreate(&server->buffer_id) != 0) {
    ReportError(__FILE__, __LINE__, MessageBufferNotCreated);
    FreeServer(server);
    return nullptr;
  }
  server->name_size = static_cast<uint32_t>(std::strlen(pipe_name) + 1);
  server->name = static_cast<char*>(LocalAlloc(kMemZeroInit, server->name_size));
  if (server->name == nullptr) {
    ReportError(__FILE__, __LINE__, ErrorNotEnoughMemory);
    BufferDelete(&server->buffer_id);
    FreeServer(server);
    return nullptr;
  }
  std::memcpy(server->name, pipe_name, server->name_size);
  // Stands in for the pipe's security descriptor: the wake-up of a stop (the peer check
  // itself is the pipe layer's).
  server->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->wake_fd < 0) {
    ReportError(__FILE__, __LINE__, static_cast<uint32_t>(errno));
    BufferDelete(&server->buffer_id);
    FreeServer(server);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  // Without PipeInit there is no list, and the server is released as if the insert had failed.
  if (!g_init || ChainInsertAfter(g_list, server) != 0) {
    ReportError(__FILE__, __LINE__, ErrorUnknownId);
    BufferDelete(&server->buffer_id);
    FreeServer(server);
    return nullptr;
  }
  server->id = g_next_id++;
  return server;
}

// Any earlier pipe of this server is removed first, so it can also be used to make the pipe again.
int PipeCreate(PipeServer* server) {
  if (server == nullptr) return 1;
  zx::pipe::Remove(server->pipe, server->name);
  if (zx::pipe::Create(server->name, server->pipe) != 0) {
    ReportError(__FILE__, __LINE__, static_cast<uint32_t>(errno));
    return 1;
  }
  return 0;
}

int PipeStartThread(int32_t id) {
  PipeServer* server = PipeLookup(id);
  if (server == nullptr) {
    ReportError(__FILE__, __LINE__, ErrorUnknownId);
    return 1;
  }
  // A finished thread must be joined before a new one is assigned, because assigning to a joinable
  // std::thread ends the program. The stop flag and wake cover a thread that is still running.
  if (server->thread.joinable()) {  // a thread that ended by itself
    server->stop = true;
    uint64_t one = 1;
    (void)!::write(server->wake_fd, &one, sizeof one);
    server->thread.join();
  }
  Drain(server->wake_fd);
  server->stop = false;
  __atomic_store_n(&server->ready, 0u, __ATOMIC_RELEASE);
  try {
    server->thread = std::thread(PipeServerThread, server);
  } catch (const std::system_error& e) {
    ReportError(__FILE__, __LINE__, static_cast<uint32_t>(e.code().value()));
    return 1;
  }
  // The new thread sets ready to 1 right after its start checks. A nonzero result of UtilWaitFlag
  // counts as started; otherwise the result is 1 without a report here.
  return UtilWaitFlag(&server->ready, kPipeStartWaitMs) != 0 ? 0 : 1;
}

// A failure at any of the three steps reports MessagePipeNotCreated, and any server already made
// is removed again.
int PipeStartServer(const char* pipe_name) {
  PipeServer* server = PipeNewServer(pipe_name);
  if (server != nullptr && PipeCreate(server) == 0 && PipeStartThread(server->id) == 0) return 0;
  ReportError(__FILE__, __LINE__, MessagePipeNotCreated);
  if (server != nullptr) PipeRemove(server->id);
  return 1;
}

void PipeServerThread(PipeServer* server) {
  if (server == nullptr || !IsListed(server)) {
    ReportError(__FILE__, __LINE__, ErrorUnknownId);
    return;
  }
  server->thread_id = ::gettid();
  // Set before the loop so that PipeStartThread's wait ends even while no client connects.
  __atomic_store_n(&server->ready, 1u, __ATOMIC_RELEASE);
  while (!server->stop) {
    // A pipe lost earlier is made again here. Until that works, the thread waits kRecreateRetryMs
    // or until a stop wakes it.
    if (server->pipe.fd < 0 && PipeCreate(server) != 0) {
      // The pipe could not be made again (the name is taken): retry now and then.
      pollfd wake{server->wake_fd, POLLIN, 0};
      ::poll(&wake, 1, kRecreateRetryMs);
      continue;
    }
    int client = zx::pipe::Accept(server->pipe.fd, server->wake_fd);
    if (client < 0) {
      // ECANCELED comes from the wake of PipeStop, which ends the thread without a report.
      if (errno == ECANCELED || server->stop) break;
      if (errno == EACCES) continue;  // a peer the pipe does not admit
      ReportError(__FILE__, __LINE__, static_cast<uint32_t>(errno));
      // Any other accept failure gets a new pipe. PipeRecreate clears ready, so it is set back to
      // 1 for the running thread.
      PipeRecreate(server);
      __atomic_store_n(&server->ready, 1u, __ATOMIC_RELEASE);
      continue;
    }
    PipeRecord request;
    std::memset(&request, 0, sizeof request);
    ssize_t got = zx::pipe::Receive(client, &request, sizeof request, kServerReadTimeoutMs,
                                    server->wake_fd);
    // A record shorter than its fixed header cannot be used. A receive cut off by a stop is not
    // reported, but every other short read is.
    if (got < static_cast<ssize_t>(offsetof(PipeRecord, text))) {
      if (!(got < 0 && errno == ECANCELED)) ReportError(__FILE__, __LINE__, ErrorBrokenPipe);
      zx::pipe::Close(client);
      continue;
    }
    ForceText(&request);
    // Each piece is added to the server's buffer; a StatusMore piece is only acknowledged with
    // kPipeWaitForMore and addressed back to its sender.
    BufferAppend(server->buffer_id, request.text,
                 static_cast<uint32_t>(strnlen(request.text, kPipeTextSize)));
    PipeRecord reply;
    std::memset(&reply, 0, sizeof reply);
    if (request.status == StatusMore) {
      reply.receiver = request.sender;
      reply.sender = request.receiver;
      reply.type = 0;
      reply.status = StatusMore;
      std::snprintf(reply.text, sizeof reply.text, "%s", kPipeWaitForMore);
    } else {
      static const char nul = '\0';
      // The final piece closes the text with a NUL, so the length passed to the hook counts it.
      // The buffer is then cleared for the next request, even when no hook is set and the reply
      // stays empty.
      BufferAppend(server->buffer_id, &nul, 1);
      if (service_hooks.dispatchRequest != nullptr) {
        service_hooks.dispatchRequest(BufferText(server->buffer_id), BufferLength(server->buffer_id),
                                      &request, &reply);
      }
      BufferClear(server->buffer_id);
    }
    zx::pipe::Send(client, &reply, sizeof reply);
    zx::pipe::Close(client);  // the exchange is over either way
  }
}

int PipeStop(PipeServer* server) {
  if (server == nullptr) return 1;
  if (server->thread.joinable()) {
    server->stop = true;
    uint64_t one = 1;
    (void)!::write(server->wake_fd, &one, sizeof one);
    // Joining its own thread would throw. From within its own request the thread is detached
    // instead and leaves its loop once that request is done, since stop is set.
    if (server->thread.get_id() == std::this_thread::get_id()) {
      server->thread.detach();  // stopped from its own request: it ends after this one
    } else {
      server->thread.join();
    }
  }
  // Runs whether or not a thread ran, so a server whose start failed also loses its pipe.
  zx::pipe::Remove(server->pipe, server->name);
  __atomic_store_n(&server->ready, 0u, __ATOMIC_RELEASE);
  return 0;
}

int PipeStopId(int32_t id) { return PipeStop(PipeLookup(id)); }

// The servers are collected under the lock and stopped after it is released, because stopping
// joins threads and must not hold g_lock.
void PipeStopAll(void) {
  std::vector<PipeServer*> servers;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_init || ChainRewind(g_list) == nullptr) return;
    for (void* d = ChainCurrent(g_list); d != nullptr; d = ChainNext(g_list)) {
      servers.push_back(static_cast<PipeServer*>(d));
    }
  }
  for (PipeServer* s : servers) PipeStop(s);
}

// Used by the server thread after an accept failure. It clears ready, so the thread sets ready
// back to 1 itself.
int PipeRecreate(PipeServer* server) {
  if (server == nullptr) return 1;
  zx::pipe::Remove(server->pipe, server->name);
  __atomic_store_n(&server->ready, 0u, __ATOMIC_RELEASE);
  return PipeCreate(server);
}

void PipeRestart(int32_t id) {
  PipeServer* server = PipeLookup(id);
  if (server == nullptr) {
    ReportError(__FILE__, __LINE__, ErrorUnknownId);
    return;
  }
  if (PipeCreate(server) == 0) PipeStartThread(id);
}

// Ids are collected first because PipeRestart takes g_lock through PipeLookup, and std::mutex is
// not recursive.
void PipeRestartAll(void) {
  std::vector<int32_t> ids;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_init || ChainRewind(g_list) == nullptr) return;
    for (void* d = ChainCurrent(g_list); d != nullptr; d = ChainNext(g_list)) {
      ids.push_back(static_cast<PipeServer*>(d)->id);
    }
  }
  for (int32_t id : ids) PipeRestart(id);
}

// Stops the server, deletes its buffer and takes its node off the list; a failure at any step is
// reported and gives 1, but the later steps still run. The server is always freed at the end.
int PipeRemove(int32_t id) {
  PipeServer* server = PipeLookup(id);
  if (server == nullptr) {
    ReportError(__FILE__, __LINE__, ErrorUnknownId);
    return 1;
  }
  PipeStop(server);
  int result = 0;
  if (BufferDelete(&server->buffer_id) != 0) {
    ReportError(__FILE__, __LINE__, MessageBufferNotReleased);
    result = 1;
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!FindNode(server) || ChainRemove(g_list, ChainRemoveNext) != 0) {
      ReportError(__FILE__, __LINE__, MessageListRemoveFailed);
      result = 1;
    }
  }
  // A std::thread that is still joinable must not be destroyed with the server, so it is detached
  // first.
  if (server->thread.joinable()) server->thread.detach();
  FreeServer(server);
  return result;
}

void PipeRemoveAll(void) {
  // Always removes the first node, so the loop ends when the list is empty. If a removal fails,
  // the node is dropped from the list directly; if even that fails, the function returns so the
  // loop cannot repeat forever.
  for (;;) {
    int32_t id;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      if (!g_init || ChainRewind(g_list) == nullptr) return;
      auto* s = static_cast<PipeServer*>(ChainCurrent(g_list));
      if (s == nullptr) return;
      id = s->id;
    }
    if (PipeRemove(id) != 0) {
      // An entry that cannot be removed would stop the loop forever; drop it from the list.
      std::lock_guard<std::mutex> hold(g_lock);
      PipeServer* s = LookupLocked(id);
      if (s == nullptr || !FindNode(s) || ChainRemove(g_list, ChainRemoveNext) != 0) return;
    }
  }
}

// Null before PipeInit or after PipeExit, as well as for an id that is not listed.
PipeServer* PipeLookup(int32_t id) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_init) return nullptr;
  return LookupLocked(id);
}

// Skips the first three characters of local_name and puts two backslashes and the host in front of
// the rest. For example, host "srv" and local `\\.\pipe\abc` (12 characters) keep `\pipe\abc`, so
// size is 2+3+9+1 = 15 for `\\srv\pipe\abc`. The caller frees the text with LocalFree.
char* PipeHostName(const char* host, const char* local_name) {
  if (host == nullptr || local_name == nullptr || std::strlen(local_name) < 3) return nullptr;
  size_t size = 2 + std::strlen(host) + std::strlen(local_name + 3) + 1;
  char* text = static_cast<char*>(LocalAlloc(0, size));
  if (text == nullptr) return nullptr;
  std::snprintf(text, size, "\\\\%s%s", host, local_name + 3);
  return text;
}

void PipeClearRecord(PipeRecord* record) {
  if (record != nullptr) std::memset(record, 0, sizeof *record);
}

void PipeSetHeader(PipeRecord* record, uint16_t sender, uint16_t receiver, int16_t type,
                   uint8_t session) {
  if (record == nullptr) return;
  record->sender = sender;
  record->receiver = receiver;
  record->type = type;
  record->session = session;
}

// Returns 1 when every piece was delivered and answered, and 0 otherwise (note the reverse of the
// library's 0/1 rule). Without PipeInit, without records, or with a sender or receiver of 0, or
// the same address for both, it returns 0 at once without taking the semaphore. After a normal
// pipe exchange, reply holds the answer to the last piece; on a timeout its status is
// StatusTimeout.
int PipeTransact(const char* text, uint32_t length, PipeRecord* request, PipeRecord* reply,
                 const char* pipe_name, uint32_t timeout_ms) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_init) return 0;
  }
  if (request == nullptr || reply == nullptr || request->receiver == 0 || request->sender == 0 ||
      request->receiver == request->sender) {
    return 0;
  }
  PipeClientSemaphore.acquire();
  // An empty text is still sent, as a single blank, so the server always gets one piece.
  if (text == nullptr || length == 0) {
    text = " ";
    length = 1;
  }
  PipeClearRecord(reply);
  // Without a timeout the budget grows with the text: (length+150)*4+5000 ms. For example, 100
  // bytes give 250*4+5000 = 6000 ms. Only the waits of busy connects use it up.
  int64_t remaining = timeout_ms != 0 ? timeout_ms
                                      : (static_cast<int64_t>(length) + 150) * 20000 / 5000 + 5000;
  int result = 1;
  uint32_t done = 0;
  while (done < length) {
    int fd = -1;
    if (request->receiver != AddrHost) {
      zx::pipe::ConnectError error;
      for (;;) {
        fd = zx::pipe::Connect(pipe_name, error);
        // Only a busy pipe is tried again, every 50 ms, while at least 100 ms of the budget
        // remain. Any other connect failure ends the loop at once.
        if (fd >= 0 || error != zx::pipe::ConnectError::Busy || remaining < 100) break;
        PauseMs(50);
        remaining -= 50;
      }
      if (fd < 0) {
        reply->status = StatusTimeout;
        result = 0;
        break;
      }
    }
    uint32_t piece = length - done < kPipePieceMax ? length - done : kPipePieceMax;
    std::memset(request->text, 0, sizeof request->text);
    std::memcpy(request->text, text + done, piece);
    request->end = 0;
    done += piece;
    // Every piece but the last is marked StatusMore, which makes the server gather it and wait for
    // more.
    request->status = done < length ? StatusMore : StatusOk;

    // A host receiver gets no pipe connection. Each piece goes out as one encoded line on the host
    // link, and no answer is read for it.
    if (request->receiver == AddrHost) {
      if (request->type < 0) request->type = kPipeHostNegativeType;
      char line[kHostLineSize];
      PipeEncodeLine(request, line, sizeof line);
      ProtocolRecord* link = g_host_link.load();
      if (link == nullptr || ProtocolWrite(link, line, sizeof line) != kHostLineSize) {
        result = 0;
        break;
      }
      continue;
    }

    // Sends only the header, the text, its NUL and one byte more, rather than the whole record.
    size_t size = offsetof(PipeRecord, text) + std::strlen(request->text) + 2;
    // The receive wait is the remaining budget plus 1 ms, capped to what an int can hold.
    int wait = static_cast<int>(remaining + 1 > INT32_MAX ? INT32_MAX : remaining + 1);
    PipeRecord answer;
    std::memset(&answer, 0, sizeof answer);
    ssize_t sent = zx::pipe::Send(fd, request, size);
    ssize_t got = sent == static_cast<ssize_t>(size)
                      ? zx::pipe::Receive(fd, &answer, sizeof answer, wait)
                      : -1;
    zx::pipe::Close(fd);
    if (got <= 0) {
      // No reply in time, or the exchange broke off (server gone, oversize reply).
      if (!(got < 0 && errno == ETIMEDOUT)) ReportError(__FILE__, __LINE__, ErrorBrokenPipe);
      PipeClearRecord(reply);
      reply->status = StatusTimeout;
      result = 0;
      break;
    }
    std::memcpy(reply, &answer, sizeof answer);
    ForceText(reply);
  }
  PipeClientSemaphore.release();
  return result;
}

// The header is five lowercase hex fields, each followed by ';', which makes 23 characters. For
// example, receiver 1, sender 2, type -1, status 0 and session 1 give "0001;0002;ffff;0000;01;". A
// size below kHostLineSize-1 gets only as much of the header as fits and returns 0. Exactly
// kHostLineSize-1 gets header and text without a NUL. Any larger size also gets the NUL and
// returns kHostLineSize.
int PipeEncodeLine(const PipeRecord* record, char* line, size_t size) {
  if (record == nullptr || line == nullptr) return 0;
  char header[kHostLineHeader + 1];
  // Each field is the last 4 (session: 2) digits of the sign-extended value.
  std::snprintf(header, sizeof header, "%04x;%04x;%04x;%04x;%02x;",
                static_cast<unsigned>(record->receiver) & 0xFFFFu,
                static_cast<unsigned>(record->sender) & 0xFFFFu,
                static_cast<unsigned>(static_cast<int>(record->type)) & 0xFFFFu,
                static_cast<unsigned>(record->status) & 0xFFFFu,
                static_cast<unsigned>(record->session) & 0xFFu);
  if (size < kHostLineSize - 1) {
    std::memcpy(line, header, size < kHostLineHeader ? size : kHostLineHeader);
    return 0;
  }
  std::memcpy(line, header, kHostLineHeader);
  std::memcpy(line + kHostLineHeader, record->text, kPipeTextSize);
  if (size == kHostLineSize - 1) return kHostLineSize - 1;
  line[kHostLineSize - 1] = '\0';
  return kHostLineSize;
}

// Reads five hex fields of 1 to 8 digits, each ended by ';'. A missing digit, a ninth digit, a
// missing ';' or the end of the input gives 0. For example, "0001;0002;ffff;0000;01;" gives
// receiver 1, sender 2, type -1, status 0 and session 1.
int PipeDecodeLine(const char* line, size_t length, PipeRecord* record) {
  if (line == nullptr || record == nullptr) return 0;
  uint32_t fields[5];
  size_t at = 0;
  for (uint32_t& field : fields) {
    uint32_t value = 0;
    size_t digits = 0;
    while (at < length) {
      char c = line[at];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) break;
      if (digits < 8) value = value * 16 + static_cast<uint32_t>(d);
      else return 0;  // more digits than any field can hold
      ++digits;
      ++at;
    }
    if (digits == 0 || at >= length || line[at] != ';') return 0;
    ++at;
    field = value;
  }
  PipeClearRecord(record);
  record->receiver = static_cast<uint16_t>(fields[0]);
  record->sender = static_cast<uint16_t>(fields[1]);
  // Going through uint16_t keeps the sign of the 16-bit value, so "ffff" becomes -1.
  record->type = static_cast<int16_t>(static_cast<uint16_t>(fields[2]));
  record->status = static_cast<uint16_t>(fields[3]);
  record->session = static_cast<uint8_t>(fields[4]);
  // The text always starts at the fixed header length, not where the parsing stopped. Anything
  // beyond kPipeTextSize is dropped, and the record's other bytes stay zero from PipeClearRecord.
  if (length > kHostLineHeader) {
    size_t n = length - kHostLineHeader;
    std::memcpy(record->text, line + kHostLineHeader, n < kPipeTextSize ? n : kPipeTextSize);
  }
  record->end = 0;
  return static_cast<int>(sizeof(PipeRecord));
}
