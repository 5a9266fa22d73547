// Just enough Unicode for input handling: UTF-8 decoding and the printable test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// Code points of `utf8`; nullopt when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view utf8);
std::string encode_utf8(char32_t c);

// Printable means not a control, format or separator character; the ordinary space counts as
// printable.
bool is_printable(char32_t c);

// Simple lower-case mapping of one code point (identity when it has none).
char32_t to_lower(char32_t c);

}  // namespace tolvane::platform
