#!/usr/bin/env bash
# userland.sh KIND: makes (once) and prints the path of a Debian 11
# (bullseye) userland under $LARKSPUR_CACHE (default /var/cache/larkspur),
# outside the source tree, reused between runs:
#   run    minbase amd64 with an /etc/hosts as an installed system has:
#          where the tests run kits (no Tcl)
#   desktop  run plus the X11, Xft and fontconfig libraries and a font,
#          as a desktop has them: where Tk kits are tried
#   build  run plus compilers and the -dev packages the runtimes link,
#          for amd64 and (cross) arm64
#   arm64  an arm64 minbase unpacked by debootstrap's first stage, the
#          userland qemu-aarch64-static runs aarch64 kits in (-L)
# Only Debian's archive is used; the system's apt configuration is left alone.
set -euo pipefail
kind=${1:?usage: userland.sh run|desktop|build|arm64}
cache=${LARKSPUR_CACHE:-/var/cache/larkspur}
mirror=${LARKSPUR_MIRROR:-http://deb.debian.org/debian}
suite=bullseye
mkdir -p "$cache"
# One maker at a time (parallel CTest jobs may ask together).
exec 9>"$cache/.lock-$kind"
flock 9

# The X11 and font libraries the Tk runtime links (kept shared).
x11dev="libx11-dev libxft-dev libfontconfig1-dev libfreetype-dev libxss-dev libxext-dev"
x11run="libx11-6 libxft2 libfontconfig1 libxss1 libxext6 fonts-dejavu-core"
# The build userland's packages: compilers for amd64 and arm64 and the
# -dev packages of both (Python and GoogleTest for the aarch64 unit tests).
buildpkgs="build-essential cmake dpkg-dev python3 libsodium-dev zlib1g-dev lzma-dev $x11dev
  crossbuild-essential-arm64 googletest libgtest-dev:arm64 libsodium-dev:arm64 zlib1g-dev:arm64
  $(for p in $x11dev; do printf '%s:arm64 ' "$p"; done)"
buildpkgs=$(echo $buildpkgs)
stamp_of() {
  case $1 in
    run) echo "minbase $suite, hosts" ;;
    desktop) echo "minbase $suite, hosts; $x11run" ;;
    arm64) echo "minbase $suite arm64 first stage" ;;
    build) echo "minbase $suite, build: $buildpkgs" ;;
  esac
}
dir=$cache/$suite-$kind
stamp=$(stamp_of "$kind")
if [ -f "$dir/.larkspur-userland" ] && [ "$(cat "$dir/.larkspur-userland")" = "$stamp" ]; then
  echo "$dir"
  exit 0
fi

# Runs a command in a userland with /proc and /dev of its own mount
# namespace: nothing stays mounted when it ends.
in_root() {
  local root=$1; shift
  unshare -m --propagation private sh -c '
    root=$1; shift
    mount -t proc proc "$root/proc" && mount --bind /dev "$root/dev" &&
    exec chroot "$root" "$@"' sh "$root" "$@"
}

# A build userland is not made anew for a change of its packages: what it
# built (/opt/larkspur) stays.
if [ "$kind" = build ] && grep -q "^minbase $suite, build: " "$dir/.larkspur-userland" 2>/dev/null; then
  in_root "$dir" apt-get update -qq >&2
  in_root "$dir" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends $buildpkgs >&2
  in_root "$dir" apt-get clean
  echo "$stamp" >"$dir/.larkspur-userland"
  echo "$dir"
  exit 0
fi

rm -rf "$dir" "$dir.partial"
case $kind in
  run)
    debootstrap --variant=minbase "$suite" "$dir.partial" "$mirror" >&2
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
      >"$dir.partial/etc/hosts"
    ;;
  desktop)
    run=$("$0" run)
    cp -a "$run" "$dir.partial"
    in_root "$dir.partial" apt-get update -qq >&2
    in_root "$dir.partial" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends $x11run >&2
    in_root "$dir.partial" apt-get clean
    ;;
  arm64)
    debootstrap --arch=arm64 --foreign --variant=minbase "$suite" "$dir.partial" "$mirror" >&2
    ;;
  build)
    run=$("$0" run)
    cp -a "$run" "$dir.partial"
    rm -f "$dir.partial/.larkspur-userland"
    # Debian 12's sources (Tcl and Tk 8.6.13 and the extensions) come
    # from bookworm's deb-src, checked against this machine's keyring.
    cp /usr/share/keyrings/debian-archive-keyring.gpg \
      "$dir.partial/usr/share/keyrings/larkspur-debian.gpg"
    cat >"$dir.partial/etc/apt/sources.list.d/larkspur-src.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/larkspur-debian.gpg] $mirror bookworm main
EOF
    in_root "$dir.partial" dpkg --add-architecture arm64
    in_root "$dir.partial" apt-get update -qq >&2
    in_root "$dir.partial" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends $buildpkgs >&2
    in_root "$dir.partial" apt-get clean
    ;;
  *)
    echo "userland.sh: unknown kind \"$kind\"" >&2
    exit 2
    ;;
esac
echo "$stamp" >"$dir.partial/.larkspur-userland"
mv "$dir.partial" "$dir"
echo "$dir"
