// The transform at eight AVX2 lanes.
#include "dsp/fft_lanes.h"

namespace loom {

void fft2048Lanes8(const FftTables& t, float* re, float* im, bool inverse) {
    transformEither<Lanes8, Lanes8>(t, re, im, inverse);
}

} // namespace loom
