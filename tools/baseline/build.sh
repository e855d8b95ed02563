#!/usr/bin/env bash
# build.sh BUILD ARCH...: the runtimes kits are made from, built in a Debian
# 11 userland (userland.sh) against its glibc with Tcl and Tk of our own
# (deps.sh), for each ARCH (x86_64, aarch64), into BUILD/targets/linux-ARCH:
#   larkspur-bare  the console runtime (stripped; larkspur-bare.debug beside)
#   larkspur       the same with the Tcl library appended (self-contained)
#   larkspur-tk    the runtime with Tk linked in (X11, Xft, fontconfig shared)
#   packages/      Thread, sqlite3, tdbc, tdbc::sqlite3 for kits
# The CMake build trees stay in BUILD/targets/.work for the next run.
set -euo pipefail
build=${1:?usage: build.sh BUILD ARCH...}; shift
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
mkdir -p "$build/targets/.work"
targets=$(cd "$build/targets" && pwd)
root=$("$here/userland.sh" build)

# The source tree (read-only) and the targets folder at the paths they have
# here, so that paths compiled in (the unit tests' fixtures, debug
# information) hold on this machine too; /proc and /dev; all in a mount
# namespace of its own: nothing stays mounted after.
in_root() {
  unshare -m --propagation private sh -c '
    root=$1 repo=$2 out=$3; shift 3
    mkdir -p "$root$repo" "$root$out" &&
    mount -t proc proc "$root/proc" && mount --bind /dev "$root/dev" &&
    mount --bind "$repo" "$root$repo" && mount -o remount,bind,ro "$root$repo" &&
    mount --bind "$out" "$root$out" &&
    exec chroot "$root" "$@"' sh "$root" "$repo" "$targets" "$@"
}

for arch in "$@"; do
  echo "== baseline runtimes for linux-$arch (Debian 11 userland $root)"
  in_root env SRC="$repo" bash "$repo/tools/baseline/deps.sh" "$arch"
  cross=(-DLARKSPUR_TESTS=OFF)
  targets_built=(larkspur larkspur-tk)
  if [ "$arch" = aarch64 ]; then
    # The unit tests too, which qemu.test runs under emulation.
    cross=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64
           -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++
           -DLARKSPUR_TESTS=ON)
    targets_built+=(unit_tests)
  fi
  pins="-include $repo/tools/baseline/glibc-pins.h"
  in_root cmake -S "$repo" -B "$targets/.work/$arch" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${cross[@]}" -DLARKSPUR_PREFIX="/opt/larkspur/$arch" \
    -DLARKSPUR_STRIP=ON -DLARKSPUR_SELFCONTAIN=OFF \
    -DCMAKE_C_FLAGS="$pins" -DCMAKE_CXX_FLAGS="$pins" >/dev/null
  in_root cmake --build "$targets/.work/$arch" -j "$(nproc)" --target "${targets_built[@]}"
  out=$targets/linux-$arch
  rm -rf "$out.partial"
  mkdir -p "$out.partial"
  work=$targets/.work/$arch
  cp "$work/larkspur" "$out.partial/larkspur-bare"
  cp "$work/larkspur.debug" "$out.partial/larkspur-bare.debug"
  cp "$work/larkspur-tk" "$work/larkspur-tk.debug" "$out.partial/"
  cp -a "$root/opt/larkspur/$arch/packages" "$out.partial/packages"
  rm -rf "$out"
  mv "$out.partial" "$out"
done

# The self-contained runtimes get this machine's Tcl library (the one the
# native build carries too), appended by the x86_64 runtime.
for arch in "$@"; do
  out=$targets/linux-$arch
  "$targets/linux-x86_64/larkspur-bare" "$repo/tools/runtime/selfcontain.tcl" \
    "$out/larkspur-bare" "$out/larkspur"
done
