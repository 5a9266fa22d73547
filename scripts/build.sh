#!/usr/bin/env bash
# Configures and builds everything into build/ (incremental; ccache keeps rebuilds cheap).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVANE_BUILD_DIR:-$here/build}"
jobs="${TOLVANE_JOBS:-$(nproc)}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
