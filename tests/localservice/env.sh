# Sourced by build.sh and test.sh: an offline GOPATH-mode Go environment
# that finds x/crypto and gorilla/websocket in Debian's /usr/share/gocode.
if ! command -v go >/dev/null 2>&1; then
	echo "localservice: go not found (install golang-go golang-golang-x-crypto-dev golang-github-gorilla-websocket-dev)" >&2
	exit 1
fi
for pkg in golang.org/x/crypto/ssh github.com/gorilla/websocket; do
	if [ ! -d "/usr/share/gocode/src/$pkg" ]; then
		echo "localservice: /usr/share/gocode/src/$pkg missing (install golang-golang-x-crypto-dev golang-github-gorilla-websocket-dev)" >&2
		exit 1
	fi
done
export GO111MODULE=off GOPROXY=off GOFLAGS= GOTOOLCHAIN=local
export CGO_ENABLED="${CGO_ENABLED:-0}" # set to 1 for test.sh -race
export GOPATH="${TMPDIR:-/tmp}/quillmoth-localservice-gopath:/usr/share/gocode"
if [ -z "${GOCACHE:-}" ]; then
	if [ -n "${XDG_CACHE_HOME:-}" ] || [ -n "${HOME:-}" ]; then
		GOCACHE="$(go env GOCACHE)"
	fi
	case "${GOCACHE:-off}" in
	off | "") GOCACHE="${TMPDIR:-/tmp}/quillmoth-localservice-gocache" ;;
	esac
	export GOCACHE
fi
