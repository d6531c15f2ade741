#!/bin/sh
# Builds the local service binary: tests/localservice/build.sh OUTDIR
# writes OUTDIR/localservice. Offline; prints nothing unless it fails.
set -eu
if [ $# -ne 1 ]; then
	echo "usage: $0 OUTDIR" >&2
	exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
. "$here/env.sh"
cd "$here"
go build -trimpath -o "$out/localservice" .
