#!/usr/bin/env bash
# A newcomer's path as root, in a clone inside a folder that only root may
# enter (as root's home is on Debian): make demo, then make install into a
# prefix, a program built against that prefix with the PKG_CONFIG_PATH the
# docs give, and the default suite, whose tests take root's rights over file
# modes away and must still reach the build tree.
#   tests/install/private_clone.sh [JOBS]
# The clone holds the work tree as it is, changes not yet committed included.
set -euo pipefail
jobs=${1:-$(nproc)}
src=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "private_clone.sh: skipped: not root (it checks what root's rights over file modes hide)"
  exit 0
fi

# A short path, as /root/jx_input_opcua is: the loader's messages that
# tests read cut a path past 80 bytes.
home=$(mktemp -d "${TMPDIR:-/tmp}/jxh.XXXXXX")
trap 'rm -rf "$home"' EXIT
chmod 0700 "$home"
clone=$home/jx
prefix=$home/jx-prefix

git clone -q --no-checkout "$src" "$clone"
git -C "$clone" checkout -q "$(git -C "$src" rev-parse HEAD)"
# The work tree's changes over its last commit: changed and new files, and
# those it removed.
(cd "$src" && git ls-files -z -m -o --exclude-standard) |
  (cd "$src" && while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done) |
  tar -C "$src" --null -T - -cf - | tar -C "$clone" -xf -
(cd "$src" && git ls-files -z -d) | (cd "$clone" && xargs -0 -r rm -f --)

make -C "$clone" demo JOBS="$jobs"
make -C "$clone" install PREFIX="$prefix" JOBS="$jobs"

# What docs/plugin-authors.md tells a plugin author to build with.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
packages=(jx_input_opcua jx_host) ubox=()
if [[ -e $PKG_CONFIG_PATH/jx_ubox.pc ]]; then packages+=(jx_ubox); else ubox=(-lubox); fi
consumer=$home/helpers_consumer
# shellcheck disable=SC2046  # pkg-config's flags are words
cc "$clone/tests/install/helpers_consumer.c" -o "$consumer" \
  $(pkg-config --cflags --libs "${packages[@]}") "${ubox[@]}" -Wl,-rpath,"$prefix/lib"
"$consumer" | grep -q '^last_sent_id 0, counted 3$'

cd "$clone"
ctest --preset default -j "$jobs"
