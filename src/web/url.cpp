/*
 * Turns a raw request target into parts the service can use. split_target cuts off the fragment
 * and separates path from query, percent_decode undoes %XX escapes, query_param picks one
 * parameter out of the query, and map_url_path turns the raw path into plain folder-relative names
 * or refuses it. html_escape and encode_path_segment go the other way, making names fit to place
 * in generated HTML and links. None of the functions keeps state.
 */
#include "tolvane/web/url.h"

namespace tolvane::web {
namespace {

// Gives the value of one hex digit in either case, or -1 for any other character, so that
// percent_decode leaves a malformed escape untouched.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for a segment whose second byte is ':' after an ASCII letter, such as "C:" or "c:x";
// anything may follow the colon.
bool is_drive(std::string_view segment) {
  return segment.size() >= 2 && segment[1] == ':' &&
         ((segment[0] >= 'A' && segment[0] <= 'Z') || (segment[0] >= 'a' && segment[0] <= 'z'));
}

}  // namespace

Target split_target(std::string_view target) {
  Target t;
  // The fragment is cut first, so a '?' after '#' never starts a query: "/a#f?g" gives path "/a"
  // and no query.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  auto q = target.find('?');
  t.path = target.substr(0, q);
  if (q != std::string_view::npos) {
    t.query = target.substr(q + 1);
    t.has_query = true;
  }
  return t;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Two more characters must follow the '%'; "100%" and "%4" run out first and are copied as
    // they are.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no '&' left, the rest of the query is the last pair and the loop ends after it.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    // A pair without '=', such as "device_id", is skipped rather than read as an empty value.
    if (eq == std::string_view::npos) continue;
    if (percent_decode(pair.substr(0, eq), true) != name) continue;
    std::string value = percent_decode(pair.substr(eq + 1), true);
    // An empty value moves on to the next pair, so "device_id=&device_id=42" gives "42".
    if (!value.empty()) return value;
  }
  return {};
}

std::optional<std::vector<std::string>> map_url_path(std::string_view raw_path) {
  std::vector<std::string> segments;
  std::size_t total = 0;
  // Split before decoding: an encoded separator inside a segment is then still visible as such.
  while (true) {
    auto slash = raw_path.find('/');
    std::string segment = percent_decode(raw_path.substr(0, slash));
    // Each segment also counts one byte for its slash; "/" alone is two empty segments costing 2.
    total += segment.size() + 1;
    if (total > kMaxPathBytes || segment.size() > kMaxSegmentBytes) return std::nullopt;
    if (segment == "..") return std::nullopt;
    // A separator or NUL can reach this point only through an escape such as %2f, %5c or %00, or
    // as a raw backslash.
    if (segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    if (is_drive(segment)) return std::nullopt;
    if (!segment.empty() && segment != ".") segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return segments;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tolvane::web
