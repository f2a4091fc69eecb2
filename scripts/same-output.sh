#!/usr/bin/env bash
# Byte-identity check of two builds on a fixed set of inputs.
#
#   scripts/same-output.sh [--no-music] BASE NEW
#
# BASE and NEW are each a build directory (one holding CMakeCache.txt) or a git commit of this
# repository, which is then built in a private worktree that is removed at the end. Both sides
# run the same inputs (the demo songs, and a real-music pair when scripts/fetch-test-music.sh
# has filled its cache) through:
#   - the plug-in library loaded as a host loads it, VST2 with Track B and FMOD through the
#     process and read callbacks (tools/plugin_host, built against each side's own tree);
#   - `loomsmith process` for both hosts, every `loomsmith stage`, `loomsmith analyze`,
#     `loomsmith demo-tracks` and short renders;
# then every output file, standard output and exit status is compared byte for byte. NEW runs
# at each vector width this CPU has (LOOMSMITH_SIMD=avx512, avx2, sse2) when its library reads
# that variable, BASE always uncapped.
#
# Exit status: 0 when everything is identical, 1 when something differs (each difference is
# named with the width it appeared at), 2 on bad usage or a failed build.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
music_dir="${LOOMSMITH_MUSIC_CACHE:-/var/cache/loomsmith-music}/x/usr/share/games/etr/music"
use_music=1

usage() {
  sed -n '4,5p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2
  exit 2
}

while [[ $# -gt 0 ]]; do
  case "$1" in
    --no-music) use_music=0; shift ;;
    -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) echo "same-output: unknown option '$1'" >&2; usage ;;
    *) break ;;
  esac
done
[[ $# -eq 2 ]] || usage

work="$(mktemp -d "${TMPDIR:-/tmp}/same-output.XXXXXX")"
worktrees=()
cleanup() {
  local wt
  for wt in ${worktrees[@]+"${worktrees[@]}"}; do
    git -C "$root" worktree remove --force "$wt" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$SECONDS

# resolve LABEL ARG: sets build_dir and src_dir for a build directory or a commit.
resolve() {
  local label="$1" arg="$2"
  if [[ -f "$arg/CMakeCache.txt" ]]; then
    build_dir="$(cd "$arg" && pwd)"
    src_dir="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt")"
    [[ -d "$src_dir/src" ]] || { echo "same-output: no source tree for $arg" >&2; exit 2; }
    return
  fi
  local commit
  if [[ "$arg" == -* ]] ||
     ! commit="$(git -C "$root" rev-parse --verify --quiet "$arg^{commit}")"; then
    echo "same-output: '$arg' is neither a build directory nor a commit" >&2
    exit 2
  fi
  src_dir="$work/tree-$label"
  build_dir="$src_dir/build"
  echo "same-output: building $label ($arg = ${commit:0:10}) in a private worktree" >&2
  git -C "$root" worktree add --detach "$src_dir" "$commit" >/dev/null 2>&1
  worktrees+=("$src_dir")
  # Paths relative to the worktree let ccache reuse earlier builds of the same sources.
  if ! { CCACHE_BASEDIR="$src_dir" cmake -S "$src_dir" -B "$build_dir" \
           -DCMAKE_BUILD_TYPE=Release -DLOOMSMITH_BUILD_BENCH=OFF >/dev/null &&
         CCACHE_BASEDIR="$src_dir" cmake --build "$build_dir" -j"$(nproc)" \
           --target velmor_trivane_loomsmith loomsmith >"$work/build-$label.log" 2>&1; }; then
    tail -n 30 "$work/build-$label.log" >&2 || true
    echo "same-output: the build of $label failed" >&2
    exit 2
  fi
}

# build_host LABEL: the host program against this side's own headers and core library (the
# host itself, tests/support/plugin_host, always from this checkout).
build_host() {
  local label="$1"
  local core="$build_dir/libloomsmith_core.a" lib="$build_dir/velmor_trivane_loomsmith.so"
  for f in "$core" "$lib" "$build_dir/loomsmith"; do
    [[ -f "$f" ]] || { echo "same-output: $label has no $f (build it first)" >&2; exit 2; }
  done
  # shellcheck disable=SC2046
  if ! c++ -std=c++17 -O2 -ffp-contract=off -fno-fast-math -I "$src_dir/src" \
         -I "$root/tests/support" -DLOOMSMITH_PLUGIN_PATH='""' \
         "$root/tools/plugin_host/plugin_host.cpp" "$root/tests/support/plugin_host.cpp" \
         "$core" -ldl -pthread \
         $(pkg-config --libs sndfile pangocairo cairo x11) \
         -o "$work/host-$label" 2>"$work/host-$label.log"; then
    cat "$work/host-$label.log" >&2
    echo "same-output: the host program does not build against $label" >&2
    exit 2
  fi
}

resolve base "$1"
base_build="$build_dir"
build_host base
resolve new "$2"
new_build="$build_dir"; new_src="$src_dir"
build_host new

# The widths this CPU has, widest first; NEW is capped to each when its library can be capped.
widths=()
flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
has() { local f; for f in "$@"; do [[ "$flags" == *" $f "* ]] || return 1; done; }
has avx512f avx512vl avx512dq avx512bw && widths+=(avx512)
has avx2 fma && widths+=(avx2)
widths+=(sse2)
if ! grep -rqs LOOMSMITH_SIMD "$new_src/src"; then
  echo "same-output: NEW's library does not read LOOMSMITH_SIMD; NEW runs once, uncapped" >&2
  widths=(uncapped)
fi

# Fixed inputs, written once by BASE's tool.
inputs="$work/out/in"
mkdir -p "$inputs"
env -u LOOMSMITH_SIMD "$base_build/loomsmith" demo-tracks "$inputs" >/dev/null
mv "$inputs/demo_song_a.wav" "$inputs/a.wav"
mv "$inputs/demo_song_b.wav" "$inputs/b.wav"
music=0
if [[ $use_music == 1 && -s "$music_dir/freezingpoint.ogg" && -s "$music_dir/race1-jt.ogg" ]]; then
  cp "$music_dir/freezingpoint.ogg" "$inputs/m1.ogg"
  cp "$music_dir/race1-jt.ogg" "$inputs/m2.ogg"
  env -u LOOMSMITH_SIMD "$base_build/loomsmith" stage read "$inputs/m1.ogg" "$inputs/m1.wav" 2>/dev/null
  env -u LOOMSMITH_SIMD "$base_build/loomsmith" stage read "$inputs/m2.ogg" "$inputs/m2.wav" 2>/dev/null
  music=1
fi

# step NAME COMMAND...: runs COMMAND, keeping its standard output and exit status for the
# comparison; standard error (status lines with timings) is kept apart and not compared.
step() {
  local name="$1"; shift
  local rc=0
  "$@" >"$name.stdout" 2>"logs/$name.stderr" || rc=$?
  echo "$rc" >"$name.status"
}

# run_set OUTDIR BUILD HOST: every output of one build at the width already in the environment.
run_set() {
  local out="$1" build="$2" host="$3"
  local L="$build/loomsmith"
  mkdir -p "$out/logs" "$out/host"
  (
    cd "$out"
    # Relative input paths, so that the tool's messages are the same in every set.
    local a=../in/a.wav b=../in/b.wav
    step host "$host" "$build/velmor_trivane_loomsmith.so" host
    step demo_tracks "$L" demo-tracks demo
    step analyze "$L" analyze --json "$a" "$b"
    step analyze_profile "$L" analyze --json --method profile "$a" "$b"
    step process_vst2 "$L" process "$a" process_vst2.wav --track-b "$b"
    step process_vst2_params "$L" process "$a" process_vst2_params.wav --track-b "$b" \
      --block 333 --set TrivaneBlend=0.3 --set MasterCore=0.4 --set StripVocal=1 --set Unchained=1
    step process_fmod "$L" process "$a" process_fmod.wav --track-b "$b" --host fmod
    step process_fmod_6ch "$L" process "$b" process_fmod_6ch.wav --track-b "$a" --host fmod \
      --channels 6 --block 300 --set Relay10s=1 --set Track2Gain=0.7
    step stage_read "$L" stage read "$a" stage_read.wav
    step stage_read_48k "$L" stage read "$b" stage_read_48k.wav --rate 48000
    step stage_split "$L" stage split-bands "$a" split_low.wav split_mid.wav split_high.wav
    step stage_trim_auto "$L" stage trim "$a" trim_auto.wav --auto-rms 1 --db -3
    step stage_trim_plain "$L" stage trim "$b" trim_plain.wav --auto-rms 0 --db 2.5
    step stage_match "$L" stage match-bands "$a" "$b" match_a.wav match_b.wav
    local p
    for p in 0 1 2 3 4 5 6 7 8 9 10 11 12 13; do
      step "stage_master_$p" "$L" stage master "$a" "master_$p.wav" --preset "$p"
    done
    step stage_master_loud "$L" stage master "$b" master_loud.wav --preset 9 --loudness -14
    step stage_strip "$L" stage strip-vocals "$b" strip.wav
    step stage_window "$L" stage window "$a" window_6s.wav --seconds 6
    step stage_window_full "$L" stage window "$b" window_full.wav --seconds 0
    step stage_downbeat "$L" stage downbeat "$a" "$b" downbeat.wav --center-bpm 108
    step stage_conform "$L" stage conform "$b" conform.wav --tempo 95.7 --key 5 --center 108 \
      --target-key 9 --length 441000
    step stage_conform_zero "$L" stage conform "$a" conform_zero.wav --tempo 120.2 --key 9 \
      --center 108 --target-key 5 --length 300000 --zero-pitch
    step render_two "$L" render --track-a "$a" --track-b "$b" --epochs 10 --window 8 \
      --out render_two.wav
    step render_three "$L" render --track-a "$b" --track-b "$a" --track-c "$a" --epochs 6 \
      --window 0 --preset 4 --strip-vocals 1 --zero-pitch 0 --relay 0 --blend 0.35 \
      --out render_three.wav
    rm -f render_two.stdout render_three.stdout # status lines with timings
    if [[ $music == 1 ]]; then
      local m1=../in/m1.wav m2=../in/m2.wav
      step music_read "$L" stage read ../in/m1.ogg music_read.wav
      step music_process "$L" process "$m1" music_process.wav --track-b "$m2"
      step music_conform "$L" stage conform "$m2" music_conform.wav --tempo 120 --key 0 \
        --center 110 --target-key 2 --length 500000
      step music_render "$L" render --track-a "$m1" --track-b "$m2" --epochs 10 --window 10 \
        --out music_render.wav
      rm -f music_render.stdout
    fi
  )
}

echo "same-output: running BASE (uncapped)" >&2
(unset LOOMSMITH_SIMD; run_set "$work/out/base" "$base_build" "$work/host-base")

differences=0
compared=0
for w in "${widths[@]}"; do
  echo "same-output: running NEW at width $w" >&2
  set_dir="$work/out/new-$w"
  (
    if [[ $w == uncapped ]]; then unset LOOMSMITH_SIMD; else export LOOMSMITH_SIMD="$w"; fi
    run_set "$set_dir" "$new_build" "$work/host-new"
  )
  while IFS= read -r -d '' rel; do
    rel="${rel#./}"
    compared=$((compared + 1))
    if [[ ! -f "$set_dir/$rel" ]]; then
      echo "MISSING at width $w: $rel (BASE wrote it, NEW did not)"
      differences=$((differences + 1))
    elif ! where="$(cmp -- "$work/out/base/$rel" "$set_dir/$rel" 2>&1)"; then
      case "$where" in
        *differ:*) where="first difference at ${where##*differ: }"; where="${where%%,*}" ;;
        *EOF*) where="one is a prefix of the other" ;;
      esac
      echo "DIFFERS at width $w: $rel ($where; BASE $(stat -c %s "$work/out/base/$rel")" \
           "bytes, NEW $(stat -c %s "$set_dir/$rel") bytes)"
      case "$rel" in
        *.stdout|*.status) diff -- "$work/out/base/$rel" "$set_dir/$rel" | head -n 6 | sed 's/^/    /' ;;
      esac
      differences=$((differences + 1))
    fi
  done < <(cd "$work/out/base" && find . -path ./logs -prune -o -type f -print0 | sort -z)
  while IFS= read -r -d '' rel; do
    rel="${rel#./}"
    if [[ ! -f "$work/out/base/$rel" ]]; then
      echo "EXTRA at width $w: $rel (NEW wrote it, BASE did not)"
      differences=$((differences + 1))
    fi
  done < <(cd "$set_dir" && find . -path ./logs -prune -o -type f -print0 | sort -z)
  # A command that failed on both sides compares equal; say so, since it checks nothing.
  for s in "$set_dir"/*.status; do
    [[ "$(cat "$s")" == 0 ]] || echo "note: $(basename "$s" .status) exited $(cat "$s") at width $w" >&2
  done
done

what="demo songs"
[[ $music == 1 ]] && what="demo songs and the music pair"
if [[ $differences -eq 0 ]]; then
  echo "same-output: identical: $compared outputs ($what) at widths ${widths[*]}, $((SECONDS - start)) s"
  exit 0
fi
echo "same-output: $differences of $compared outputs differ ($what), $((SECONDS - start)) s"
exit 1
