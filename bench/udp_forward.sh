#!/bin/sh
# Throughput of 1,200-byte datagrams through a forward UDP listener: datagrams go from
# a local sender into the listener, as records over one SSH channel to the local
# service's UDP exit (Go), to an echo target and back the same way. Both directions
# carry every datagram; the figures count answered round trips.
#
#   bench/udp_forward.sh [BUILD_DIR]      (default: build-udp, then build)
#   QUILLMOTH_BENCH_DATAGRAMS=50000 QUILLMOTH_BENCH_WINDOW=32 bench/udp_forward.sh
#
# The driver is the disabled ForwardThroughput case of qm_tunnel_tests (it needs go for
# the local service). Windows much above 32 overrun the default socket receive buffers
# on loopback; lost datagrams then cost a 200 ms wait each and the figure drops.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-}
if [ -z "$build" ]; then
  if [ -d "$root/build-udp" ]; then build="$root/build-udp"; else build="$root/build"; fi
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
make -C "$build" -j2 qm_tunnel_tests >/dev/null
exe=$(find "$build" -name qm_tunnel_tests -type f -perm -u+x | head -n 1)
export QUILLMOTH_BENCH_DATAGRAMS=${QUILLMOTH_BENCH_DATAGRAMS:-50000}
export QUILLMOTH_BENCH_WINDOW=${QUILLMOTH_BENCH_WINDOW:-32}
"$exe" --gtest_also_run_disabled_tests --gtest_filter='UDPLocalService.DISABLED_ForwardThroughput' |
  grep -E '^udp forward:|SKIPPED|FAILED'
