#!/usr/bin/env bash
# deps.sh ARCH: run inside the build userland (userland.sh build), with the
# source tree at $SRC. Builds, once per ARCH (x86_64 or aarch64), what the
# runtimes link and the binary packages kits carry, into /opt/larkspur/ARCH:
#   lib/, include/  Tcl 8.6.13 and Tk 8.6.13 (Debian 12's sources, with
#                   Debian's patches), static; TclX 8.4 (Debian 11's static
#                   library; it calls Tcl through its stubs)
#   packages/       Thread and tdbc (Debian 11's builds), tdbc::sqlite3,
#                   and sqlite3 made from Debian 12's sources as one library
#                   with SQLite inside (the target needs no libsqlite3)
# Everything compiled here force-includes glibc-pins.h.
set -euo pipefail
arch=${1:?usage: deps.sh x86_64|aarch64}
top=/opt/larkspur
src=$top/src
prefix=$top/$arch
work=$top/build-$arch
pins=$SRC/tools/baseline/glibc-pins.h
# Each part is made again when what it is made from changes.
pinsum=$(sha1sum "$pins" | cut -c1-12)
core_stamp="tcl 8.6.13, tk 8.6.13, tclx 8.4.1; pins $pinsum"
packages_stamp="thread, tdbc, tdbc::sqlite3 (Debian 11), sqlite3 3.40; pins $pinsum"
if [ "$(cat "$prefix/.core-stamp" 2>/dev/null)" = "$core_stamp" ] &&
   [ "$(cat "$prefix/.packages-stamp" 2>/dev/null)" = "$packages_stamp" ] &&
   [ -d "$prefix/include/tcl8.6/tcl-private/compat" ]; then
  exit 0
fi
jobs=$(nproc)

case $arch in
  x86_64) host=x86_64-linux-gnu; debarch=amd64; configure_host=() ;;
  aarch64) host=aarch64-linux-gnu; debarch=arm64; configure_host=(--host=$host) ;;
  *) echo "deps.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
export CC=$host-gcc AR=$host-ar RANLIB=$host-ranlib
export CFLAGS="-O2 -include $pins"

# Debian 12's sources, unpacked with Debian's patches (once for all
# architectures); apt checks them against the signed index.
mkdir -p "$src"
cd "$src"
fetch() {
  local package=$1 dir=$2
  if [ ! -d "$dir" ]; then
    apt-get source -qq "$package" >/dev/null 2>&1 || {
      apt-get update -qq && apt-get source -qq "$package" >/dev/null
    }
  fi
  test -d "$dir"
}
fetch tcl8.6 tcl8.6-8.6.13+dfsg
fetch tk8.6 tk8.6-8.6.13
fetch sqlite3 "$(ls -d sqlite3-3.40.* 2>/dev/null | head -1 || echo sqlite3-3.40.1)"
sqlitesrc=$(ls -d "$src"/sqlite3-3.40.* | head -1)
# Debian 11's builds of TclX, Thread and tdbc (their sources are not
# served); tdbc::sqlite3 is scripts only.
debs=$top/debs-$debarch
if [ ! -d "$debs/root" ]; then
  rm -rf "$debs"; mkdir -p "$debs/root"
  (cd "$debs" && apt-get download -qq tclx8.4-dev:$debarch tcl-thread:$debarch \
     tcl8.6-tdbc:$debarch tcl8.6-tdbc-sqlite3 2>/dev/null)
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$debs/root"; done
fi

if [ "$(cat "$prefix/.core-stamp" 2>/dev/null)" != "$core_stamp" ]; then
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/lib" "$prefix/include/tcl8.6"

# Tcl: the library and the paths as Debian's tclsh8.6 has them, so that a
# bare runtime finds the machine's Tcl library where there is one.
cp -a "$src/tcl8.6-8.6.13+dfsg" "$work/tcl"
(cd "$work/tcl/unix" &&
  ./configure -q "${configure_host[@]}" --prefix=/usr --includedir=/usr/include/tcl8.6 \
    --disable-shared --enable-threads --without-tzdata >/dev/null &&
  make -s -j"$jobs" TCL_LIBRARY=/usr/share/tcltk/tcl8.6 \
    TCL_PACKAGE_PATH="/usr/local/lib/tcltk /usr/local/share/tcltk /usr/lib/tcltk/$host /usr/lib/tcltk /usr/share/tcltk /usr/lib/tcltk/tcl8.6 /usr/lib" \
    libtcl8.6.a libtclstub8.6.a >/dev/null)
cp "$work/tcl/unix/libtcl8.6.a" "$work/tcl/unix/libtclstub8.6.a" "$prefix/lib/"

# Tk, with Xft as Debian's.
cp -a "$src/tk8.6-8.6.13" "$work/tk"
(cd "$work/tk/unix" && CFLAGS="$CFLAGS -I$work/tcl/generic -I$work/tcl/unix" \
  ./configure -q "${configure_host[@]}" --prefix=/usr --disable-shared --enable-threads \
    --enable-xft --with-tcl="$work/tcl/unix" --x-includes=/usr/include \
    --x-libraries=/usr/lib/$host >/dev/null &&
  make -s -j"$jobs" TK_LIBRARY=/usr/share/tcltk/tk8.6 libtk8.6.a >/dev/null)
cp "$work/tk/unix/libtk8.6.a" "$prefix/lib/"

# TclX
cp "$debs/root/usr/lib/libtclx8.4.a" "$prefix/lib/"
cp "$debs/root/usr/include/tcl8.6/tclExtend.h" "$prefix/include/" 2>/dev/null ||
  cp "$(find "$debs/root/usr/include" -name tclExtend.h | head -1)" "$prefix/include/"

echo "$core_stamp" >"$prefix/.core-stamp"
fi

# The headers as Debian lays them out: public ones in include/tcl8.6, the
# private ones of Tcl's source folders under tcl-private.
rm -rf "$prefix/include/tcl8.6"
mkdir -p "$prefix/include/tcl8.6"
for header in tcl.h tclDecls.h tclOO.h tclOODecls.h tclPlatDecls.h tclTomMath.h \
	      tclTomMathDecls.h; do
  cp "$work/tcl/generic/$header" "$prefix/include/tcl8.6/"
done
for part in generic unix compat libtommath; do
  mkdir -p "$prefix/include/tcl8.6/tcl-private/$part"
  cp "$work/tcl/$part/"*.h "$prefix/include/tcl8.6/tcl-private/$part/"
done
cp "$work/tk/generic/tk.h" "$work/tk/generic/tkDecls.h" "$work/tk/generic/tkPlatDecls.h" \
  "$prefix/include/tcl8.6/"

rm -rf "$prefix/packages"
mkdir -p "$prefix/packages"
# sqlite3: the Tcl interface and SQLite in one file, made by SQLite's own
# build (which runs a tclsh: this machine's, from the x86_64 Tcl).
native=$top/build-x86_64/tcl/unix
if [ ! -x "$native/tclsh" ]; then
  (cd "$native" && make -s -j"$jobs" CC=gcc AR=ar RANLIB=ranlib tclsh >/dev/null)
fi
if [ ! -f "$src/tclsqlite3.c" ]; then
  rm -rf "$src/sqlite-gen" && cp -a "$sqlitesrc" "$src/sqlite-gen"
  (cd "$src/sqlite-gen" && CC=gcc CFLAGS=-O2 ./configure -q --with-tcl="$native" \
     TCLSH_CMD="env TCL_LIBRARY=$top/build-x86_64/tcl/library $native/tclsh" >/dev/null &&
   make -s TCLSH_CMD="env TCL_LIBRARY=$top/build-x86_64/tcl/library $native/tclsh" tclsqlite3.c >/dev/null)
  cp "$src/sqlite-gen/tclsqlite3.c" "$src/tclsqlite3.c"
  sed -n 's/^#define SQLITE_VERSION  *"\(.*\)"/\1/p' "$src/sqlite-gen/sqlite3.h" >"$src/sqlite-version"
fi
sqliteversion=$(cat "$src/sqlite-version")
mkdir -p "$prefix/packages/sqlite$sqliteversion"
# Debian's compile-time options for its SQLite.
$CC $CFLAGS -fPIC -shared -fno-strict-aliasing -DUSE_TCL_STUBS=1 -I"$prefix/include/tcl8.6" \
  -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 \
  -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 \
  -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY \
  -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW \
  -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 \
  -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3_TOKENIZER=1 \
  -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK \
  -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
  -DSQLITE_ENABLE_MATH_FUNCTIONS -DHAVE_USLEEP=1 \
  -o "$prefix/packages/sqlite$sqliteversion/libtclsqlite3.so" "$src/tclsqlite3.c" \
  "$prefix/lib/libtclstub8.6.a" -lm -ldl -lpthread
cat >"$prefix/packages/sqlite$sqliteversion/pkgIndex.tcl" <<EOF
package ifneeded sqlite3 $sqliteversion [list load [file join \$dir libtclsqlite3.so] Sqlite3]
EOF

# Thread, tdbc and tdbc::sqlite3 as Debian 11 ships them.
for dir in "$debs"/root/usr/lib/tcltk/$host/thread* "$debs"/root/usr/lib/tcltk/tdbc1*; do
  cp -a "$dir" "$prefix/packages/"
done
# tdbc::sqlite3 is a module there: here a folder with an index, as the
# other packages have.
module=$(ls "$debs"/root/usr/share/tcltk/tcl8/8.6/tdbc/sqlite3-*.tm)
version=$(basename "$module" .tm); version=${version#sqlite3-}
mkdir -p "$prefix/packages/tdbcsqlite3-$version"
cp "$module" "$prefix/packages/tdbcsqlite3-$version/tdbcsqlite3.tcl"
cat >"$prefix/packages/tdbcsqlite3-$version/pkgIndex.tcl" <<EOF
package ifneeded tdbc::sqlite3 $version [list source [file join \$dir tdbcsqlite3.tcl]]
EOF
rm -f "$prefix"/packages/*/*.a "$prefix"/packages/*/*Config.sh
$host-strip --strip-unneeded "$prefix"/packages/*/*.so

echo "$packages_stamp" >"$prefix/.packages-stamp"
