/*
 * Reads the registry values that locate the tool's programs and its data file, and turns them into
 * paths. ReadText is the shared reader: it sets the base key, reads a text value, clears the key
 * again and expands environment references, rejecting any result longer than kMaxPath. Each reader
 * falls back to a fixed default when its value is missing or unusable. FormatPath and DataFileName
 * build the data file's name from the repeater's value without passing that value to printf as a
 * format.
 */
#include "tools/Extrova/settings.h"

#include "Source/REGISTRY.h"
#include "platform/paths/paths.h"

namespace extrova {
namespace {

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Vandor";
constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
constexpr const char* kSlotKey = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters\\0";
constexpr const char* kRepeaterKey = "SYSTEM\\CurrentControlSet\\Services\\Quilvex\\Parameters";
constexpr const char* kOldRepeaterKey = "SYSTEM\\CurrentControlSet\\Services\\KelbrunD\\Parameters";

constexpr const char* kDefaultImage = "C:\\Zarix\\VANDOR\\Vandor.exe";
constexpr const char* kDefaultFolder = "C:\\Zarix\\VANDOR\\";
constexpr const char* kDefaultDataFile = "C:\\Zarix Software\\SODAR Data\\ActData\\Data%s";

// A text value (REG_SZ or REG_EXPAND_SZ, 260 bytes) of key, expanded; false when there is
// none or the expansion does not fit.
bool ReadText(const char* key, const char* name, std::string& out) {
  // The base key is cleared both before setting and after reading, so no reader works under a key
  // left behind by another.
  RegistryClearBaseKey();
  if (RegistrySetBaseKey(key) != 0) return false;
  char buf[kMaxPath + 1];
  int type = RegistryReadString(name, buf, sizeof buf);
  RegistryClearBaseKey();
  if (type != REGISTRY_SZ && type != REGISTRY_EXPAND_SZ) return false;
  std::string text = zx::paths::ExpandEnvironment(buf);
  // The length is checked after expansion, because expanding can make the text longer than the
  // buffer that held it.
  if (text.size() > kMaxPath) return false;
  out = text;
  return true;
}

}  // namespace

ToolPaths DerivePaths(std::string_view image) {
  std::string folder = kDefaultFolder;
  std::string suffix = ".exe";
  // Only an image named Vandor gives its folder and suffix; any other image keeps the default
  // folder and ".exe".
  if (zx::paths::NameEquals(zx::paths::ProgramBaseName(image), "Vandor")) {
    size_t slash = image.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? image : image.substr(slash + 1);
    folder = std::string(slash == std::string_view::npos ? std::string_view() : image.substr(0, slash + 1));
    // The suffix keeps the image's own spelling, so "VANDOR.EXE" yields "Pelbrix.EXE". An image
    // with no ".exe" after at least one character of name leaves the programs without an
    // extension.
    suffix = name.size() > 4 && zx::paths::NameEquals(name.substr(name.size() - 4), ".exe")
                 ? std::string(name.substr(name.size() - 4))
                 : std::string();
  }
  auto beside = [&](const std::string& file, const std::string& fallback) {
    std::string path = folder + file;
    // A combined path over kMaxPath falls back to the default folder with the plain file name.
    return path.size() <= kMaxPath ? path : std::string(kDefaultFolder) + fallback;
  };
  ToolPaths p;
  p.send_client = beside("Pelbrix" + suffix, "Pelbrix.exe");
  p.error_tool = beside("Faultra" + suffix, "Faultra.exe");
  p.definition_file = beside("extract.def", "extract.def");
  return p;
}

ToolPaths ReadToolPaths() {
  std::string image;
  if (!ReadText(kServiceKey, "ImagePath", image)) image = kDefaultImage;
  return DerivePaths(image);
}

uint32_t ReadSendOnlyLocal() {
  RegistryClearBaseKey();
  uint32_t value = 0;
  if (RegistrySetBaseKey(kParametersKey) != 0) return 0;
  int type = RegistryReadDword("SendOnlyLocal", &value);
  RegistryClearBaseKey();
  return type == REGISTRY_DWORD ? value : 0;
}

std::string ReadStationLabel() {
  std::string label;
  // A label longer than 8 characters is dropped in favour of "SDR".
  if (ReadText(kSlotKey, "systemlabel", label) && label.size() <= kMaxLabel) return label;
  return "SDR";
}

std::string ReadAveragedDataFile() {
  std::string value;
  // The repeater's current key is tried first, then the older one.
  if (ReadText(kRepeaterKey, "AveragedDataFile", value)) return value;
  if (ReadText(kOldRepeaterKey, "AveragedDataFile", value)) return value;
  return kDefaultDataFile;
}

std::string FormatPath(std::string_view format, std::string_view argument) {
  std::string out;
  bool used = false;
  for (size_t i = 0; i < format.size(); ++i) {
    // Only the first "%s" is replaced: "Data%s" with "." becomes "Data.". A later "%s" falls
    // through to the plain copy.
    if (!used && format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out += argument;
      used = true;
      ++i;
    } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string DataFileName(std::string_view value, std::string_view label) {
  // OR with 0x20 lowers ASCII capitals, and digits already carry that bit. Label "SDR" on "Data%s"
  // gives "Data.sdr".
  std::string name = FormatPath(value, ".");
  for (size_t i = 0; i < label.size() && i < kMaxLabel; ++i) {
    name += static_cast<char>(label[i] | 0x20);
  }
  // An empty result marks a name that is too long; main then neither sends nor opens a data file.
  return name.size() <= kMaxPath ? name : std::string();
}

}  // namespace extrova
