#include "tolvane/common/json_writer.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstdint>
#include <vector>

namespace tolvane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u16(std::string& out, unsigned unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                 kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Malformed input
// yields U+FFFD and advances one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Returns the 6 payload bits of the k-th continuation byte, or -1 when that byte is past the end
  // or is not of the form 10xxxxxx.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes C0 and C1 are excluded because they could only encode ASCII in overlong form. With
  // the bytes E2 82 at the end of the input, E2 gives U+FFFD, and then 82, which is not a lead
  // byte, gives another.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return ((b0 & 0x1F) << 6) | c1;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      // Rejects overlong three-byte forms below U+0800 and UTF-16 surrogate code points.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
        i += 3;
        return cp;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        i += 4;
        return cp;
      }
    }
  }
  i += 1;
  return 0xFFFD;
}

class Writer {
 public:
  Writer(std::string& out, WriteOptions o) : out_(out), o_(o) {}

  // depth is the nesting level of v and matters only for kIndented.
  void value(const boost::json::value& v, int depth) {
    switch (v.kind()) {
      case boost::json::kind::null: out_ += "null"; break;
      case boost::json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case boost::json::kind::int64: integer(v.get_int64()); break;
      case boost::json::kind::uint64: integer(v.get_uint64()); break;
      case boost::json::kind::double_: write_double(out_, v.get_double()); break;
      case boost::json::kind::string: write_string(out_, v.get_string()); break;
      case boost::json::kind::array: array(v.get_array(), depth); break;
      case boost::json::kind::object: object(v.get_object(), depth); break;
    }
  }

 private:
  template <class T>
  void integer(T n) {
    // 24 characters hold any int64 or uint64 in decimal, which is at most 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  void separator(int depth) {
    if (o_.style == Style::kIndented) {
      out_ += ',';
      newline(depth);
    } else if (o_.style == Style::kSpaced) {
      out_ += ", ";
    } else {
      out_ += ',';
    }
  }

  void colon() { out_ += o_.style == Style::kCompact ? ":" : ": "; }

  void array(const boost::json::array& a, int depth) {
    // Empty containers are written as [] or {} in every style, with no inner newline.
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    if (o_.style == Style::kIndented) newline(depth + 1);
    bool first = true;
    for (const auto& item : a) {
      if (!first) separator(depth + 1);
      first = false;
      value(item, depth + 1);
    }
    if (o_.style == Style::kIndented) newline(depth);
    out_ += ']';
  }

  void object(const boost::json::object& obj, int depth) {
    if (obj.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    if (o_.style == Style::kIndented) newline(depth + 1);
    auto member = [&](const boost::json::key_value_pair& kv, bool first) {
      if (!first) separator(depth + 1);
      write_string(out_, kv.key());
      colon();
      value(kv.value(), depth + 1);
    };
    // Sorts pointers to the members and leaves the object untouched. Without sort_keys, members
    // come out in the object's insertion order, which for a parsed object is the input order.
    if (o_.sort_keys) {
      std::vector<const boost::json::key_value_pair*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      // Code point order equals byte order for valid UTF-8.
      std::sort(items.begin(), items.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      bool first = true;
      for (auto* kv : items) {
        member(*kv, first);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& kv : obj) {
        member(kv, first);
        first = false;
      }
    }
    if (o_.style == Style::kIndented) newline(depth);
    out_ += '}';
  }

  std::string& out_;
  WriteOptions o_;
};

// True when any of the 8 bytes at `p` is below 0x20, 0x7F or above, '"' or '\\'.
inline bool word_needs_escape(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Subtracting 0x01 from every byte and masking with ~v and the high bits is nonzero exactly when
  // some byte of v is zero. XOR with a repeated byte turns matches into zeros, and the same
  // subtraction with 0x20 catches bytes below a space. A false positive would only send the bytes
  // to the byte-by-byte loop.
  auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | (w & kHigh) | has_zero(w ^ (kOnes * 0x7F)) | has_zero(w ^ (kOnes * '"')) |
          has_zero(w ^ (kOnes * '\\'))) != 0;
}

#ifdef __SSE2__
// The same test for 16 bytes. Signed comparison makes bytes of 0x80 and above "less than" 0x20.
inline bool block_needs_escape(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F))),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  // The movemask collects each lane's top bit, so any flagged byte makes it nonzero.
  return _mm_movemask_epi8(hit) != 0;
}
#endif

}  // namespace

// Called for every key and string value. Each stop after a copied run is either an ASCII byte that
// needs escaping or the start of a non-ASCII sequence.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go. Frames carry ~150 KB of base64, so
    // the scan takes eight bytes at a time while none of them needs an escape.
    std::size_t run = i;
#ifdef __SSE2__
    while (run + 16 <= s.size() && !block_needs_escape(s.data() + run)) run += 16;
#endif
    while (run + 8 <= s.size() && !word_needs_escape(s.data() + run)) run += 8;
    // Finishes byte by byte, which also covers the final bytes too short for a block or a word.
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u16(out, c); break;
      }
      ++i;
      continue;
    }
    // Advances i past the whole sequence, or by one byte when the sequence is malformed.
    char32_t cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      // U+1F600 minus 0x10000 is 0xF600; the high unit is 0xD800 + 0x3D = 0xD83D and the low unit
      // is 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      append_u16(out, 0xD800 + (cp >> 10));
      append_u16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u16(out, cp);
    }
  }
  out += '"';
}

// Exponents from -4 to 15 are written in plain decimal with at least one digit after the point.
// Any other exponent is written as one digit, an optional fraction and a signed exponent of at
// least two digits.
void write_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out like the peers expect.
  char sci[40];
  // Scientific format with no precision gives the shortest form that round-trips: 1234567.0
  // becomes "1.234567e+06", and 0.0 becomes "0e+00".
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view t(sci, static_cast<std::size_t>(r.ptr - sci));
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  auto e_pos = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  // The '+' is skipped because from_chars does not accept a leading plus sign.
  std::from_chars(t.data() + e_pos + 1 + (t[e_pos + 1] == '+'), t.data() + t.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    // 0.1 has exponent -1 and becomes "0." followed by "1"; 1e-05 has exponent -5 and takes the
    // scientific branch instead.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // For 100.0 the digits are "1" and int_len is 3, giving "100.0". For 1234.5 the digits are
      // "12345", split into "1234.5". For 0.0 the digits are "0", giving "0.0".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    }
  } else {
    // 1e16 gives "1e+16", and -1e-300 gives "-1e-300".
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  }
}

void write(std::string& out, const boost::json::value& v, WriteOptions options) {
  // Uses one Writer per call and appends to out.
  Writer(out, options).value(v, 0);
}

}  // namespace tolvane::json
