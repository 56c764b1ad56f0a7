#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine and prepares the
# mipsel sysroot. Safe to run again: it only does what is missing.
#   scripts/setup.sh            native build, tests, tools
#   scripts/setup.sh mipsel     also the cross toolchain, qemu and the sysroot
#   scripts/setup.sh fuzz       also clang's runtime for libFuzzer
#   scripts/setup.sh mipsel-musl  also musl, SQLite and libubox for the device
#                               build (scripts/setup-mipsel-musl.sh)
#   scripts/setup.sh system-ubox  also real libubox for the system-ubox preset,
#                               built into build/libubox-native from
#                               $JX_LIBUBOX_SOURCE (default: the snapshot in
#                               ../shared/third_party/libubox), unless only an
#                               installed libubox is at hand
#   scripts/setup.sh bench      also valgrind, the qemu plugin header for
#                               counting mipsel instructions, real libubox
#                               cross-built for mipsel (with system-ubox, the
#                               benchmark also measures real libubox natively)
#                               and matplotlib for the figures
set -euo pipefail
cd "$(dirname "$0")/.."
setup_name=setup.sh
source scripts/apt-parts.sh
export JX_LIBUBOX_SOURCE=${JX_LIBUBOX_SOURCE:-../shared/third_party/libubox}

want=(cmake ninja-build g++ pkg-config libsqlite3-dev sqlite3 googletest libgtest-dev clang-format clang-tidy
      libcli11-dev nlohmann-json3-dev libcurl4-openssl-dev libmosquitto-dev libssl-dev mosquitto mosquitto-clients
      openssl python3
      help2man systemd logrotate util-linux)  # man pages; the service examples' checks; setpriv
for extra in "$@"; do
  case "$extra" in
    mipsel) want+=(g++-mipsel-linux-gnu qemu-user) ;;
    fuzz) want+=(clang libclang-rt-14-dev) ;;
    bench) want+=(libbenchmark-dev linux-perf valgrind xz-utils qemu-user python3-matplotlib) ;;
    mipsel-musl) want+=(g++-mipsel-linux-gnu qemu-user tcl dpkg-dev) ;;
    system-ubox) want+=(libjson-c-dev) ;;  # libubox's CMakeLists requires json-c
    *) echo "setup.sh: unknown part '$extra' (mipsel, mipsel-musl, fuzz, bench, system-ubox)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup.sh: missing Debian packages: ${missing[*]}" >&2
    echo "setup.sh: run as root, or: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "setup.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi

for extra in "$@"; do
  [[ "$extra" == mipsel ]] || continue
  # SQLite for mipsel. Installing it through multiarch breaks on this image's
  # library versions, and a multiarch libc6:mipsel must not be installed (its
  # libc.so.6 with the cross toolchain's loader crashes forked children), so
  # the two packages are unpacked into a folder of the build tree instead.
  sysroot=build/sysroot-mipsel
  if [[ ! -e "$sysroot/usr/lib/mipsel-linux-gnu/libsqlite3.so" ]]; then
    unpack_mipsel_debs "$sysroot" libsqlite3-0 libsqlite3-dev
  fi
  # Header-only libraries of the tools, visible to the cross build.
  for d in nlohmann CLI; do
    [[ -e "$sysroot/usr/include/$d" ]] || ln -s "/usr/include/$d" "$sysroot/usr/include/$d"
  done
done

# Real libubox for the mipsel benchmark, cross-built with its own flags into
# build/libubox-mipsel.
bench_mipsel_libubox() {
  local src=$JX_LIBUBOX_SOURCE prefix=build/libubox-mipsel
  [[ -e "$prefix/lib/libubox.so" || ! -f "$src/blob.c" ]] && return 0
  scripts/build-libubox.sh "$src" "$prefix" cmake/toolchain-mipsel.cmake
}

# qemu's plugin header, for the instruction-count plugin that the benchmark
# runs its mipsel build under: it comes only with qemu's source package, of
# the version of the installed qemu-user. Fetching a source package needs
# deb-src entries.
bench_qemu_plugin_api() {
  local api=build/qemu-plugin-api/qemu-plugin.h
  [[ -e "$api" ]] && return 0
  ensure_deb_src qemu
  local version src
  version=$(dpkg-query -W -f='${source:Version}' qemu-user)
  src=$(mktemp -d)
  (cd "$src" && { apt-get source --download-only -qq "qemu=$version" 2>/dev/null ||
                  apt-get source --download-only -qq qemu; })
  tar -xJf "$src"/qemu_*.orig.tar.xz -C "$src" --wildcards '*/include/qemu/qemu-plugin.h'
  mkdir -p "$(dirname "$api")"
  cp "$src"/*/include/qemu/qemu-plugin.h "$api"
  rm -rf "$src"
}

for extra in "$@"; do
  if [[ "$extra" == mipsel-musl ]]; then scripts/setup-mipsel-musl.sh; fi
  if [[ "$extra" == bench ]]; then
    bench_qemu_plugin_api
    bench_mipsel_libubox
  fi
  [[ "$extra" == system-ubox ]] || continue
  source=$JX_LIBUBOX_SOURCE
  if [[ -f "$source/blob.c" ]]; then
    scripts/build-libubox.sh "$source" build/libubox-native
  elif [[ -e /usr/include/libubox/blobmsg.h || -e /usr/local/include/libubox/blobmsg.h ]]; then
    echo "setup.sh: no libubox source at $source; the system-ubox preset uses the installed libubox"
  else
    echo "setup.sh: no libubox source at $source (set JX_LIBUBOX_SOURCE) and no installed libubox" >&2
    exit 1
  fi
done
