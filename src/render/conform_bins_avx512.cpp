// The vocoder's per-bin loops on sixteen AVX-512 lanes (bins 1024..1031, one group of eight,
// and the frame-sized loops on eight). Everything between the target pragmas is built for
// AVX-512; the headers above them are not.
#include "render/conform_bins.h"
#include "render/conform_lanes.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")

#include "render/conform_bins_body.h"

namespace loom {
namespace {

void analyseBins16(const float* re, const float* im, float* mag, float* ph) {
    analyseBinRange<Lanes16>(re, im, mag, ph, 0, kFftHalf);
    analyseBinRange<Lanes8>(re, im, mag, ph, kFftHalf, kPaddedBins);
}
void synthBins16(const FrameBins& fb) {
    synthBinRange<Lanes16>(fb, 0, kFftHalf);
    synthBinRange<Lanes8>(fb, kFftHalf, kPaddedBins);
}

} // namespace

const ConformKernels& conformKernelsAvx512() {
    static const ConformKernels kernels{windowFrame<Lanes8>,     analyseBins16,
                                        synthBins16,             mirrorSpectrum<Lanes8>,
                                        overlapAddFrame<Lanes8>, normaliseHopOf<Lanes8>};
    return kernels;
}

} // namespace loom

#pragma GCC pop_options
