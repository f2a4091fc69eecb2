#pragma once
// Per-frame fusion of two 1025-bin magnitude spectra into one envelope (0..1.35).
// Shared by real-time frame fusion, training and offline synthesis.
//
// Real-time contract: no allocation, no lock, no system call; runs on the caller's thread
// (audio thread for real-time fusion, render thread for training and synthesis).
// Inputs are read only; out is written completely (it must not alias a, b or m).
#include <cstdint>

#include "neural/neural_aligner.h"

namespace loom {

// m may be null (the mean of a and b stands in). Leaves al.hidden set by this call's
// forward pass.
void FusionKernel(NeuralAligner& al, const float* a, const float* b, const float* m, float* out,
                  int32_t frameIndex, float modulationAmount);

// The same with a caller-owned hidden state, so that two threads can share one aligner's
// (read-only) weights.
void fusionKernelWithHidden(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                            const float* m, float* out, int32_t frameIndex, float modulationAmount);

// fusionKernelWithHidden with the forward pass's fast twin (forwardIntoFast: its activation
// tanh within 2.5e-7 relative of libm), for callers that need no exact hidden state: real-time
// fusion and offline synthesis. hidden receives forwardIntoFast's result.
void fusionKernelFastForward(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                             const float* m, float* out, int32_t frameIndex,
                             float modulationAmount);

// Values of the kernel that depend only on the aligner's coefficients and trained per-bin
// depths, for a caller that runs the kernel frame after frame (real-time fusion). Plain data,
// no allocation; fusionKernelCached refreshes whatever no longer matches the aligner bit for
// bit, so a trained hand-over is picked up at the next frame.
struct KernelCache {
    bool valid = false;
    float termGain[3];     // termGain1..3 the values below were made from
    float tanhTermGain[3]; // tanh of each
    float modulationWidth;
    alignas(16) float expTable[184];    // exp(-|φ(t)|/(3·modulationWidth)) by t + 90
    float modDepth[kBins];              // binModDepth they were made from
    alignas(32) float depth[kBins + 7]; // tanh(0.01·binModDepth), zero past bin 1024
};

// fusionKernelFastForward with the weight-only values taken from (and kept in) cache: the
// same result bit for bit. Real-time contract as above; cache belongs to the caller's thread.
void fusionKernelCached(const NeuralAligner& al, KernelCache& cache, float* hidden, const float* a,
                        const float* b, const float* m, float* out, int32_t frameIndex,
                        float modulationAmount);

// (7·n + k) mod 91 with 32-bit two's-complement wrap of 7·n + k and the remainder taking the
// sign of the dividend; computed without signed overflow.
inline int32_t kernelModulationStep(int32_t frameIndex, int32_t bin) {
    const uint32_t wrapped = static_cast<uint32_t>(frameIndex) * 7u + static_cast<uint32_t>(bin);
    return static_cast<int32_t>(wrapped) % 91;
}

// Per-frame scalars shared by every bin, from the frame's three double-precision sums
// (energy of a and of b, each starting at 1e-8, and their cross product).
struct FrameTerms {
    float balance, cycle9, cycle18, corrGain, eBal, loudnessNorm;
};
FrameTerms frameTermsFromSums(const NeuralAligner& al, double ea, double eb, double cross,
                              int32_t frameIndex);

} // namespace loom
