// Fuzzes the recognition of message texts and lines (as read from the link) and the
// code-to-text lookup with the recognised code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Source/MESSAGE.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t code = MessageGetCode(text.c_str());
  if (code != MessageUnknownCode) {
    bool known = false;
    for (int i = 0; i < MessageTextCount; ++i) known = known || MessageTextRow(i).code == code;
    if (!known) std::abort();
  }
  char buffer[64];
  size_t bound = 1 + size % sizeof buffer;
  std::memset(buffer, 0x55, sizeof buffer);
  MessageGetText(code, buffer, bound);
  if (std::strlen(buffer) >= bound) std::abort();
  for (size_t i = bound; i < sizeof buffer; ++i) {
    if (static_cast<unsigned char>(buffer[i]) != 0x55) std::abort();
  }
  return 0;
}
