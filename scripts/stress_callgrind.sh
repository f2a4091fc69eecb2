#!/usr/bin/env bash
# Instruction count per hop (512 samples, one frame fusion) of the real-time path with Track B
# fused, from callgrind: only the driver's measured loop is counted. Instruction counts do not
# depend on the machine's load, unlike times.
#   scripts/stress_callgrind.sh [HOPS]      (build dir: $LOOMSMITH_BUILD_DIR or build-stress)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LOOMSMITH_BUILD_DIR:-$root/build-stress}"
hops="${1:-32}"
case "$hops" in (''|*[!0-9]*|0) echo "HOPS must be a positive integer" >&2; exit 2;; esac
driver="$build/tests/stress/stress_hop_driver"
if [ ! -x "$driver" ]; then
  cmake --build "$build" --target stress_hop_driver >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf '%-10s %16s %16s\n' "callback" "Ir per hop" "Ir per sample"
for block in 32 64 512; do
  valgrind --tool=callgrind --toggle-collect='*measuredHops*' \
    --callgrind-out-file="$work/cg.$block" "$driver" "$hops" "$block" >/dev/null 2>"$work/log.$block"
  ir="$(awk '/^summary:/ {print $2}' "$work/cg.$block")"
  printf '%-10s %16d %16d\n' "$block" "$((ir / hops))" "$((ir / hops / 512))"
done
