#!/bin/sh
# Runs a command inside a network namespace of its own with only loopback up, so that the
# discovery broadcasts of a test never leave the machine (needs root).
exec unshare -n sh -c 'ip link set lo up && exec "$@"' in_netns "$@"
