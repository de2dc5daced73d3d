// Parameter-set commands: save, save2, recall, delete, reset; the control commands (stop,
// start, continue, service, scheduler mode); the string settings defparam, label, prompt;
// and the catalog listing of the slots. The slot primitives themselves are in params.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Longest set name accepted by the commands (names of 260 characters or more are refused).
constexpr size_t kSetNameMax = 259;

// 0 when service mode is on; otherwise "please, enter service mode to do this" (level 2), 1.
int ServiceModeGate();

// 1 when the text holds a control character (below 0x20 or 0x7F), which must never reach
// data lines, event texts or file names; such names and labels are refused.
int TextHasControl(const char* text);

// save, save2, recall, delete (and reset from ControlCommand) with a set name.
// 0 done, 1 refused (reported).
int SetCommand(int keyword, const char* name);

// stop, start, continue, reset, service, schedulemode, normalmode, acknowledge.
// 0 done, 1 refused (reported).
int ControlCommand(int keyword);

// defparam, label, prompt = text. 0 done, 1 refused (reported).
int StringSetting(int keyword, const char* text);

// Makes the named set the scheduler's default set. Its slot, 0 when there is none.
int DefParamSet(const char* name);

// The catalog text at time `now` (without writing it anywhere).
std::string CatalogText(time_t now);
// Writes the catalog to the client of n0. 0.
int CatalogListing();
