#!/usr/bin/env bash
# loomsmith.exe editor-snapshot under Wine: a valid 1160 x 740 PNG, also at a non-ASCII path;
# the same layout as the Linux tool's snapshot of the same settings (panels, buttons, knobs,
# check boxes, text rows; the fonts differ, so text is compared only by where its ink lies);
# the same one-line errors and exit codes for bad input.
# Usage: editor_snapshot.sh LINUX_LOOMSMITH WINDOWS_LOOMSMITH_EXE EMULATOR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
peer_tag=snapshot
source "$here/linux_peer.sh" "$@"
# Wine turns the arguments into UTF-16 by the locale's character set.
export LC_ALL=C.UTF-8

layout() { python3 "$here/editor_layout.py" "$@"; }

# name | --set values (also what the comparison expects) | other options
cases=(
  "defaults||"
  "low|TrivaneBlend=0,Track1Gain=1,Track2Gain=0,Layer3Gain=0.25,AutoRMS=0,Unchained=0,StripVocal=1|"
  "high|TrivaneBlend=1,Track1Gain=0.75,Track2Gain=1,Layer3Gain=0,CalmIntro=0,ZeroPitch=0,Relay10s=0|--rendering"
  "quarter|TrivaneBlend=0.25,Track1Gain=0.5,Track2Gain=0.6,Layer3Gain=0.9|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name sets extra <<<"$entry"
  args=(--track-a "/music/a.wav" --epochs 1234 --log "[OK] first line" --log "[*] status line")
  IFS=',' read -r -a pairs <<<"$sets"
  for kv in "${pairs[@]}"; do [[ -n "$kv" ]] && args+=(--set "$kv"); done
  [[ -n "$extra" ]] && args+=("$extra")
  "$linux" editor-snapshot "linux_$name.png" "${args[@]}"
  "$emulator" "$windows" editor-snapshot "windows_$name.png" "${args[@]}"
  layout check "windows_$name.png"
  layout compare "linux_$name.png" "windows_$name.png" "$sets"
done

# A folder and file name outside ASCII, written through the wide-character calls.
mkdir "snäp €"
"$emulator" "$windows" editor-snapshot "snäp €/bild ü.png" --set TrivaneBlend=1
layout check "snäp €/bild ü.png"

# Bad input: the same message and exit code as the Linux tool.
bad=(
  ""
  "x.png --set Nope=1"
  "x.png --set TrivaneBlend=2"
  "x.png --set TrivaneBlend"
  "x.png --epochs 0"
  "x.png --render-window abc"
  "x.png --log"
  "x.png --bogus"
  "x.png y.png"
  "no_such_folder/x.png"
)
status=0
for c in "${bad[@]}"; do
  read -r -a a <<<"$c"
  set +e
  "$linux" editor-snapshot "${a[@]}" >/dev/null 2>linux.err
  lcode=$?
  "$emulator" "$windows" editor-snapshot "${a[@]}" >/dev/null 2>windows.err
  wcode=$?
  set -e
  lerr="$(tr -d '\r' <linux.err)" werr="$(tr -d '\r' <windows.err)"
  if [[ $lcode -eq 0 || $lcode -ne $wcode || "$lerr" != "$werr" || $(wc -l <linux.err) -ne 1 ]]; then
    echo "'$c': Linux $lcode '$lerr', Windows $wcode '$werr'"
    status=1
  fi
done
[[ -e x.png || -e no_such_folder ]] && { echo "a failed run left a file behind"; status=1; }
exit $status
