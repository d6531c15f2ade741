#!/bin/sh
# Reconnect cycles: the local service drops the client's WebSocket and a SIGHUP ends the
# client's back-off wait at once, 1,000 times by default; prints the client's open
# descriptors, RSS, live tasks and heap in use at the start, every 100 cycles and at the
# end. Builds the tunnel driver and the local service, then runs
# bench/reconnect_cycles.py (options pass through: --cycles 1000 --every 100
# --connected-ms 0 --transfers 0).
#
#   bench/reconnect_cycles.sh                          (build dir: build)
#   QUILLMOTH_BUILD_DIR=/path/build bench/reconnect_cycles.sh --transfers 20
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOTH_BUILD_DIR:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target qm_tunnel_driver localservice >/dev/null
QUILLMOTH_BUILD_DIR=$build exec python3 "$root/bench/reconnect_cycles.py" "$@"
