#!/usr/bin/env bash
# The plugin as it ships to a device needs nothing the device lacks:
#   - NEEDED holds exactly the given libraries (each by its SONAME, or its
#     file name when it has none, as musl's libc.so);
#   - no RUNPATH or RPATH;
#   - no glibc symbol version and no fortified (_chk) function;
#   - every undefined symbol is a host function of the host header or is
#     defined by one of the given libraries (a start-file weak reference
#     excepted), so no test hook or other stray symbol is left;
#   - no FPU instruction, so the hard-float tag the build leaves is harmless;
#   - with NO_STUBS=1, no lazy-binding stub (an undefined function with a
#     value: the stub's address), which the device's loader never runs;
#   - the stripped file is at most MAX_BYTES, and its size is printed, with
#     the float ABI and the ASEs that the device's CPU must implement.
#   check_shipped_plugin.sh PLUGIN HOST_HEADER MAX_BYTES LIBRARY...
# READELF, STRIP and OBJDUMP name the target's binutils.
set -euo pipefail
plugin=$1 header=$2 max_bytes=$3
shift 3
readelf=${READELF:-readelf} strip=${STRIP:-strip} objdump=${OBJDUMP:-objdump}
fail=0
problem() { echo "$(basename "$plugin"): $*" >&2; fail=1; }

needed() { "$readelf" -d -W "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p"; }
defined() {
  "$readelf" --dyn-syms -W "$1" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $8 }' |
    sed 's/@.*//'
}

want=$(for lib in "$@"; do
  soname=$(needed "$lib" SONAME)
  echo "${soname:-$(basename "$lib")}"
done | sort -u)
have=$(needed "$plugin" NEEDED | sort -u)
[[ "$have" == "$want" ]] || problem "NEEDED is '$(echo $have)', expected '$(echo $want)'"

dynamic=$("$readelf" -d -W "$plugin")
grep -Eq '\((RUNPATH|RPATH)\)' <<<"$dynamic" && problem "has a RUNPATH or RPATH: $(grep -E 'RUNPATH|RPATH' <<<"$dynamic")"

"$readelf" -V -W "$plugin" | grep -q GLIBC && problem "needs glibc symbol versions"

# Host functions: the prototypes at the start of a line in the host header.
host=$(sed -n 's/^[a-z][a-z0-9_ ]*[ *]\**\([_a-zA-Z][_a-zA-Z0-9]*\)(.*/\1/p' "$header" | sort -u)
[[ -n "$host" ]] || problem "no host function found in $header"
provided=$( { echo "$host"; for lib in "$@"; do defined "$lib"; done; } | sort -u)
# Weak references that every shared object's start files make.
startfiles='^(__cxa_finalize|__gmon_start__|_ITM_registerTMCloneTable|_ITM_deregisterTMCloneTable|__register_frame_info|__deregister_frame_info)$'
while read -r bind name; do
  [[ -n "$name" ]] || continue
  case "$name" in *_chk|*@*) problem "refers to $name"; continue ;; esac
  [[ "$bind" == WEAK && "$name" =~ $startfiles ]] && continue
  grep -qxF "$name" <<<"$provided" || problem "undefined $bind symbol $name comes from none of: host, $*"
done < <("$readelf" --dyn-syms -W "$plugin" | awk '$7 == "UND" && $8 != "" { print $5, $8 }')

# Floating-point instructions: coprocessor 1 moves, loads and stores,
# branches, and the arithmetic of the .s/.d/.w/.l/.ps formats.
fpu=$("$objdump" -d "$plugin" |
  grep -E $'\t(lwc1|swc1|ldc1|sdc1|lwxc1|swxc1|ldxc1|sdxc1|mfc1|mtc1|mfhc1|mthc1|cfc1|ctc1|bc1[ft]l?|[a-z.]+\\.(s|d|w|l|ps))\t' || true)
[[ -z "$fpu" ]] || problem "holds FPU instructions:"$'\n'"$(head -5 <<<"$fpu")"

if [[ "${NO_STUBS:-0}" == 1 ]]; then
  stubs=$("$readelf" --dyn-syms -W "$plugin" | awk '$7 == "UND" && $8 != "" && $2 !~ /^0+$/ { print $8 }')
  [[ -z "$stubs" ]] || problem "calls through lazy-binding stubs: $(echo $stubs) (add them to plugin/imports_bound_at_load.cpp)"
fi

stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
"$strip" -o "$stripped" "$plugin"
size=$(stat -c %s "$stripped")
(( size <= max_bytes )) || problem "stripped size $size bytes is above $max_bytes"

attributes=$("$readelf" -A "$plugin")
ases=$(sed -n '/^ASEs:/,/^[^[:space:]]/s/^[[:space:]]\+//p' <<<"$attributes" | paste -sd, -)
echo "$(basename "$plugin"): stripped $size bytes (at most $max_bytes); NEEDED: $(echo $have);" \
  "$(sed -n 's/^FP ABI: *//p' <<<"$attributes" | head -1); ASEs: ${ases:-None}"
exit $fail
