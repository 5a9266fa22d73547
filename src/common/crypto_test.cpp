/*
 * Checks the crypto helpers against known digests and fixed encodings, base64 round trips and
 * rejections, comparisons of equal and unequal lengths, and the shapes of generated IDs.
 */
#include "tolvane/common/crypto.h"

#include <gtest/gtest.h>

#include <vector>

#include "tolvane/common/ids.h"

namespace tolvane::crypto {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test cases 2 and 6 (a key longer than the block is hashed first).
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, Base64RoundTripsAndRejectsMalformedText) {
  // Lengths 0 to 6 cover every remainder modulo 3, and the 3-byte case holds a NUL and high bytes,
  // which must survive the round trip.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\xfe", 3)}) {
    auto enc = base64_encode(s);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(base64_decode(enc), s) << enc;
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // Each input fails a different check: a length that is not a multiple of four, padding in the
  // wrong place, a character after padding, an invalid character, and URL-safe characters that the
  // standard table rejects.
  for (const char* bad : {"Zm9", "Zm9v=", "Zm=v", "Z===", "Zm9v!A==", "Zm-_", "=Zm9"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  // Two bytes end in three URL-safe characters with no '='.
  EXPECT_EQ(base64url_nopad(std::string("\xfb\xff", 2)), "-_8");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

TEST(Ids, Forms) {
  auto peer = ids::make_peer_id();
  EXPECT_EQ(peer.rfind("peer_", 0), 0u);
  // "peer_" plus 16 hex digits from 8 random bytes gives 21 characters.
  EXPECT_EQ(peer.size(), 21u);
  EXPECT_EQ(ids::make_session_id().substr(0, 5), "sess_");
  auto token = ids::make_token();
  // 32 random bytes give 43 base64url characters when unpadded.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token, ids::make_token());
  auto challenge = ids::make_challenge();
  // 24 bytes written as hex give 48 characters.
  EXPECT_EQ(challenge.size(), 48u);
  EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::crypto
