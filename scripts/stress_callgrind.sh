#!/usr/bin/env bash
# Instruction count per hop (512 samples, one frame fusion) of the real-time path with Track B
# fused, from callgrind: only the driver's measured loop is counted. Instruction counts do not
# depend on the machine's load, unlike times.
#   scripts/stress_callgrind.sh [HOPS]      (build dir: $LOOMSMITH_BUILD_DIR or build/)
# Configures the build dir when it has not been configured yet, and builds the driver (only it
# and the core library) so that the counts are of the current sources.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LOOMSMITH_BUILD_DIR:-$root/build}"
hops="${1:-32}"
case "$hops" in (''|*[!0-9]*|0) echo "HOPS must be a positive integer" >&2; exit 2;; esac
for tool in valgrind cmake; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "stress_callgrind: '$tool' not found (bash scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target stress_hop_driver -j"$(nproc)" >/dev/null
driver="$build/tests/stress/stress_hop_driver"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
printf '%-10s %16s %16s\n' "callback" "Ir per hop" "Ir per sample"
for block in 32 64 512; do
  if ! valgrind --tool=callgrind --toggle-collect='*measuredHops*' \
      --callgrind-out-file="$work/cg.$block" "$driver" "$hops" "$block" \
      >/dev/null 2>"$work/log.$block"; then
    echo "stress_callgrind: the driver failed under callgrind (block $block):" >&2
    cat "$work/log.$block" >&2
    exit 1
  fi
  ir="$(awk '/^summary:/ {print $2}' "$work/cg.$block")"
  if [ -z "$ir" ]; then
    echo "stress_callgrind: no instruction count in callgrind's output (block $block)" >&2
    exit 1
  fi
  printf '%-10s %16d %16d\n' "$block" "$((ir / hops))" "$((ir / hops / 512))"
done
