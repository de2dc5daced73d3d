#include "measuring/control/interp.h"

#include <cstring>
#include <memory>

#include "measuring/control/handlers.h"
#include "measuring/control/keywords.h"
#include "measuring/control/scheduler.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "measuring/station/slots.h"
#include "platform/registry/registry.h"

const char kSessionBanner[] = "Z A R I X   S O D A R - S y s t e m   KVT.3100";

namespace {

// n0's client as the editor sees it.
class N0Io : public EditorIo {
 public:
  int ReadByte() override { return ProtocolGetc(&protocols[0]); }
  void Write(const char* data, size_t size) override { ProtocolWrite(&protocols[0], data, size); }
  void Lock() override { ProtocolLock(&protocols[0]); }
  void Unlock() override { ProtocolUnlock(&protocols[0]); }
  void Message(int level, const char* text) override { LogMessage(level, "%s", text); }
  // The prompt as this thread may read it: a scheduler load on another thread may be changing it.
  const char* PromptText() override {
    std::memcpy(prompt_, MessageIdentityNow().promptstring, sizeof prompt_);
    return prompt_;
  }
  uint8_t& PromptPending() override { return prompt_pending; }

 private:
  char prompt_[sizeof MessageIdentity::promptstring] = "";
};

// A statement changes the settings as one: it holds the scheduler's mutex and the settings'
// edit lock (in that order, as the scheduler's loads do) while it runs, and what it changed
// reaches the measurement as one publication when it ends.
// A statement whose change the store refused (locked, full, damaged) is refused as a whole:
// the settings go back to what they were before it, and the client is told why; otherwise
// the change would hold until the next restart and then silently vanish.
class StatementScope {
 public:
  StatementScope() : before_(std::make_unique<StationSettings>()) {
    if (SchedulerMutex) SchedulerLock();
    SettingsEditLock().lock();
    std::memcpy(static_cast<void*>(before_.get()), &settings_working, sizeof settings_working);
    StoreWriteFailureReset();
    StoreWriteFailFast(true);
  }
  ~StatementScope() {
    StoreWriteFailFast(false);
    const StoreWriteFailure failure = StoreWriteFailureGet();
    if (failure.error != 0) {
      std::memcpy(static_cast<void*>(&SettingsWorking()), before_.get(), sizeof(StationSettings));
      LogMessage(2, "not stored (%s): %s; the setting is unchanged", failure.name,
                 zx::registry::ErrorText(failure.error).c_str());
    }
    SettingsPublish();
    SettingsEditLock().unlock();
    if (SchedulerMutex) SchedulerUnlock();
  }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

 private:
  std::unique_ptr<StationSettings> before_;
};

}  // namespace

void RunSession(EditorIo& io, CommandHandlers& handlers) {
  KeywordTableSort();
  io.Lock();
  io.PromptPending() = 0;
  io.Unlock();
  io.Message(0, kSessionBanner);

  Editor ed(io);
  ed.ResetLine();
  int previous = kParseAccepted;
  while (!ed.end_session) {
    ed.interactive = true;
    if (previous != kParseRestart && (previous != kParseAccepted || ed.write_pos == 0)) {
      io.Lock();
      ed.Redisplay();
      io.Unlock();
    }
    int result = CmdParse(ed, handlers);
    if (ed.end_session) break;
    if (result == kParseAccepted) {
      ed.interactive = false;
      {
        StatementScope statement;
        result = CmdParse(ed, handlers);
      }
      ed.interactive = true;
      if (result == kParseAccepted) {
        if (ed.line_ended) {
          ed.ResetLine();
        } else {  // the statement ended with ';': the next one starts behind it
          ed.statement_start = ed.token_start = ed.read_pos;
          ed.erased = false;
          ed.end_of_input = false;
        }
      }
    }
    previous = result;
  }
}

void InterpreterLoop() {
  N0Io io;
  ServiceHandlers handlers;
  RunSession(io, handlers);
}
