#pragma once
// The frame loop's working set, shared by the synthesis driver (synthesis.cpp) and the
// per-width files that hold the per-frame body. Plain data and declarations only, so that
// every file, whatever instruction set it is built for, sees the same definitions.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "audio_io/audio_track.h"
#include "dsp/fft.h"
#include "neural/neural_aligner.h"
#include "plugin/plugin_instance.h"
#include "render/synthesis.h"

namespace loom {

// Room per bin array for the widest loop: 1025 bins rounded up to whole sixteen-lane vectors.
// The per-bin loops run to L::kEnd (1032 for four and eight lanes); the extra lanes carry
// harmless values (bins 1025.. of the full transform) and are never read as results.
constexpr int kPadBins = 1040;

// Per-call statistics and constants of a synthesis of X with Y.
struct Shared {
    const PluginInstance* inst;
    const NeuralAligner* aligner;
    size_t frames; // D
    int64_t introFrames;
    bool calm;
    float aPrime;
    float peakX, peakY, fluxNorm, loudNorm, meanPeak;
    // Per-bin constants, padded: profile curves, the 150 Hz rise cL and lane masks.
    std::vector<float> prof; // kProfileCount x kPadBins
    std::vector<float> cL;
    std::vector<float> maskLow, maskMid, maskIntroBins;
};

// The per-frame scalars of frame t, the same for both channels.
struct FrameScalars {
    float lowGain, wY, env, mod9, mod18;
};

// One channel's working set: spectra, per-bin arrays and the state carried between frames.
struct Channel {
    std::vector<float> storage;
    float *specXRe, *specXIm, *specYRe, *specYIm, *outRe, *outIm; // kFftSize each
    // Per frame, kPadBins each: X's and Y's phase in two arrays each, in the form the math
    // policy keeps it (a unit phasor's cosine and sine, or the angle and an unused array),
    // the normalised magnitudes NX and NY, the geometric mean G, the flux FX, the onset o,
    // the lift U, the pre-kernel estimate P, the kernel reference Q, the kernel output and
    // NX's three-bin neighbour average.
    float *phaseXa, *phaseXb, *phaseYa, *phaseYb;
    float *normX, *normY, *geoMean, *flux, *onset, *lift, *preKernel, *kernelRef, *kernelOut,
        *neighbourAvg;
    // Carried from frame to frame, kPadBins each.
    float *prevG, *smoothG, *balance, *kernelAvg;
    float corr = 0.25f;
    float hidden[kHidden] = {};
    const float* srcX = nullptr;
    const float* srcY = nullptr;
    float* out = nullptr;
    float* windowSum = nullptr; // the left channel only
    size_t base = 0;            // the sample the source and output arrays start at
    float side = 1.0f;          // +1 left, -1 right

    explicit Channel(float aPrime) : storage(6 * kFftSize + 18 * kPadBins, 0.0f) {
        float* at = storage.data();
        auto take = [&at](size_t count) {
            float* r = at;
            at += count;
            return r;
        };
        for (float** a : {&specXRe, &specXIm, &specYRe, &specYIm, &outRe, &outIm})
            *a = take(kFftSize);
        for (float** a : {&phaseXa, &phaseXb, &phaseYa, &phaseYb, &normX, &normY, &geoMean, &flux,
                          &onset, &lift, &preKernel, &kernelRef, &kernelOut, &neighbourAvg, &prevG,
                          &smoothG, &balance, &kernelAvg})
            *a = take(kPadBins);
        std::fill(balance, balance + kPadBins, aPrime);
    }
};

// One frame t of one channel: analysis, fused bins, inverse transform and overlap-add.
using SynthesisFrameFn = void (*)(const Shared& sh, Channel& ch, size_t t, const FrameScalars& fs);

// One width's frame body with the vectorised math, and its exact fmod (out[i] =
// std::fmod(x[i], y[i]) for i < n, n a multiple of lanes). Every width gives the same bits;
// the eight- and sixteen-lane tables run only where simdLevel() allows them.
struct SynthesisLanes {
    SynthesisFrameFn frame;
    void (*fmod)(const float* x, const float* y, float* out, size_t n);
    int lanes;
};
extern const SynthesisLanes kSynthesisLanes4;
extern const SynthesisLanes kSynthesisLanes8;
extern const SynthesisLanes kSynthesisLanes16;

// synthesizeSpectral with the given frame body: the driver every form of the body runs in.
bool synthesizeSpectralWith(SynthesisFrameFn frame, PluginInstance& inst, NeuralAligner& aligner,
                            const AudioTrack& x, const AudioTrack& y, float alpha, bool calmIntro,
                            AudioTrack& output, const ProgressFn* progress, int threads);

} // namespace loom
