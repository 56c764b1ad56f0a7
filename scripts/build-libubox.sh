#!/usr/bin/env bash
# Builds libubox from a source folder with its own CMakeLists and flags (-Os,
# as the device SDK builds it) and installs it into a prefix, ready for
# CMAKE_PREFIX_PATH. The source folder is only read: objects go to
# PREFIX/obj. Running it again rebuilds only what changed.
#   scripts/build-libubox.sh SOURCE PREFIX [TOOLCHAIN_FILE] [CMAKE_ARG...]
# A toolchain file cross-builds; further arguments go to CMake. libubox's
# CMakeLists requires json-c through pkg-config, yet only its JSON parts
# (blobmsg_json, jshn, json_script) use it, and only when it finds the json-c
# library: a cross build is shown a json-c entry that adds no flags, finds
# no library for the target, and builds the library itself whole, as on a
# device.
set -euo pipefail

if (($# < 2)) || [[ ! -f "$1/blob.c" || ! -f "$1/CMakeLists.txt" ]]; then
  echo "usage: $0 SOURCE PREFIX [TOOLCHAIN_FILE] [CMAKE_ARG...] (SOURCE: a libubox source folder)" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
prefix=$(cd "$2" && pwd)
shift 2
args=()
if (($#)) && [[ "$1" != -* ]]; then
  args+=("-DCMAKE_TOOLCHAIN_FILE=$(realpath "$1")")
  shift
  mkdir -p "$prefix/pkgconfig"
  printf '%s\n' 'Name: json-c' 'Description: none: the libubox library does not use json-c' 'Version: 0' \
    >"$prefix/pkgconfig/json-c.pc"
  export PKG_CONFIG_LIBDIR=$prefix/pkgconfig
fi
args+=("$@")

# No build type: the library's own -Os is the only optimisation flag.
cmake -S "$source_dir" -B "$prefix/obj" -G Ninja -Wno-dev \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE= \
  -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF -DUNIT_TESTING=OFF "${args[@]}" >/dev/null
cmake --build "$prefix/obj" >/dev/null
cmake --install "$prefix/obj" >/dev/null
echo "libubox from $source_dir installed in $prefix"
