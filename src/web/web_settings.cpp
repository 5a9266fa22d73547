#include "tolvane/web/web_settings.h"

#include "tolvane/common/settings.h"
#include "tolvane/common/text.h"

namespace tolvane::web {

WebSettings read_web_settings() {
  using settings::env_int_in;
  using settings::env_str;
  WebSettings s;
  s.web_port = env_int_in("TOLVANE_WEB_PORT", 8080, 0, 65535);
  s.discovery_port = env_int_in("TOLVANE_DISCOVERY_PORT", 8793, 0, 65535);
  // The relay's own PORT wins when both run from one environment; the LAN runtime's relay port
  // is the second choice, and a relay started without settings listens on 8787.
  if (env_str("PORT"))
    s.relay_port = env_int_in("PORT", 8787, 0, 65535);
  else
    s.relay_port = env_int_in("TOLVANE_LAN_RELAY_PORT", 8787, 0, 65535);
  s.lan_discovery = env_str("TOLVANE_ENABLE_LAN_DISCOVERY").value_or("") == "1";
  s.public_relay = std::string(text_util::trim(env_str("TOLVANE_PUBLIC_RELAY").value_or("")));
  return s;
}

}  // namespace tolvane::web
