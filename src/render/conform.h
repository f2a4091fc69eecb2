#pragma once
// Brings one windowed track to the render's centre tempo (phase vocoder: magnitude
// interpolation between analysis frames, phase propagation, overlap-add) and, when allowed,
// up to two semitones toward the target key (further stretch, then linear resampling), then
// loops it with a short crossfade, or cuts it, to exactly the render length.
// Not real-time: allocates; may use a second thread for the right channel. The instance's
// transform tables and Hann window are read only.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "audio_io/audio_track.h"

namespace loom {

struct FftTables;
struct PluginInstance;

// Polled between synthesis frames; returning true abandons the work. It never changes what
// is computed when it keeps returning false.
using StopCheck = std::function<bool()>;

// Output: the input's rate and exactly renderLength samples per channel (silence when the
// input is shorter than 2048 samples). Returns false only when stop() asked to abandon; the
// output then holds renderLength samples of silence.
bool conformTrack(PluginInstance& inst, const AudioTrack& in, float tempo, int32_t key,
                  float centerBpm, int32_t targetKey, uint64_t renderLength, bool allowPitchShift,
                  AudioTrack& out, const StopCheck& stop = StopCheck());

// The length of the stretched (and pitch-resampled) signal before it is looped or cut to
// the render length: n when no vocoder is needed, 0 for inputs under 2048 samples.
uint64_t conformOutputLength(uint64_t n, float tempo, int32_t key, float centerBpm,
                             int32_t targetKey, bool allowPitchShift);

// Fills dst with `count` input samples of channel ch (0 left, 1 right) from sample `from`
// on; false on failure. Called from one thread at a time per channel (the channel's own, or
// its analysis thread), `from` only ever moving forward.
using ConformReader = std::function<bool(int ch, uint64_t from, float* dst, size_t count)>;
// Takes the next `count` output samples of channel ch; false abandons. Called from that
// channel's thread (the two channels may call at the same time).
using ConformWriter = std::function<bool(int ch, const float* src, size_t count)>;

// Transform tables equal to every instance's, built once, for callers that need no instance
// otherwise (the tool's stage: an instance costs milliseconds to make). Thread-safe.
const FftTables& conformStandaloneTables();

// conformTrack for a track of inputLength samples per channel at sampleRate that is read
// piece by piece, its output handed on piece by piece (exactly renderLength samples per
// channel, the same values as conformTrack's): neither the input nor the output is held
// whole. Returns false when stop() asked to abandon or the reader or writer failed; the
// output is then incomplete.
bool conformStream(PluginInstance& inst, uint64_t inputLength, int32_t sampleRate,
                   const ConformReader& read, float tempo, int32_t key, float centerBpm,
                   int32_t targetKey, uint64_t renderLength, bool allowPitchShift,
                   const ConformWriter& write, const StopCheck& stop = StopCheck());
bool conformStream(const FftTables& tables, uint64_t inputLength, int32_t sampleRate,
                   const ConformReader& read, float tempo, int32_t key, float centerBpm,
                   int32_t targetKey, uint64_t renderLength, bool allowPitchShift,
                   const ConformWriter& write, const StopCheck& stop = StopCheck());

// The pieces of the plan, exposed for the tool and the tests.
// Speed-up factor t: folded by half or double, then limited to 0.84..1.18.
float conformTempoFactor(float tempo, float centerBpm);
// Semitone shift e (−2..+2) toward targetKey; 0 when !allowPitchShift.
int32_t conformPitchShift(int32_t key, int32_t targetKey, bool allowPitchShift);
// Repeats or cuts the m samples of src into the n samples of dst. Each repeat starts
// c = conformLoopCrossfade(m, rate) samples before the previous one ends and cross-fades with
// its last c samples, so every seam is continuous; a cut has no fade. src may be dst.
void conformFitToLength(const float* src, uint64_t m, int32_t sampleRate, float* dst, uint64_t n);
// min(m / 8, rate / 12): about 83 ms for long material; 0 for a rate of 0 or less.
uint64_t conformLoopCrossfade(uint64_t m, int32_t sampleRate);

// The per-bin math and the resampler take sixteen lanes (AVX-512) or eight (AVX2) when
// simdLevel() allows them, else four (SSE2); all give the same bits. Tests and benchmarks cap
// the width with capSimdLevel; a cap affects calls that start afterwards.

// On machines with four cores or more, conformStream makes each channel's analysis frames on
// a thread of its own, ahead of the synthesis (four threads in all; the same output). Tests
// and benchmarks may choose either way.
void conformPipelineAnalysis(bool pipelined);
bool conformPipelinesAnalysis();

} // namespace loom
