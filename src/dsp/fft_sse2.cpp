// The transform at four SSE2 lanes.
#include "dsp/fft_lanes.h"

namespace loom {

void fft2048Lanes4(const FftTables& t, float* re, float* im, bool inverse) {
    transformEither<Lanes4, Lanes4>(t, re, im, inverse);
}

} // namespace loom
