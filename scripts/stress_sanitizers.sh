#!/usr/bin/env bash
# Builds the host stress harness with AddressSanitizer/UndefinedBehaviorSanitizer and with
# ThreadSanitizer (build-stress-asan, build-stress-tsan) and runs the stress suite in each.
#   scripts/stress_sanitizers.sh [asan|tsan|all] [--long]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
which="${1:-all}"
label="stress_suite$"
if [ "${2:-}" = "--long" ]; then label="stress_suite_long$"; fi
case "$which" in
  asan) kinds=(asan) ;;
  tsan) kinds=(tsan) ;;
  all) kinds=(asan tsan) ;;
  *) echo "usage: scripts/stress_sanitizers.sh [asan|tsan|all] [--long]" >&2; exit 2 ;;
esac
status=0
for kind in "${kinds[@]}"; do
  build="$root/build-stress-$kind"
  flag="-DLOOMSMITH_ASAN=ON"
  if [ "$kind" = tsan ]; then flag="-DLOOMSMITH_TSAN=ON"; fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$flag" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target stress_host
  (cd "$build" && ctest --output-on-failure -R "$label") || status=1
done
exit "$status"
