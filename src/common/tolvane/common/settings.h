// Settings read from the environment once at process start.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane::settings {

// A malformed value. Mains catch it, print what() as one line on standard error and exit
// non-zero before they print or listen.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a decimal whole number: optional surrounding blanks, optional sign, digits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// The variable's value as a whole number, `fallback` when unset. Throws SettingError when set
// to anything that is not a decimal whole number (an empty value included).
std::int64_t env_int(const char* name, std::int64_t fallback);

// Like env_int, and the value must lie in [lo, hi] (ports, sizes).
std::int64_t env_int_in(const char* name, std::int64_t fallback, std::int64_t lo, std::int64_t hi);

// The variable's raw value, or none when unset.
std::optional<std::string> env_str(const char* name);

}  // namespace tolvane::settings
