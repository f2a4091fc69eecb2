#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build="${LOOMSMITH_BUILD_DIR:-$root/build}"
# Labels are matched as regular expressions: the anchors keep fuzz-long in the default run.
(cd "$build" && ctest --output-on-failure -j"$(nproc)" -LE '^long$')
# The Windows DLL and tool, cross-built and tested under Wine (LOOMSMITH_SKIP_WINDOWS=1 skips).
if [[ "${LOOMSMITH_SKIP_WINDOWS:-0}" != 1 ]]; then
  bash "$root/scripts/test-windows.sh"
fi
