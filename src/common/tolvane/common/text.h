// Small text helpers shared by the programs.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::text_util {

// Removes surrounding white space (ASCII blanks and control separators).
std::string_view trim(std::string_view s);

// True when `s` is exactly `n` ASCII decimal digits.
bool is_digits(std::string_view s, std::size_t n);

// At most the first `n` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace tolvane::text_util
