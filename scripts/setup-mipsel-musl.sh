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
apt=(apt-get -o DPkg::Lock::Timeout=600 -qq)

say() { echo "setup-mipsel-musl: $*"; }
need_root() {
  [[ $(id -u) -eq 0 ]] && return
  say "run as root once to $1" >&2
  exit 1
}

# musl's packages for mipsel, unpacked into the sysroot.
unpack_musl() {
  if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    need_root "add the mipsel package architecture"
    dpkg --add-architecture mipsel
    "${apt[@]}" update
  fi
  local debs=$work/musl
  rm -rf "$debs" && mkdir -p "$debs"
  (cd "$debs" && "${apt[@]}" download musl:mipsel musl-dev:mipsel 2>/dev/null) || {
    [[ $(id -u) -eq 0 ]] && "${apt[@]}" update
    (cd "$debs" && "${apt[@]}" download musl:mipsel musl-dev:mipsel)
  }
  mkdir -p "$sysroot"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
}

# A fresh Debian 12 has no deb-src entry; one beside the deb entries it has.
enable_sources() {
  apt-cache showsrc sqlite3 2>/dev/null | grep -q '^Package: sqlite3$' && return
  need_root "add a deb-src entry for Debian's sources"
  if [[ -e /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/jx-deb-src.sources
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/jx-deb-src.list
  fi
  "${apt[@]}" update
}

# SQLite: Debian's source with its patches, configured for the musl target
# with the options of debian/rules (its -DSQLITE_* flags and --enable-*
# features; the amalgamation, which Debian turns off, is one compile), its
# generators built natively.
build_sqlite() {
  enable_sources
  local dir=$work/sqlite
  rm -rf "$dir" && mkdir -p "$dir/build"
  # apt has checked the files against the signed index; dpkg-source, without
  # Debian's keyring, could only warn that it cannot check the signature.
  (cd "$dir" && "${apt[@]}" source --download-only sqlite3 &&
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
# Its CMakeLists requires json-c through pkg-config, yet json-c serves only
# the parts it builds when it finds the json-c library (blobmsg_json, jshn,
# json_script); the musl sysroot has none, so pkg-config is shown a json-c
# that adds no flags, and the library itself is built whole, as on a device.
build_libubox() {
  local src=$1 dir=$work/libubox
  # libubox's CMakeLists asks pkg-config for json-c, which only its JSON
  # parts use and this sysroot lacks: an empty entry lets it build the
  # library itself, as on a device.
  mkdir -p "$dir/pkgconfig"
  printf '%s\n' 'Name: json-c' 'Description: none: the libubox library does not use json-c' 'Version: 0' \
    >"$dir/pkgconfig/json-c.pc"
  PKG_CONFIG_LIBDIR=$dir/pkgconfig "$root/scripts/build-libubox.sh" "$src" "$dir/install" "$toolchain" || {
    say "libubox for musl failed to build from $src" >&2
    exit 1
  }
  mkdir -p "$sysroot/usr/lib" "$sysroot/usr/include"
  cp -a "$dir/install/lib/libubox.so" "$sysroot/usr/lib/"
  rm -rf "$sysroot/usr/include/libubox"
  cp -a "$dir/install/include/libubox" "$sysroot/usr/include/"
}

[[ -e "$sysroot/lib/ld-musl-mipsel.so.1" ]] || unpack_musl
[[ -e "$sysroot/usr/lib/libsqlite3.so.0" ]] || build_sqlite

libubox_src=${JX_LIBUBOX_SOURCE:-$root/../shared/third_party/libubox}
if [[ ! -e "$libubox_src/CMakeLists.txt" ]]; then
  say "no libubox source in $libubox_src: mipsel-musl builds the project's own blob layer (ubox/)"
  rm -rf "$sysroot/usr/lib/libubox.so" "$sysroot/usr/include/libubox"
elif [[ ! -e "$sysroot/usr/lib/libubox.so" ]]; then
  build_libubox "$libubox_src"
fi
