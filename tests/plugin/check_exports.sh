#!/usr/bin/env bash
# The plugin's dynamic symbol table holds exactly the public API and no test
# hook, and it needs no shared library beyond the C library, SQLite and libubox.
#   check_exports.sh PLUGIN VERSION_SCRIPT [sanitized]
# The public API is the global: block of the version script the plugin is
# linked with (plugin/exports.map), one plain name to a line. A sanitized
# build also needs the sanitizer runtimes.
set -euo pipefail
plugin=$1 map=$2 sanitized=${3:-}
readelf=readelf
command -v "$readelf" >/dev/null || { echo "readelf not found" >&2; exit 1; }

fail=0
# The global: block, comments and blanks left out; anything but "name;"
# (a pattern, a language block) would make the list say less than it seems.
block=$(awk '/^[[:space:]]*global:/ { on = 1; next } /^[[:space:]]*local:/ { on = 0 } on' "$map" |
  sed -e 's:/\*.*\*/::g' -e 's/[[:space:]]//g' | sed '/^$/d')
odd=$(grep -vE '^[A-Za-z_][A-Za-z0-9_]*;$' <<<"$block" || true)
if [[ -n "$odd" ]]; then
  echo "$map: the global: block holds more than plain names: $odd" >&2
  fail=1
fi
wanted=$(sed -n 's/;$//p' <<<"$block" | sort -u)
if [[ -z "$wanted" ]]; then
  echo "$map: no exported name found in a global: block" >&2
  exit 1
fi

actual=$("$readelf" --dyn-syms -W "$plugin" |
  awk '$5 == "GLOBAL" || $5 == "WEAK" { if ($7 != "UND") print $8 }' | sed 's/@.*//' | sort -u)
if [[ "$actual" != "$wanted" ]]; then
  echo "exported symbols differ from $map:" >&2
  diff <(echo "$wanted") <(echo "$actual") >&2 || true
  fail=1
fi

# Test hooks live in a copy of the plugin of their own: this file refers to
# none, not even as an undefined weak symbol, whatever the build.
hooks=$("$readelf" --dyn-syms -W "$plugin" | awk '{ print $8 }' | sed 's/@.*//' | grep '^jx_test_' | sort -u || true)
if [[ -n "$hooks" ]]; then
  echo "test hooks referred to: $hooks" >&2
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

echo "$(basename "$plugin"): $(stat -c %s "$plugin") bytes; $(wc -l <<<"$wanted") exports; NEEDED:" \
  $("$readelf" -d -W "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
exit $fail
