#!/bin/sh
# Reverse-tunnel benchmark: quillmoth (qm_tunnel_driver against the local service over
# wss) next to OpenSSH `ssh -R` against a private sshd, on loopback. Builds the driver
# and the local service, then runs bench/tunnel_bench.py (options pass through:
# --size-mb 512 --runs 3 --latency-count 200 --conns 1000 --only quillmoth|openssh
# --modes quillmoth,qm-whole,qm-plain,qm-inspect --rates 100,400 --http).
#
#   bench/tunnel_bench.sh                       (build dir: build)
#   QUILLMOTH_BUILD_DIR=/path/build bench/tunnel_bench.sh --size-mb 1000
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOTH_BUILD_DIR:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
make -C "$build" -j2 qm_tunnel_driver localservice >/dev/null
exec python3 "$root/bench/tunnel_bench.py" --build "$build" "$@"
