#!/bin/sh
# Vets and tests the local service offline. Extra arguments go to
# "go test" (e.g. -run TestTunnel -v).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
cd "$here"
go vet .
go test -count=1 -timeout 300s "$@" .
