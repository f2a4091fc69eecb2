#include "dsp/fft.h"

#include <emmintrin.h>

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

template <bool Inverse>
void fftSse2(const int32_t* bitReverse, const float* cosTable, const float* sinTable, float* re,
             float* im) {
    Twiddles tw;
    buildStageTwiddles(cosTable, sinTable, tw);

    for (int i = 0; i < kFftSize; ++i) {
        const int j = bitReverse[i];
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }

    // Stages 1 and 2 (half 1 and 2), eight points per pass.
    {
        const __m128 c1 = _mm_set1_ps(tw.c[1]), s1 = _mm_set1_ps(tw.s[1]);
        const __m128 c2 = _mm_setr_ps(tw.c[2], tw.c[3], tw.c[2], tw.c[3]);
        const __m128 s2 = _mm_setr_ps(tw.s[2], tw.s[3], tw.s[2], tw.s[3]);
        for (int b = 0; b < kFftSize; b += 8) {
            const __m128 ar = _mm_loadu_ps(re + b), br = _mm_loadu_ps(re + b + 4);
            const __m128 ai = _mm_loadu_ps(im + b), bi = _mm_loadu_ps(im + b + 4);
            // half 1: pairs (0,1), (2,3), ...: u = even points, v = odd points.
            __m128 ur = _mm_shuffle_ps(ar, br, _MM_SHUFFLE(2, 0, 2, 0));
            __m128 vr = _mm_shuffle_ps(ar, br, _MM_SHUFFLE(3, 1, 3, 1));
            __m128 ui = _mm_shuffle_ps(ai, bi, _MM_SHUFFLE(2, 0, 2, 0));
            __m128 vi = _mm_shuffle_ps(ai, bi, _MM_SHUFFLE(3, 1, 3, 1));
            butterfly<Inverse>(c1, s1, ur, ui, vr, vi);
            // Now ur = (x0, x2, x4, x6), vr = (x1, x3, x5, x7) of the updated frame.
            // half 2: blocks (0,1 | 2,3) and (4,5 | 6,7): u = (x0, x1, x4, x5), v = (x2, x3, x6, x7).
            const __m128 lo_r = _mm_unpacklo_ps(ur, vr); // x0 x1 x2 x3
            const __m128 hi_r = _mm_unpackhi_ps(ur, vr); // x4 x5 x6 x7
            const __m128 lo_i = _mm_unpacklo_ps(ui, vi);
            const __m128 hi_i = _mm_unpackhi_ps(ui, vi);
            __m128 u2r = _mm_movelh_ps(lo_r, hi_r);
            __m128 v2r = _mm_movehl_ps(hi_r, lo_r);
            __m128 u2i = _mm_movelh_ps(lo_i, hi_i);
            __m128 v2i = _mm_movehl_ps(hi_i, lo_i);
            butterfly<Inverse>(c2, s2, u2r, u2i, v2r, v2i);
            _mm_storeu_ps(re + b, _mm_movelh_ps(u2r, v2r));
            _mm_storeu_ps(re + b + 4, _mm_movehl_ps(v2r, u2r));
            _mm_storeu_ps(im + b, _mm_movelh_ps(u2i, v2i));
            _mm_storeu_ps(im + b + 4, _mm_movehl_ps(v2i, u2i));
        }
    }

    for (int half = 4; half < kFftSize; half <<= 1) {
        const float* tc = tw.c + half;
        const float* ts = tw.s + half;
        for (int s = 0; s < kFftSize; s += 2 * half) {
            float* r0 = re + s;
            float* i0 = im + s;
            float* r1 = r0 + half;
            float* i1 = i0 + half;
            for (int j = 0; j < half; j += 4) {
                const __m128 c = _mm_load_ps(tc + j), sn = _mm_load_ps(ts + j);
                __m128 ur = _mm_loadu_ps(r0 + j), ui = _mm_loadu_ps(i0 + j);
                __m128 vr = _mm_loadu_ps(r1 + j), vi = _mm_loadu_ps(i1 + j);
                butterfly<Inverse>(c, sn, ur, ui, vr, vi);
                _mm_storeu_ps(r0 + j, ur);
                _mm_storeu_ps(i0 + j, ui);
                _mm_storeu_ps(r1 + j, vr);
                _mm_storeu_ps(i1 + j, vi);
            }
        }
    }

    if (Inverse) {
        const __m128 scale = _mm_set1_ps(0.00048828125f);
        for (int i = 0; i < kFftSize; i += 4) {
            _mm_storeu_ps(re + i, _mm_mul_ps(_mm_loadu_ps(re + i), scale));
            _mm_storeu_ps(im + i, _mm_mul_ps(_mm_loadu_ps(im + i), scale));
        }
    }
}

} // namespace

void fft2048Sse2(const int32_t* bitReverse, const float* cosTable, const float* sinTable,
                 float* re, float* im, bool inverse) {
    if (inverse) fftSse2<true>(bitReverse, cosTable, sinTable, re, im);
    else fftSse2<false>(bitReverse, cosTable, sinTable, re, im);
}

void fft2048(const int32_t* bitReverse, const float* cosTable, const float* sinTable, float* re,
             float* im, bool inverse) {
    fft2048Sse2(bitReverse, cosTable, sinTable, re, im, inverse);
}

} // namespace loom
