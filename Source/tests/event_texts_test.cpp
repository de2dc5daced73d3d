// Every event a service can write reads as words, never as its bare number: every event code
// declared or used in the services' code (and in the common library and the layers below,
// which write for every service) has a text for each service that can write it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Source/SERVICE.h"
#include "tests/support/test_paths.h"

namespace event_texts_test {

namespace fs = std::filesystem;

namespace {

// The event sources of the services, by the folder of the code that writes for them.
const std::vector<std::string> kEveryService = {"Vandor", "Linvara", "Quilvex", "Quilvex2", "Dorvenna"};
const std::vector<std::pair<std::string, std::vector<std::string>>> kWriters = {
    {"measuring/", {"Vandor"}},
    {"relay/Linvara/", {"Linvara"}},
    {"relay/Quilvex/", {"Quilvex", "Quilvex2"}},
    {"relay/Dorvenna/", {"Dorvenna"}},
    {"Source/", kEveryService},
    {"platform/", kEveryService},
};

// Numbers of the code form (severity bits, the customer bit, facility 0) that name no event:
// the programs' identities (the process codes), the "unknown" answer of the text lookup and
// the bare severity masks (number 0).
bool NamesNoEvent(uint32_t code) {
  return (code >= 0x20000000u && code <= 0x2000000Fu) || code == 0xE000FFFFu || (code & 0xFFFFu) == 0;
}

std::string Hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// Every code of the event form in the non-test code of a folder, with where it was seen.
std::map<uint32_t, std::string> CodesUnder(const fs::path& root, const std::string& folder) {
  static const std::regex kCode("0[xX]([26AEae]000[0-9A-Fa-f]{4})\\b");
  // A row of a text table: {source or nullptr, code, text}.
  static const std::regex kTextRow("^\\s*\\{(nullptr|\"[^\"]*\"),\\s*0[xX]");
  std::map<uint32_t, std::string> codes;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    if (rel.find("/tests/") != std::string::npos || rel.find("/fuzz/") != std::string::npos) continue;
    if (p.extension() != ".cpp" && p.extension() != ".h") continue;
    std::ifstream in(p);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (std::regex_search(line, kTextRow)) continue;  // where texts are declared, not events written
      for (std::sregex_iterator m(line.begin(), line.end(), kCode), none; m != none; ++m) {
        const uint32_t code = static_cast<uint32_t>(std::stoul((*m)[1].str(), nullptr, 16));
        if (!NamesNoEvent(code)) codes.emplace(code, rel + ":" + std::to_string(n));
      }
    }
  }
  return codes;
}

TEST(EventTexts, EveryCodeAServiceCanWriteHasAText) {
  const fs::path root = ZARIX_SOURCE_DIR;
  int walked = 0;
  std::vector<std::string> missing;
  for (const auto& [folder, sources] : kWriters) {
    for (const auto& [code, where] : CodesUnder(root, folder)) {
      ++walked;
      for (const std::string& source : sources) {
        if (ServiceEventText(source, code).empty()) missing.push_back(Hex(code) + " of " + source + " (" + where + ")");
      }
    }
  }
  // The walk found the codes at all (a moved folder would otherwise pass with nothing seen).
  EXPECT_GT(walked, 60);
  std::string list;
  for (const std::string& m : missing) list += "\n  " + m;
  EXPECT_TRUE(missing.empty()) << missing.size() << " events without a text:" << list;
}

// The event every service writes for a stored value it cannot use reads the same in each.
TEST(EventTexts, AStoredValueReplacedReadsAlikeInEveryService) {
  for (const std::string& source : kEveryService) {
    EXPECT_EQ(ServiceEventText(source, MessageStoredValueReplaced), ServiceEventText("Vandor", MessageStoredValueReplaced))
        << source;
  }
}

}  // namespace

}  // namespace event_texts_test
