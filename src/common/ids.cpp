/*
 * Makes random identifiers: peer and session IDs with a prefix and 16 hex digits, 43-character
 * base64url tokens from 32 bytes, and 48-hex-digit challenges from 24 bytes.
 */
#include "tolvane/common/ids.h"

#include "tolvane/common/crypto.h"

namespace tolvane::ids {

std::string make_peer_id() { return "peer_" + crypto::to_hex(crypto::random_bytes(8)); }
std::string make_session_id() { return "sess_" + crypto::to_hex(crypto::random_bytes(8)); }
std::string make_token() { return crypto::base64url_nopad(crypto::random_bytes(32)); }
std::string make_challenge() { return crypto::to_hex(crypto::random_bytes(24)); }

}  // namespace tolvane::ids
