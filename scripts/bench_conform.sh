#!/usr/bin/env bash
# Conforms one 3-minute stereo WAV by +18 % tempo and by -2 semitones with our stage and with
# the rubberband and soundstretch programs, in one run; prints wall time, real-time factor and
# peak memory (/usr/bin/time -v) of each, and our ratios. A second, 6-minute input shows how
# our peak memory grows with the track (it should grow by the track itself, not more).
# Timings on a shared machine are noisy: every job runs REPEATS times (default 3), the tools
# taking turns, and the table shows each one's best wall and CPU time and its largest peak.
#
# Usage: [REPEATS=n] scripts/bench_conform.sh [path/to/loomsmith]
#        (default tool: $LOOMSMITH_BUILD_DIR or build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tool="${1:-${LOOMSMITH_BUILD_DIR:-$root/build}/loomsmith}"
for p in sox soxi rubberband soundstretch /usr/bin/time "$tool"; do
    command -v "$p" >/dev/null 2>&1 || { echo "bench_conform: '$p' not found" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT

# Music-like material: two voices of plucked chords over a pulsing bass, with a little noise.
make_input() { # seconds file
    sox -q -n -r 44100 -b 16 -c 2 "$2" synth "$1" \
        pluck 220 pluck 277.18 pluck 329.63 sine 55 pinknoise \
        remix 1,3v0.7,4v0.8,5v0.05 2,3v0.7,4v0.8,5v0.05 \
        tremolo 2 60 norm -3
}
make_input 180 "$work/in.wav"
make_input 360 "$work/long.wav"
n="$(soxi -s "$work/in.wav")"
nlong="$(soxi -s "$work/long.wav")"
seconds=$(awk -v n="$n" 'BEGIN { printf "%.3f", n / 44100 }')
faster=$(awk -v n="$n" 'BEGIN { printf "%d", int(n / 1.18 + 0.5) }')

# run LABEL JOB cmd...: one timed run; appends "label job wall_s peak_kb" to the results.
results="$work/results"
run() {
    local label="$1" job="$2"
    shift 2
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
        echo "bench_conform: $label ($job) failed:" >&2
        cat "$work/err.txt" >&2
        exit 1
    }
    local wall peak cpu
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                         for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$work/time.txt")
    peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
    cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$work/time.txt")
    echo "$label $job $wall $peak $cpu" >>"$results"
}

: >"$results"
repeats="${REPEATS:-3}"
longfaster="$(awk -v n="$nlong" 'BEGIN { printf "%d", int(n / 1.18 + 0.5) }')"
for _ in $(seq 1 "$repeats"); do
    run loomsmith tempo+18% "$tool" stage conform "$work/in.wav" "$work/o1.wav" --tempo 100 \
        --key 0 --center 118 --target-key 0 --length "$faster"
    run rubberband tempo+18% rubberband -T 1.18 "$work/in.wav" "$work/o2.wav"
    run soundstretch tempo+18% soundstretch "$work/in.wav" "$work/o3.wav" -tempo=18
    run loomsmith pitch-2 "$tool" stage conform "$work/in.wav" "$work/o4.wav" --tempo 120 --key 2 \
        --center 120 --target-key 0 --length "$n"
    run rubberband pitch-2 rubberband -p -2 "$work/in.wav" "$work/o5.wav"
    run soundstretch pitch-2 soundstretch "$work/in.wav" "$work/o6.wav" -pitch=-2
    run loomsmith-6min tempo+18% "$tool" stage conform "$work/long.wav" "$work/o7.wav" --tempo 100 \
        --key 0 --center 118 --target-key 0 --length "$longfaster"
    rm -f "$work"/o[1-7].wav
done

echo "input: ${seconds} s stereo, 44100 Hz, 16-bit; $(nproc) cores; best of ${repeats} runs;" \
    "load: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v secs="$seconds" '
    { key = $1 " " $2
      if (!(key in seen)) { seen[key] = 1; rows++; label[rows] = $1; job[rows] = $2
                            wall[rows] = $3; peak[rows] = $4; cpu[rows] = $5; row[key] = rows }
      r = row[key]
      if ($3 < wall[r]) wall[r] = $3
      if ($5 < cpu[r]) cpu[r] = $5
      if ($4 > peak[r]) peak[r] = $4 }
    END {
        for (i = 1; i <= rows; i++)
            if (label[i] == "loomsmith") { ourWall[job[i]] = wall[i]; ourPeak[job[i]] = peak[i]
                                           ourCpu[job[i]] = cpu[i] }
        printf "%-15s %-10s %7s %7s %7s %8s %10s %10s %10s\n", "tool", "job", "wall s", "cpu s",
               "x real", "peak MB", "ours/wall", "ours/cpu", "ours/mem"
        for (i = 1; i <= rows; i++) {
            s = label[i] == "loomsmith-6min" ? secs * 2 : secs
            rt = wall[i] > 0 ? s / wall[i] : 0
            tr = "-"; cr = "-"; mr = "-"
            if (label[i] != "loomsmith" && label[i] != "loomsmith-6min") {
                if (wall[i] > 0) tr = sprintf("%.2f", ourWall[job[i]] / wall[i])
                if (cpu[i] > 0) cr = sprintf("%.2f", ourCpu[job[i]] / cpu[i])
                mr = sprintf("%.2f", ourPeak[job[i]] / peak[i])
            }
            printf "%-15s %-10s %7.2f %7.2f %7.1f %8.1f %10s %10s %10s\n", label[i], job[i],
                   wall[i], cpu[i], rt, peak[i] / 1024, tr, cr, mr
        }
    }' "$results"

# `loomsmith analyze` on a small generated song: 96 BPM (frame-quantised to 95.7 or 97.5),
# a D major progression (D A Bm G) of plucked triads over a noise kick, 40 s.
echo
echo "analyze on a generated 96 BPM song in D major (D A Bm G):"
roots=(146.83 220.00 246.94 196.00)
thirds=(185.00 277.18 293.66 246.94)
fifths=(220.00 329.63 369.99 293.66)
seg=0
for bar in $(seq 0 15); do
    c=$((bar % 4))
    for beat in 0 1 2 3; do
        case $beat in 0) f=${roots[$c]} ;; 2) f=${fifths[$c]} ;; *) f=${thirds[$c]} ;; esac
        sox -q -n -r 44100 -c 1 -b 16 "$work/n.wav" synth 0.625 pluck "$f" \
            pluck "$(awk -v f="$f" 'BEGIN { print f * 2 }')" pluck "${roots[$c]}" \
            remix 1v0.4,2v0.25,3v0.3 fade t 0 0.625 0.3
        sox -q -n -r 44100 -c 1 -b 16 "$work/k.wav" synth 0.625 brownnoise fade q 0.001 0.625 0.6 \
            lowpass 150 vol "$([ $beat = 0 ] && echo 0.8 || echo 0.5)"
        sox -q -m "$work/n.wav" "$work/k.wav" "$work/seg$(printf %03d $seg).wav"
        seg=$((seg + 1))
    done
done
sox -q "$work"/seg*.wav "$work/song_mono.wav"
sox -q "$work/song_mono.wav" -c 2 "$work/song.wav" reverb 30 norm -1
/usr/bin/time -f "  (%e s wall, %U s user)" "$tool" analyze "$work/song.wav" --json
