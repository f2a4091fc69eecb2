#pragma once
// What the vocoder's per-bin loops need beyond dsp/lanes.h, for each lane type L: the lanes
// as two halves of doubles (each half of L's float lanes widened), masked whole turns for the
// phase wraps, a sign flip and a lane reversal. Every operation is the same IEEE operation
// per lane at every width, so the widths agree bit for bit.
//
// Real-time safe: inline register arithmetic only. The AVX2 and AVX-512 forms only from code
// built for them, after checking the CPU.
#include "dsp/lanes.h"

namespace loom {

template <typename L> struct BinLanes;

template <> struct BinLanes<Lanes4> {
    using V = __m128;
    using D = __m128d; // two doubles: half of the four lanes
    LOOM_LANES_INLINE static D setD(double v) { return _mm_set1_pd(v); }
    LOOM_LANES_INLINE static D loadD(const double* p) { return _mm_loadu_pd(p); }
    LOOM_LANES_INLINE static D lowD(V v) { return _mm_cvtps_pd(v); }
    LOOM_LANES_INLINE static D highD(V v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
    LOOM_LANES_INLINE static V narrow(D lo, D hi) {
        return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    }
    LOOM_LANES_INLINE static D addD(D a, D b) { return _mm_add_pd(a, b); }
    LOOM_LANES_INLINE static D subD(D a, D b) { return _mm_sub_pd(a, b); }
    // turn where a >= b (or a < b), +0 elsewhere.
    LOOM_LANES_INLINE static D turnIfAtLeastD(D a, D b, D turn) {
        return _mm_and_pd(_mm_cmpge_pd(a, b), turn);
    }
    LOOM_LANES_INLINE static D turnIfBelowD(D a, D b, D turn) {
        return _mm_and_pd(_mm_cmplt_pd(a, b), turn);
    }
    LOOM_LANES_INLINE static V turnIfAtLeast(V a, V b, V turn) {
        return _mm_and_ps(_mm_cmpge_ps(a, b), turn);
    }
    LOOM_LANES_INLINE static V turnIfBelow(V a, V b, V turn) {
        return _mm_and_ps(_mm_cmplt_ps(a, b), turn);
    }
    LOOM_LANES_INLINE static V flipSign(V v) { return _mm_xor_ps(v, _mm_set1_ps(-0.0f)); }
    LOOM_LANES_INLINE static V reverse(V v) { return _mm_shuffle_ps(v, v, 0x1B); }
};

#if defined(__AVX2__)
template <> struct BinLanes<Lanes8> {
    using V = __m256;
    using D = __m256d;
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static D setD(double v) { return _mm256_set1_pd(v); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static D loadD(const double* p) {
        return _mm256_loadu_pd(p);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static D lowD(V v) {
        return _mm256_cvtps_pd(_mm256_castps256_ps128(v));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static D highD(V v) {
        return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V narrow(D lo, D hi) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)),
                                    _mm256_cvtpd_ps(hi), 1);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static D addD(D a, D b) { return _mm256_add_pd(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static D subD(D a, D b) { return _mm256_sub_pd(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static D turnIfAtLeastD(D a, D b, D turn) {
        return _mm256_and_pd(_mm256_cmp_pd(a, b, _CMP_GE_OQ), turn);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static D turnIfBelowD(D a, D b, D turn) {
        return _mm256_and_pd(_mm256_cmp_pd(a, b, _CMP_LT_OQ), turn);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V turnIfAtLeast(V a, V b, V turn) {
        return _mm256_and_ps(_mm256_cmp_ps(a, b, _CMP_GE_OQ), turn);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V turnIfBelow(V a, V b, V turn) {
        return _mm256_and_ps(_mm256_cmp_ps(a, b, _CMP_LT_OQ), turn);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V flipSign(V v) {
        return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V reverse(V v) {
        return _mm256_permutevar8x32_ps(v, _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
};
#endif

// A masked whole turn is the turn or +0, as the and-forms above give it.
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
template <> struct BinLanes<Lanes16> {
    using V = __m512;
    using D = __m512d;
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static D setD(double v) { return _mm512_set1_pd(v); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static D loadD(const double* p) {
        return _mm512_loadu_pd(p);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static D lowD(V v) {
        return _mm512_cvtps_pd(_mm512_castps512_ps256(v));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static D highD(V v) {
        return _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V narrow(D lo, D hi) {
        return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)), _mm512_cvtpd_ps(hi),
                                  1);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static D addD(D a, D b) { return _mm512_add_pd(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static D subD(D a, D b) { return _mm512_sub_pd(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static D turnIfAtLeastD(D a, D b, D turn) {
        return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(a, b, _CMP_GE_OQ), turn);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static D turnIfBelowD(D a, D b, D turn) {
        return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(a, b, _CMP_LT_OQ), turn);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V turnIfAtLeast(V a, V b, V turn) {
        return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(a, b, _CMP_GE_OQ), turn);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V turnIfBelow(V a, V b, V turn) {
        return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(a, b, _CMP_LT_OQ), turn);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V flipSign(V v) {
        return _mm512_xor_ps(v, _mm512_set1_ps(-0.0f));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V reverse(V v) {
        return _mm512_permutexvar_ps(
            _mm512_set_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), v);
    }
};
#endif

} // namespace loom
