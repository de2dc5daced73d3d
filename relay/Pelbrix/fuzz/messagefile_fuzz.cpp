// The send client's files: a data file (/f=) whose lines are read, tagged and sent, and the
// settings that name the message files (MessageDataFile, MessageDataPath and
// MessageDataExtension as the store holds them, of any type), with a message line appended
// to both message files.
//
// Input: a byte choosing the data file's type and the settings' value types; up to the first
// '\n' the three setting values separated by '\t'; the rest is the data file.
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fuzz/fuzz_root.h"
#include "platform/registry/registry.h"
#include "relay/Pelbrix/pelbrix.h"

// The client pauses after every line it sends; here no pause is needed.
extern "C" int nanosleep(const struct timespec*, struct timespec*) { return 0; }

namespace {

namespace reg = zx::registry;
constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";

void SetupOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  zx::fuzz::MakeStateRoot("pelbrix_fuzz", [] { reg::CloseStore(); });
  setenv("PELBRIX_FUZZ_LONG", std::string(300, 'L').c_str(), 1);
  setenv("PELBRIX_FUZZ_DIR", "D:\\Data", 1);
  if (reg::CreateKey(reg::Hive::LocalMachine, kKey) != reg::kOk) __builtin_trap();
}

void Store(const char* name, const std::string& text, int kind) {
  switch (kind) {
    case 0: reg::WriteString(reg::Hive::LocalMachine, kKey, name, text, reg::kRegSz); break;
    case 1: reg::WriteString(reg::Hive::LocalMachine, kKey, name, text, reg::kRegExpandSz); break;
    case 2: reg::SetValue(reg::Hive::LocalMachine, kKey, name, reg::kRegBinary, text.data(), text.size()); break;
    default: reg::DeleteValue(reg::Hive::LocalMachine, kKey, name); break;
  }
}

// What SendDataFile must send for a file: each line (up to its LF) with one trailing LF or
// CR removed twice and cut at its first NUL, behind the tag and ended by CR LF; a line whose
// text does not fit in 1023 characters with its tag (or that runs on past them and two more
// before its LF) is not sent, nor is any line after it.
std::string Expected(const std::string& file, const char* prefix) {
  const size_t room = kPelbrixLineMax - std::strlen(prefix);
  std::string out;
  size_t at = 0;
  while (at < file.size()) {
    const size_t newline = file.find('\n', at);
    const size_t end = newline == std::string::npos ? file.size() : newline;
    if (end - at > room + 2) break;
    std::string piece = file.substr(at, end - at);
    if (newline != std::string::npos) piece += '\n';
    at = newline == std::string::npos ? file.size() : newline + 1;
    for (int pass = 0; pass < 2; ++pass) {
      if (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
    }
    piece = piece.c_str();
    if (piece.size() > room) break;
    out += prefix + piece + "\r\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetupOnce();
  if (size < 1) return 0;
  static const int32_t kTypes[8] = {SendTypeNone, 1, 2, 3, 4, SendTypeMessage, SendTypeCommand, 9};
  const uint8_t mode = data[0];
  const int32_t type = kTypes[mode & 7];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t newline = rest.find('\n');
  const std::string settings = newline == std::string::npos ? rest : rest.substr(0, newline);
  const std::string file = newline == std::string::npos ? std::string() : rest.substr(newline + 1);

  // The message-file settings, each of the type the mode's bits choose.
  const char* names[3] = {"MessageDataFile", "MessageDataPath", "MessageDataExtension"};
  size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    size_t tab = settings.find('\t', from);
    std::string value = settings.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
    from = tab == std::string::npos ? settings.size() : tab + 1;
    Store(names[i], value, (mode >> (3 + i * 2 % 5)) & 3);
  }
  pelbrix_settings = PelbrixReadSettings("Vandor");
  if (pelbrix_settings.extension.size() > 7 || pelbrix_settings.data_file.size() >= 260 ||
      pelbrix_settings.data_path.size() >= 260) {
    __builtin_trap();
  }
  const std::string daily = DailyMessageFile(pelbrix_settings.data_path, pelbrix_settings.extension, 1700000000);
  if (daily.compare(0, pelbrix_settings.data_path.size(), pelbrix_settings.data_path) != 0) __builtin_trap();

  // The data file, sent over one end of a socket pair read back from the other.
  const std::string path = zx::fuzz::StateRoot() + "/data.txt";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) __builtin_trap();
  // Read while the client sends: a file of a few hundred short lines fills the pair's
  // buffer (every send takes its own buffer), and an unread client would wait forever.
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pair[1], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  });
  pelbrix_socket = pair[0];
  pelbrix_settings.send2host = 1;
  SendDataFile(path, type);
  ::shutdown(pair[0], SHUT_WR);
  reader.join();
  ::close(pair[0]);
  ::close(pair[1]);
  pelbrix_socket = -1;
  if (got != Expected(file, SendTypePrefix(type))) __builtin_trap();

  // A message line goes to both message files with CR LF.
  FILE* one = std::tmpfile();
  FILE* two = std::tmpfile();
  if (one == nullptr || two == nullptr) __builtin_trap();
  pelbrix_settings.send2host = 0;
  const std::string message = settings.c_str();
  const size_t handled = SendLineOut(message.c_str(), message.size(), one, two, SendTypeMessage);
  if (handled != 2 * (message.size() + 2)) __builtin_trap();
  std::fclose(one);
  std::fclose(two);
  return 0;
}
