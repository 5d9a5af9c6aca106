#!/bin/sh
# Runs the command in a network namespace of its own, loopback up, when run
# as root: the default relay ports are then its own, whatever else runs.
if [ "$(id -u)" = 0 ]; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
