#pragma once
// Per-frame fusion of two 1025-bin magnitude spectra into one envelope (0..1.35).
// Shared by real-time frame fusion, training and offline synthesis.
// Real-time contract: no allocation, no lock, no system call.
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
                            const float* m, float* out, int32_t frameIndex,
                            float modulationAmount);

} // namespace loom
