#!/usr/bin/env bash
# Unpacks Debian's source of the installed tcl8.6 as the folder DEST, once per
# package version. apt needs a deb-src entry for that: when none is
# configured, a private one is added that mirrors the system's Debian entries,
# leaving the system's own source lists as they are.
set -euo pipefail
dest=${1:?usage: fetch-tcl-source.sh DEST}
mkdir -p "$(dirname "$dest")"
dest=$(cd "$(dirname "$dest")" && pwd)/$(basename "$dest")
here=$(cd "$(dirname "$0")" && pwd)
version=$(dpkg-query -W -f='${Version}' tcl8.6)
stamp=$dest/.debian-version
if [ -f "$dest/tests/all.tcl" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
SUDO=$( [ "$(id -u)" = 0 ] || echo sudo )
srcfile=/etc/apt/sources.list.d/larkspur-deb-src.sources

# Another apt client may hold the lists lock for a while; wait for it.
apt_retry() {
  local i
  for i in $(seq 1 30); do
    if "$@"; then return 0; fi
    echo "apt busy or failing, retrying in 10 s: $*" >&2
    sleep 10
  done
  return 1
}

if ! python3 "$here/debsrc.py" --has-deb-src; then
  entries=$(mktemp)
  python3 "$here/debsrc.py" --write >"$entries"
  $SUDO install -m 644 "$entries" "$srcfile"
  rm -f "$entries"
  apt_retry $SUDO apt-get update -qq
fi

scratch=$dest.fetching
rm -rf "$scratch"
mkdir -p "$scratch"
# apt downloads as its own user when it may write there.
if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then
  chown _apt "$scratch"
fi
cd "$scratch"
if ! apt-get source -qq "tcl8.6=$version" >/dev/null; then
  apt_retry $SUDO apt-get update -qq
  apt_retry apt-get source -qq "tcl8.6=$version" >/dev/null
fi
tree=$(find . -mindepth 3 -maxdepth 3 -path "*/tests/all.tcl" -printf '%h\n')
tree=${tree%/tests}
if [ -z "$tree" ] || [ "$(printf '%s\n' "$tree" | wc -l)" != 1 ]; then
  echo "fetch-tcl-source.sh: no single tests/ folder in the tcl8.6 source" >&2
  exit 1
fi
echo "$version" >"$tree/.debian-version"
rm -rf "$dest"
mv "$tree" "$dest"
cd /
rm -rf "$scratch"
echo "Tcl's test files: $dest/tests (tcl8.6 $version)"
