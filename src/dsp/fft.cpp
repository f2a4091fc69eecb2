/*
 * Fills the transform's tables at set-up, then sends each transform to the four-, eight- or
 * sixteen-lane form that the SIMD level allows at that call. buildFftTables has to run before the
 * first fft2048, and it regroups the twiddles by stage last because that step reads the finished
 * cos and sin.
 */
#include "dsp/fft.h"

#include <cmath>

#include "dsp/cpu_features.h"
#include "dsp/fft_lanes.h"

namespace loom {

void buildFftTables(FftTables& t) {
    for (int i = 0; i < kFftSize; ++i) {
        int r = 0;
        for (int b = 0; b < 11; ++b)
            if (i & (1 << b)) r |= 1 << (10 - b);
        t.bitReverse[i] = r;
    }
    for (int i = 0; i < kFftHalf; ++i) {
        const double theta = i * (-2.0 * M_PI) / 2048.0;
        t.cos[i] = static_cast<float>(std::cos(theta));
        t.sin[i] = static_cast<float>(std::sin(theta));
    }
    for (int i = 0; i < kFftSize; ++i)
        t.hann[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / 2048.0)));
    buildFftStageTwiddles(t);
}

void buildFftStageTwiddles(FftTables& t) {
    // The stage of half-length h reads every (1024 / h)-th twiddle; cell 0 is never read.
    t.stageCos[0] = t.stageSin[0] = 0.0f;
    for (int h = 1; h <= kFftHalf; h <<= 1) {
        for (int j = 0; j < h; ++j) {
            // The blocks [1, 2), [2, 4) up to [1024, 2048) tile the table. For h = 4 the stride is
            // 256, so j = 3 fills cell 7 from cos[768].
            t.stageCos[h + j] = t.cos[j * (kFftHalf / h)];
            t.stageSin[h + j] = t.sin[j * (kFftHalf / h)];
        }
    }
}

void fft2048(const FftTables& t, float* re, float* im, bool inverse) {
    switch (simdLevel()) {
    case SimdLevel::Avx512:
        return fft2048Lanes16(t, re, im, inverse);
    case SimdLevel::Avx2:
        return fft2048Lanes8(t, re, im, inverse);
    case SimdLevel::Sse2:
        break;
    }
    fft2048Lanes4(t, re, im, inverse);
}

} // namespace loom
