// The service's command handlers behind the parser: each statement is dispatched to the
// module that owns it (control commands, parameter sets, measuring parameters, output
// selection and listings, interfaces, schedule exceptions).
#pragma once
#include "measuring/control/parser.h"

class ServiceHandlers : public CommandHandlers {
 public:
  uint32_t InterfaceBit(int token) override;
  int Control(int keyword) override;
  int ParameterSet(int keyword, const char* name) override;
  int Exception(int keyword, const char* name) override;
  int Select(int item, const Selection& sel) override;
  int Basis(const Selection& sel) override;
  int Value(int keyword, double value, const Selection& sel) override;
  int Range(int position, bool automatic, const Selection& sel) override;
  int Volume(bool has_value, double value, bool automatic, const Selection& sel) override;
  int DcScheme(int scheme) override;
  int FrequencyAdd(double value, Selection& sel) override;
  int FrequenciesApply(const Selection& sel) override;
  int Synchronize(int mode) override;
  int Text(int keyword, const char* text) override;
  int LevelAdd(double from, double to, Selection& sel) override;
  int LevelsApply(const Selection& sel) override;
  int TimeZone(int zone, bool has_offset, double offset, const Selection& sel) override;
  int PortNumber(double port, bool automatic, const Selection& sel) override;
};
