// The relay process: start-up, the WebSocket listener and its connections, the idle watchdog,
// the discovery responder and shutdown, all on one io_context on the calling thread.
#pragma once

#include "relay_config.h"

namespace tolvane::relay {

// Loads the registry, prints the start-up lines, serves until SIGINT or SIGTERM, and returns the
// process exit status (non-zero when a port cannot be bound).
int run_relay(const RelayConfig& config);

}  // namespace tolvane::relay
