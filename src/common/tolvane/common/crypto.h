// Cryptographic helpers on OpenSSL's libcrypto. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::crypto {

// Lower-case hex of the given bytes.
std::string to_hex(std::string_view bytes);

std::string sha256_hex(std::string_view data);
// HMAC-SHA256 over `data` keyed with `key`, as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// `n` bytes from the cryptographically strong source. Aborts the process if the source fails,
// since no caller can do anything safe without randomness.
std::string random_bytes(std::size_t n);

// URL-safe alphabet ('-', '_'), no padding.
std::string base64url_nopad(std::string_view bytes);
// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
void base64_encode_append(std::string& out, std::string_view bytes);
// Strict standard base64 with padding; none on any other input.
std::optional<std::string> base64_decode(std::string_view text);

// Equal length and content, in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tolvane::crypto
