// Quilvex's start, settings and the commands of its pipe.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Source/MESSAGE.h"
#include "Source/COM.h"
#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "platform/paths/paths.h"
#include "relay/Quilvex/quilvex.h"

DataConfig g_data;

namespace {

const char kDefaultAveragedPath[] = "%ZarixRoot%\\Daten";
const char kDefaultInstantaneousPath[] = "%ZarixRoot%\\Rohdaten";
const char kDefaultAveragedFile[] = "%ZarixRoot%\\AktDaten\\Daten%s";
const char kDefaultInstantaneousFile[] = "%ZarixRoot%\\AktDaten\\Rohdaten%s";

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*prefix)))
      return false;
  }
  return true;
}

bool English() { return !MessageLocaleGerman(); }

// An expansion failed when a %NAME% is left in the text ("%s" alone is the file argument).
bool Unexpanded(const std::string& text) {
  size_t open = text.find('%');
  while (open != std::string::npos) {
    size_t close = text.find('%', open + 1);
    if (close == std::string::npos) return false;
    bool name = close > open + 1;
    for (size_t i = open + 1; i < close && name; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      name = std::isalnum(c) || c == '_' || c == '(' || c == ')';
    }
    if (name) return true;
    open = close;
  }
  return false;
}

// A path value: REG_SZ / REG_MULTI_SZ as it stands, REG_EXPAND_SZ expanded; missing or of
// another type: the default, written as REG_EXPAND_SZ. A value that cannot be expanded falls
// back to the fixed path below C:\ZARIX.
void ReadPath(const char* name, const char* fallback_default, const char* fixed, char* out, size_t size) {
  char raw[kDataPathSize] = "";
  int type = RegistryReadString(name, raw, sizeof raw);
  std::string value;
  if (type == REGISTRY_SZ || type == REGISTRY_MULTI_SZ) {
    value = raw;
  } else {
    if (type != REGISTRY_EXPAND_SZ) {
      RegistryWriteString(name, fallback_default, REGISTRY_EXPAND_SZ);
      std::snprintf(raw, sizeof raw, "%s", fallback_default);
    }
    value = zx::paths::ExpandEnvironment(raw);
    if (Unexpanded(value)) value = fixed;
  }
  std::snprintf(out, size, "%s", value.c_str());
}

uint32_t ReadDword(const char* name, uint32_t fallback) {
  uint32_t value = 0;
  return RegistryReadDword(name, &value) == 4 ? value : fallback;
}

}  // namespace

const char* DataText(int id) {
  const bool en = English();
  switch (id) {
    case 2: return en ? "data service" : "Datendienst";
    case 3: return en ? "normal operation" : "Fehlerfreier Betrieb";
    case 4: return en ? "errornous operation" : "Eingeschr\xE4nkter Betrieb";
    default: return "";
  }
}

int ExeBaseName(char* out, size_t size, const char* path) {
  if (out == nullptr || size == 0 || path == nullptr || std::strlen(path) <= 4) return 0;
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  size_t length = std::strlen(name);
  // A Windows program has a 3-character extension; a Linux program has none.
  if (length > 4 && name[length - 4] == '.') length -= 4;
  if (length == 0 || length >= size) return 0;
  std::memcpy(out, name, length);
  out[length] = '\0';
  return 1;
}

void DataServiceKey(const char* program, char* key, size_t size) {
  const char* name = program != nullptr ? program : "";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  }
  size_t length = std::strcspn(name, ".");
  std::snprintf(key, size, "SYSTEM\\CurrentControlSet\\Services\\%.*s\\Parameters",
                static_cast<int>(length > 64 ? 64 : length), name);
}

void DataNormalizeAddress(char* address, size_t size) {
  if (address == nullptr) return;
  unsigned a, b, c, d;
  int used = 0;
  if (std::sscanf(address, "%u.%u.%u.%u%n", &a, &b, &c, &d, &used) != 4) return;
  const char* rest = address + used;
  if (*rest != '\0' && *rest != ':') return;
  if (a > 255 || b > 255 || c > 255 || d > 255) return;
  for (const char* p = address; p < rest; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') return;  // no signs or blanks
  }
  char text[kLinkAddressSize + 8];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u%s", a, b, c, d, rest);
  std::snprintf(address, size, "%s", text);
}

namespace {

// The stored value last told as unusable for each interface (plus one; 0: none): the link
// asks before every connection attempt, and one warning per value is enough.
std::atomic<uint64_t> g_port_told[8];

}  // namespace

int DataReadProtocolPort(char* text, int n) {
  if (n < 0) n = g_data.second_instance != 0 ? 2 : 1;
  char name[32];
  std::snprintf(name, sizeof name, "protocols[%d].port", n);
  // The measuring service's own default where it has stored nothing (yet), as the other
  // services take it: port 0 would be one the kernel picks, which the measuring service
  // never listens on, and the link would try it for ever.
  const uint32_t fallback = 55000 + static_cast<uint32_t>(n);
  uint32_t port = fallback;
  uint32_t stored = 0;
  bool found = false;
  {
    RegistryScopedBaseKey measuring(kMeasureKey);
    found = RegistryReadDword(name, &stored) == 4;
  }
  if (found) {
    if (stored >= 1 && stored <= 65535) {
      port = stored;
    } else if (g_port_told[n & 7].exchange(uint64_t{stored} + 1) != uint64_t{stored} + 1) {
      ServiceReportEvent4(ServiceEventWarning, "Quilvex", 0, MessageStoredValueReplaced, name,
                          std::to_string(stored).c_str(), std::to_string(fallback).c_str(), nullptr);
    }
  }
  if (text != nullptr && std::strncmp(text, "127.0.0.1:", 10) == 0) {
    std::snprintf(text + 10, kLinkAddressSize - 10, "%u", port);
  }
  return static_cast<int>(port);
}

void DataReadSettings(const char* parameters) {
  g_data.second_instance = ReadDword("SecondDataService", 0);
  const bool second = g_data.second_instance != 0;

  // Link address: start parameters, else Port (always written back).
  char address[kDataPortSize + 8] = "";
  if (parameters != nullptr && std::strlen(parameters) < 30) {
    std::snprintf(address, sizeof address, "%s", parameters);
    char* colon = std::strchr(address, ':');
    if (StartsWithNoCase(address, "com") && colon != nullptr) {
      int baud = std::atoi(colon + 1);
      if (baud != 0) RegistryWriteDword("BaudRate", static_cast<uint32_t>(baud));
      *colon = '\0';
    }
  } else {
    if (RegistryReadString("Port", address, kDataPortSize) != REGISTRY_SZ) {
      std::snprintf(address, sizeof address, "%s", second ? "COM6" : "COM4");
    }
    RegistryWriteString("Port", address, REGISTRY_SZ);
  }
  if (std::strncmp(address, "127.0.0.1:", 10) == 0) DataReadProtocolPort(address, -1);
  std::snprintf(g_data.port, sizeof g_data.port, "%s", address);

  g_data.baud = 0;
  if (StartsWithNoCase(address, "com")) {
    if (RegistryReadDword("BaudRate", &g_data.baud) != 4) {
      g_data.baud = 9600;
      RegistryWriteDword("BaudRate", 9600);
    }
  }

  ReadPath("AveragedDataPath", kDefaultAveragedPath, "C:\\ZARIX\\Daten", g_data.averaged_path,
           sizeof g_data.averaged_path);
  ReadPath("InstantaneousDataPath", kDefaultInstantaneousPath, "C:\\ZARIX\\Rohdaten",
           g_data.instantaneous_path, sizeof g_data.instantaneous_path);
  ReadPath("AveragedDataFile", kDefaultAveragedFile, "C:\\ZARIX\\AktDaten\\Daten%s", g_data.averaged_file,
           sizeof g_data.averaged_file);
  ReadPath("InstantaneousDataFile", kDefaultInstantaneousFile, "C:\\ZARIX\\AktDaten\\Rohdaten%s",
           g_data.instantaneous_file, sizeof g_data.instantaneous_file);

  g_data.time_correction = ReadDword("TimeCorrection", 0);
  g_data.max_time_diff = ReadDword("MaxTimeDiff", 15);
  uint32_t value = 0;
  if (RegistryReadDword("ExtendedDateFormat", &value) != 4) RegistryWriteDword("ExtendedDateFormat", 0);
  g_data.extended_date = value != 0 ? 1 : 0;
  value = 0;
  if (RegistryReadDword("FileSwitchingOffset", &value) != 4) RegistryWriteDword("FileSwitchingOffset", 0);
  g_data.file_switching_offset = value;
}

uint16_t DataServiceInit(const char* parameters) {
  DataReadSettings(parameters);
  const bool second = g_data.second_instance != 0;

  char address[kLinkAddressSize + 8];
  std::snprintf(address, sizeof address, "%s", g_data.port);
  DataNormalizeAddress(address, sizeof address);
  bool link = LinkOpen(address, g_data.baud) == 0;
  if (!link) {
    DataReport(1817, MessagePortNotOpened);
  } else {
    DataWriteReceipt();
  }

  // The state is set before the pipe server starts: its thread answers CmdStatus with it at
  // once. A pipe that cannot be served leaves nobody to ask.
  g_data.state = link ? 1 : 2;
  bool pipe = true;
  if (!second && PipeStartServer(kDataServicePipe) != 0) {
    DataReport(1853, MessagePipeNotCreated);
    pipe = false;
  }

  if (link && pipe) return 0;
  if (!link && !pipe) return 1;
  g_data.state = 2;
  return 2;
}

void DataServiceCommand(const PipeRecord* request, PipeRecord* reply) {
  reply->status = StatusRefused;
  switch (request->type) {
    case CmdStatus: {
      // Said while it is wrong: the link to the measuring system (once it has worked) and
      // the files can fail long after the start.
      const bool link_lost = LinkWasUp() && !LinkIsUp();
      std::snprintf(reply->text, kPipePieceMax + 1, "%c%s",
                    static_cast<char>('0' + g_data.time_correction.load()),
                    DataText(g_data.state.load() == 1 && !link_lost && !DataStoreFailing() ? 3 : 4));
      reply->status = StatusOk;
      break;
    }
    case CmdPort:
      if (g_data.baud != 0) {
        std::snprintf(reply->text, sizeof reply->text, "%s:%u", g_data.port, g_data.baud);
      } else {
        std::snprintf(reply->text, sizeof reply->text, "%s", g_data.port);
      }
      reply->status = StatusOk;
      break;
    case CmdTimeCorrection: {
      char text[kPipeTextSize + 1];
      std::memcpy(text, request->text, kPipeTextSize);
      text[kPipeTextSize] = '\0';
      g_data.time_correction = static_cast<uint32_t>(std::atoi(text));
      RegistryWriteDword("TimeCorrection", g_data.time_correction.load());
      reply->status = StatusOk;
      break;
    }
    default:
      std::snprintf(reply->text, sizeof reply->text, "%s", "Verarbeitung nicht m\xF6glich.");
      break;
  }
}

int DataDispatch(const char*, uint32_t, const PipeRecord* request, PipeRecord* reply) {
  if (request == nullptr || reply == nullptr) return 0;
  PipeClearRecord(reply);
  std::snprintf(reply->text, sizeof reply->text, "%s", "Das darf nicht zur\xFC" "ckkommen!");
  reply->sender = AddrData;
  reply->receiver = request->sender;
  if (request->receiver == AddrData) {
    DataServiceCommand(request, reply);
  } else if (request->receiver == AddrDevice) {
    std::snprintf(reply->text, sizeof reply->text, "%s",
                  "Schreiben \xFC" "ber Datenverwaltung auf Port nicht erlaubt.");
    reply->status = StatusPassedOn;
  } else {
    std::snprintf(reply->text, sizeof reply->text, "PID %i, Unbekannter Empf\xE4nger (%i).",
                  static_cast<int>(ProcessData), static_cast<int>(request->receiver));
    reply->status = StatusRefused;
  }
  return 0;
}

void DataReport(uint32_t line, uint32_t code) {
  ServiceReportEvent(ServiceEventError, "Quilvex", line, code, nullptr);
}
