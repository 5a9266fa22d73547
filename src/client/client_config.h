// Client-wide constants and the environment the client reads once at start.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::client {

inline constexpr std::string_view kAppName = "Tolvane";
inline constexpr std::string_view kAppVersion = "0.8.0";
inline constexpr int kActiveFps = 10;
inline constexpr int kJpegQuality = 55;
inline constexpr int kMaxWidth = 1920;
inline constexpr int kIdleStage1Seconds = 30;
inline constexpr int kIdleStage2Seconds = 120;
inline constexpr int kIdleStage3Seconds = 300;

// The public relay used when nothing else names one; a build setting (TOLVANE_DEFAULT_RELAY).
std::string_view default_public_relay();

// The relay a LAN-mode client starts with when neither the environment nor the saved setting
// names one. This literal port is deliberate: it is the LAN runtime's fixed relay port.
inline constexpr std::string_view kLanDefaultRelay = "ws://127.0.0.1:8792";

struct ClientEnv {
  std::string relay_override;  // TOLVANE_RELAY, trimmed; empty when unset
  bool lan_mode = true;        // TOLVANE_LAN_MODE == "1" (unset counts as "1")
  int lan_relay_port = 8792;
  int lan_web_port = 8082;
  int lan_discovery_port = 8793;

  // Reads the variables. Throws settings::SettingError for a port that is not a decimal
  // integer in 1..65535; the client cannot run without its ports.
  static ClientEnv from_environment();
};

}  // namespace tolvane::client
