// A stand-in for the session controller: records what the model sends and shows, answers
// commands as told, and reads listings from golden files.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "operator/model/dialect.h"
#include "operator/model/modver.h"
#include "tests/support/test_paths.h"
#include "tests/support/text_patterns.h"

class FakeHost : public ModelHost {
 public:
  FakeHost() { ModelHostSet(this); }
  ~FakeHost() override { ModelHostSet(nullptr); }

  int SendCommand(const std::string& line, int tries, bool, bool nak_prefix) override {
    events.push_back("send:" + line);
    EXPECT_EQ(tries, 2);
    EXPECT_TRUE(nak_prefix);
    auto answered = error_reply.find(line);
    if (answered != error_reply.end()) refusal = answered->second;
    return refuse.count(line) ? 0 : 1;
  }
  std::string TakeRefusal() override {
    std::string taken;
    taken.swap(refusal);
    return taken;
  }
  int ReportPendingError() override {
    events.push_back("pending");
    return pending_error;
  }
  int ReadAll(int query) override {
    events.push_back("read:" + std::to_string(query));
    return 0;
  }
  void ListingDone(int query) override { done.insert(query); }
  int ZoneOffset() override { return zone_offset; }
  void PortsUnreadable() override { events.push_back("ports-unreadable"); }
  void ShowString(int id, long number) override {
    events.push_back("string:" + std::to_string(id) + ":" + std::to_string(number));
  }
  void ShowWarning(const std::string& text, const std::string& caption) override {
    events.push_back("warning:" + caption);
    warning_text = text;
  }
  void ProgressBegin(int range, int title) override {
    progress_range = range;
    events.push_back("progress:" + std::to_string(title));
  }
  void ProgressStep() override { ++steps; }
  void ProgressStatus(const std::string&) override {}
  void ProgressEnd() override { events.push_back("progress-end"); }
  void ReportError(const char* module, uint32_t code) override {
    events.push_back(std::string("error:") + module + ":" + std::to_string(code));
  }
  const CModVer* ModelInForce() override { return in_force; }

  // The command lines sent, in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind("send:", 0) == 0) out.push_back(e.substr(5));
    }
    return out;
  }

  std::vector<std::string> events;
  std::set<std::string> refuse;
  // Lines the measuring side answers with an error reply (echoed, then refused), and the
  // refusal not yet taken.
  std::map<std::string, std::string> error_reply;
  std::string refusal;
  std::set<int> done;
  int pending_error = 0;
  int zone_offset = 0;
  int steps = 0;
  int progress_range = 0;
  std::string warning_text;
  const CModVer* in_force = nullptr;
};

// A golden listing of the measuring service with its masked values filled in, as lines.
inline std::vector<std::string> GoldenLines(const std::string& file) {
  std::ifstream in(std::string(ZARIX_SOURCE_DIR) + "/measuring/control/tests/data/" + file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  EXPECT_FALSE(text.empty()) << file;
  text = test_patterns::ReplaceAll(text, "<stamp>", "260614100000");
  text = test_patterns::ReplaceAll(text, "<port>", "55000");
  text = test_patterns::ReplaceAll(text, "<z>", "20");
  text = test_patterns::ReplaceAll(text, "<s>", "300");
  text = test_patterns::ReplaceAll(text, "<t>", "21.5");
  text = test_patterns::ReplaceAll(text, "YYMMDDhhmmss", "260614093000");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));  // the CR stays: the parser drops it
    start = end + 1;
  }
  return lines;
}

// Hands the lines after the heading line (which the session consumes) to the model.
inline void Feed(CModVer& model, const std::vector<std::string>& lines, int query, size_t skip = 1) {
  for (size_t i = skip; i < lines.size(); ++i) {
    std::vector<char> buf(lines[i].begin(), lines[i].end());
    buf.push_back('\0');
    model.ParseReply(buf.data(), query);
  }
}

inline void FeedLine(CModVer& model, const std::string& line, int query) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  model.ParseReply(buf.data(), query);
}

// A model filled from one station's golden listings, in the session's order.
inline void LoadStation(CModVer& model, const std::string& kind) {
  DialectWord = 2;
  ParserStateClear();
  model.Reset(QueryAll);
  Feed(model, GoldenLines("listing_ports_" + kind + ".txt"), QueryPorts);
  Feed(model, GoldenLines("listing_variables_" + kind + ".txt"), QueryVariables);
  Feed(model, GoldenLines("listing_status_" + kind + ".txt"), QueryStatus);
}
