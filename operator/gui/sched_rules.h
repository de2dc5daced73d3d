// The scheduler's exception rules as the operator program knows them: one rule record
// (CModosAusnahme), the rule list of the parameter model (CAusnahmeListe) with the parser of
// the exceptions listing, and the command lines that change the rules on the measuring side.
//
// The list is filled on the thread that delivers the listing's lines while the UI thread
// waits for the listing's end; the dialogs read it only on the UI thread between reads.
#pragma once
#include <cstdint>
#include <string>

#include "operator/model/modver.h"

// One exception rule (a record only).
class CModosAusnahme {
 public:
  CModosAusnahme() = default;
  // A rule as the listing parser read it; the date from year, month and day.
  CModosAusnahme(int32_t index, const std::string& name, const std::string& set_name, int32_t set_slot, long year,
                 long month, long day, const std::string& weekdays, const std::string& start_time,
                 int32_t duration);

  int32_t list_position = 0;  // line of the list dialog, set each time it fills its list
  int32_t index = -1;         // the measuring service's slot; -1 not stored yet
  std::string name;
  std::string set_name;
  int32_t set_slot = -1;
  std::string date = "0000-00-00";  // "0000"/"00" mean any year/month/day
  std::string weekdays;             // "Mo,Tu,..." in week order; empty for a date rule
  std::string start_time;           // "hh:mm:ss"
  int32_t duration = 0;             // seconds
};

// Scheduling modes of the exceptions listing's first line.
constexpr int32_t ScheduleModeUnknown = 0;
constexpr int32_t ScheduleModeOn = 1;       // "schedulemode"
constexpr int32_t ScheduleModeNormal = 2;   // "normalmode"
constexpr int32_t ScheduleModeService = 3;  // "service"

// The schedule part of the parameter model: default set, mode and the rules in listing order.
class CAusnahmeListe : public ScheduleRules {
 public:
  CAusnahmeListe();
  ~CAusnahmeListe() override;
  CAusnahmeListe(const CAusnahmeListe&) = delete;
  CAusnahmeListe& operator=(const CAusnahmeListe&) = delete;

  // Removes and deletes every rule (a failed removal goes to the host's ReportError).
  void Clear() override;
  // One line of the exceptions listing (CR/LF already removed); always 1.
  int ParseLine(char* line) override;

  // The rules in listing order (null past the end).
  int Count() const;
  CModosAusnahme* At(int position) const;
  CModosAusnahme* FindByName(const std::string& name) const;
  CModosAusnahme* FindByListPosition(int32_t position) const;

  std::string default_set_name;
  int32_t default_set_slot = -1;
  int32_t mode = ScheduleModeUnknown;
  int32_t rules = 0;  // ChainList id of CModosAusnahme*, owned

 private:
  void ParseRule(const char* line, int index);
};

// "%02ld:%02ld" (hours, minutes) below 360000 seconds, "%3ld:%02ld" from there on.
std::string ScheduleDurationText(long seconds);

// The command lines (words of the dialect in force, without the 0x15 lead byte).
std::string ScheduleCreateCommand(const CModosAusnahme& rule);
// The list dialog's form (a blank before the quote) and the edit dialog's form (none).
std::string ScheduleEraseCommand(const std::string& name, bool list_form);
std::string ScheduleDefaultCommand(const std::string& set_name);
std::string ScheduleModeCommand(bool on);
