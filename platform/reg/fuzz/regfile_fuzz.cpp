// Feeds arbitrary bytes to the .reg parser and the display of values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/reg/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<zx::regfile::ImportOp> ops;
  std::string error;
  // A failed parse leaves ops empty, so only inputs the parser accepts reach DisplayData and
  // FormatExport.
  if (zx::regfile::ParseRegFile(text, ops, error)) {
    std::vector<zx::regfile::KeyBlock> blocks;
    for (const auto& op : ops) {
      if (op.kind == zx::regfile::ImportOp::kSetValue) {
        zx::regfile::DisplayData(op.value);
        // Each value gets its own one-value block, so FormatExport sees every type and size the
        // parser lets through.
        blocks.push_back({op.hive, op.path, {{op.name, op.value}}});
      }
    }
    zx::regfile::FormatExport(blocks);
  }
  return 0;
}
