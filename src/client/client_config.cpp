/*
 * Reads the client's environment once into a ClientEnv. The default public relay is compiled in
 * from TOLVANE_DEFAULT_RELAY, and the build stops if that macro is missing.
 */
#include "client_config.h"

#include "tolvane/common/settings.h"
#include "tolvane/common/text.h"

#ifndef TOLVANE_DEFAULT_RELAY
#error "TOLVANE_DEFAULT_RELAY must be set by the build"
#endif

namespace tolvane::client {

std::string_view default_public_relay() { return TOLVANE_DEFAULT_RELAY; }

ClientEnv ClientEnv::from_environment() {
  ClientEnv env;
  // Surrounding whitespace is trimmed; when the variable is unset the override stays empty.
  if (auto relay = settings::env_str("TOLVANE_RELAY"))
    env.relay_override = std::string(text_util::trim(*relay));
  // Only the exact text "1" enables LAN mode; "0", "true" or "yes" all turn it off.
  env.lan_mode = settings::env_str("TOLVANE_LAN_MODE").value_or("1") == "1";
  env.lan_relay_port =
      static_cast<int>(settings::env_int_in("TOLVANE_LAN_RELAY_PORT", 8792, 1, 65535));
  env.lan_web_port = static_cast<int>(settings::env_int_in("TOLVANE_LAN_WEB_PORT", 8082, 1, 65535));
  env.lan_discovery_port =
      static_cast<int>(settings::env_int_in("TOLVANE_LAN_DISCOVERY_PORT", 8793, 1, 65535));
  return env;
}

}  // namespace tolvane::client
