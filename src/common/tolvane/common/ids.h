// Identifiers and tokens made by the relay and the client.
#pragma once

#include <string>

namespace tolvane::ids {

// "peer_" + 16 lower-case hex digits from 8 random bytes.
std::string make_peer_id();
// "sess_" + 16 lower-case hex digits from 8 random bytes.
std::string make_session_id();
// URL-safe base64 without padding of 32 random bytes (43 characters): resume tokens, host
// tokens and desktop viewer trust IDs.
std::string make_token();
// 48 lower-case hex digits from 24 random bytes.
std::string make_challenge();

}  // namespace tolvane::ids
