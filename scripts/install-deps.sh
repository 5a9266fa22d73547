#!/usr/bin/env bash
# Installs everything the build, the runtime and the tests need on a fresh Debian 12 machine.
# Idempotent: packages already present are skipped by apt, npm packages by the lock file.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libssl-dev
  libgtest-dev libgmock-dev googletest
  qt6-base-dev qt6-base-dev-tools libqt6svg6-dev libgl-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxfixes-dev libxi-dev libxdamage-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libswscale-dev libavutil-dev
  portaudio19-dev libminizip-dev zlib1g-dev
  xvfb xauth x11-xserver-utils x11-utils xdotool xclip
  pulseaudio pulseaudio-utils libasound2-plugins
  nginx-light openssl
  chromium nodejs
  fonts-dejavu-core fonts-liberation2 fonts-noto-core
  librsvg2-bin imagemagick
  iproute2 util-linux procps curl
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Debian's npm conflicts with node builds that carry their own npm: add it only when absent.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's chromium through playwright-core; no browser download.
if [ -f "$here/tests/browser/package.json" ]; then
  if [ ! -d "$here/tests/browser/node_modules/playwright-core" ]; then
    (cd "$here/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
  fi
fi
