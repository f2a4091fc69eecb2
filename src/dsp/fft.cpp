#include "dsp/fft.h"
#include "dsp/cpu_features.h"
#include "dsp/vector_math.h"

#include <immintrin.h>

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

void buildHannWindow(float* window) {
    for (int i = 0; i < kFftSize; ++i)
        window[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / 2048.0)));
}

// ---- SSE2 form ---------------------------------------------------------------------------
// Four butterflies per instruction, each lane doing exactly the scalar operations in the
// scalar order (no contraction, no reassociation), so every output bit matches the
// reference. Stages with half >= 4 run across j; the first two stages run across blocks.

namespace {

struct Twiddles {
    // The twiddles of the stage with half-length h sit at [h, 2h): cos/sin[j * 1024 / h].
    alignas(16) float c[kFftSize];
    alignas(16) float s[kFftSize];
};

// Each stage reads every other twiddle of the next larger stage.
void buildStageTwiddles(const float* cosTable, const float* sinTable, Twiddles& tw) {
    for (int j = 0; j < kFftHalf; j += 4) {
        _mm_store_ps(tw.c + kFftHalf + j, _mm_loadu_ps(cosTable + j));
        _mm_store_ps(tw.s + kFftHalf + j, _mm_loadu_ps(sinTable + j));
    }
    for (int h = kFftHalf / 2; h >= 4; h >>= 1) {
        const float* srcC = tw.c + 2 * h;
        const float* srcS = tw.s + 2 * h;
        for (int j = 0; j < h; j += 4) {
            const __m128 c0 = _mm_load_ps(srcC + 2 * j), c1 = _mm_load_ps(srcC + 2 * j + 4);
            const __m128 s0 = _mm_load_ps(srcS + 2 * j), s1 = _mm_load_ps(srcS + 2 * j + 4);
            _mm_store_ps(tw.c + h + j, _mm_shuffle_ps(c0, c1, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_store_ps(tw.s + h + j, _mm_shuffle_ps(s0, s1, _MM_SHUFFLE(2, 0, 2, 0)));
        }
    }
    tw.c[2] = cosTable[0];
    tw.c[3] = cosTable[512];
    tw.s[2] = sinTable[0];
    tw.s[3] = sinTable[512];
    tw.c[1] = cosTable[0];
    tw.s[1] = sinTable[0];
}

// The stage twiddles of the tables buildFftTables makes, built once when the library loads.
// A transform whose tables hold exactly those values (every caller's, in practice) uses them
// instead of rebuilding 16 KB of twiddles per call; any other tables still get their own.
struct CanonicalTables {
    int32_t bitReverse[kFftSize];
    alignas(32) float cos[kFftHalf];
    alignas(32) float sin[kFftHalf];
    Twiddles tw;
    CanonicalTables() {
        buildFftTables(bitReverse, cos, sin);
        buildStageTwiddles(cos, sin, tw);
    }
};

const CanonicalTables& canonicalTables() {
    static const CanonicalTables tables;
    return tables;
}

// Built at load, so the audio thread never runs (or waits on) the first-use initialisation;
// a transform run from another static initialiser still finds them through canonicalTables().
const CanonicalTables& gCanonicalTablesAtLoad = canonicalTables();

// Bitwise equality of the caller's tables with the canonical ones, 16 floats per step.
inline bool sameBits(const float* a, const float* b) {
    __m128i diff = _mm_setzero_si128();
    for (int i = 0; i < kFftHalf; i += 16) {
        for (int q = 0; q < 16; q += 4)
            diff = _mm_or_si128(diff, _mm_xor_si128(_mm_castps_si128(_mm_loadu_ps(a + i + q)),
                                                    _mm_castps_si128(_mm_load_ps(b + i + q))));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi32(diff, _mm_setzero_si128())) == 0xFFFF;
}

LOOM_TARGET_AVX2 inline bool sameBitsAvx(const float* a, const float* b) {
    __m256 diff = _mm256_setzero_ps();
    for (int i = 0; i < kFftHalf; i += 32) {
        for (int q = 0; q < 32; q += 8)
            diff = _mm256_or_ps(
                diff, _mm256_xor_ps(_mm256_loadu_ps(a + i + q), _mm256_load_ps(b + i + q)));
    }
    return _mm256_testz_si256(_mm256_castps_si256(diff), _mm256_castps_si256(diff)) != 0;
}

// The prebuilt twiddles when the tables match, else `local` built from the tables.
inline const Twiddles& stageTwiddles(const float* cosTable, const float* sinTable,
                                     Twiddles& local) {
    const CanonicalTables& ct = canonicalTables();
    if (sameBits(cosTable, ct.cos) && sameBits(sinTable, ct.sin)) return ct.tw;
    buildStageTwiddles(cosTable, sinTable, local);
    return local;
}

LOOM_TARGET_AVX2 inline const Twiddles&
stageTwiddlesAvx(const float* cosTable, const float* sinTable, Twiddles& local) {
    const CanonicalTables& ct = canonicalTables();
    if (sameBitsAvx(cosTable, ct.cos) && sameBitsAvx(sinTable, ct.sin)) return ct.tw;
    buildStageTwiddles(cosTable, sinTable, local);
    return local;
}

template <bool Inverse>
inline void butterfly(__m128 c, __m128 sn, __m128& ur, __m128& ui, __m128& vr, __m128& vi) {
    __m128 tr, ti;
    if (!Inverse) {
        tr = _mm_sub_ps(_mm_mul_ps(c, vr), _mm_mul_ps(sn, vi));
        ti = _mm_add_ps(_mm_mul_ps(c, vi), _mm_mul_ps(sn, vr));
    } else {
        tr = _mm_add_ps(_mm_mul_ps(c, vr), _mm_mul_ps(sn, vi));
        ti = _mm_sub_ps(_mm_mul_ps(c, vi), _mm_mul_ps(sn, vr));
    }
    const __m128 nr = _mm_sub_ps(ur, tr), ni = _mm_sub_ps(ui, ti);
    ur = _mm_add_ps(ur, tr);
    ui = _mm_add_ps(ui, ti);
    vr = nr;
    vi = ni;
}

// Stages with half-lengths h and 2h in one pass over the data (h >= 4): the same butterflies
// in the same order per element, only fewer loads and stores.
template <bool Inverse>
inline void stagePairSse2(const Twiddles& tw, int h, const float* srcRe, const float* srcIm,
                          float* dstRe, float* dstIm, bool scale) {
    const float* c1 = tw.c + h;
    const float* s1 = tw.s + h;
    const float* c2 = tw.c + 2 * h;
    const float* s2 = tw.s + 2 * h;
    const __m128 k = _mm_set1_ps(0.00048828125f);
    for (int s = 0; s < kFftSize; s += 4 * h) {
        for (int j = 0; j < h; j += 4) {
            const int p0 = s + j, p1 = p0 + h, p2 = p0 + 2 * h, p3 = p0 + 3 * h;
            __m128 r0 = _mm_load_ps(srcRe + p0), i0 = _mm_load_ps(srcIm + p0);
            __m128 r1 = _mm_load_ps(srcRe + p1), i1 = _mm_load_ps(srcIm + p1);
            __m128 r2 = _mm_load_ps(srcRe + p2), i2 = _mm_load_ps(srcIm + p2);
            __m128 r3 = _mm_load_ps(srcRe + p3), i3 = _mm_load_ps(srcIm + p3);
            const __m128 ca = _mm_load_ps(c1 + j), sa = _mm_load_ps(s1 + j);
            butterfly<Inverse>(ca, sa, r0, i0, r1, i1);
            butterfly<Inverse>(ca, sa, r2, i2, r3, i3);
            butterfly<Inverse>(_mm_load_ps(c2 + j), _mm_load_ps(s2 + j), r0, i0, r2, i2);
            butterfly<Inverse>(_mm_load_ps(c2 + j + h), _mm_load_ps(s2 + j + h), r1, i1, r3, i3);
            if (scale) {
                r0 = _mm_mul_ps(r0, k), i0 = _mm_mul_ps(i0, k);
                r1 = _mm_mul_ps(r1, k), i1 = _mm_mul_ps(i1, k);
                r2 = _mm_mul_ps(r2, k), i2 = _mm_mul_ps(i2, k);
                r3 = _mm_mul_ps(r3, k), i3 = _mm_mul_ps(i3, k);
            }
            _mm_storeu_ps(dstRe + p0, r0), _mm_storeu_ps(dstIm + p0, i0);
            _mm_storeu_ps(dstRe + p1, r1), _mm_storeu_ps(dstIm + p1, i1);
            _mm_storeu_ps(dstRe + p2, r2), _mm_storeu_ps(dstIm + p2, i2);
            _mm_storeu_ps(dstRe + p3, r3), _mm_storeu_ps(dstIm + p3, i3);
        }
    }
}

// Pass 1: permutation and the stages with half 1, 2 and 4, from re/im into work. The four
// lanes hold the blocks b, b + 1024, b + 512 and b + 1536, whose bit-reversed sources are
// four neighbouring elements, so each point of the eight-point blocks is one aligned load.
template <bool Inverse>
inline void firstPassSse2(const int32_t* bitReverse, const Twiddles& tw, const float* re,
                          const float* im, float* workRe, float* workIm) {
    const __m128 c1 = _mm_set1_ps(tw.c[1]), s1 = _mm_set1_ps(tw.s[1]);
    const __m128 c20 = _mm_set1_ps(tw.c[2]), s20 = _mm_set1_ps(tw.s[2]);
    const __m128 c21 = _mm_set1_ps(tw.c[3]), s21 = _mm_set1_ps(tw.s[3]);
    __m128 c4[4], s4[4];
    for (int j = 0; j < 4; ++j) {
        c4[j] = _mm_set1_ps(tw.c[4 + j]);
        s4[j] = _mm_set1_ps(tw.s[4 + j]);
    }
    for (int b = 0; b < kFftSize / 4; b += 8) {
        __m128 r[8], i[8];
        for (int m = 0; m < 8; ++m) {
            const int src = bitReverse[b + m];
            r[m] = _mm_loadu_ps(re + src);
            i[m] = _mm_loadu_ps(im + src);
        }
        for (int m = 0; m < 8; m += 2) butterfly<Inverse>(c1, s1, r[m], i[m], r[m + 1], i[m + 1]);
        for (int m = 0; m < 8; m += 4) {
            butterfly<Inverse>(c20, s20, r[m], i[m], r[m + 2], i[m + 2]);
            butterfly<Inverse>(c21, s21, r[m + 1], i[m + 1], r[m + 3], i[m + 3]);
        }
        for (int m = 0; m < 4; ++m)
            butterfly<Inverse>(c4[m], s4[m], r[m], i[m], r[m + 4], i[m + 4]);
        _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
        _MM_TRANSPOSE4_PS(r[4], r[5], r[6], r[7]);
        _MM_TRANSPOSE4_PS(i[0], i[1], i[2], i[3]);
        _MM_TRANSPOSE4_PS(i[4], i[5], i[6], i[7]);
        const int dst[4] = {b, b + 1024, b + 512, b + 1536};
        for (int l = 0; l < 4; ++l) {
            _mm_store_ps(workRe + dst[l], r[l]);
            _mm_store_ps(workRe + dst[l] + 4, r[l + 4]);
            _mm_store_ps(workIm + dst[l], i[l]);
            _mm_store_ps(workIm + dst[l] + 4, i[l + 4]);
        }
    }
}

template <bool Inverse>
void fftSse2(const int32_t* bitReverse, const float* cosTable, const float* sinTable, float* re,
             float* im) {
    Twiddles local;
    const Twiddles& tw = stageTwiddles(cosTable, sinTable, local);
    alignas(16) float workRe[kFftSize];
    alignas(16) float workIm[kFftSize];
    firstPassSse2<Inverse>(bitReverse, tw, re, im, workRe, workIm);
    // Stage pairs (8, 16), (32, 64), (128, 256) in the work arrays; (512, 1024) writes the
    // result, scaled for the inverse.
    stagePairSse2<Inverse>(tw, 8, workRe, workIm, workRe, workIm, false);
    stagePairSse2<Inverse>(tw, 32, workRe, workIm, workRe, workIm, false);
    stagePairSse2<Inverse>(tw, 128, workRe, workIm, workRe, workIm, false);
    stagePairSse2<Inverse>(tw, 512, workRe, workIm, re, im, Inverse);
}

// ---- AVX form (eight lanes, no FMA), chosen at run time ----------------------------------

#define LOOM_AVX LOOM_TARGET_AVX2

template <bool Inverse>
LOOM_AVX inline void butterflyAvx(__m256 c, __m256 sn, __m256& ur, __m256& ui, __m256& vr,
                                  __m256& vi) {
    __m256 tr, ti;
    if (!Inverse) {
        tr = _mm256_sub_ps(_mm256_mul_ps(c, vr), _mm256_mul_ps(sn, vi));
        ti = _mm256_add_ps(_mm256_mul_ps(c, vi), _mm256_mul_ps(sn, vr));
    } else {
        tr = _mm256_add_ps(_mm256_mul_ps(c, vr), _mm256_mul_ps(sn, vi));
        ti = _mm256_sub_ps(_mm256_mul_ps(c, vi), _mm256_mul_ps(sn, vr));
    }
    const __m256 nr = _mm256_sub_ps(ur, tr), ni = _mm256_sub_ps(ui, ti);
    ur = _mm256_add_ps(ur, tr);
    ui = _mm256_add_ps(ui, ti);
    vr = nr;
    vi = ni;
}

template <bool Inverse>
LOOM_AVX inline void stagePairAvx(const Twiddles& tw, int h, const float* srcRe, const float* srcIm,
                                  float* dstRe, float* dstIm, bool scale) {
    const float* c1 = tw.c + h;
    const float* s1 = tw.s + h;
    const float* c2 = tw.c + 2 * h;
    const float* s2 = tw.s + 2 * h;
    const __m256 k = _mm256_set1_ps(0.00048828125f);
    for (int s = 0; s < kFftSize; s += 4 * h) {
        for (int j = 0; j < h; j += 8) {
            const int p0 = s + j, p1 = p0 + h, p2 = p0 + 2 * h, p3 = p0 + 3 * h;
            __m256 r0 = _mm256_loadu_ps(srcRe + p0), i0 = _mm256_loadu_ps(srcIm + p0);
            __m256 r1 = _mm256_loadu_ps(srcRe + p1), i1 = _mm256_loadu_ps(srcIm + p1);
            __m256 r2 = _mm256_loadu_ps(srcRe + p2), i2 = _mm256_loadu_ps(srcIm + p2);
            __m256 r3 = _mm256_loadu_ps(srcRe + p3), i3 = _mm256_loadu_ps(srcIm + p3);
            const __m256 ca = _mm256_loadu_ps(c1 + j), sa = _mm256_loadu_ps(s1 + j);
            butterflyAvx<Inverse>(ca, sa, r0, i0, r1, i1);
            butterflyAvx<Inverse>(ca, sa, r2, i2, r3, i3);
            butterflyAvx<Inverse>(_mm256_loadu_ps(c2 + j), _mm256_loadu_ps(s2 + j), r0, i0, r2, i2);
            butterflyAvx<Inverse>(_mm256_loadu_ps(c2 + j + h), _mm256_loadu_ps(s2 + j + h), r1, i1,
                                  r3, i3);
            if (scale) {
                r0 = _mm256_mul_ps(r0, k), i0 = _mm256_mul_ps(i0, k);
                r1 = _mm256_mul_ps(r1, k), i1 = _mm256_mul_ps(i1, k);
                r2 = _mm256_mul_ps(r2, k), i2 = _mm256_mul_ps(i2, k);
                r3 = _mm256_mul_ps(r3, k), i3 = _mm256_mul_ps(i3, k);
            }
            _mm256_storeu_ps(dstRe + p0, r0), _mm256_storeu_ps(dstIm + p0, i0);
            _mm256_storeu_ps(dstRe + p1, r1), _mm256_storeu_ps(dstIm + p1, i1);
            _mm256_storeu_ps(dstRe + p2, r2), _mm256_storeu_ps(dstIm + p2, i2);
            _mm256_storeu_ps(dstRe + p3, r3), _mm256_storeu_ps(dstIm + p3, i3);
        }
    }
}

// Pass 1 with eight lanes: blocks b + {0, 1024, 512, 1536, 256, 1280, 768, 1792} (the
// bit reversal of the lane number), whose sources are eight neighbouring elements.
template <bool Inverse>
LOOM_AVX inline void firstPassAvx(const int32_t* bitReverse, const Twiddles& tw, const float* re,
                                  const float* im, float* workRe, float* workIm) {
    const __m256 c1 = _mm256_set1_ps(tw.c[1]), s1 = _mm256_set1_ps(tw.s[1]);
    const __m256 c20 = _mm256_set1_ps(tw.c[2]), s20 = _mm256_set1_ps(tw.s[2]);
    const __m256 c21 = _mm256_set1_ps(tw.c[3]), s21 = _mm256_set1_ps(tw.s[3]);
    __m256 c4[4], s4[4];
    for (int j = 0; j < 4; ++j) {
        c4[j] = _mm256_set1_ps(tw.c[4 + j]);
        s4[j] = _mm256_set1_ps(tw.s[4 + j]);
    }
    static const int kLaneBlock[8] = {0, 1024, 512, 1536, 256, 1280, 768, 1792};
    // Unrolled throughout, so that the sixteen vectors stay in registers.
    for (int b = 0; b < kFftSize / 8; b += 8) {
        __m256 r[8], i[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            const int src = bitReverse[b + m];
            r[m] = _mm256_loadu_ps(re + src);
            i[m] = _mm256_loadu_ps(im + src);
        }
#pragma GCC unroll 4
        for (int m = 0; m < 8; m += 2)
            butterflyAvx<Inverse>(c1, s1, r[m], i[m], r[m + 1], i[m + 1]);
#pragma GCC unroll 2
        for (int m = 0; m < 8; m += 4) {
            butterflyAvx<Inverse>(c20, s20, r[m], i[m], r[m + 2], i[m + 2]);
            butterflyAvx<Inverse>(c21, s21, r[m + 1], i[m + 1], r[m + 3], i[m + 3]);
        }
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m)
            butterflyAvx<Inverse>(c4[m], s4[m], r[m], i[m], r[m + 4], i[m + 4]);
        transpose8(r);
        transpose8(i);
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) {
            _mm256_store_ps(workRe + b + kLaneBlock[l], r[l]);
            _mm256_store_ps(workIm + b + kLaneBlock[l], i[l]);
        }
    }
}

template <bool Inverse>
LOOM_AVX void fftAvx(const int32_t* bitReverse, const float* cosTable, const float* sinTable,
                     float* re, float* im) {
    Twiddles local;
    const Twiddles& tw = stageTwiddlesAvx(cosTable, sinTable, local);
    alignas(32) float workRe[kFftSize];
    alignas(32) float workIm[kFftSize];
    firstPassAvx<Inverse>(bitReverse, tw, re, im, workRe, workIm);
    stagePairAvx<Inverse>(tw, 8, workRe, workIm, workRe, workIm, false);
    stagePairAvx<Inverse>(tw, 32, workRe, workIm, workRe, workIm, false);
    stagePairAvx<Inverse>(tw, 128, workRe, workIm, workRe, workIm, false);
    stagePairAvx<Inverse>(tw, 512, workRe, workIm, re, im, Inverse);
}

// ---- AVX-512 form: the stage pairs from half 32 on at sixteen lanes ------------------------

#define LOOM_AVX512 LOOM_TARGET_AVX512

template <bool Inverse>
LOOM_AVX512 inline void butterflyAvx512(__m512 c, __m512 sn, __m512& ur, __m512& ui, __m512& vr,
                                        __m512& vi) {
    __m512 tr, ti;
    if (!Inverse) {
        tr = _mm512_sub_ps(_mm512_mul_ps(c, vr), _mm512_mul_ps(sn, vi));
        ti = _mm512_add_ps(_mm512_mul_ps(c, vi), _mm512_mul_ps(sn, vr));
    } else {
        tr = _mm512_add_ps(_mm512_mul_ps(c, vr), _mm512_mul_ps(sn, vi));
        ti = _mm512_sub_ps(_mm512_mul_ps(c, vi), _mm512_mul_ps(sn, vr));
    }
    const __m512 nr = _mm512_sub_ps(ur, tr), ni = _mm512_sub_ps(ui, ti);
    ur = _mm512_add_ps(ur, tr);
    ui = _mm512_add_ps(ui, ti);
    vr = nr;
    vi = ni;
}

// stagePairAvx with sixteen butterflies per instruction (h >= 16).
template <bool Inverse>
LOOM_AVX512 void stagePairAvx512(const Twiddles& tw, int h, const float* srcRe, const float* srcIm,
                                 float* dstRe, float* dstIm, bool scale) {
    const float* c1 = tw.c + h;
    const float* s1 = tw.s + h;
    const float* c2 = tw.c + 2 * h;
    const float* s2 = tw.s + 2 * h;
    const __m512 k = _mm512_set1_ps(0.00048828125f);
    for (int s = 0; s < kFftSize; s += 4 * h) {
        for (int j = 0; j < h; j += 16) {
            const int p0 = s + j, p1 = p0 + h, p2 = p0 + 2 * h, p3 = p0 + 3 * h;
            __m512 r0 = _mm512_loadu_ps(srcRe + p0), i0 = _mm512_loadu_ps(srcIm + p0);
            __m512 r1 = _mm512_loadu_ps(srcRe + p1), i1 = _mm512_loadu_ps(srcIm + p1);
            __m512 r2 = _mm512_loadu_ps(srcRe + p2), i2 = _mm512_loadu_ps(srcIm + p2);
            __m512 r3 = _mm512_loadu_ps(srcRe + p3), i3 = _mm512_loadu_ps(srcIm + p3);
            const __m512 ca = _mm512_loadu_ps(c1 + j), sa = _mm512_loadu_ps(s1 + j);
            butterflyAvx512<Inverse>(ca, sa, r0, i0, r1, i1);
            butterflyAvx512<Inverse>(ca, sa, r2, i2, r3, i3);
            butterflyAvx512<Inverse>(_mm512_loadu_ps(c2 + j), _mm512_loadu_ps(s2 + j), r0, i0, r2,
                                     i2);
            butterflyAvx512<Inverse>(_mm512_loadu_ps(c2 + j + h), _mm512_loadu_ps(s2 + j + h), r1,
                                     i1, r3, i3);
            if (scale) {
                r0 = _mm512_mul_ps(r0, k), i0 = _mm512_mul_ps(i0, k);
                r1 = _mm512_mul_ps(r1, k), i1 = _mm512_mul_ps(i1, k);
                r2 = _mm512_mul_ps(r2, k), i2 = _mm512_mul_ps(i2, k);
                r3 = _mm512_mul_ps(r3, k), i3 = _mm512_mul_ps(i3, k);
            }
            _mm512_storeu_ps(dstRe + p0, r0), _mm512_storeu_ps(dstIm + p0, i0);
            _mm512_storeu_ps(dstRe + p1, r1), _mm512_storeu_ps(dstIm + p1, i1);
            _mm512_storeu_ps(dstRe + p2, r2), _mm512_storeu_ps(dstIm + p2, i2);
            _mm512_storeu_ps(dstRe + p3, r3), _mm512_storeu_ps(dstIm + p3, i3);
        }
    }
}

// The AVX form's first pass and (8, 16) pair, then the wider pairs.
template <bool Inverse>
LOOM_AVX512 void fftAvx512(const int32_t* bitReverse, const float* cosTable, const float* sinTable,
                           float* re, float* im) {
    Twiddles local;
    const Twiddles& tw = stageTwiddlesAvx(cosTable, sinTable, local);
    alignas(64) float workRe[kFftSize];
    alignas(64) float workIm[kFftSize];
    firstPassAvx<Inverse>(bitReverse, tw, re, im, workRe, workIm);
    stagePairAvx<Inverse>(tw, 8, workRe, workIm, workRe, workIm, false);
    stagePairAvx512<Inverse>(tw, 32, workRe, workIm, workRe, workIm, false);
    stagePairAvx512<Inverse>(tw, 128, workRe, workIm, workRe, workIm, false);
    stagePairAvx512<Inverse>(tw, 512, workRe, workIm, re, im, Inverse);
}

} // namespace

void fft2048Sse2(const int32_t* bitReverse, const float* cosTable, const float* sinTable, float* re,
                 float* im, bool inverse) {
    if (inverse)
        fftSse2<true>(bitReverse, cosTable, sinTable, re, im);
    else
        fftSse2<false>(bitReverse, cosTable, sinTable, re, im);
}

void fft2048Avx(const int32_t* bitReverse, const float* cosTable, const float* sinTable, float* re,
                float* im, bool inverse) {
    if (inverse)
        fftAvx<true>(bitReverse, cosTable, sinTable, re, im);
    else
        fftAvx<false>(bitReverse, cosTable, sinTable, re, im);
}

void fft2048Avx512(const int32_t* bitReverse, const float* cosTable, const float* sinTable,
                   float* re, float* im, bool inverse) {
    if (inverse)
        fftAvx512<true>(bitReverse, cosTable, sinTable, re, im);
    else
        fftAvx512<false>(bitReverse, cosTable, sinTable, re, im);
}

void fft2048(const int32_t* bitReverse, const float* cosTable, const float* sinTable, float* re,
             float* im, bool inverse) {
    switch (simdLevel()) {
    case SimdLevel::Avx512: return fft2048Avx512(bitReverse, cosTable, sinTable, re, im, inverse);
    case SimdLevel::Avx2: return fft2048Avx(bitReverse, cosTable, sinTable, re, im, inverse);
    case SimdLevel::Sse2: break;
    }
    fft2048Sse2(bitReverse, cosTable, sinTable, re, im, inverse);
}

} // namespace loom
