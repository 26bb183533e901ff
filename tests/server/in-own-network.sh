#!/bin/sh
# Runs the command in a network namespace of its own with loopback up, so that a test may
# give the machine the addresses it needs without touching any other test's.
exec unshare --net sh -c 'ip link set lo up && ORVANE_OWN_NETWORK=1 exec "$0" "$@"' "$@"
