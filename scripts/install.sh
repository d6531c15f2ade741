#!/bin/sh
# Installs quillmoth from a release: picks this machine's build (uname -m), checks the
# download against the release's SHA256SUMS, and installs the program to
# ~/.local/bin (or /usr/local/bin when run as root), with its manual page.
#
#   curl -fsSL RELEASE_URL/install.sh | sh
#   curl -fsSL RELEASE_URL/install.sh | sh -s -- --from RELEASE_URL
#   sh install.sh --from ./dist              (a folder holding the release files)
#
# Options:
#   --from URL|DIR   where the release files are (default: $QUILLMOTH_RELEASE_URL, or
#                    the folder this script is in when it holds SHA256SUMS)
#   --version V      the release to pick when the folder holds several (e.g. v0.0.5-alpha)
set -eu

say() { printf '%s\n' "$*"; }
fail() { printf 'install.sh: %s\n' "$*" >&2; exit 1; }

from=${QUILLMOTH_RELEASE_URL:-} version=""
while [ $# -gt 0 ]; do
  case $1 in
    --from) [ $# -ge 2 ] || fail "--from needs a URL or a folder"; from=$2; shift 2 ;;
    --version) [ $# -ge 2 ] || fail "--version needs a version"; version=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" 2>/dev/null | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) fail "unknown argument $1 (see --help)" ;;
  esac
done
if [ -z "$from" ]; then
  here=$(dirname "$0")
  if [ -f "$here/SHA256SUMS" ]; then
    from=$here
  else
    fail "no release to install from: give --from URL or set QUILLMOTH_RELEASE_URL"
  fi
fi

case $(uname -s) in
  Linux) ;;
  *) fail "quillmoth runs on Linux; this is $(uname -s)" ;;
esac
case $(uname -m) in
  x86_64|amd64) arch=x86_64 ;;
  aarch64|arm64|armv8*) arch=aarch64 ;;
  *) fail "no quillmoth build for this processor ($(uname -m)); there are builds for x86_64 and aarch64" ;;
esac

if command -v sha256sum >/dev/null 2>&1; then
  sha256() { sha256sum "$1" | cut -d' ' -f1; }
elif command -v shasum >/dev/null 2>&1; then
  sha256() { shasum -a 256 "$1" | cut -d' ' -f1; }
else
  fail "sha256sum (or shasum) is needed to check the download"
fi

# fetch NAME DEST: a release file from the URL or the folder.
case $from in
  http://*|https://*)
    base=${from%/}
    if command -v curl >/dev/null 2>&1; then
      fetch() { curl -fsSL --proto '=http,https' -o "$2" "$base/$1" || fail "could not download $base/$1"; }
    elif command -v wget >/dev/null 2>&1; then
      fetch() { wget -q -O "$2" "$base/$1" || fail "could not download $base/$1"; }
    else
      fail "curl or wget is needed to download the release"
    fi ;;
  *)
    [ -d "$from" ] || fail "$from is neither a URL nor a folder"
    base=$from
    fetch() { cp "$base/$1" "$2" 2>/dev/null || fail "$base/$1 is missing"; } ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

fetch SHA256SUMS "$work/SHA256SUMS"
# The archive of this processor, of the asked version when the release has several.
pattern="quillmoth-${version:-*}-linux-$arch.tar.gz"
names=$(awk '{ sub(/^\*/, "", $2); print $2 }' "$work/SHA256SUMS" | while read -r name; do
  case $name in $pattern) printf '%s\n' "$name" ;; esac
done)
count=$(printf '%s' "$names" | grep -c . || true)
[ "$count" -ge 1 ] || fail "the release has no $pattern (SHA256SUMS lists none)"
[ "$count" -eq 1 ] || fail "the release has several builds for $arch; pick one with --version: $(printf '%s' "$names" | tr '\n' ' ')"
tarball=$names
expected=$(awk -v n="$tarball" '{ f = $2; sub(/^\*/, "", f); if (f == n) { print $1; exit } }' "$work/SHA256SUMS")

fetch "$tarball" "$work/$tarball"
actual=$(sha256 "$work/$tarball")
if [ "$actual" != "$expected" ]; then
  fail "$tarball does not match SHA256SUMS (expected $expected, got $actual): the download is damaged or was tampered with; nothing was installed"
fi

mkdir "$work/x"
tar -xzf "$work/$tarball" -C "$work/x"
dir="$work/x/${tarball%.tar.gz}"
[ -x "$dir/quillmoth" ] || fail "$tarball holds no quillmoth program"

if [ "$(id -u)" = 0 ]; then
  bindir=/usr/local/bin mandir=/usr/local/share/man/man1
  bash_dir=/usr/local/share/bash-completion/completions zsh_dir=/usr/local/share/zsh/site-functions
else
  bindir=$HOME/.local/bin mandir=$HOME/.local/share/man/man1
  bash_dir=$HOME/.local/share/bash-completion/completions zsh_dir=$HOME/.local/share/zsh/site-functions
fi
mkdir -p "$bindir" "$mandir" "$bash_dir" "$zsh_dir"
# A new file renamed into place: a running quillmoth keeps its old program.
cp "$dir/quillmoth" "$bindir/.quillmoth.new"
chmod 755 "$bindir/.quillmoth.new"
mv -f "$bindir/.quillmoth.new" "$bindir/quillmoth"
install_file() { cp "$1" "$2" && chmod 644 "$2"; }
install_file "$dir/quillmoth.1" "$mandir/quillmoth.1"
install_file "$dir/completions/quillmoth.bash" "$bash_dir/quillmoth"
install_file "$dir/completions/_quillmoth" "$zsh_dir/_quillmoth"

# (Not by running it: every quillmoth command, --version too, first loads the sign-in.)
say "Installed ${tarball%.tar.gz} to $bindir/quillmoth"
case ":${PATH:-}:" in
  *":$bindir:"*) ;;
  *) say "Add $bindir to your PATH, e.g. in ~/.profile:  export PATH=\"$bindir:\$PATH\"" ;;
esac
say "Shell completion:"
say "  bash: loaded from $bash_dir/quillmoth by the bash-completion package (open a new shell)"
say "  zsh:  add  fpath=($zsh_dir \$fpath)  to ~/.zshrc before compinit"
