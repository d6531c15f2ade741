#!/usr/bin/env bash
# Prints the SSH packet codec's throughput next to `openssl speed` for the same
# primitives, from one run on this machine.
#   bench/cipher_speed.sh [build-dir]      (default: build; builds ssh_cipher_bench)
# Seal and SealInto (fixed send buffer) are set against OpenSSL encryption, Open
# against decryption, and Seal+Open
# against the two in turn (1 / (1/enc + 1/dec)). CTR+HMAC suites are compared with
# the cipher and the HMAC run one after the other. Rates in MB/s (10^6 bytes).
# Each figure is the best of RUNS runs (default 3) on either side, which filters
# out the interference of other work on a shared machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${SECONDS_PER_RUN:-2}
runs=${RUNS:-3}

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
make -C "$build" -j2 ssh_cipher_bench >/dev/null 2>&1
bench=$build/bench/ssh_cipher_bench

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" --benchmark_format=json --benchmark_min_time="$seconds" --benchmark_repetitions="$runs" \
  >"$tmp/ours.json" 2>/dev/null

# openssl speed prints "<name> <rate>k" (1000s of bytes per second) last.
speed() {
  for ((i = 0; i < runs; i++)); do
    openssl speed "$@" -bytes 32768 -seconds "$seconds" 2>/dev/null | tail -1 | awk '{print $NF}' | tr -d k
  done | sort -g | tail -1
}
{
  for c in aes-128-gcm aes-256-gcm chacha20-poly1305; do
    echo "enc $c $(speed -evp $c)"
    echo "dec $c $(speed -decrypt -evp $c)"
  done
  for c in aes-128-ctr aes-256-ctr; do echo "enc $c $(speed -evp $c)"; done
  for d in sha256 sha512 sha1; do echo "enc hmac-$d $(speed -hmac $d)"; done
} >"$tmp/openssl.txt"

python3 - "$tmp/ours.json" "$tmp/openssl.txt" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    name = b.get("run_name", b["name"])
    ours[name] = max(ours.get(name, 0.0), b["bytes_per_second"] / 1e6)
ref = {}
for line in open(sys.argv[2]):
    kind, name, k = line.split()
    ref[(kind, name)] = float(k) / 1000.0  # MB/s

def serial(*rates):
    return 1.0 / sum(1.0 / r for r in rates)

suites = {
    "aes128-gcm@openssh.com": ("aes-128-gcm", lambda d: ref[(d, "aes-128-gcm")]),
    "aes256-gcm@openssh.com": ("aes-256-gcm", lambda d: ref[(d, "aes-256-gcm")]),
    "chacha20-poly1305@openssh.com": ("chacha20-poly1305", lambda d: ref[(d, "chacha20-poly1305")]),
    "aes128-ctr+hmac-sha2-256-etm@openssh.com": ("aes-128-ctr + hmac(sha256)",
        lambda d: serial(ref[("enc", "aes-128-ctr")], ref[("enc", "hmac-sha256")])),
    "aes256-ctr+hmac-sha2-512-etm@openssh.com": ("aes-256-ctr + hmac(sha512)",
        lambda d: serial(ref[("enc", "aes-256-ctr")], ref[("enc", "hmac-sha512")])),
    "aes128-ctr+hmac-sha2-256": ("aes-128-ctr + hmac(sha256)",
        lambda d: serial(ref[("enc", "aes-128-ctr")], ref[("enc", "hmac-sha256")])),
    "aes128-ctr+hmac-sha1": ("aes-128-ctr + hmac(sha1)",
        lambda d: serial(ref[("enc", "aes-128-ctr")], ref[("enc", "hmac-sha1")])),
}
print(f"{'suite (32 KiB payloads)':44} {'op':9} {'ours MB/s':>10} {'OpenSSL MB/s':>13} {'ratio':>7}  OpenSSL primitive")
for suite, (label, rate) in suites.items():
    for op in ("Seal", "SealInto", "Open", "SealOpen"):
        mine = ours.get(f"{op}/{suite}")
        if mine is None:
            continue
        theirs = {"Seal": rate("enc"), "SealInto": rate("enc"), "Open": rate("dec"),
                  "SealOpen": serial(rate("enc"), rate("dec"))}[op]
        print(f"{suite:44} {op:9} {mine:10.0f} {theirs:13.0f} {mine / theirs:6.0%}  {label}")
PY
