#!/usr/bin/env bash
# Builds libubox from a source folder with its own CMakeLists and flags (-Os,
# as the device SDK builds it) and installs it into a prefix, ready for
# CMAKE_PREFIX_PATH. The source folder is only read: objects go to
# PREFIX/obj. Running it again rebuilds only what changed.
#   scripts/build-libubox.sh SOURCE PREFIX [TOOLCHAIN_FILE] [CMAKE_ARG...]
# A toolchain file cross-builds (its sysroot must hold json-c, which libubox's
# CMakeLists requires through pkg-config); further arguments go to CMake.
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
fi
args+=("$@")

# No build type: the library's own -Os is the only optimisation flag.
cmake -S "$source_dir" -B "$prefix/obj" -G Ninja -Wno-dev \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE= \
  -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF -DUNIT_TESTING=OFF "${args[@]}" >/dev/null
cmake --build "$prefix/obj" >/dev/null
cmake --install "$prefix/obj" >/dev/null
echo "libubox from $source_dir installed in $prefix"
