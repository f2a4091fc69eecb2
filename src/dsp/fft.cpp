#include "dsp/fft.h"

#include <cmath>
#include <utility>

namespace loom {

void buildFftTables(int32_t* bitReverse, float* cosTable, float* sinTable) {
    for (int i = 0; i < kFftSize; ++i) {
        int r = 0;
        for (int b = 0; b < 11; ++b)
            if (i & (1 << b)) r |= 1 << (10 - b);
        bitReverse[i] = r;
    }
    for (int i = 0; i < kFftHalf; ++i) {
        const double theta = i * (-2.0 * M_PI) / 2048.0;
        cosTable[i] = static_cast<float>(std::cos(theta));
        sinTable[i] = static_cast<float>(std::sin(theta));
    }
}

void fft2048Reference(const int32_t* bitReverse, const float* cosTable, const float* sinTable,
                      float* re, float* im, bool inverse) {
    for (int i = 0; i < kFftSize; ++i) {
        const int j = bitReverse[i];
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= kFftSize; len <<= 1) {
        const int half = len / 2;
        const int step = kFftSize / len;
        for (int s = 0; s < kFftSize; s += len) {
            for (int j = 0; j < half; ++j) {
                const float c = cosTable[j * step];
                const float sn = sinTable[j * step];
                const float vr = re[s + j + half], vi = im[s + j + half];
                float tr, ti;
                if (!inverse) {
                    tr = c * vr - sn * vi;
                    ti = c * vi + sn * vr;
                } else {
                    tr = c * vr + sn * vi;
                    ti = c * vi - sn * vr;
                }
                const float ur = re[s + j], ui = im[s + j];
                re[s + j + half] = ur - tr;
                im[s + j + half] = ui - ti;
                re[s + j] = ur + tr;
                im[s + j] = ui + ti;
            }
        }
    }
    if (inverse) {
        for (int i = 0; i < kFftSize; ++i) {
            re[i] *= 0.00048828125f;
            im[i] *= 0.00048828125f;
        }
    }
}

void fft2048(const int32_t* bitReverse, const float* cosTable, const float* sinTable, float* re,
             float* im, bool inverse) {
    fft2048Reference(bitReverse, cosTable, sinTable, re, im, inverse);
}

} // namespace loom
