#!/usr/bin/env bash
# Sets up, builds and runs the LAN runtime: the relay, the web viewer service and, where a
# display is available, the desktop client pointed at the local relay. Ctrl+C stops them all.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVANE_BUILD_DIR:-$here/build}"

"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
bin="$build/bin"

relay_port="${TOLVANE_LAN_RELAY_PORT:-8792}"
web_port="${TOLVANE_LAN_WEB_PORT:-8082}"
discovery_port="${TOLVANE_LAN_DISCOVERY_PORT:-8793}"

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT INT TERM

PORT="$relay_port" TOLVANE_DISCOVERY_PORT="$discovery_port" TOLVANE_WEB_PORT="$web_port" \
  TOLVANE_ENABLE_LAN_DISCOVERY=1 TOLVANE_REQUIRE_HOST_TOKEN=1 \
  TOLVANE_REGISTRY_PATH="$HOME/.tolvane-local-relay-registry.json" \
  "$bin/relay_server" &
pids+=($!)

if [ -x "$bin/web_server" ]; then
  TOLVANE_WEB_PORT="$web_port" TOLVANE_DISCOVERY_PORT="$discovery_port" PORT="$relay_port" \
    "$bin/web_server" &
  pids+=($!)
fi

if [ -n "${DISPLAY:-}" ] && [ -x "$bin/client" ]; then
  TOLVANE_RELAY="ws://127.0.0.1:$relay_port" TOLVANE_LAN_MODE=1 TOLVANE_LAN_RELAY_PORT="$relay_port" \
    TOLVANE_LAN_WEB_PORT="$web_port" TOLVANE_LAN_DISCOVERY_PORT="$discovery_port" "$bin/client" &
  pids+=($!)
  echo "Desktop client started; web viewer at http://127.0.0.1:$web_port/"
else
  echo "No display: relay and web viewer only; web viewer at http://127.0.0.1:$web_port/"
fi
wait -n "${pids[@]}"
