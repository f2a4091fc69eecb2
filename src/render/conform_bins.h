#pragma once
// The phase vocoder's frame-sized vector loops, one table of them per lane width. The loops
// are written once (conform_bins_body.h) and built per width in their own files; every width
// does the same IEEE operations per bin, so they all give the same bits.
//
// Real-time safe (no allocation, no lock, no system call), though conforming runs offline.
#include <cstddef>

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
};

// Four SSE2 lanes (any x86-64), eight AVX2 lanes, sixteen AVX-512 lanes for the per-bin
// loops (eight for the others). Call the wider ones only where the CPU has them.
const ConformKernels& conformKernelsSse2();
const ConformKernels& conformKernelsAvx2();
const ConformKernels& conformKernelsAvx512();

} // namespace loom
