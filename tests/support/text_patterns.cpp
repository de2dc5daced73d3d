/*
 * Regular-expression helpers for tests: replace all, whole-text match, first match and every
 * match, all sharing one per-thread cache of compiled patterns. Each match comes back as a Match
 * holding every group's text and offset.
 */
#include "tests/support/text_patterns.h"

#include <map>
#include <regex>

namespace test_patterns {
namespace {

// A pattern is compiled once per thread: tests check the same few patterns again and again
// while they wait for a service's output.
const std::regex& Compiled(const std::string& pattern) {
  thread_local std::map<std::string, std::regex> compiled;
  auto it = compiled.find(pattern);
  // A pattern seen for the first time is compiled and kept for the thread's life; a malformed
  // pattern throws std::regex_error here.
  if (it == compiled.end()) it = compiled.emplace(pattern, std::regex(pattern)).first;
  return it->second;
}

Match FromResults(const std::smatch& m) {
  Match out;
  for (size_t i = 0; i < m.size(); ++i) {
    // A group that took no part in the match gets an empty string and npos as its position, so
    // entries still line up with group numbers.
    out.groups.push_back(m[i].matched ? m[i].str() : std::string());
    out.positions.push_back(m[i].matched ? static_cast<size_t>(m.position(i)) : std::string::npos);
  }
  return out;
}

}  // namespace

std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& with) {
  return std::regex_replace(text, Compiled(pattern), with);
}

bool Matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, Compiled(pattern));
}

std::optional<Match> Search(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, Compiled(pattern))) return std::nullopt;
  return FromResults(m);
}

std::vector<Match> FindAll(const std::string& text, const std::string& pattern) {
  std::vector<Match> found;
  for (std::sregex_iterator it(text.begin(), text.end(), Compiled(pattern)), end; it != end; ++it)
    found.push_back(FromResults(*it));
  return found;
}

}  // namespace test_patterns
