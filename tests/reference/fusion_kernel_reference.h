#pragma once
// The fusion kernel in its literal form: libm per bin, the frame sums bin by bin. The shipped
// kernel must stay within 1e-6 (relative) of it. Leaves hidden set by the exact forward pass.
#include <cstdint>

#include "dsp/fusion_kernel.h"
#include "neural/neural_aligner.h"
#include "reference/simd_cap.h"

namespace loom {

void fusionKernelReference(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                           const float* m, float* out, int32_t frameIndex, float modulationAmount);

// The shipped kernel (fusionKernelWithHidden) capped at a width, in the same signature.
template <SimdLevel Cap>
void fusionKernelAt(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                    const float* m, float* out, int32_t frameIndex, float modulationAmount) {
    atSimdLevel(Cap, [&] {
        fusionKernelWithHidden(al, hidden, a, b, m, out, frameIndex, modulationAmount);
    });
}

} // namespace loom
