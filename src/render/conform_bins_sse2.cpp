// The vocoder's loops on four SSE2 lanes, the form every x86-64 CPU runs.
#include "render/conform_bins_body.h"

namespace loom {
namespace {

void analyseBins4(const float* re, const float* im, float* mag, float* ph) {
    analyseBinRange<Lanes4>(re, im, mag, ph, 0, kPaddedBins);
}
void synthBins4(const FrameBins& fb) { synthBinRange<Lanes4>(fb, 0, kPaddedBins); }

} // namespace

const ConformKernels& conformKernelsSse2() {
    static const ConformKernels kernels{windowFrame<Lanes4>,     analyseBins4,
                                        synthBins4,              mirrorSpectrum<Lanes4>,
                                        overlapAddFrame<Lanes4>, normaliseHopOf<Lanes4>};
    return kernels;
}

} // namespace loom
