// Fuzzes the word-pattern matcher: input = pattern line, '\n', text line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Source/STRING.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // Without a newline the whole input is the pattern and the text stays empty.
  size_t split = input.find('\n');
  std::string pattern = input.substr(0, split);
  std::string text = split == std::string::npos ? std::string() : input.substr(split + 1);
  // Both are C texts: they end at their first NUL.
  pattern.resize(std::strlen(pattern.c_str()));
  text.resize(std::strlen(text.c_str()));

  int matched = StringMatch(text.c_str(), pattern.c_str());
  StringMatchWord(text.c_str(), pattern.c_str());

  std::string edited = text;
  // Deleting must report the same match as StringMatch, leave the text as it was when nothing
  // matched, and never make it longer or add words.
  int deleted = StringMatchDelete(edited.data(), pattern.c_str());
  if (deleted != matched) std::abort();
  if (!matched && edited != text) std::abort();
  if (std::strlen(edited.c_str()) > text.size()) std::abort();
  if (StringWordCount(edited.c_str()) > StringWordCount(text.c_str())) std::abort();

  // These calls only have to run on any text without crashing; their results are not checked.
  std::string words = text;
  StringWordLengthAt(words.c_str(), static_cast<int>(size % 7));
  StringIsNumberAt(words.c_str(), 2);
  StringDeleteWordAt(words.data(), 2);
  StringTrim(words.data());

  char small[40];
  // bound is 0..39; with 0 nothing is copied, otherwise every byte from bound on must keep its
  // 0x55 fill, so SafeCopy stays inside bound.
  size_t bound = size % sizeof small;
  if (bound > 0) {
    std::memset(small, 0x55, sizeof small);
    SafeCopy(small, text.c_str(), bound);
    for (size_t i = bound; i < sizeof small; ++i) {
      if (static_cast<unsigned char>(small[i]) != 0x55) std::abort();
    }
  }
  return 0;
}
