// The relay's settings, read from the environment once at process start.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::relay {

struct RelayConfig {
  int port = 8787;
  int discovery_port = 8793;
  int web_port = 8080;
  std::int64_t max_message = 2097152;
  std::int64_t idle_low = 3600;
  std::int64_t idle_moderate = 2700;
  std::int64_t idle_high = 1800;
  std::int64_t idle_critical = 900;
  std::int64_t idle_warn = 300;
  std::int64_t mobile_grace = 3600;
  std::int64_t load_moderate = 11;
  std::int64_t load_high = 26;
  std::int64_t load_critical = 51;
  std::int64_t rate_messages = 500;
  bool enable_lan_discovery = false;
  bool require_host_token = true;
  std::string registry_path;
};

// Fixed values that are deliberately not settings.
inline constexpr double kRateWindowSeconds = 10;
inline constexpr double kWatchdogPeriodSeconds = 10;
inline constexpr double kPendingLifetimeSeconds = 180;
inline constexpr int kPingIntervalSeconds = 20;
inline constexpr int kPongTimeoutSeconds = 10;
inline constexpr int kCloseTimeoutSeconds = 10;

// Reads every setting. Throws settings::SettingError on a malformed value.
RelayConfig read_config();

// ".tolvane-relay-host-registry.json" in the user's home folder.
std::string default_registry_path();

}  // namespace tolvane::relay
