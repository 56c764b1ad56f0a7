#!/usr/bin/env bash
# The rules the repository ships, held to: no merge conflict markers; clang-format (.clang-format, and
# ubox/.clang-format for the blob layer) must leave every C and C++ file as
# it is, and clang-tidy (.clang-tidy and the folders' own) must find nothing
# in the project's sources of a configured build.
#   scripts/lint.sh [BUILD_DIR] [JOBS]    default: build/default, nproc
# Fix formatting with: git ls-files '*.c' '*.h' '*.cpp' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
jobs=${2:-$(nproc)}

# A merge's conflict markers left in any tracked file.
if git grep -nE '^(<<<<<<<|>>>>>>>)( |$)|^=======$' -- . ':!*.patch'; then
  echo "lint: merge conflict markers in the lines above" >&2
  exit 1
fi

mapfile -t sources < <(git ls-files '*.c' '*.h' '*.cpp')
if ! clang-format --dry-run -Werror "${sources[@]}"; then
  echo "lint: clang-format would change the files above" >&2
  exit 1
fi

[[ -f "$build/compile_commands.json" ]] || { echo "lint: no $build/compile_commands.json: configure that build first" >&2; exit 1; }
# The tree's own translation units in that build (not GoogleTest's).
mapfile -t units < <(python3 - "$build/compile_commands.json" "$PWD" <<'PY'
import json, os, sys
root = os.path.realpath(sys.argv[2])
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if not rel.startswith(("..", "build" + os.sep)) and rel not in seen:
        seen.add(rel)
        print(rel)
PY
)
if ! printf '%s\n' "${units[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' 2>/dev/null; then
  echo "lint: clang-tidy found the problems above" >&2
  exit 1
fi
echo "lint: ${#sources[@]} files formatted, ${#units[@]} sources without a clang-tidy finding"
