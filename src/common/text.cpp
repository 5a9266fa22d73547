/*
 * Trimming, digit checks and code-point cutting over views of the caller's text; nothing is
 * copied, so each result lives only as long as that text.
 */
#include "tolvane/common/text.h"

namespace tolvane::text_util {
namespace {
bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }
}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length and stray bytes count as one: 0xC3 >> 5 is 0x6, so
    // "é" takes 2 bytes.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++count;
  }
  // The min keeps a sequence cut off at the end of s inside s.
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace tolvane::text_util
