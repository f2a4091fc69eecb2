/*
 * Transforms 2048 complex points in place, with real and imaginary parts in separate arrays.
 * Inputs are first put in bit-reversed order, which the doubling butterfly stages rely on, and the
 * inverse is scaled at the end.
 */
#include "reference/fft_reference.h"

#include <utility>

namespace loom {

void fft2048Reference(const int32_t* bitReverse, const float* cosTable, const float* sinTable,
                      float* re, float* im, bool inverse) {
    for (int i = 0; i < kFftSize; ++i) {
        const int j = bitReverse[i];
        // Swapping just when i < j handles each pair once; a second swap would undo it.
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= kFftSize; len <<= 1) {
        const int half = len / 2;
        // The tables serve the longest stage, so shorter ones stride through them: len 2 steps by
        // 1024.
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
            // This is exactly 1/2048, so forward then inverse returns the input's scale.
            re[i] *= 0.00048828125f;
            im[i] *= 0.00048828125f;
        }
    }
}

} // namespace loom
