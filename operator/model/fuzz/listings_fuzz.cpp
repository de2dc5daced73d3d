// The measuring service's listings as the operator program reads them: the lines of the
// ports, variables, catalog, status and exceptions listings, in either language, through the
// listing parsers into the model. Whatever the lines say, the model keeps its bounds.
//
// The first byte chooses the language and the first listing; the rest are its lines. A line
// of the byte 0x1E and one more switches to another listing (status builds on ports).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "operator/model/dialect.h"
#include "operator/model/modver.h"

namespace {

// The session controller's part: nothing is sent and nothing shown.
class Host : public ModelHost {
 public:
  int SendCommand(const std::string&, int, bool, bool) override { return 0; }
  int ReportPendingError() override { return 0; }
  int ReadAll(int) override { return 0; }
  void ListingDone(int) override {}
  int ZoneOffset() override { return 3600; }
  void PortsUnreadable() override {}
  void ShowString(int, long) override {}
  void ShowWarning(const std::string&, const std::string&) override {}
  void ProgressBegin(int, int) override {}
  void ProgressStep() override {}
  void ProgressStatus(const std::string&) override {}
  void ProgressEnd() override {}
  void ReportError(const char*, uint32_t) override {}
  const CModVer* ModelInForce() override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host host;
  static CModVer* model = nullptr;
  if (model == nullptr) {
    ModelHostSet(&host);
    model = new CModVer();
  }
  if (size < 1) return 0;
  static const int kQueries[8] = {QueryPorts, QueryVariables, QueryCatalog, QueryStatus,
                                  QueryExceptions, QueryAll, QueryVariables, QueryStatus};
  DialectWord = (data[0] & 0x80) != 0 ? 1 : 2;
  int query = kQueries[data[0] & 7];
  ParserStateClear();
  model->Reset(QueryAll);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<char> line(text.begin() + static_cast<std::ptrdiff_t>(start),
                           text.begin() + static_cast<std::ptrdiff_t>(end));
    start = end + 1;
    if (line.size() == 2 && line[0] == '\x1e') {
      query = kQueries[line[1] & 7];
      continue;
    }
    line.push_back('\0');
    const int recognised = model->ParseReply(line.data(), query);
    if (recognised != 0 && recognised != 1) __builtin_trap();
  }
  if (model->port_count > ModelPorts || model->gain_level_count > ModelGainLevels) __builtin_trap();
  // The current antenna may name one beyond the model (a heading of antenna 9): every use is
  // bounded, and the count of antennas stays within the model.
  if (model->antenna_count > ModelAntennas) __builtin_trap();
  for (int i = 0; i < model->CatalogCount(); ++i) {
    const CatalogEntry* entry = model->CatalogAt(i);
    if (entry == nullptr || entry->name.size() > 35) __builtin_trap();
  }
  return 0;
}
