// Regular expressions for the tests' masks and checks of what the services print. They are
// compiled here once per build tree: std::regex's templates cost several seconds of compile
// time in every file that uses them (more than the rest of a test file, and twice that in the
// sanitizer builds). The syntax is std::regex's (ECMAScript).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace test_patterns {

// One match: group 0 is the whole match; a group that took no part is empty, at npos.
struct Match {
  std::vector<std::string> groups;
  std::vector<size_t> positions;
};

// Every match of pattern in text replaced by with (which may name groups as $1, $2, ...).
std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& with);
// Whether pattern matches the whole of text.
bool Matches(const std::string& text, const std::string& pattern);
// The first match of pattern in text, if any.
std::optional<Match> Search(const std::string& text, const std::string& pattern);
// Every match of pattern in text, in order.
std::vector<Match> FindAll(const std::string& text, const std::string& pattern);

}  // namespace test_patterns
