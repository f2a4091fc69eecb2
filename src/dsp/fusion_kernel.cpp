#include "dsp/fusion_kernel.h"

#include <algorithm>

namespace loom {

// TODO(core): the real kernel.
void fusionKernelWithHidden(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                            const float* m, float* out, int32_t, float) {
    forwardInto(al, a, b, hidden);
    for (int k = 0; k < kBins; ++k) out[k] = m ? m[k] : 0.5f * (a[k] + b[k]);
}

void FusionKernel(NeuralAligner& al, const float* a, const float* b, const float* m, float* out,
                  int32_t frameIndex, float modulationAmount) {
    fusionKernelWithHidden(al, al.hidden, a, b, m, out, frameIndex, modulationAmount);
}

} // namespace loom
