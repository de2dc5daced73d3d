// What the session controller needs of the parameter model and its dialect table. The
// program connects the model by SetSessionModelFactory; without one the session runs
// without a model (console mode needs none), and the listing reads refuse to run.
//
// Threads: ParseReply and the clear/set calls run on the thread that delivers the reply
// lines (poll or reader thread) while the UI thread waits; the rest on the UI thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

namespace pultara {

// Categories of CModVer::Reset: the listing numbers, and all of them.
constexpr int kCategoryPorts = 0;
constexpr int kCategoryVariables = 1;
constexpr int kCategoryCatalog = 2;
constexpr int kCategoryStatus = 3;
constexpr int kCategoryExceptions = 6;
constexpr int kCategoryAll = 0xFFFF;

class SessionModel {
 public:
  virtual ~SessionModel() = default;
  // The process-wide DialectWord of the table (1 German, 2 English).
  virtual void SetDialectWord(uint16_t dialect) = 0;
  // Row id of a DialectTable group in a dialect (2 English, else German); null when none.
  virtual const char* DialectText(int group, uint32_t id, uint16_t dialect) = 0;
  // CModVer::ParseReply: one listing line of the query in force.
  virtual int ParseReply(char* line, int query) = 0;
  // CModVer::Reset of one category or all.
  virtual void Reset(int category) = 0;
  virtual void ClearCatalog() = 0;
  // Service mode and the three other state flags of the status listing.
  virtual void ClearStateFlags() = 0;
  virtual void ClearExceptionRules() = 0;
  // The station label; "" clears it.
  virtual void SetStationLabel(const char* label) = 0;
  virtual void SetServiceMode(int on) = 0;
  // What the antenna kind is derived from.
  virtual int AntennaCount() = 0;
  virtual double TransmitFrequency() = 0;     // Hz
  virtual double StatusTemperature() = 0;     // degrees C
  virtual int FirstAntennaZenith() = 0;       // whole degrees
  virtual void SetAntennaKind(int kind) = 0;
};

using SessionModelFactory = std::function<std::unique_ptr<SessionModel>()>;
// Called by the session controller's constructor to make its model.
void SetSessionModelFactory(SessionModelFactory factory);

}  // namespace pultara
