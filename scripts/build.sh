#!/usr/bin/env bash
# Configures and builds the project in build/ (or $LOOMSMITH_BUILD_DIR), warnings as errors.
# Extra arguments go to cmake (-DLOOMSMITH_WERROR=OFF to only see them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LOOMSMITH_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOOMSMITH_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
