// The scheduler: switches the parameter set in force by time. In schedule mode each
// averaging interval activates the set of the exception rule that is active now, else the
// default set; in normal mode it does nothing. Settings and rules live in the store below
// "...\Vandor\Parameters\Scheduler"; the commands create, rename, erase, defparam,
// schedulemode and normalmode change them, the exceptions listing reads them back.
//
// Every function here that touches the store takes SchedulerMutex (recursive) and works
// with full key paths, so no thread's registry base key moves under another's feet.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/mutex/mutex.h"

// Created once by main before the settings are loaded, closed at its end; null outside.
extern zx::OwnedMutex* SchedulerMutex;

// SchedulerRebuildFlag (measuring/station/settings.h) asks for a rebuild of the occurrence
// list at the next tick.

// ---- Event codes.
constexpr uint32_t kSchedulerEventActivated = 0x60002399;      // set switched (old, new, slot)
constexpr uint32_t kSchedulerEventActivateFailed = 0xE000239A;  // set to switch to is missing
constexpr uint32_t kSchedulerEventServiceMode = 0xE000239B;     // switch refused in service mode
constexpr uint32_t kSchedulerEventSettings = 0xE000239C;        // settings unreadable, reset
constexpr uint32_t kSchedulerEventKey = 0xE000239D;             // "Scheduler" key not created
constexpr uint32_t kSchedulerEventNoOccurrence = 0xE000239E;    // a rule gave no list node
constexpr uint32_t kSchedulerEventRuleSet = 0xE000239F;         // a rule's set has gone
constexpr uint32_t kSchedulerEventScheduleMode = 0x600023A0;    // schedule mode taken up
constexpr uint32_t kSchedulerEventRuleChosen = 0x600023A3;      // a rule's set is due
constexpr uint32_t kSchedulerEventDefaultChosen = 0x600023A4;   // the default set is due
constexpr uint32_t kSchedulerEventNormalMode = 0x600023A6;      // normal mode taken up

// Longest set or rule name kept, with its NUL (set names stay below 260 characters).
constexpr size_t kSchedulerNameSize = 260;

// ---- Scheduler settings. Shared by the tick (MeasureThread) and the commands (n0's
// thread); guarded by SchedulerMutex.
extern char SchedulerDefaultName[kSchedulerNameSize];  // default set's name, "" = none
extern int32_t SchedulerDefaultIndex;                  // its slot, -1 = none
extern uint8_t SchedulingMode;                         // 0 normal mode, 1 schedule mode
extern uint8_t SchedulerPendingMode;                   // 0 none, 1 normal chosen, 2 schedule chosen
extern int SchedulerRetries;                           // default activations without a list

// One exception rule as stored (key "...\Scheduler\ScheduledExceptions\<index>").
struct SchedulerRule {
  int32_t index;
  char name[256];        // the key's default value
  char paramName[256];   // ParamName: the set to activate
  uint32_t paramIndex;   // ParamIndex: its slot
  char dayOfWeek[256];   // ExcDayOfWeek: "Not defined" or "Monday, Friday"
  char time[64];         // ExcTime: "hh:mm:ss" or "hh:mm"
  uint32_t dayOfMonth;   // ExcDayOfMonth, ExcMonth, ExcYear: 0 = any
  uint32_t month;
  uint32_t year;
  uint32_t duration;     // ExcDuration, seconds
};

// One point in time at which a rule's set is due. The list is ordered by kind, kind 1
// among itself by the precedence of its dates (fewer given fields first).
struct Occurrence {
  char name[kSchedulerNameSize];  // set name
  int32_t slot;
  int kind;                       // 0 weekday rule, 1 date with "any" fields, 2 full date
  int64_t start;                  // seconds since 1970; kOccurrenceNever when none is left
  int64_t duration;               // seconds
  int year, month, day;           // the rule's date, 0 = any
  int hour, minute, second;
  int weekday;                    // kind 0: 0 Sunday .. 6 Saturday
  Occurrence* next;
};
constexpr int64_t kOccurrenceNever = INT64_MIN;

// The occurrence list (guarded by SchedulerMutex); null = no list.
extern Occurrence* SchedulerOccurrences;

// Creates SchedulerMutex. 0, or 1 when it exists already.
int SchedulerMutexCreate();
// Frees the occurrence list and closes SchedulerMutex (nothing more when it was never created).
void SchedulerMutexClose();
// Waits for SchedulerMutex. Without a mutex the caller sleeps for ever in 3,600,000 ms steps.
void SchedulerLock();
void SchedulerUnlock();
// Marks the occurrence list for a rebuild, under SchedulerMutex.
void SchedulerRebuildMark();

// Under the mutex, makes the service key (n < 0) or slot n the calling thread's registry
// base key and copies that key's name (REG_SZ or REG_EXPAND_SZ below 257 bytes) into the
// buffer. The buffer, or null when none was given or no name fits.
char* SchedulerSelectParamKey(int n, char* buffer, size_t size);
// Reads the "Scheduler" key into the settings. Missing or wrongly typed values: error
// event, all three reset and written back, -1. A missing key is created with the defaults
// (0; -1 with an error event when it cannot be created).
int SchedulerSettingsLoad();
// schedulemode (1) / normalmode (0): written, remembered for the rebuild's event, and the
// list marked for a rebuild.
void SchedulerModeSet(int on);
// Makes slot/name the default set. 0, -2 while schedule mode is on, -1 when not written.
int SchedulerDefaultSet(int slot, const char* name);
// Rebuilds the occurrence list from the settings and rules (clears the rebuild flag).
void SchedulerListRebuild();
// Once per averaging interval, on MeasureThread: activates the set that is due.
void SchedulerTick();
// Switches to the set `name` (slot for the events). The slot, or 0 when the set is missing.
int SchedulerActivate(int slot, const char* current, const char* name);
// The default set's name into the buffer and its slot; -1 (and "") when the buffer is
// missing or too small or a value cannot be read.
int32_t SchedulerDefaultRead(char* name, size_t size);
// Rule `index` into the record (values that cannot be read as "" or 0): 0 when the rule
// exists, else -1. With `next`, the index of the next existing rule above index (-1 none).
int SchedulerRuleRead(int index, SchedulerRule* rule, int* next);

// Handler of create, rename and erase (text as the parser delivers it). 0 done, 1 refused
// (reported to n0).
int ExceptionCommand(int keyword, const char* text);
// Stores a new rule in the first free rule key. 0 stored, 1 a rule of that name exists,
// 2 no free rule key, -1 not written, -2 schedule mode is on.
int ExceptionStore(const SchedulerRule& rule);

// ---- The occurrence list.
// "hh:mm" or "hh:mm:ss" into h, m, s; 0 for any other text.
int SchedulerTimeParse(const char* text, int* h, int* m, int* s);
// The start of o's first window (local time) that has not ended at `now`: a window that
// covers now keeps its start, else the next start at or after now. kOccurrenceNever when
// the rule has no such point (a full date that has passed).
int64_t OccurrenceNextStart(const Occurrence& o, int64_t now);
// Inserts the rule's occurrences (one per weekday named, else one date occurrence) with
// starts as of `now`. Their number (0 for a bad time text), -1 when memory ran out.
int OccurrencesFromRule(Occurrence** list, const SchedulerRule& rule, int64_t now);
// The occurrence in force at t: a higher kind beats a lower, a more specific date of kind 1
// a less specific one, and within one of these the later start wins. Null when none.
const Occurrence* OccurrenceActive(const Occurrence* list, int64_t t);
void OccurrenceListFree(Occurrence** list);
