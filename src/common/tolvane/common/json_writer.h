// One JSON writer for the three text forms the system produces. Boost.JSON parses; this writes,
// because each peer and file format fixes its own spacing and escaping.
#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace tolvane::json {

enum class Style {
  // Relay: no blanks, every non-ASCII character as \uXXXX (surrogate pairs past U+FFFF).
  kCompact,
  // Desktop client and discovery datagrams: ", " and ": ", non-ASCII escaped.
  kSpaced,
  // Files: 2-space indent, ",\n" between items and ": " after keys, non-ASCII escaped.
  kIndented,
};

struct WriteOptions {
  Style style = Style::kCompact;
  bool sort_keys = false;  // files whose format orders keys
};

// Appends the text of `v` to `out`. Hot paths reuse `out` to avoid reallocations.
void write(std::string& out, const boost::json::value& v, WriteOptions options = {});

inline std::string to_string(const boost::json::value& v, WriteOptions options = {}) {
  std::string out;
  write(out, v, options);
  return out;
}
inline std::string compact(const boost::json::value& v) { return to_string(v, {Style::kCompact}); }
inline std::string spaced(const boost::json::value& v) { return to_string(v, {Style::kSpaced}); }

// Appends a JSON string literal (quotes included) with non-ASCII characters escaped.
// Invalid UTF-8 bytes are written as U+FFFD so the output is always valid JSON.
void write_string(std::string& out, std::string_view s);

// Number text as the rest of the system expects it: integers plainly, doubles in their
// shortest round-trip form with a ".0" on integral values and exponents outside [-4, 16).
void write_double(std::string& out, double d);

}  // namespace tolvane::json
