// A link address as the settings or the start parameters give it: TCP when it reads as a
// dotted IPv4 address with an optional 16-bit port, else a serial port name.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Source/COM.h"
#include "platform/serial/serial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // as a C string arrives
  uint32_t ip = 0xFFFFFFFF;
  uint16_t port = 0;
  const bool tcp = LinkTcpAddress(text.c_str(), &ip, &port);
  if (tcp) {
    // Only the first 28 characters count; what they hold before ':' is a dotted address.
    const std::string counted = text.substr(0, kLinkAddressMax);
    const std::string host = counted.substr(0, counted.find(':'));
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1 || ntohl(a.s_addr) != ip) __builtin_trap();
    if (counted.find(':') == std::string::npos && port != 23) __builtin_trap();
  }
  const std::filesystem::path device = zx::serial::DevicePath(text.c_str());
  if (!device.empty() && (text.size() < 4 || text.size() > 6)) __builtin_trap();
  return 0;
}
