#!/bin/sh
# Runs a command in a fresh network namespace that has only loopback, so that the broadcasts
# of LAN discovery never leave the test. Needs root (or an unprivileged user namespace).
set -e
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c 'ip link set lo up && TOLVANE_TEST_NETNS=1 exec "$@"' sh "$@"
fi
exec unshare -r -n sh -c 'ip link set lo up && TOLVANE_TEST_NETNS=1 exec "$@"' sh "$@"
