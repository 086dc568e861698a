#!/usr/bin/env bash
# Runs CMD in a network namespace of its own with lo up, so that 127.0.0.1:8080 there is free
# whatever listens on the machine's (as root; otherwise in a user namespace of its own too).
#   dev/in_private_network.sh CMD [ARG...]
set -euo pipefail
unshare=(unshare --net)
[[ $(id -u) -eq 0 ]] || unshare=(unshare --user --map-root-user --net)
exec "${unshare[@]}" sh -c 'ip link set lo up && exec "$@"' sh "$@"
