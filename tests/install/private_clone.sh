#!/usr/bin/env bash
# A newcomer's path as root, in a clone inside a folder that only root may
# enter (as root's home is on Debian): make demo, then the plugin authors'
# lines of docs/plugin-authors.md (make install into a prefix, the example
# plugin built against it), a program built with the PKG_CONFIG_PATH they
# give, and the default suite, whose tests take root's rights over file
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
# Then docs/plugin-authors.md's lines as written: make install into a
# prefix in this home, the example plugin built against it and run.
block=$(awk '/^```sh install-after-demo$/ { on = 1; next } /^```$/ { on = 0 } on' "$clone/docs/plugin-authors.md")
[[ -n $block ]] || { echo "private_clone.sh: no install-after-demo block in docs/plugin-authors.md" >&2; exit 1; }
(cd "$clone" && HOME=$home JOBS=$jobs bash -euo pipefail -c "$block") 2>&1 | tee "$home/block.log"
grep -q "^jx-host: sender 's1': 3 records in 1 delivery" "$home/block.log"

# A program built against that prefix with the PKG_CONFIG_PATH it gives.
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
