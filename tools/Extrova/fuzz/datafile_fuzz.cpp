// The first bytes up to a NUL are the definition file, the rest the data file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tools/Extrova/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static because the record of nine data sets is large; ExtractInit clears it on every input, so
  // no run carries data into the next.
  static extrova::ExtractState state;
  extrova::ExtractInit(state);
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, '\0', size);
  const size_t definition = nul ? static_cast<const char*>(nul) - text : 0;
  if (nul) {
    extrova::ReadDefinitionText(state, text, definition);
  } else {
    static const char kDefault[] = "SDR\nH\nR 1\nR 2\nR 3\nSN1\nSN2\nSN3\nSNR\n";
    extrova::ReadDefinitionText(state, kDefault, sizeof kDefault - 1);
  }
  // The data starts just past the NUL; with no NUL the whole input is data and the fixed
  // definition above is read instead.
  const size_t start = nul ? definition + 1 : 0;
  extrova::LineSplitter splitter;
  splitter.Feed(text + start, size - start,
                [](std::string_view line) { extrova::HandleDataLine(state, line); });
  extrova::LevelCheck(state);
  // Status codes meant for the error tool are dropped, so only parsing and checking run.
  extrova::CheckDataSet(state.sets[0], state.low_levels, [](uint32_t) {});
  return 0;
}
