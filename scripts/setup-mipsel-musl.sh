#!/usr/bin/env bash
# The sysroot of the mipsel-musl preset, build/sysroot-mipsel-musl, from
# Debian's packages only:
#   - musl:mipsel and musl-dev:mipsel, unpacked, never installed;
#   - SQLite from Debian's source package, cross-built for musl with the
#     compile options of Debian's own build, as libsqlite3.so.0;
#   - libubox cross-built for musl with its own CMakeLists from
#     JX_LIBUBOX_SOURCE (default ../shared/third_party/libubox); without that
#     source the preset builds the project's own blob layer.
# scripts/setup.sh mipsel-musl runs it once the Debian packages are in.
# Safe to run again: it only does what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sysroot=$root/build/sysroot-mipsel-musl
work=$root/build/sysroot-mipsel-musl-src
toolchain=$root/cmake/toolchain-mipsel-musl.cmake
setup_name=setup-mipsel-musl
source "$root/scripts/apt-parts.sh"

say() { echo "$setup_name: $*"; }

# SQLite: Debian's source with its patches, configured for the musl target
# with the options of debian/rules (its -DSQLITE_* flags and --enable-*
# features; the amalgamation, which Debian turns off, is one compile), its
# generators built natively.
build_sqlite() {
  ensure_deb_src sqlite3
  local dir=$work/sqlite
  rm -rf "$dir" && mkdir -p "$dir/build"
  # apt has checked the files against the signed index; dpkg-source, without
  # Debian's keyring, could only warn that it cannot check the signature.
  (cd "$dir" && "${apt_quiet[@]}" source --download-only sqlite3 &&
    dpkg-source -x sqlite3_*.dsc src >unpack.log 2>&1)
  local rules=$dir/src/debian/rules defines features
  defines=$(sed -n '/^export CFLAGS += /,/^$/p' "$rules" | grep -o -- '-DSQLITE_[A-Z0-9_]*\(=[0-9]*\)\?' | tr '\n' ' ')
  features=$(sed -n '/configure --prefix/,/DDEBUG/p' "$rules" | grep -o -- '--enable-[a-z0-9-]*' | tr '\n' ' ')
  [[ -n "$defines" && -n "$features" ]] || { say "cannot read SQLite's options from $rules" >&2; exit 1; }
  say "SQLite for musl: $features$defines"
  # shellcheck disable=SC2086 # the option lists split into words
  (cd "$dir/build" &&
    ../src/configure --build="$(gcc -dumpmachine)" --host=mipsel-linux-musl \
      CC="$root/cmake/musl/mipsel-musl-gcc" BUILD_CC=gcc --disable-tcl --disable-static $features \
      CFLAGS="-O2 -fno-strict-aliasing $defines" LDFLAGS=-Wl,--as-needed >configure.log 2>&1 &&
    make CROSS_BUILDING=yes libsqlite3.la >make.log 2>&1) || {
    say "SQLite for musl failed to build: see $dir/build/configure.log and make.log" >&2
    exit 1
  }
  mkdir -p "$sysroot/usr/lib" "$sysroot/usr/include"
  cp -P "$dir/build/.libs"/libsqlite3.so* "$sysroot/usr/lib/"
  cp "$dir/build/sqlite3.h" "$dir/build/sqlite3ext.h" "$sysroot/usr/include/"
}

# libubox with its own CMakeLists and flags, cross-built for musl and
# installed into the sysroot (headers in usr/include/libubox, libubox.so).
build_libubox() {
  local src=$1 dir=$work/libubox
  "$root/scripts/build-libubox.sh" "$src" "$dir/install" "$toolchain" || {
    say "libubox for musl failed to build from $src" >&2
    exit 1
  }
  mkdir -p "$sysroot/usr/lib" "$sysroot/usr/include"
  cp -a "$dir/install/lib/libubox.so" "$sysroot/usr/lib/"
  rm -rf "$sysroot/usr/include/libubox"
  cp -a "$dir/install/include/libubox" "$sysroot/usr/include/"
}

[[ -e "$sysroot/lib/ld-musl-mipsel.so.1" ]] || unpack_mipsel_debs "$sysroot" musl musl-dev
[[ -e "$sysroot/usr/lib/libsqlite3.so.0" ]] || build_sqlite

libubox_src=${JX_LIBUBOX_SOURCE:-$root/../shared/third_party/libubox}
if [[ ! -f "$libubox_src/blob.c" ]]; then
  say "no libubox source in $libubox_src: mipsel-musl builds the project's own blob layer (ubox/)"
  rm -rf "$sysroot/usr/lib/libubox.so" "$sysroot/usr/include/libubox"
elif [[ ! -e "$sysroot/usr/lib/libubox.so" ]]; then
  build_libubox "$libubox_src"
fi
