// The host session (one holder at a time, a session byte that every host record carries)
// and the host queue of records waiting for the holder's polls.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Source/BUFFER.h"
#include "Source/COMMON.h"
#include "Source/SERVICE.h"
#include "Source/UTILITY.h"
#include "platform/paths/paths.h"
#include "relay/Linvara/linvara.h"

std::atomic<bool> g_relisten{false};

namespace {

// HostSession: shared by the host link thread, the pipe server thread and the link reader;
// guarded by g_session_lock. Lock order: the queue lock before the session lock.
std::mutex g_session_lock;
uint8_t g_session = 0;  // drawn at start; never 0 afterwards
bool g_logged_in = false;
uint64_t g_login_connection = 0;  // the n3 connection that logged in (0: none known)
bool g_login_told = false;        // the holder's login was told (so its logout is too)
thread_local uint64_t t_connection = 0;
// The address of the host whose records this thread handles ("" for a local program).
thread_local std::string t_peer;
char g_computer[kHostNameSize] = "???";
char g_user[kHostNameSize] = "???";
time_t g_last_poll = 0;

// HostQueue: one buffer of entries (9-byte header, text piece, NUL, FF FF), oldest first;
// guarded by g_queue_lock.
std::mutex g_queue_lock;
int32_t g_queue = -1;

// "User waiting" notices for the holder: at most one pending per requesting peer (a peer that
// repeats its forced login while its notice waits changes nothing), handed out before the
// queue's entries; guarded by g_queue_lock. A handful of peers at most: more are not asked.
struct WaitingNotice {
  std::string peer;
  std::string text;
};
std::vector<WaitingNotice> g_waiting;
constexpr size_t kMostWaiting = 8;

// Events of one kind from one peer come in stretches (a stretch ends after a minute without
// one): the first few of a stretch are told one by one (three logins: an operator may log in
// again at once; one request for the session), the rest counted and told together when the
// stretch ends, or every ten minutes while it goes on. A peer that logs in thousands of
// times a second must not turn the bounded event history over.
constexpr time_t kStretchQuietSeconds = 60;
constexpr time_t kUntoldToldEverySeconds = 600;
constexpr size_t kMostPeers = 32;

struct PeerStretch {
  std::string peer;
  time_t last = 0;          // the latest event of the stretch
  time_t summary_due = 0;   // when untold ones are told at the latest
  int told = 0;             // told one by one in this stretch
  uint64_t untold = 0;      // counted since the last telling
  std::string last_who;     // "computer\user" of the latest untold one
};

class StretchCounter {
 public:
  StretchCounter(const char* what, int told_per_stretch) : what_(what), told_per_stretch_(told_per_stretch) {}
  // True when this event is told by itself; otherwise it is counted.
  bool Admit(const std::string& peer, const std::string& who) {
    std::vector<Told> due;
    bool tell;
    {
      std::lock_guard<std::mutex> hold(lock_);
      const time_t now = LinvaraNow();
      TakeDue(now, due);
      PeerStretch& s = Find(peer, now);
      if (now - s.last >= kStretchQuietSeconds) s.told = 0;  // a new stretch
      s.last = now;
      tell = s.told < told_per_stretch_;
      if (tell) {
        ++s.told;
      } else {
        if (s.untold == 0) s.summary_due = now + kUntoldToldEverySeconds;
        ++s.untold;
        s.last_who = who;
      }
    }
    TellAll(due);
    return tell;
  }
  // Tells the counts of stretches that have ended (or gone on for long).
  void Tick() {
    std::vector<Told> due;
    {
      std::lock_guard<std::mutex> hold(lock_);
      TakeDue(LinvaraNow(), due);
    }
    TellAll(due);
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(lock_);
    peers_.clear();
  }

 private:
  struct Told {
    std::string peer;
    uint64_t count;
    std::string who;
  };
  void TakeDue(time_t now, std::vector<Told>& due) {
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->untold != 0 && (now - it->last >= kStretchQuietSeconds || now >= it->summary_due)) {
        due.push_back({it->peer, it->untold, it->last_who});
        it->untold = 0;
      }
      if (it->untold == 0 && now - it->last >= kStretchQuietSeconds) {
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  PeerStretch& Find(const std::string& peer, time_t now) {
    for (PeerStretch& s : peers_) {
      if (s.peer == peer) return s;
    }
    // Beyond a few dozen peers at once they share one account: the bound holds for all.
    if (peers_.size() >= kMostPeers) {
      for (PeerStretch& s : peers_) {
        if (s.peer == kManyPeers) return s;
      }
      peers_.back().peer = kManyPeers;
      return peers_.back();
    }
    PeerStretch& s = peers_.emplace_back();
    s.peer = peer;
    s.last = now - kStretchQuietSeconds;
    return s;
  }
  void TellAll(const std::vector<Told>& due) {
    for (const Told& t : due) {
      LinvaraEvent(ServiceEventWarning, kCategoryService, EventHostEventsNotTold,
                   {std::to_string(t.count), what_, t.peer, t.who});
    }
  }
  static constexpr const char* kManyPeers = "several addresses";
  const char* what_;
  const int told_per_stretch_;
  std::mutex lock_;
  std::vector<PeerStretch> peers_;
};

StretchCounter g_login_stretches("logins", 3);
StretchCounter g_force_stretches("requests to take over the session", 1);

std::string PeerName() { return t_peer.empty() ? std::string("this computer") : t_peer; }

constexpr int kPollRecentSeconds = 90;
constexpr int kQueueFullPollSeconds = 30;
constexpr uint32_t kHeaderSize = 9;
constexpr uint32_t kEntryReserve = 162;
constexpr size_t kMergeMax = 148;

// A login name part: at most 99 characters, control characters replaced, "???" when empty.
void TakeName(const char* from, size_t length, char* out) {
  if (length > kHostNameSize - 1) length = kHostNameSize - 1;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(from[i]);
    out[i] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  }
  out[length] = '\0';
  if (length == 0) std::snprintf(out, kHostNameSize, "%s", "???");
}

// A session byte from 1 to 255 other than the current one, drawn unpredictably: a byte that
// counted up could be guessed by anyone who reaches n3.
uint8_t NextSessionByte(uint8_t current) {
  for (int tries = 0; tries < 64; ++tries) {
    uint8_t b = 0;
    if (getrandom(&b, 1, 0) != 1) break;
    if (b != 0 && b != current) return b;
  }
  return current == 255 ? 1 : static_cast<uint8_t>(current + 1);
}

void LogoutLocked() {
  g_last_poll = 0;
  if (g_logged_in) {
    g_logged_in = false;
    g_login_connection = 0;
    g_login_told = false;
    g_session = NextSessionByte(g_session);
  }
}

void CopyHeader(const PipeRecord* from, uint8_t* to) { std::memcpy(to, from, kHeaderSize); }

// The offset of the FF FF that ends the entry starting at `start`, or -1.
int64_t EntryEnd(const uint8_t* data, uint32_t length, uint32_t start) {
  for (uint32_t i = start + kHeaderSize; i + 1 < length; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xFF) return i;
  }
  return -1;
}

// Drops the first `count` bytes of the queue.
void Drop(uint32_t count) {
  BufferRecord* record = BufferLookup(g_queue);
  if (record == nullptr) return;
  record->position = static_cast<int32_t>(count);
  BufferConsume(g_queue);
}

// Takes the queue's bytes out and empties it (caller holds g_queue_lock). The dump file is
// written afterwards, outside the lock: a slow or unusable file must not hold the pollers.
std::string TakeQueue() {
  std::string bytes;
  if (BufferLength(g_queue) != 0) {
    bytes.assign(reinterpret_cast<const char*>(BufferData(g_queue)), BufferLength(g_queue));
  }
  BufferClear(g_queue);
  g_waiting.clear();
  return bytes;
}

// Writes what a queue held to the dump file (no lock held); false when it could not, and
// then said once more as an error event naming the file. `where` gets the file that took
// the bytes (the dump file's spill file when the dump file itself could not).
bool DumpTaken(const std::string& bytes, std::string* where = nullptr) {
  if (bytes.empty()) return true;
  errno = 0;
  char taken_by[1024];
  if (UtilDumpTo(bytes.data(), static_cast<uint32_t>(bytes.size()), taken_by, sizeof taken_by) == 0) {
    if (where != nullptr) *where = taken_by[0] != '\0' ? taken_by : zx::paths::ResolvePath(kUtilDumpFile).string();
    return true;
  }
  const int error = errno;
  const std::string reason = error == ENXIO ? "not a regular file" : error != 0 ? std::strerror(error) : "write failed";
  LinvaraEvent(ServiceEventError, kCategoryService, MessageDumpNotWritten,
               {zx::paths::ResolvePath(kUtilDumpFile).string(), reason, std::to_string(bytes.size()) + " bytes lost"});
  return false;
}

}  // namespace

int HostQueueInit() {
  {
    std::lock_guard<std::mutex> hold(g_session_lock);
    if (g_session == 0) g_session = NextSessionByte(0);
  }
  std::lock_guard<std::mutex> hold(g_queue_lock);
  if (g_queue >= 0) return 0;
  if (BufferInit() != 0 || BufferCreate(&g_queue) != 0) {
    ReportError(__FILE__, __LINE__, MessageBufferNotCreated);
    return 1;
  }
  return 0;
}

void HostQueueExit() {
  std::lock_guard<std::mutex> hold(g_queue_lock);
  if (g_queue < 0) return;
  BufferClear(g_queue);
  BufferDelete(&g_queue);
  g_queue = -1;
}

uint8_t HostSessionByte() {
  std::lock_guard<std::mutex> hold(g_session_lock);
  return g_session;
}

bool HostLoggedIn() {
  std::lock_guard<std::mutex> hold(g_session_lock);
  return g_logged_in;
}

bool HostConnectionHoldsSession() {
  std::lock_guard<std::mutex> hold(g_session_lock);
  return g_logged_in && (t_connection == 0 || t_connection == g_login_connection);
}

std::string HostHolder() {
  std::lock_guard<std::mutex> hold(g_session_lock);
  return std::string(g_computer) + "\\" + g_user;
}

int HostPollRecent() {
  std::lock_guard<std::mutex> hold(g_session_lock);
  return g_last_poll != 0 && LinvaraNow() - g_last_poll < kPollRecentSeconds ? 1 : 0;
}

void HostLogout() {
  std::lock_guard<std::mutex> hold(g_session_lock);
  LogoutLocked();
}

void HostSessionSetConnection(uint64_t connection) { t_connection = connection; }

void HostSessionSetPeer(const std::string& peer) {
  // The address without its port: a peer that connects anew for every login is one peer.
  const size_t colon = peer.rfind(':');
  t_peer = colon != std::string::npos ? peer.substr(0, colon) : peer;
}

void HostSessionTick() {
  g_login_stretches.Tick();
  g_force_stretches.Tick();
}

void HostSessionResetStretches() {
  g_login_stretches.Reset();
  g_force_stretches.Reset();
}

void HostConnectionClosed(uint64_t connection) {
  std::string computer, user;
  bool told;
  {
    std::lock_guard<std::mutex> hold(g_session_lock);
    if (connection == 0 || !g_logged_in || g_login_connection != connection) return;
    computer = g_computer;
    user = g_user;
    told = g_login_told;
    LogoutLocked();
  }
  if (told) LinvaraEvent(ServiceEventInformation, kCategoryService, EventHostLogout, {computer, user});
}

void HostLogoutRequested() {
  std::string computer, user;
  bool told;
  {
    std::lock_guard<std::mutex> hold(g_session_lock);
    computer = g_computer;
    user = g_user;
    // A logout without a session (a local program may ask) is told as before.
    told = g_login_told || !g_logged_in;
    LogoutLocked();
  }
  if (told) LinvaraEvent(ServiceEventInformation, kCategoryService, EventHostLogout, {computer, user});
}

void HostLogin(const char* login) {
  HostLogout();
  {
    std::lock_guard<std::mutex> hold(g_queue_lock);
    BufferClear(g_queue);
    g_waiting.clear();
  }
  const char* text = login != nullptr ? login : "";
  const size_t length = strnlen(text, kPipeTextSize);
  const char* slash = static_cast<const char*>(std::memchr(text, '\\', length));
  const size_t computer_length = slash != nullptr ? static_cast<size_t>(slash - text) : length;
  std::string computer_text(text, computer_length);
  if (!computer_text.empty() && computer_text[0] == '.') {
    // This computer: its name from the environment, else the host name.
    const char* env = std::getenv("COMPUTERNAME");
    char host[256] = "";
    if (env != nullptr) {
      computer_text = env;
    } else if (gethostname(host, sizeof host - 1) == 0) {
      computer_text = host;
    } else {
      computer_text.clear();
    }
  }
  std::string computer, user;
  {
    std::lock_guard<std::mutex> hold(g_session_lock);
    g_logged_in = true;
    g_login_connection = t_connection;
    g_login_told = false;
    TakeName(computer_text.data(), computer_text.size(), g_computer);
    if (slash != nullptr) {
      TakeName(slash + 1, length - computer_length - 1, g_user);
    } else {
      TakeName("", 0, g_user);
    }
    computer = g_computer;
    user = g_user;
  }
  if (!g_login_stretches.Admit(PeerName(), computer + "\\" + user)) return;
  {
    std::lock_guard<std::mutex> hold(g_session_lock);
    // Still this login's session (another may have taken it meanwhile): its logout is told.
    if (g_logged_in && g_login_connection == t_connection && computer == g_computer && user == g_user) {
      g_login_told = true;
    }
  }
  LinvaraEvent(ServiceEventInformation, kCategoryService, EventHostLogin, {computer, user});
}

int HostSessionCheck(const PipeRecord* request, PipeRecord* reply) {
  std::string holder;
  {
    std::lock_guard<std::mutex> hold(g_session_lock);
    // A host record passes with the current session byte, and only from the connection
    // that logged in.
    // Without a holder no host record passes but a login (below): the byte alone, however
    // it was found out, opens nothing.
    const bool own_connection = t_connection == 0 || t_connection == g_login_connection;
    if (request->sender != AddrHost || (g_logged_in && request->session == g_session && own_connection)) return 1;
    // The holder is named while there is one: a host that logged out holds nothing.
    if (g_logged_in) holder = std::string(g_computer) + "\\" + g_user;
  }
  reply->session = 0;
  reply->status = StatusNotLoggedIn;
  std::memset(reply->text, 0, sizeof reply->text);
  std::snprintf(reply->text, sizeof reply->text, "%s", holder.c_str());

  const bool login = request->session == 0 && request->receiver == AddrKomm &&
                     (request->type == CmdLogin || request->type == CmdLoginForce);
  if (!login) return 0;
  if (!HostPollRecent()) {
    char text[kPipeTextSize];
    std::memcpy(text, request->text, sizeof text);
    text[kPipeTextSize - 1] = '\0';
    HostLogin(text);
    reply->session = HostSessionByte();
    reply->status = StatusOk;
    return 1;
  }
  if (request->type == CmdLoginForce) {
    char who[kPipeTextSize];
    const size_t n = strnlen(request->text, kPipePieceMax);
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(request->text[i]);
      who[i] = c < 0x20 ? '?' : static_cast<char>(c);
    }
    who[n] = '\0';
    // One notice waits per peer: a peer that repeats its request while its notice waits
    // fills neither the queue nor the event history.
    const std::string peer = PeerName();
    bool added = false;
    {
      std::lock_guard<std::mutex> hold(g_queue_lock);
      auto same = std::find_if(g_waiting.begin(), g_waiting.end(),
                               [&](const WaitingNotice& w) { return w.peer == peer; });
      if (same != g_waiting.end()) {
        same->text = who;  // the latest name it gave
      } else if (g_waiting.size() < kMostWaiting && HostLoggedIn()) {
        g_waiting.push_back({peer, who});
        added = true;
      }
    }
    if (added && g_force_stretches.Admit(peer, who)) {
      LinvaraEvent(ServiceEventInformation, kCategoryService, EventHostAsksForSession,
                   {who, peer, holder});
    }
  }
  return 0;
}

int HostQueuePut(const char* text, uint32_t length, const PipeRecord* header) {
  static const char kNul = '\0';
  if (text == nullptr || length == 0) {
    text = &kNul;
    length = 1;
  }
  std::unique_lock<std::mutex> hold(g_queue_lock);
  if (!HostLoggedIn()) return 0;
  PipeRecord record = *header;
  uint32_t at = 0;
  while (at < length) {
    // Full also once the block outgrew the buffer guard: the guard would otherwise empty
    // the queue of a host that still polls, and the full-queue rule below would never act.
    BufferRecord* buffer = BufferLookup(g_queue);
    if (buffer == nullptr) return 0;
    if (buffer->length + kEntryReserve > kHostQueueLimit || buffer->capacity > BufferLimit) {
      time_t last_poll;
      {
        std::lock_guard<std::mutex> session(g_session_lock);
        last_poll = g_last_poll;
      }
      if (LinvaraNow() - last_poll > kQueueFullPollSeconds) {
        std::string computer, user;
        {
          std::lock_guard<std::mutex> session(g_session_lock);
          computer = g_computer;
          user = g_user;
          LogoutLocked();
        }
        const std::string taken = TakeQueue();
        hold.unlock();
        std::string where;
        const bool dumped = DumpTaken(taken, &where);
        // Where the session's output went (the file that took it), and whose it was: the
        // operator looks for it there.
        LinvaraEvent(ServiceEventWarning, kCategoryService, EventHostQueueDumped,
                     {computer, user, std::to_string(taken.size()), dumped ? where : std::string("nowhere: lost")});
        return 1;
      }
      return 0;
    }
    uint8_t entry[kHeaderSize + kPipePieceMax + 3];
    uint32_t piece = 0;
    while (at < length && piece < static_cast<uint32_t>(kPipePieceMax)) {
      const uint8_t c = static_cast<uint8_t>(text[at++]);
      if (c != 0xFF) entry[kHeaderSize + piece++] = c;
    }
    while (at < length && static_cast<uint8_t>(text[at]) == 0xFF) ++at;
    record.status = at < length ? StatusMore : StatusOk;
    CopyHeader(&record, entry);
    entry[kHeaderSize + piece] = 0;
    entry[kHeaderSize + piece + 1] = 0xFF;
    entry[kHeaderSize + piece + 2] = 0xFF;
    if (BufferAppend(g_queue, entry, kHeaderSize + piece + 3) != 0) return 0;
  }
  return 1;
}

void HostQueuePoll(bool merge, PipeRecord* reply) {
  {
    std::lock_guard<std::mutex> hold(g_session_lock);
    g_last_poll = LinvaraNow();
  }
  std::unique_lock<std::mutex> hold(g_queue_lock);
  if (!g_waiting.empty()) {
    // A host asks for the session: the holder learns it before the rest of its output.
    const WaitingNotice notice = g_waiting.front();
    g_waiting.erase(g_waiting.begin());
    hold.unlock();
    PipeClearRecord(reply);
    PipeSetHeader(reply, AddrKomm, AddrHost, CmdUserWaiting, HostSessionByte());
    reply->status = StatusOk;
    std::snprintf(reply->text, kPipePieceMax + 1, "%s", notice.text.c_str());
    return;
  }
  const uint8_t* data = BufferData(g_queue);
  const uint32_t length = BufferLength(g_queue);
  int64_t end = data != nullptr ? EntryEnd(data, length, 0) : -1;
  if (length == 0 || end < 0) {
    reply->status = StatusEmpty;
    reply->type = 1;
    if (length == 0) return;
    // Bytes without any entry end: not a queue any more.
    const std::string taken = TakeQueue();
    hold.unlock();
    DumpTaken(taken);
    return;
  }
  std::memcpy(reply, data, kHeaderSize);
  std::memset(reply->text, 0, sizeof reply->text);
  size_t used = strnlen(reinterpret_cast<const char*>(data + kHeaderSize),
                        static_cast<size_t>(end) - kHeaderSize);
  if (used > static_cast<size_t>(kPipePieceMax)) used = kPipePieceMax;
  std::memcpy(reply->text, data + kHeaderSize, used);
  uint32_t drop = static_cast<uint32_t>(end) + 2;
  // Only the command language's output (lines ending in CR LF) reads the same joined; a
  // device message or a new-data notice joined to the next would no longer be one item.
  if (reply->type != CmdLine) merge = false;
  while (merge) {
    int64_t next_end = EntryEnd(data, length, drop);
    if (next_end < 0 || std::memcmp(data + drop, reply, kHeaderSize) != 0) break;
    const uint8_t* next_text = data + drop + kHeaderSize;
    size_t next_used = strnlen(reinterpret_cast<const char*>(next_text),
                               static_cast<size_t>(next_end) - drop - kHeaderSize);
    if (used + next_used > kMergeMax) break;
    std::memcpy(reply->text + used, next_text, next_used);
    used += next_used;
    drop = static_cast<uint32_t>(next_end) + 2;
  }
  Drop(drop);
}

uint32_t HostQueueLength() {
  std::lock_guard<std::mutex> hold(g_queue_lock);
  return BufferLength(g_queue);
}
