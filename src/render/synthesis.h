#pragma once
// Whole-track spectral synthesis: both tracks are analysed with the same 2048-point STFT
// (hop 512, Hann), each frame's magnitudes go through the fusion kernel and a per-bin shaping
// driven by the aligner's profile curves, phases are mixed from both tracks, and the result is
// resynthesised by inverse transform and windowed overlap-add. The relay variant hands the
// lead from track to track every ten seconds and runs the same synthesis on the result.
//
// Not real-time: allocates its frame buffers once per call, may run the right channel on a
// second thread. Reads the instance's transform tables and Hann window only; uses the aligner
// given (read-only weights, each channel with its own hidden scratch) and leaves its `hidden`
// as the last kernel call of the sequential order would.
#include <cstdint>
#include <functional>
#include <vector>

#include "audio_io/audio_track.h"
#include "neural/neural_aligner.h"

namespace loom {

struct PluginInstance;

// Same alias as in neural/training.h: done/total between frames; false stops the call.
using ProgressFn = std::function<bool(int done, int total)>;

// output: X's rate and n = min of the four channel lengths, zeros when n < 2048.
// alpha is the weight of X (clamped to 0.1..0.9). threads: 1 = everything on the calling
// thread, 2 = right channel on a second thread; the output is bit-identical either way.
// Returns false only when `progress` stopped it; the output then holds n zero samples.
// The per-bin math runs in the widest lanes simdLevel() allows (sixteen with AVX-512, eight
// with AVX2, else four); every width gives the same bits.
bool synthesizeSpectral(PluginInstance& inst, NeuralAligner& aligner, const AudioTrack& x,
                        const AudioTrack& y, float alpha, bool calmIntro, AudioTrack& output,
                        const ProgressFn* progress = nullptr, int threads = 2);

// Ten-second relay over K >= 2 tracks (fewer: returns true, output untouched).
// output: rate of tracks[0], n = smallest channel length of all tracks.
bool synthesizeRelay(PluginInstance& inst, NeuralAligner& aligner,
                     const std::vector<AudioTrack>& tracks, float alpha, bool calmIntro,
                     AudioTrack& output, const ProgressFn* progress = nullptr, int threads = 2);

// The relay's ownership curves: K curves of n gains that sum to 1 at every sample, track
// j mod K owning segment j of 10 s, cross-faded by two moving averages of 1.5 s.
std::vector<std::vector<float>> relayOwnershipCurves(int trackCount, size_t n, int sampleRate);

// The relay's lead and partner mixes over n = the smallest channel length: in segment j the
// lead is track j mod K (with a slow pulse), the partner the next track in the list.
// lead gets tracks[0]'s rate. K >= 2.
void relayMixes(const std::vector<AudioTrack>& tracks, AudioTrack& lead, AudioTrack& partner);

// std::fmod(x, y), bit for bit, without its long-division loop for moderate |x / y|.
float fmodExact(float x, float y);
// out[i] = fmodExact(x[i], y[i]) for i < n, in the synthesis's lanes.
void fmodExactArray(const float* x, const float* y, float* out, size_t n);

} // namespace loom
