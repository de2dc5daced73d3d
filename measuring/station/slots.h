// Parameter-set slots: registry keys "...\Vandor\Parameters\%d" (slot 0 = the set in force,
// 1..254 named sets, 255 the default set), and typed access to the values of one key given
// by its full path. These helpers never move the registry helpers' base key, so the command
// thread, the loader and the measurement cannot land a value under another thread's key.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Values of one key (path below HKEY_LOCAL_MACHINE). Results as the registry helpers':
// reads give the type read (4 DWORD, 1/2/7 strings, 3 binary) or 0; writes the type or 0 when
// the key does not exist (keys are never created here).
int KeyExists(const char* key);
int KeyCreate(const char* key);                        // 0 created or present
int KeyValueType(const char* key, const char* name, size_t* size);  // type, -1 missing
int KeyReadDword(const char* key, const char* name, uint32_t* out);
int KeyReadString(const char* key, const char* name, char* buf, size_t size);
int KeyReadBinary(const char* key, const char* name, void* buf, size_t size);  // exact size
int KeyWriteDword(const char* key, const char* name, uint32_t value);
int KeyWriteString(const char* key, const char* name, const char* text, uint32_t type);
int KeyWriteBinary(const char* key, const char* name, const void* data, size_t size);
int KeyDeleteValue(const char* key, const char* name);  // 0 deleted or missing, else an error

// The first write (or delete) of the calling thread that the store refused since the last
// reset: its value name and the store's error (0 none). The command thread resets it at the
// start of a statement and refuses the statement when a write of it failed.
struct StoreWriteFailure {
  int error = 0;
  char name[64] = "";
};
void StoreWriteFailureReset();
StoreWriteFailure StoreWriteFailureGet();
// On (a statement): once a write of this thread was refused, its later writes and deletes are
// not tried until the next reset (they fail at once): the statement is refused anyway, and
// each would wait out the store's busy time again before the client hears why.
void StoreWriteFailFast(bool on);

// Expands %VAR% from the environment (an undefined variable stays as written).
// 0, or 1 when the result does not fit into size.
int ExpandText(const char* in, char* out, size_t size);

// ---- Slots.
int SlotExists(int s);
// The slot 1..255 whose name (default value, REG_SZ, case-sensitive) equals name; 0 none.
int SlotFindByName(const char* name);
// Every value of src written into dst (created when missing); number copied, 0 when src is
// missing.
int SlotCopy(int dst, int src);
// `parent` as REG_DWORD of 4 bytes, else 0.
uint32_t SlotParent(int s);
// `ActivationScheduleTime` (REG_SZ below 256 bytes) into out; 1 found, 0 none.
int SlotActivationTime(int s, char* out, size_t size);
// The default level mask from min_height, max_height and step.
void HsetDefault(uint8_t out[7]);
// Loads protocols[n].hset of slot s into the interface record: 1 loaded, 0 missing,
// -1 slot missing. A missing value gives the default mask (written). A value kept only in the
// service key moves into the slot; an invalid one
// is replaced by the default mask (written).
int SlotHsetLoad(int s, int n);
int SlotHsetWrite(int s, int n, const uint8_t mask[7]);  // 0 written, 1 failed
int SlotTzWrite(int s, int n, uint32_t zone);            // 0 written, 1 failed
// protocols[n].tz of slot s (REG_DWORD of at most 4 bytes) or -1; a value kept only in the
// service key moves into the slot.
int32_t SlotTzRead(int s, int n);
// Delete the value; s = -1 is the service key.
void SlotHsetDelete(int s, int n);
void SlotPortDelete(int s, int n);
void SlotTzDelete(int s, int n);
void SlotStdTzDelete(int s);
// std_tz of the service key (REG_DWORD shorter than 5 bytes) or -1.
int32_t StdTzRead();
void StdTzWrite(uint32_t zone);
// Clean-up of service-level values from slots and of slot values from the service key;
// each returns the number of values deleted (and stamps `_LastCleaned` when above 0).
int CleanServiceKey();
int CleanSlot(int s);

// ---- Saving and deleting sets (the commands save, save2, delete, recall).
// Copies slot 0 into the set's slot (its own, else the first free one of 1..254); normal = 1
// (save) also writes ave_stop = 0 and service = 0 into it. A slot keeps its
// ActivationScheduleTime (a new one gets "DoNever") and, when it is the set slot 0 came from,
// its own parent. 0 saved, 1 no free slot, 2 default set.
int SlotSaveAs(const char* name, int normal);
// Deletes the named set; its children take its parent. 0 deleted, 1 not found, 2 default set.
int SlotDelete(const char* name);
// Volumes and ranges that were adjusted automatically go back to slot 0's parent set.
void AutoValuesSaveToParent();
