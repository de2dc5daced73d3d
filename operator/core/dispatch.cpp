// DispatchRequest: what the program does with a received message, line by line; and the
// program's ReportError.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Source/COMMON.h"
#include "Source/MESSAGE.h"
#include "operator/core/link.h"
#include "operator/core/session.h"
#include "operator/core/strings.h"
#include "operator/core/ui.h"

namespace pultara {
namespace {

constexpr size_t kNamePartMax = 99;

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void ShowUserWaiting(const std::string& line) {
  const size_t slash = line.find('\\');
  const std::string computer = line.substr(0, slash).substr(0, kNamePartMax);
  const std::string user = slash == std::string::npos ? "" : line.substr(slash + 1).substr(0, kNamePartMax);
  if (!user.empty() && !computer.empty() && computer[0] != '.') {
    ShowMessage(StringFormat(80, {Upper(user), computer}), kBoxOk);
  } else {
    ShowMessage(StringText(52), kBoxOk);
  }
}

// One line of a message.
void HandleLine(std::string& line, const PipeRecord* record) {
  Ui* ui = GetUi();
  // The data repeater's notice of a new block ("R41") means nothing to someone reading the
  // console's answers: it is not printed there.
  if (record->sender == AddrData && record->type == CmdNewData) {
    const CAblauf* session = TheAblauf.load();
    if (session != nullptr && session->ConsoleMode()) return;
  }
  if (ui != nullptr) {
    const std::string out = line + "\n";
    if (ui->ConsoleWrite(out.data(), out.size()) > 0) {
      // Console mode: the line is printed, not handled; only the echo (or the refusal) of
      // the command is noted, so that the next typed line goes out at once.
      CAblauf* session = TheAblauf.load();
      if (record->sender == AddrDevice && session != nullptr) session->TakeConsoleAnswer(line);
      return;
    }
  }
  CAblauf* session = TheAblauf.load();
  switch (record->sender) {
    case AddrKomm:
      if (record->type == CmdUserWaiting) {
        ShowUserWaiting(line);
      } else if (record->type == CmdLinkLost && session != nullptr) {
        session->ConnectionLost();
      }
      break;
    case AddrError:
      if (record->type == CmdDeviceMessage && session != nullptr) session->AddDeviceMessage(line.c_str());
      break;
    case AddrData:
      if (record->type == CmdNewData) {
        const int kind = line.empty() ? 0 : static_cast<signed char>(line[0]);
        const long days = line.empty() ? 0 : std::atol(line.c_str() + 1);
        if (session != nullptr) session->SetDiskReserve(days);
        if (ui != nullptr) ui->PostRefresh(kind);
      }
      break;
    case AddrDevice:
      // The model and the windows belong to the session's own thread.
      if (session != nullptr) session->ReceiveDeviceLine(line);
      break;
    default:
      break;
  }
}

}  // namespace

int DispatchRequest(char* text, uint32_t length, PipeRecord* record, PipeRecord* /*scratch*/) {
  if (text == nullptr || record == nullptr) return 0;
  uint32_t left = length;
  const char* p = text;
  while (true) {
    const void* cr = std::memchr(p, '\r', left);
    const void* lf = std::memchr(p, '\n', left);
    uint32_t cut = left;
    uint32_t later = 0;
    bool anyEnd = false;
    for (const void* end : {cr, lf}) {
      if (end == nullptr) continue;
      const uint32_t at = static_cast<uint32_t>(static_cast<const char*>(end) - p);
      if (at < cut) cut = at;
      if (!anyEnd || at > later) later = at;
      anyEnd = true;
    }
    std::string line(p, cut);
    line = line.c_str();  // a NUL ends the line as well
    HandleLine(line, record);
    if (!anyEnd || !(later + 1 < left)) break;
    p += later + 1;
    left -= later + 1;
  }
  return 0;
}

int ReportErrorBox(const char* /*file*/, int /*line*/, uint32_t code) {
  char text[200];
  MessageGetText(code, text, sizeof text);
  return ShowMessage(text, kBoxOk);
}

}  // namespace pultara
