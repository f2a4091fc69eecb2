#!/usr/bin/env bash
# Checks that every C++ file in src/, tools/, tests/, bench/ and fuzz/ is as clang-format 14
# writes it with the repository's .clang-format; lists the files that are not.
#   scripts/check-format.sh          check (exit 1 and the list when something differs)
#   scripts/check-format.sh --fix    rewrite the files in place
# Exit 77 (a skipped ctest) when clang-format 14 is missing: other versions lay code out
# differently, so their verdict would be noise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: scripts/check-format.sh [--fix]" >&2; exit 2 ;;
esac

tool="${LOOMSMITH_CLANG_FORMAT:-}"
if [[ -z "$tool" ]]; then
  for c in clang-format-14 clang-format; do
    if command -v "$c" >/dev/null 2>&1; then tool="$c"; break; fi
  done
fi
if [[ -z "$tool" ]] || ! "$tool" --version 2>/dev/null | grep -q "version 14\."; then
  echo "SKIPPED: clang-format 14 not found (install clang-format from scripts/deps.txt," \
       "or set LOOMSMITH_CLANG_FORMAT)"
  exit 77
fi

cd "$root"
# Tracked files when this is a git checkout (new files count once they are added), else
# every file under the folders.
files=()
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    [[ -f "$f" ]] && files+=("$f")
  done < <(git -C "$root" ls-files -z --cached --others --exclude-standard -- \
             'src/*.cpp' 'src/*.h' 'src/*.inc' 'tools/*.cpp' 'tools/*.h' \
             'tests/*.cpp' 'tests/*.h' 'tests/*.inc' 'bench/*.cpp' 'bench/*.h' \
             'fuzz/*.cpp' 'fuzz/*.h')
else
  while IFS= read -r -d '' f; do
    files+=("${f#./}")
  done < <(find src tools tests bench fuzz -type f \
             \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0)
fi

if [[ "$fix" == 1 ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$tool" -i --style=file
  exit 0
fi

# --dry-run --Werror fails on a file that would change; only the names are kept. The names go
# to the checks as arguments, never into the command text.
mapfile -d '' -t bad < <(printf '%s\0' "${files[@]}" | xargs -0 -n 8 -P "$(nproc)" sh -c '
  for f in "$@"; do
    "$0" --dry-run --Werror --style=file "$f" >/dev/null 2>&1 || printf "%s\0" "$f"
  done' "$tool")
if ((${#bad[@]})); then
  echo "Not formatted (${#bad[@]} of ${#files[@]} files):"
  printf '  %s\n' "${bad[@]}"
  echo "Fix with: bash scripts/check-format.sh --fix   (or clang-format -i FILE)"
  exit 1
fi
echo "All ${#files[@]} files formatted."
