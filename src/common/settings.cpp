/*
 * Reads integer settings from environment variables. An unset variable gives the fallback; text
 * that is not a plain decimal integer, or a value out of range, throws SettingError naming the
 * variable and its value.
 */
#include "tolvane/common/settings.h"

#include <cstdlib>

#include "tolvane/common/text.h"

namespace tolvane::settings {

// Accepts surrounding whitespace and one sign. At most 18 digits are allowed, so value * 10 cannot
// overflow int64, and a 20-digit input returns nullopt instead of wrapping.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = text_util::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    // Hex prefixes, decimal points and inner spaces all fail, so "0x10" and "1.5" return nullopt.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::optional<std::string> env_str(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::int64_t env_int(const char* name, std::int64_t fallback) {
  auto raw = env_str(name);
  if (!raw) return fallback;
  // A variable that is set but empty throws here instead of using the fallback.
  auto n = parse_whole_number(*raw);
  if (!n) {
    throw SettingError(std::string("invalid setting ") + name + "='" + *raw +
                       "': expected a decimal whole number");
  }
  return *n;
}

std::int64_t env_int_in(const char* name, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
  auto n = env_int(name, fallback);
  // Both bounds are inclusive.
  if (n < lo || n > hi) {
    throw SettingError(std::string("invalid setting ") + name + "=" + std::to_string(n) +
                       ": expected a value from " + std::to_string(lo) + " to " +
                       std::to_string(hi));
  }
  return n;
}

}  // namespace tolvane::settings
