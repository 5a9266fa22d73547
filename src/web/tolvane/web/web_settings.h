// Settings of the web viewer service, read once from the environment at start.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::web {

struct WebSettings {
  std::int64_t web_port = 8080;
  std::int64_t discovery_port = 8793;
  // The relay port reported to the page and used when a discovery answer names none.
  std::int64_t relay_port = 8787;
  bool lan_discovery = false;
  std::string public_relay;
};

// Reads the settings. Throws settings::SettingError on a malformed port value.
WebSettings read_web_settings();

}  // namespace tolvane::web
