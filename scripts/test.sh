#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs every test (unit, integration, X11 and
# browser tests) through ctest.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVANE_BUILD_DIR:-$here/build}"

"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
cd "$build"
ctest --output-on-failure --timeout 600 -j "${TOLVANE_TEST_JOBS:-2}" "$@"
