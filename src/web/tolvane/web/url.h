// Request-target handling: splitting, percent-decoding, query parameters, and the mapping of a
// URL path onto the served folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::web {

struct Target {
  std::string_view path;   // raw, still percent-encoded
  std::string_view query;  // raw, without the '?'
  bool has_query = false;
};

// Splits an origin-form request target at '?' and drops any fragment.
Target split_target(std::string_view target);

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is. With
// `plus_as_space`, '+' becomes a blank (query-string form).
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// The first non-empty value of parameter `name` in a raw query string ("a=1&b=2"), names and
// values query-decoded; empty when the parameter is absent or only ever empty.
std::string query_param(std::string_view query, std::string_view name);

// Longest decoded URL path that is mapped onto the file system; longer ones are not found.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxSegmentBytes = 255;

// The folder-relative segments that a raw URL path names, or none when the path must be answered
// as not found: a segment that decodes to "..", or that holds a separator ('/' or '\\', so only
// when encoded), a drive ("C:"), a NUL byte, or an over-long path or segment. Empty and "."
// segments are skipped. What remains are plain names, so the result cannot leave the folder.
std::optional<std::vector<std::string>> map_url_path(std::string_view raw_path);

// Escapes text for HTML element content and attribute values.
std::string html_escape(std::string_view s);

// Percent-encodes a file name for use as a relative link (keeps unreserved characters).
std::string encode_path_segment(std::string_view s);

}  // namespace tolvane::web
