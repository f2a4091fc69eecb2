#!/usr/bin/env bash
# The same input through the real-time engine on Linux and on Windows (the tool under Wine,
# the FMOD path through the DLL) must sound the same. Our own arithmetic is identical; the C
# libraries' cos/sin (transform twiddles, filter design) are not bit-identical between glibc
# and the Windows runtime, so the outputs may differ by about an ulp: at most 1e-6 here.
# A short render (decoding, analysis, training, synthesis, mastering) is held to the same
# bound on its 24-bit master. Usage: same_sound.sh LINUX_LOOMSMITH WINDOWS_LOOMSMITH_EXE EMULATOR
set -euo pipefail
peer_tag=same
source "$(dirname "${BASH_SOURCE[0]}")/linux_peer.sh" "$@"
"$linux" demo-tracks . >/dev/null
for host in vst2 fmod; do
  "$linux" process demo_song_a.wav "linux_$host.wav" --track-b demo_song_b.wav --host "$host" >/dev/null
  "$emulator" "$windows" process demo_song_a.wav "windows_$host.wav" --track-b demo_song_b.wav \
      --host "$host" >/dev/null
  python3 - "linux_$host.wav" "windows_$host.wav" "$host" <<'PY'
import array, struct, sys
def samples(path):
    data = open(path, 'rb').read()
    at = data.find(b'data')
    size = struct.unpack('<I', data[at + 4:at + 8])[0]
    a = array.array('f')
    a.frombytes(data[at + 8:at + 8 + size])
    return a
a, b = samples(sys.argv[1]), samples(sys.argv[2])
if len(a) != len(b) or not a:
    sys.exit(f"{sys.argv[3]}: {len(a)} samples on Linux, {len(b)} on Windows")
worst = max(abs(x - y) for x, y in zip(a, b))
differ = sum(1 for x, y in zip(a, b) if x != y)
print(f"{sys.argv[3]}: {len(a)} samples, {differ} differ, max |diff| {worst:.3g}")
if not worst <= 1e-6:
    sys.exit(f"{sys.argv[3]}: Linux and Windows differ by {worst:.3g} (more than 1e-6)")
PY
done

# A short render on both: 24-bit masters, compared in full-scale units.
"$linux" render --track-a demo_song_a.wav --track-b demo_song_b.wav --epochs 2 --window 5 \
    --out linux_master.wav >/dev/null
"$emulator" "$windows" render --track-a demo_song_a.wav --track-b demo_song_b.wav --epochs 2 \
    --window 5 --out windows_master.wav >/dev/null
python3 - linux_master.wav windows_master.wav <<'PY'
import struct, sys
def samples(path):
    data = open(path, 'rb').read()
    at = data.find(b'data')
    size = struct.unpack('<I', data[at + 4:at + 8])[0]
    raw = data[at + 8:at + 8 + size]
    return [int.from_bytes(raw[k:k + 3], 'little', signed=True) for k in range(0, len(raw) - 2, 3)]
a, b = samples(sys.argv[1]), samples(sys.argv[2])
if len(a) != len(b) or not a:
    sys.exit(f"render: {len(a)} samples on Linux, {len(b)} on Windows")
worst = max(abs(x - y) for x, y in zip(a, b)) / 8388608.0
differ = sum(1 for x, y in zip(a, b) if x != y)
print(f"render: {len(a)} samples, {differ} differ, max |diff| {worst:.3g} of full scale")
if not worst <= 1e-6:
    sys.exit(f"render: Linux and Windows masters differ by {worst:.3g} (more than 1e-6)")
PY
