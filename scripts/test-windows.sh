#!/usr/bin/env bash
# Builds the Windows DLL, tool and test programs (scripts/build-windows.sh) and runs the
# Windows suites under Wine in a private prefix made for this run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LOOMSMITH_WINDOWS_BUILD_DIR:-$root/build-windows}"
bash "$root/scripts/build-windows.sh" \
  -DLOOMSMITH_LINUX_TOOL="${LOOMSMITH_BUILD_DIR:-$root/build}/loomsmith"

prefix="$(mktemp -d "${TMPDIR:-/tmp}/loomsmith-wine-XXXXXX")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$prefix"
}
trap cleanup EXIT
# Wine needs an X display for windows (the editor tests). Without a usable one, a private
# Xvfb: it picks a free display number itself and reports it on a pipe.
if [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo >/dev/null 2>&1; then
  exec {display_fd}<> <(:)
  Xvfb -displayfd "$display_fd" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  display=""
  read -r -t 30 -u "$display_fd" display || true
  exec {display_fd}<&-
  if [[ -z "$display" ]]; then
    echo "test-windows.sh: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$display"
fi
# A persistent server, and Wine's helper processes started now: started by the first test
# instead, they would hold ctest's output pipe open and every test would time out.
wineserver -p
wineboot -i >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1 || true
# GDI+ draws nothing, without an error, for a family the prefix lacks: give the editor's
# three families the DejaVu faces the Linux editor draws with.
for pair in "Georgia=DejaVu Serif" "Segoe UI=DejaVu Sans" "Consolas=DejaVu Sans Mono"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "${pair%%=*}" /d "${pair#*=}" /f \
    >/dev/null 2>&1
done
cd "$build"
ctest --output-on-failure -j"${LOOMSMITH_JOBS:-2}" -L windows
