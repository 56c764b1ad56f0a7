#!/usr/bin/env bash
# Runs the wire dump built against real libubox and the one built with our
# layer, checks that each got the layer it was built for, and compares what
# they wrote, byte for byte.
#   same_bytes.sh WIRE_DUMP_SYSTEM WIRE_DUMP_BUNDLED
set -euo pipefail
system=$1 bundled=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/jx-wire-XXXXXX")
trap 'rm -rf "$work"' EXIT

for layer in system bundled; do
  mkdir "$work/$layer"
  "${!layer}" "$work/$layer" > "$work/$layer.out"
done
provider() { sed -n '1s/^blobmsg_add_field from //p' "$work/$1.out"; }
[[ $(provider system) == */libubox.so* ]] || { echo "system dump used $(provider system)" >&2; exit 1; }
[[ $(provider bundled) == "$bundled" ]] || { echo "bundled dump used $(provider bundled)" >&2; exit 1; }

if ! cmp -s <(tail -n +2 "$work/system.out") <(tail -n +2 "$work/bundled.out"); then
  line=$(cmp <(tail -n +2 "$work/system.out") <(tail -n +2 "$work/bundled.out") | sed -n 's/.* line \([0-9]*\)$/\1/p' || true)
  echo "the layers differ first at line $((line + 1)):" >&2
  for layer in system bundled; do
    echo "$layer: $(sed -n "$((line + 1))p" "$work/$layer.out" | cut -c1-300)" >&2
  done
  exit 1
fi
echo "same bytes from both layers: $(grep -c ' blob' "$work/system.out") blobs, $(grep -c '^[a-z]* opcua' "$work/system.out") lists," \
  "$(stat -c %s "$work/system.out") bytes of dump; $(tail -n 1 "$work/system.out")"
