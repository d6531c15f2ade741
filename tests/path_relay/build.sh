#!/bin/sh
# Builds the path relay: tests/path_relay/build.sh OUTDIR writes OUTDIR/path_relay.
# Standard library only; offline; prints nothing unless it fails.
set -eu
if [ $# -ne 1 ]; then
	echo "usage: $0 OUTDIR" >&2
	exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
export GO111MODULE=off GOPROXY=off GOFLAGS= GOTOOLCHAIN=local CGO_ENABLED=0
if [ -z "${GOCACHE:-}" ]; then
	GOCACHE="$(go env GOCACHE 2>/dev/null || true)"
	case "${GOCACHE:-off}" in
	off | "") GOCACHE="${TMPDIR:-/tmp}/quillmoth-path-relay-gocache" ;;
	esac
	export GOCACHE
fi
cd "$here"
go build -trimpath -o "$out/path_relay" .
