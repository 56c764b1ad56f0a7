#!/usr/bin/env bash
# The plugin's dynamic symbol table holds exactly the public API, and it
# needs no shared library beyond the C library, SQLite and libubox.
#   check_exports.sh PLUGIN EXPECTED_EXPORTS_FILE [sanitized]
# A sanitized build also needs the sanitizer runtimes.
set -euo pipefail
plugin=$1 expected=$2 sanitized=${3:-}
readelf=readelf
command -v "$readelf" >/dev/null || { echo "readelf not found" >&2; exit 1; }

fail=0
actual=$("$readelf" --dyn-syms -W "$plugin" |
  awk '$5 == "GLOBAL" || $5 == "WEAK" { if ($7 != "UND") print $8 }' | sed 's/@.*//' | sort -u)
wanted=$(grep -v '^#' "$expected" | sed '/^$/d' | sort -u)
if [[ "$actual" != "$wanted" ]]; then
  echo "exported symbols differ from $expected:" >&2
  diff <(echo "$wanted") <(echo "$actual") >&2 || true
  fail=1
fi

while read -r lib; do
  case "$lib" in
    libc.so|libc.so.*|libsqlite3.so.*|libubox.so*) ;;
    libasan.so.*|libubsan.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*)
      [[ -n "$sanitized" ]] || { echo "unexpected NEEDED entry: $lib" >&2; fail=1; } ;;
    *) echo "unexpected NEEDED entry: $lib" >&2; fail=1 ;;
  esac
done < <("$readelf" -d -W "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

echo "$(basename "$plugin"): $(stat -c %s "$plugin") bytes; NEEDED:" \
  $("$readelf" -d -W "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
exit $fail
