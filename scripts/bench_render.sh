#!/usr/bin/env bash
# The offline render from the command line, timed with /usr/bin/time -v:
#   1. two 3-minute songs at 400 epochs (plug-in defaults): wall time, peak memory, and the
#      ratio of audio time to wall time (goal: at most 4 s wall on two cores);
#   2. three 6-minute songs: peak memory (goal: at most 1 GB).
# The songs are the tool's own demo songs looped with sox (the third one sped up by 12 %, so
# that it differs in tempo and key).
#
# Usage: scripts/bench_render.sh [path/to/loomsmith]   (default: $LOOMSMITH_BUILD_DIR or build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tool="${1:-${LOOMSMITH_BUILD_DIR:-$root/build}/loomsmith}"
for p in sox /usr/bin/time "$tool"; do
    command -v "$p" >/dev/null 2>&1 || { echo "bench_render: '$p' not found" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT

"$tool" demo-tracks "$work/songs" >/dev/null
loop() { # source seconds out [effects...]
    local src="$1" seconds="$2" out="$3"
    shift 3
    sox -q "$src" "$out" "$@" repeat 40 trim 0 "$seconds"
}
loop "$work/songs/demo_song_a.wav" 180 "$work/a180.wav"
loop "$work/songs/demo_song_b.wav" 180 "$work/b180.wav"
loop "$work/songs/demo_song_a.wav" 360 "$work/a360.wav"
loop "$work/songs/demo_song_b.wav" 360 "$work/b360.wav"
loop "$work/songs/demo_song_a.wav" 360 "$work/c360.wav" speed 1.12

# run LABEL AUDIO_SECONDS args...: one timed render; prints wall, peak and x real time.
run() {
    local label="$1" seconds="$2"
    shift 2
    /usr/bin/time -v -o "$work/time.txt" "$tool" render "$@" --out "$work/master.wav" \
        >"$work/log.txt" 2>"$work/err.txt" || {
        echo "bench_render: $label failed:" >&2
        cat "$work/err.txt" >&2
        exit 1
    }
    local wall peak cpu
    cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$work/time.txt")
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                         for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$work/time.txt")
    peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
    awk -v l="$label" -v w="$wall" -v p="$peak" -v s="$seconds" -v c="$cpu" 'BEGIN {
        printf "%-30s wall %7.2f s  cpu %7.2f s  peak %7.1f MiB (%5.3f GB)  %6.1f x real time\n",
               l, w, c, p / 1024, p * 1024 / 1e9, s / w }'
    echo "$label $wall $peak" >>"$work/results"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/results"
run "two 3-min songs, 400 epochs" 180 --track-a "$work/a180.wav" --track-b "$work/b180.wav" \
    --epochs 400
run "three 6-min songs, 400 epochs" 360 --track-a "$work/a360.wav" --track-b "$work/b360.wav" \
    --track-c "$work/c360.wav" --epochs 400

awk 'NR == 1 { w = $(NF - 1) } NR == 2 { p = $NF }
     END {
        printf "goal: two 3-min songs <= 4 s wall      -> %s (%.2f s)\n", (w <= 4 ? "met" : "NOT met"), w
        printf "goal: 6-min three-track peak <= 1 GB    -> %s (%.3f GB = %.3f GiB)\n",
               (p * 1024 <= 1e9 ? "met" : (p <= 1048576 ? "met in GiB only" : "NOT met")),
               p * 1024 / 1e9, p / 1048576
     }' "$work/results"
