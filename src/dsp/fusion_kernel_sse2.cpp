// The fusion kernel at four SSE2 lanes.
#include "dsp/fusion_kernel_lanes.h"

namespace loom {

namespace {

void readoutAll(const NeuralAligner& al, const float* hidden, float* r) {
    readoutScalar(al, hidden, 0, kBins, r);
}

} // namespace

const KernelLanes kKernelLanes4 = {kernelBinsBody<Lanes4>, modDepthBody<Lanes4>, readoutAll};

} // namespace loom
