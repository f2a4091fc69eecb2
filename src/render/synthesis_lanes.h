#pragma once
// Four lanes of single precision for the synthesis: the SSE2 form of the per-frame body and
// the exact fmod. Baseline x86-64 only; the eight-lane form lives in the AVX2 file.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>

namespace loom {
namespace synth {

// Each operator is one IEEE operation per lane (no fused multiply-add anywhere), so a lane
// computes exactly what the scalar expression written the same way would, at any width.
struct F4 {
    __m128 v;
    static constexpr int kLanes = 4;
    F4() = default;
    F4(__m128 x) : v(x) {}
    explicit F4(float x) : v(_mm_set1_ps(x)) {}
    static F4 load(const float* p) { return _mm_loadu_ps(p); }
    static __m128 nonZero(F4 a) { return _mm_cmpneq_ps(a.v, _mm_setzero_ps()); }
    static __m128 geq(F4 a, F4 b) { return _mm_cmpge_ps(a.v, b.v); }
    // cos and sin of atan2(im, re) without the angle. A zero bin keeps atan2's convention:
    // angle 0 (or pi for a negative-zero real part).
    static void unitPhasor(F4 re, F4 im, F4 mag, float* cosOut, float* sinOut) {
        const __m128 zero = _mm_cmpeq_ps(mag.v, _mm_setzero_ps());
        const __m128 safe =
            _mm_or_ps(_mm_and_ps(zero, _mm_set1_ps(1.0f)), _mm_andnot_ps(zero, mag.v));
        const __m128 signOne = _mm_or_ps(_mm_and_ps(re.v, _mm_set1_ps(-0.0f)), _mm_set1_ps(1.0f));
        const __m128 c = _mm_div_ps(re.v, safe), s = _mm_div_ps(im.v, safe);
        _mm_storeu_ps(cosOut, _mm_or_ps(_mm_and_ps(zero, signOne), _mm_andnot_ps(zero, c)));
        _mm_storeu_ps(sinOut, _mm_andnot_ps(zero, s));
    }
};
inline F4 f4(float x) { return F4(x); }
inline F4 ld(const float* p) { return F4::load(p); }
inline void st(float* p, F4 a) { _mm_storeu_ps(p, a.v); }
inline F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline F4 operator/(F4 a, F4 b) { return {_mm_div_ps(a.v, b.v)}; }
// std::max(a, b) is (a < b) ? b : a, std::min(a, b) is (b < a) ? b : a.
inline F4 vmax(F4 a, F4 b) { return {_mm_max_ps(b.v, a.v)}; }
inline F4 vmin(F4 a, F4 b) { return {_mm_min_ps(b.v, a.v)}; }
inline F4 vclamp(F4 x, float lo, float hi) { return vmin(vmax(x, F4(lo)), F4(hi)); }
inline F4 vabs(F4 a) { return {_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)}; }
inline F4 vsqrt(F4 a) { return {_mm_sqrt_ps(a.v)}; }
inline F4 sel(__m128 mask, F4 a, F4 b) {
    return {_mm_or_ps(_mm_and_ps(mask, a.v), _mm_andnot_ps(mask, b.v))};
}

template <typename Fn> inline F4 perLane2(F4 x, F4 y, Fn fn) {
    alignas(16) float v[4], w[4];
    _mm_store_ps(v, x.v);
    _mm_store_ps(w, y.v);
    for (int i = 0; i < 4; ++i) v[i] = fn(v[i], w[i]);
    return {_mm_load_ps(v)};
}

// fmod(x, y) of four lanes, bit for bit as std::fmod. x − trunc(x / y)·y is exact in double
// while |x / y| < 2^26 (the product needs at most 24 + 26 bits, the difference spans at most
// 53); a quotient rounded up across an integer is corrected by one step of |y|. Lanes outside
// that range (or with y infinite, zero or NaN) send the group through libm.
inline __m128d fmodHalf(__m128d x, __m128d y, __m128d& bad) {
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m128d q = _mm_div_pd(x, y);
    const __m128d ay = _mm_and_pd(y, absMask);
    bad = _mm_or_pd(_mm_cmpnlt_pd(_mm_and_pd(q, absMask), _mm_set1_pd(67108864.0)),
                    _mm_cmpeq_pd(ay, _mm_set1_pd(HUGE_VAL)));
    const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(q));
    __m128d r = _mm_sub_pd(x, _mm_mul_pd(t, y));
    const __m128d zero = _mm_setzero_pd();
    const __m128d neg = _mm_cmplt_pd(x, zero);
    const __m128d negAy = _mm_sub_pd(zero, ay);
    auto pick = [](__m128d m, __m128d a, __m128d b) {
        return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
    };
    const __m128d up = pick(neg, _mm_cmple_pd(r, negAy), _mm_cmplt_pd(r, zero));
    const __m128d down = pick(neg, _mm_cmpgt_pd(r, zero), _mm_cmpge_pd(r, ay));
    r = _mm_add_pd(r, _mm_and_pd(up, ay));
    return _mm_sub_pd(r, _mm_and_pd(down, ay));
}
inline F4 fmodExact4(F4 x, F4 y) {
    __m128d badLo, badHi;
    const __m128d lo = fmodHalf(_mm_cvtps_pd(x.v), _mm_cvtps_pd(y.v), badLo);
    const __m128d hi = fmodHalf(_mm_cvtps_pd(_mm_movehl_ps(x.v, x.v)),
                                _mm_cvtps_pd(_mm_movehl_ps(y.v, y.v)), badHi);
    if (_mm_movemask_pd(_mm_or_pd(badLo, badHi)))
        return perLane2(x, y, [](float a, float b) { return std::fmod(a, b); });
    const __m128 r = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    // The result has the sign of x, also when it is zero.
    const __m128 sign = _mm_set1_ps(-0.0f);
    return {_mm_or_ps(_mm_andnot_ps(sign, r), _mm_and_ps(sign, x.v))};
}

} // namespace synth
} // namespace loom
