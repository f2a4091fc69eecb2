// The vocoder's loops on eight AVX2 lanes. Everything between the target pragmas is built for
// AVX2; the headers above them are not.
#include "render/conform_bins.h"
#include "render/conform_lanes.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "render/conform_bins_body.h"

namespace loom {
namespace {

void analyseBins8(const float* re, const float* im, float* mag, float* ph) {
    analyseBinRange<Lanes8>(re, im, mag, ph, 0, kPaddedBins);
}
void synthBins8(const FrameBins& fb) { synthBinRange<Lanes8>(fb, 0, kPaddedBins); }

} // namespace

const ConformKernels& conformKernelsAvx2() {
    static const ConformKernels kernels{windowFrame<Lanes8>,     analyseBins8,
                                        synthBins8,              mirrorSpectrum<Lanes8>,
                                        overlapAddFrame<Lanes8>, normaliseHopOf<Lanes8>};
    return kernels;
}

} // namespace loom

#pragma GCC pop_options
