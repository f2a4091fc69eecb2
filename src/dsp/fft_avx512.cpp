// The transform at eight AVX-512 lanes for the first passes, sixteen for the rest.
#include "dsp/fft_lanes.h"

namespace loom {

void fft2048Lanes16(const FftTables& t, float* re, float* im, bool inverse) {
    transformEither<Lanes8, Lanes16>(t, re, im, inverse);
}

} // namespace loom
