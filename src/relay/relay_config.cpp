/*
 * Builds the relay settings from environment variables, each read with a default and bounds
 * through settings::env_int_in or as a string, and picks a registry path in the home folder when
 * none is given.
 */
#include "relay_config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "tolvane/common/settings.h"

namespace tolvane::relay {
namespace {
// Upper bound for the counts and durations: the largest int32 value.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();
}

std::string default_registry_path() {
  std::string home;
  // An empty HOME counts as unset; the password database entry comes next, then the current
  // folder.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    home = ".";
  }
  return (std::filesystem::path(home) / ".tolvane-relay-host-registry.json").string();
}

RelayConfig read_config() {
  using settings::env_int_in;
  RelayConfig c;
  c.port = static_cast<int>(env_int_in("PORT", 8787, 1, 65535));
  c.discovery_port = static_cast<int>(env_int_in("TOLVANE_DISCOVERY_PORT", 8793, 1, 65535));
  c.web_port = static_cast<int>(env_int_in("TOLVANE_WEB_PORT", 8080, 0, 65535));
  c.max_message = env_int_in("TOLVANE_MAX_MESSAGE", 2097152, 1, std::numeric_limits<std::int64_t>::max() / 2);
  c.idle_low = env_int_in("TOLVANE_IDLE_LOW", 3600, 0, kMaxCount);
  c.idle_moderate = env_int_in("TOLVANE_IDLE_MODERATE", 2700, 0, kMaxCount);
  c.idle_high = env_int_in("TOLVANE_IDLE_HIGH", 1800, 0, kMaxCount);
  c.idle_critical = env_int_in("TOLVANE_IDLE_CRITICAL", 900, 0, kMaxCount);
  c.idle_warn = env_int_in("TOLVANE_IDLE_WARN", 300, 0, kMaxCount);
  c.mobile_grace = env_int_in("TOLVANE_MOBILE_GRACE", 3600, 0, kMaxCount);
  c.load_moderate = env_int_in("TOLVANE_LOAD_MODERATE", 11, 0, kMaxCount);
  c.load_high = env_int_in("TOLVANE_LOAD_HIGH", 26, 0, kMaxCount);
  c.load_critical = env_int_in("TOLVANE_LOAD_CRITICAL", 51, 0, kMaxCount);
  c.rate_messages = env_int_in("TOLVANE_RATE_MESSAGES", 500, 0, kMaxCount);
  // Discovery is on only for exactly "1"; unset or any other value leaves it off.
  c.enable_lan_discovery = settings::env_str("TOLVANE_ENABLE_LAN_DISCOVERY").value_or("0") == "1";
  // The token requirement is off only for exactly "0"; unset or any other value keeps it on.
  c.require_host_token = settings::env_str("TOLVANE_REQUIRE_HOST_TOKEN").value_or("1") != "0";
  c.registry_path = settings::env_str("TOLVANE_REGISTRY_PATH").value_or("");
  // An empty TOLVANE_REGISTRY_PATH is treated as unset.
  if (c.registry_path.empty()) c.registry_path = default_registry_path();
  return c;
}

}  // namespace tolvane::relay
