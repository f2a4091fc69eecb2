#pragma once
// The phase vocoder's frame-sized vector loops, one table of them per lane width. The loops
// are written once (conform_bins_body.h) and built per width in their own files; every width
// does the same IEEE operations per bin, so they all give the same bits.
//
// Real-time safe (no allocation, no lock, no system call), though conforming runs offline.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace loom {

constexpr int kPaddedBins = 1032; // 1025 bins rounded up to whole eight-lane groups

// One synthesis frame's bins: interpolated magnitude, advanced accumulator (when advance),
// and the spectrum into re/im.
struct FrameBins {
    const float* magLo;
    const float* magHi;
    const float* phLo;
    const float* phHi;
    float* acc;
    float* re;
    float* im;
    float f;
    bool advance;
};

// Linear resampling of the stretched signal x (L_out samples) to M samples: output k sits at
// P = k·(L_out − 1)/D, D = max(M − 1, 1), between x[i] and x[i1], i = ⌊P⌋, i1 = min(i + 1,
// L_out − 1). The stretched samples arrive in strips; strip[0] is x[first].
struct ResampleStep {
    uint64_t stretchedLen; // L_out
    uint64_t divisor;      // D

    // Output k while its x[i1] lies within the strip (at most `last`); false otherwise.
    bool one(uint64_t k, const float* strip, uint64_t first, uint64_t last, float& v) const {
        // Exact in double: k·(L_out − 1) stays far below 2^53.
        const double pos =
            static_cast<double>(k * (stretchedLen - 1)) / static_cast<double>(divisor);
        const uint64_t i = static_cast<uint64_t>(pos);
        const uint64_t i1 = std::min(i + 1, stretchedLen - 1);
        if (i1 > last) return false;
        const float phi = static_cast<float>(pos - static_cast<double>(i));
        v = (1.0f - phi) * strip[i - first] + phi * strip[i1 - first];
        return true;
    }
    // Whether the lanes may take over: L_out below 2^30 (indices fit in 32 bits) and every
    // k·(L_out − 1) for k < need below 2^52, so that the product of the two converted factors
    // is exact as well.
    bool lanesExact(uint64_t need) const {
        return need > 0 && stretchedLen < (uint64_t(1) << 30) &&
               static_cast<double>(need - 1) * static_cast<double>(stretchedLen - 1) <
                   4503599627370496.0;
    }
};

struct ConformKernels {
    // re = src·h, im = 0 over one 2048-sample frame.
    void (*window)(const float* src, const float* h, float* re, float* im);
    // Magnitude and phase of all kPaddedBins bins.
    void (*analyseBins)(const float* re, const float* im, float* mag, float* ph);
    void (*synthBins)(const FrameBins& fb);
    // re[N − b] = re[b], im[N − b] = −im[b] for b = 1 .. 1024 (b = 1024 maps onto itself; its
    // imaginary part is cleared afterwards), which also overwrites the padding bins.
    void (*mirror)(float* re, float* im);
    // out[u] += h[u]·y[u] for u < n (n a multiple of 8).
    void (*overlapAdd)(float* out, const float* h, const float* y, size_t n);
    // One hop of finished output: v[r] = out[r] / max(w[r], 0.5) where w[r] > 0.00001, else
    // out[r]; out is cleared for the sample a ring further on. w is the window-square sum the
    // frames put there, added in frame order from hannSq, hannSq − hop, ... (terms of them).
    void (*normaliseHop)(float* out, const float* hannSq, int terms, float* v);
    // ResampleStep::one for outputs k, k + 1, ..., a vector of them at a time, while the last
    // of a vector lies within the strip and at most `room` of them; returns how many it wrote
    // to out. Only where r.lanesExact holds.
    size_t (*resample)(const ResampleStep& r, uint64_t k, size_t room, const float* strip,
                       uint64_t first, uint64_t last, float* out);
};

// Four SSE2 lanes (any x86-64), eight AVX2 lanes, sixteen AVX-512 lanes for the per-bin
// loops and the resampler (eight for the others). Call the wider ones only where the CPU has them.
const ConformKernels& conformKernelsSse2();
const ConformKernels& conformKernelsAvx2();
const ConformKernels& conformKernelsAvx512();

} // namespace loom
