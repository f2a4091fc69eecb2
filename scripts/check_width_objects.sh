#!/usr/bin/env bash
# The objects built for a vector width (*_avx2.cpp.o, *_avx512.cpp.o) may share no code with
# the rest: a shared inline function or template the linker keeps from such an object would run
# wide instructions on a CPU without them. Every weak symbol they define must be an
# instantiation over their own lane type. DW.ref.* is the compiler's pointer to the exception
# personality routine (data, the same in every object), not code.
# Usage: check_width_objects.sh NM "OBJECT;OBJECT;..."
set -euo pipefail
nm="$1"
IFS=';' read -r -a objects <<< "$2"
bad=0
checked=0
for obj in "${objects[@]}"; do
  case "$obj" in
    *_avx2.cpp.o|*_avx2.cpp.obj) own=Lanes8; foreign=Lanes16 ;;
    *_avx512.cpp.o|*_avx512.cpp.obj) own=Lanes16; foreign=Lanes8 ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  while IFS= read -r line; do
    [[ -z "$line" ]] && continue
    if [[ "$line" != *"$own"* || "$line" == *"$foreign"* ]]; then
      echo "$(basename "$obj"): shared symbol built for a wider CPU: $line"
      bad=1
    fi
  done < <("$nm" -C --defined-only "$obj" | awk '$2 ~ /^[WVu]$/' | cut -d' ' -f3- |
           grep -v '^DW\.ref\.')
done
if [[ $checked -eq 0 ]]; then
  echo "no width objects found"
  exit 1
fi
exit $bad
