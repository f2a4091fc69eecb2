#pragma once
// The transform's passes, written once over a lane type L (dsp/lanes.h) and built per width in
// fft_sse2.cpp, _avx2.cpp and _avx512.cpp. Each lane does exactly the literal loop's
// operations in its order (no contraction, no reassociation), so every output bit matches it.
//
// The first pass does the permutation and the stages with half 1, 2 and 4 across blocks: lane
// l holds block b + bitrev(l) · 2048 / N, whose bit-reversed sources are N neighbouring
// elements, so each point of the eight-point blocks is one load. The later stages run in pairs
// (half h and 2h in one pass over the data) across j.
#include "dsp/fft.h"
#include "dsp/lanes.h"

namespace loom {

template <class L, bool Inverse>
LOOM_LANES_INLINE void butterfly(typename L::V c, typename L::V sn, typename L::V& ur,
                                 typename L::V& ui, typename L::V& vr, typename L::V& vi) {
    typename L::V tr, ti;
    if (!Inverse) {
        tr = L::sub(L::mul(c, vr), L::mul(sn, vi));
        ti = L::add(L::mul(c, vi), L::mul(sn, vr));
    } else {
        tr = L::add(L::mul(c, vr), L::mul(sn, vi));
        ti = L::sub(L::mul(c, vi), L::mul(sn, vr));
    }
    const typename L::V nr = L::sub(ur, tr), ni = L::sub(ui, ti);
    ur = L::add(ur, tr);
    ui = L::add(ui, ti);
    vr = nr;
    vi = ni;
}

// Stages with half-lengths h and 2h (h >= L::N) in one pass: the same butterflies in the same
// order per element, only fewer loads and stores. The inverse's 1/2048 goes on the last pass.
template <class L, bool Inverse>
LOOM_LANES_INLINE void stagePair(const FftTables& t, int h, const float* srcRe, const float* srcIm,
                                 float* dstRe, float* dstIm, bool scale) {
    using V = typename L::V;
    const float* c1 = t.stageCos + h;
    const float* s1 = t.stageSin + h;
    const float* c2 = t.stageCos + 2 * h;
    const float* s2 = t.stageSin + 2 * h;
    const V k = L::set(0.00048828125f);
    for (int s = 0; s < kFftSize; s += 4 * h) {
        for (int j = 0; j < h; j += L::N) {
            const int p[4] = {s + j, s + j + h, s + j + 2 * h, s + j + 3 * h};
            V r[4], i[4];
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                r[q] = L::load(srcRe + p[q]);
                i[q] = L::load(srcIm + p[q]);
            }
            const V ca = L::load(c1 + j), sa = L::load(s1 + j);
            butterfly<L, Inverse>(ca, sa, r[0], i[0], r[1], i[1]);
            butterfly<L, Inverse>(ca, sa, r[2], i[2], r[3], i[3]);
            butterfly<L, Inverse>(L::load(c2 + j), L::load(s2 + j), r[0], i[0], r[2], i[2]);
            butterfly<L, Inverse>(L::load(c2 + j + h), L::load(s2 + j + h), r[1], i[1], r[3], i[3]);
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                if (scale) {
                    r[q] = L::mul(r[q], k);
                    i[q] = L::mul(i[q], k);
                }
                L::store(dstRe + p[q], r[q]);
                L::store(dstIm + p[q], i[q]);
            }
        }
    }
}

// The permutation and the stages with half 1, 2 and 4, from re/im into work (L::N is 4 or 8).
template <class L, bool Inverse>
LOOM_LANES_INLINE void firstPass(const FftTables& t, const float* re, const float* im,
                                 float* workRe, float* workIm) {
    using V = typename L::V;
    constexpr int N = L::N;
    const V c1 = L::set(t.stageCos[1]), s1 = L::set(t.stageSin[1]);
    const V c20 = L::set(t.stageCos[2]), s20 = L::set(t.stageSin[2]);
    const V c21 = L::set(t.stageCos[3]), s21 = L::set(t.stageSin[3]);
    V c4[4], s4[4];
    for (int j = 0; j < 4; ++j) {
        c4[j] = L::set(t.stageCos[4 + j]);
        s4[j] = L::set(t.stageSin[4 + j]);
    }
    // Block of lane l: its index reversed in log2(N) bits, times 2048 / N.
    int laneBlock[N];
    for (int l = 0; l < N; ++l) {
        int r = 0;
        for (int b = 1, rb = N / 2; b < N; b <<= 1, rb >>= 1)
            if (l & b) r |= rb;
        laneBlock[l] = r * (kFftSize / N);
    }
    // Unrolled throughout, so that the sixteen vectors stay in registers.
    for (int b = 0; b < kFftSize / N; b += 8) {
        V r[8], i[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            const int src = t.bitReverse[b + m];
            r[m] = L::load(re + src);
            i[m] = L::load(im + src);
        }
#pragma GCC unroll 4
        for (int m = 0; m < 8; m += 2)
            butterfly<L, Inverse>(c1, s1, r[m], i[m], r[m + 1], i[m + 1]);
#pragma GCC unroll 2
        for (int m = 0; m < 8; m += 4) {
            butterfly<L, Inverse>(c20, s20, r[m], i[m], r[m + 2], i[m + 2]);
            butterfly<L, Inverse>(c21, s21, r[m + 1], i[m + 1], r[m + 3], i[m + 3]);
        }
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m)
            butterfly<L, Inverse>(c4[m], s4[m], r[m], i[m], r[m + 4], i[m + 4]);
            // Groups of N points: after the transpose, row l of group g goes to lane l's block.
#pragma GCC unroll 2
        for (int g = 0; g < 8; g += N) {
            L::transpose(r + g);
            L::transpose(i + g);
#pragma GCC unroll 8
            for (int l = 0; l < N; ++l) {
                L::store(workRe + b + laneBlock[l] + g, r[g + l]);
                L::store(workIm + b + laneBlock[l] + g, i[g + l]);
            }
        }
    }
}

// First pass and the (8, 16) pair at Narrow's width, the wider pairs at Wide's.
template <class Narrow, class Wide, bool Inverse>
LOOM_LANES_INLINE void transform(const FftTables& t, float* re, float* im) {
    alignas(64) float workRe[kFftSize];
    alignas(64) float workIm[kFftSize];
    firstPass<Narrow, Inverse>(t, re, im, workRe, workIm);
    stagePair<Narrow, Inverse>(t, 8, workRe, workIm, workRe, workIm, false);
    stagePair<Wide, Inverse>(t, 32, workRe, workIm, workRe, workIm, false);
    stagePair<Wide, Inverse>(t, 128, workRe, workIm, workRe, workIm, false);
    stagePair<Wide, Inverse>(t, 512, workRe, workIm, re, im, Inverse);
}

template <class Narrow, class Wide>
LOOM_LANES_INLINE void transformEither(const FftTables& t, float* re, float* im, bool inverse) {
    if (inverse)
        transform<Narrow, Wide, true>(t, re, im);
    else
        transform<Narrow, Wide, false>(t, re, im);
}

// Defined in fft_sse2.cpp, _avx2.cpp and _avx512.cpp; the wide ones only where simdLevel()
// allows them.
void fft2048Lanes4(const FftTables& t, float* re, float* im, bool inverse);
void fft2048Lanes8(const FftTables& t, float* re, float* im, bool inverse);
void fft2048Lanes16(const FftTables& t, float* re, float* im, bool inverse);

} // namespace loom
