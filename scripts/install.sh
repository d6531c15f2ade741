#!/bin/sh
# Installs quillmoth from a release: picks this machine's build (uname -m), checks that
# the release's SHA256SUMS is signed by the quillmoth release key (minisign) and the
# download against it, and installs the program to ~/.local/bin (or /usr/local/bin when
# run as root), with its manual page.
#
#   curl -fsSL https://RELEASE-PAGE/install.sh | sh -s -- --from https://RELEASE-PAGE
#   sh install.sh                 (the script saved beside the release files)
#   sh install.sh --from ./dist   (a folder holding the release files)
#
# Options:
#   --from URL|DIR        where the release files are: an https:// address or a folder
#                         (default: $QUILLMOTH_RELEASE_URL, or the folder this script
#                         file is in when it holds SHA256SUMS; never when piped)
#   --version V           the release to pick when it holds several (e.g. v0.0.5-alpha)
#   --without-minisign    when minisign is not installed, install anyway WITHOUT
#                         checking who made the release (only the sums are checked)
set -eu

# The public half of the release key: scripts/release signs SHA256SUMS with the secret
# half, which the maintainers keep outside the repository.
RELEASE_PUBLIC_KEY=RWTsDtr25rslAJT+Di6IlGcveukhJ1mL1s9b9NTV8vodmTCDK5ObX0S1

say() { printf '%s\n' "$*"; }
warn() { printf 'install.sh: %s\n' "$*" >&2; }
fail() { warn "$@"; exit 1; }

from=${QUILLMOTH_RELEASE_URL:-} version="" without_minisign=0
while [ $# -gt 0 ]; do
  case $1 in
    --from) [ $# -ge 2 ] || fail "--from needs a URL or a folder"; from=$2; shift 2 ;;
    --version) [ $# -ge 2 ] || fail "--version needs a version"; version=$2; shift 2 ;;
    --without-minisign) without_minisign=1; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" 2>/dev/null; exit 0 ;;
    *) fail "unknown argument $1 (see --help)" ;;
  esac
done

# The folder of this script, when it runs from a file that is this script (sh install.sh,
# ./install.sh). Piped into a shell (curl ... | sh), $0 names the shell and the current
# folder holds whatever someone left there: nothing of ours.
own_folder() {
  case ${0##*/} in
    ''|sh|-sh|bash|-bash|dash|-dash|ash|-ash|ksh|-ksh|mksh|zsh|-zsh|busybox) return 1 ;;
  esac
  [ -f "$0" ] && head -n 2 "$0" 2>/dev/null | grep -q '^# Installs quillmoth from a release' || return 1
  dirname "$0"
}
if [ -z "$from" ]; then
  if here=$(own_folder); then
    [ -f "$here/SHA256SUMS" ] || fail "no release to install from: $here holds no SHA256SUMS; give --from URL or set QUILLMOTH_RELEASE_URL"
    from=$here
  else
    fail "no release to install from: give --from https://RELEASE-PAGE or set QUILLMOTH_RELEASE_URL (a piped script never installs from the current folder)"
  fi
fi
case $from in
  https://*) ;;
  http://*) fail "refusing $from: plain http can be altered on the way; give the release's https:// address" ;;
  *://*) fail "refusing $from: downloads go over https only; give the release's https:// address or a folder" ;;
esac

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

# Verification of SHA256SUMS: minisign, or (asked for) none.
if command -v minisign >/dev/null 2>&1; then
  check_signature=1
elif [ "$without_minisign" = 1 ]; then
  check_signature=0
  warn "WARNING: minisign is not installed and --without-minisign was given: the signature of SHA256SUMS is NOT checked, so nothing shows this release was made by quillmoth's maintainers; only its sums are checked, and they come from the same place as the archive"
else
  fail "minisign is needed to check that the release is signed by quillmoth's maintainers, and it is not installed: install it (Debian, Ubuntu: sudo apt install minisign; Fedora: sudo dnf install minisign; Alpine: sudo apk add minisign) and run this again. (--without-minisign installs without checking the signature: anyone who can change the release files could then choose what you install.)"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# fetch NAME DEST: a release file from the URL or the folder; on failure, why in $why.
# Downloads go over https only, every redirect included.
case $from in
  https://*)
    base=${from%/}
    if command -v curl >/dev/null 2>&1; then
      fetch() {
        rc=0
        curl -fsSL --proto '=https' --proto-redir '=https' --max-redirs 10 -o "$2" "$base/$1" 2>"$work/err" || rc=$?
        case $rc in
          0) return 0 ;;
          1) why="$base/$1 redirects to an address that is not https: refused (downloads go over https only)" ;;
          *) why="could not download $base/$1 ($(tr '\n' ' ' <"$work/err" | sed 's/ *$//'))" ;;
        esac
        return 1
      }
    elif command -v wget >/dev/null 2>&1; then
      # wget's --https-only holds for recursive downloads alone: redirects are followed
      # here, one at a time, after checking each address.
      fetch() {
        url=$base/$1 hops=0
        while :; do
          rc=0
          wget -nv -S --max-redirect=0 -O "$2" "$url" 2>"$work/err" || rc=$?
          [ "$rc" = 0 ] && return 0
          location=$(sed -n 's/^ *[Ll]ocation: *//p' "$work/err" | tail -n 1 | tr -d '\r')
          if [ -z "$location" ]; then
            why="could not download $url ($(grep -v '^  ' "$work/err" | tr '\n' ' ' | sed 's/ *$//'))"
            return 1
          fi
          case $location in
            https://*) url=$location ;;
            //*) url=https:$location ;;
            /*) url=$(printf '%s' "$url" | sed 's|^\(https://[^/]*\).*|\1|')$location ;;
            *://*)
              why="$base/$1 redirects to $location, which is not https: refused (downloads go over https only)"
              return 1 ;;
            *) url=${url%/*}/$location ;;
          esac
          hops=$((hops + 1))
          if [ "$hops" -gt 10 ]; then why="$base/$1: more than 10 redirects"; return 1; fi
        done
      }
    else
      fail "curl or wget is needed to download the release"
    fi ;;
  *)
    [ -d "$from" ] || fail "$from is neither an https:// address nor a folder"
    base=$from
    fetch() { cp "$base/$1" "$2" 2>/dev/null && return 0; why="$base/$1 is missing"; return 1; } ;;
esac

fetch SHA256SUMS "$work/SHA256SUMS" || fail "$why"
if [ "$check_signature" = 1 ]; then
  fetch SHA256SUMS.minisig "$work/SHA256SUMS.minisig" ||
    fail "the release is not signed: $why; an unsigned release is refused, nothing was installed"
  if ! minisign -V -P "$RELEASE_PUBLIC_KEY" -m "$work/SHA256SUMS" -x "$work/SHA256SUMS.minisig" \
      >"$work/verified" 2>&1; then
    fail "SHA256SUMS is not signed by the quillmoth release key (minisign: $(tr '\n' ' ' <"$work/verified" | sed 's/ *$//')): the release was altered or is not ours; nothing was installed"
  fi
  say "Signature of SHA256SUMS checked ($(sed -n 's/^Trusted comment: //p' "$work/verified"))"
fi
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

fetch "$tarball" "$work/$tarball" || fail "$why"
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
