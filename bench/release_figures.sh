#!/usr/bin/env bash
# The static release program against today's dynamic build: stripped size per target,
# start-up (`quillmoth --version`, 100 runs, hyperfine) and the tunnel's client CPU per
# GB (bench/tunnel_bench.py with each build's qm_tunnel_driver: both directions, full
# speed and paced at 100 MB/s).
#
#   bench/release_figures.sh                 (builds: build, build-release-x86_64, build-release-aarch64)
#   bench/release_figures.sh --no-tunnel     sizes and start-up only
#   DYNAMIC_BUILD=dir STATIC_BUILD=dir bench/release_figures.sh --size-mb 512 --runs 3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dynamic=${DYNAMIC_BUILD:-$root/build}
static=${STATIC_BUILD:-$root/build-release-x86_64}
aarch64=${AARCH64_BUILD:-$root/build-release-aarch64}
tunnel=1
if [ "${1:-}" = --no-tunnel ]; then tunnel=0; shift; fi
bench_args=("$@")
[ ${#bench_args[@]} -gt 0 ] || bench_args=(--size-mb 512 --runs 3 --conns 200 --latency-count 100)

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --build "$dynamic" -j2 --target quillmoth qm_tunnel_driver localservice >/dev/null
cmake --build "$static" -j2 --target quillmoth qm_tunnel_driver >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every command, --version too, loads the sign-in first: a home with a long-valid token.
mkdir -m 700 "$work/.quillmoth"
b64() { printf '%s' "$1" | base64 -w0 | tr '+/' '-_' | tr -d '='; }
printf '{"auth_token":"%s.%s.c2ln","refresh_token":"r"}' "$(b64 '{"alg":"RS256","typ":"JWT"}')" \
  "$(b64 '{"exp":4102444800,"sub":"u"}')" > "$work/.quillmoth/credentials.json"
chmod 600 "$work/.quillmoth/credentials.json"

echo "== Size (bytes)"
size_of() { local strip=$1 bin=$2; "$strip" --strip-all -o "$work/stripped" "$bin"; stat -c %s "$work/stripped"; }
printf '  %-34s %12s %12s\n' build "as built" stripped
printf '  %-34s %12s %12s\n' "dynamic x86_64 ($(basename "$dynamic"))" "$(stat -c %s "$dynamic/src/quillmoth")" \
  "$(size_of strip "$dynamic/src/quillmoth")"
printf '  %-34s %12s %12s\n' "static x86_64" "$(stat -c %s "$static/src/quillmoth")" "$(size_of strip "$static/src/quillmoth")"
if [ -x "$aarch64/src/quillmoth" ]; then
  printf '  %-34s %12s %12s\n' "static aarch64" "$(stat -c %s "$aarch64/src/quillmoth")" \
    "$(size_of aarch64-linux-gnu-strip "$aarch64/src/quillmoth")"
fi
echo "  shared libraries loaded by the dynamic one: $(ldd "$dynamic/src/quillmoth" | wc -l)"

echo "== Start-up: quillmoth --version, 100 runs"
HOME=$work hyperfine -N --warmup 5 --runs 100 --style basic \
  -n dynamic "$dynamic/src/quillmoth --version" -n static "$static/src/quillmoth --version" 2>&1 | sed 's/^/  /'

if [ "$tunnel" = 1 ]; then
  for which in dynamic static; do
    dir=$dynamic; [ $which = static ] && dir=$static
    echo "== Tunnel, $which client ($dir/tests/e2e/qm_tunnel_driver)"
    QM_DRIVER="$dir/tests/e2e/qm_tunnel_driver" python3 "$root/bench/tunnel_bench.py" --build "$dynamic" \
      --only quillmoth --modes quillmoth --rates 100 "${bench_args[@]}" 2>&1 | sed 's/^/  /'
  done
fi
