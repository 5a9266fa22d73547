#!/usr/bin/env bash
# Configures and builds everything into build/ (incremental; ccache keeps rebuilds cheap).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVANE_BUILD_DIR:-$here/build}"
jobs="${TOLVANE_JOBS:-$(nproc)}"
# Paths relative to the checkout let a fresh clone reuse objects compiled in another one.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
