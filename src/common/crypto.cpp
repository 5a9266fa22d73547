/*
 * Provides hashing, HMAC, random bytes, hex and base64 over OpenSSL, with byte strings held in
 * std::string. The three base64 encoders share one routine that appends to a string; they differ
 * only in alphabet and in whether padding is written. Decoding accepts only the standard alphabet
 * with padding, through a lookup table built on first use. When the system's random source fails,
 * random_bytes aborts the process instead of returning.
 */
#include "tolvane/common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tolvane::crypto {
namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends to out instead of replacing it, so callers can build into a buffer they already hold.
// The first resize makes room for the padded length, and the last one trims the unused tail when
// padding is off: 2 input bytes reserve 4 characters and end with 3.
void encode(std::string& out, std::string_view in, const char* alphabet, bool pad) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size();
  std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  // Each full 3-byte group packs into 24 bits and yields four 6-bit indices.
  for (; i + 3 <= n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  std::size_t rest = n - i;
  // One leftover byte gives two characters (12 bits, the low 4 zero); two leftover bytes give
  // three.
  if (rest == 1) {
    unsigned v = p[i] << 16;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

// Maps each byte to its 6-bit value in the standard alphabet or to -1, so '-', '_' and '=' all
// read as invalid here; the decoder handles '=' itself before it looks up the table.
struct DecodeTable {
  std::array<signed char, 256> t{};
  DecodeTable() {
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<signed char>(i);
  }
};
}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return to_hex({reinterpret_cast<char*>(md), sizeof md});
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return to_hex({reinterpret_cast<char*>(md), len});
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // When n is zero the call is skipped and an empty string is returned.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string base64url_nopad(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kUrl, false);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kStd, true);
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) { encode(out, bytes, kStd, true); }

std::optional<std::string> base64_decode(std::string_view text) {
  static const DecodeTable table;
  // Any length that is not a multiple of four fails at once, so unpadded base64url text cannot be
  // decoded here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only in the third or fourth place of the last quartet; "Z===" fails because
      // its '=' in the second place falls through to the table and reads as -1.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      // A real character after padding, as in "Zm=v", is rejected.
      if (pads) return std::nullopt;  // data after padding
      v[k] = table.t[c];
      if (v[k] < 0) return std::nullopt;
    }
    // Pads contribute zero bits and each one drops one output byte, so "Zm8=" yields two bytes.
    unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pads < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Equal empty strings return true without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolvane::crypto
