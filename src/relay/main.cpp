/*
 * Reads the settings, exits with status 2 after printing a bad setting's message, and otherwise
 * returns the relay's exit code.
 */
#include <cstdio>

#include "relay_config.h"
#include "server.h"
#include "tolvane/common/settings.h"

int main() {
  tolvane::relay::RelayConfig config;
  try {
    config = tolvane::relay::read_config();
  } catch (const tolvane::settings::SettingError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  return tolvane::relay::run_relay(config);
}
