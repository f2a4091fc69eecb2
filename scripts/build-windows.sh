#!/usr/bin/env bash
# Cross-builds the Windows DLL, loomsmith.exe and the Windows test programs with mingw-w64:
#   build-windows/velmor_trivane_loomsmith.dll, build-windows/loomsmith.exe
# Installs what is missing first (scripts/deps-windows.txt). Warnings are errors, as in
# scripts/build.sh; extra arguments go to cmake (-DLOOMSMITH_WERROR=OFF to only see them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LOOMSMITH_DEPS_FILE="$root/scripts/deps-windows.txt" bash "$root/scripts/install-deps.sh"
build="${LOOMSMITH_WINDOWS_BUILD_DIR:-$root/build-windows}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v wine)" \
      -DLOOMSMITH_BUILD_BENCH=OFF -DLOOMSMITH_WERROR=ON "$@"
cmake --build "$build" -j"${LOOMSMITH_JOBS:-2}"
