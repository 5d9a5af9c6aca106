#!/bin/sh
# Runs the command in network and IPC namespaces of its own, loopback up, when
# run as root: the default relay ports and the store's semaphore are then its
# own, whatever else runs.
if [ "$(id -u)" = 0 ]; then
  exec unshare --net --ipc sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
