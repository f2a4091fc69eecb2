// The synthesis frame on eight AVX2 lanes, run only where the CPU has AVX2. Everything
// between the target pragmas is built for AVX2; the headers above it are not.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dsp/fusion_kernel.h"
#include "dsp/vector_math.h"
#include "render/synthesis_frame.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "render/synthesis_body.h"

namespace loom {
namespace {

// Eight lanes, the same operations as the four-lane form lane by lane.
struct F8 {
    __m256 v;
    static constexpr int kLanes = 8;
    F8() = default;
    F8(__m256 x) : v(x) {}
    explicit F8(float x) : v(_mm256_set1_ps(x)) {}
    static F8 load(const float* p) { return _mm256_loadu_ps(p); }
    static __m256 nonZero(F8 a) { return _mm256_cmp_ps(a.v, _mm256_setzero_ps(), _CMP_NEQ_UQ); }
    static __m256 geq(F8 a, F8 b) { return _mm256_cmp_ps(a.v, b.v, _CMP_GE_OS); }
    static void unitPhasor(F8 re, F8 im, F8 mag, float* cosOut, float* sinOut) {
        const __m256 zero = _mm256_cmp_ps(mag.v, _mm256_setzero_ps(), _CMP_EQ_OQ);
        const __m256 safe =
            _mm256_or_ps(_mm256_and_ps(zero, _mm256_set1_ps(1.0f)), _mm256_andnot_ps(zero, mag.v));
        const __m256 signOne =
            _mm256_or_ps(_mm256_and_ps(re.v, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(1.0f));
        const __m256 c = _mm256_div_ps(re.v, safe), s = _mm256_div_ps(im.v, safe);
        _mm256_storeu_ps(cosOut,
                         _mm256_or_ps(_mm256_and_ps(zero, signOne), _mm256_andnot_ps(zero, c)));
        _mm256_storeu_ps(sinOut, _mm256_andnot_ps(zero, s));
    }
};
inline void st(float* p, F8 a) { _mm256_storeu_ps(p, a.v); }
inline F8 operator+(F8 a, F8 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline F8 operator-(F8 a, F8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline F8 operator*(F8 a, F8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline F8 operator/(F8 a, F8 b) { return {_mm256_div_ps(a.v, b.v)}; }
inline F8 vmax(F8 a, F8 b) { return {_mm256_max_ps(b.v, a.v)}; }
inline F8 vmin(F8 a, F8 b) { return {_mm256_min_ps(b.v, a.v)}; }
inline F8 vclamp(F8 x, float lo, float hi) { return vmin(vmax(x, F8(lo)), F8(hi)); }
inline F8 vabs(F8 a) { return {_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)}; }
inline F8 vsqrt(F8 a) { return {_mm256_sqrt_ps(a.v)}; }
inline F8 sel(__m256 mask, F8 a, F8 b) {
    return {_mm256_or_ps(_mm256_and_ps(mask, a.v), _mm256_andnot_ps(mask, b.v))};
}

// fmodHalf on four doubles.
inline __m256d fmodQuad(__m256d x, __m256d y, __m256d& bad) {
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m256d q = _mm256_div_pd(x, y);
    const __m256d ay = _mm256_and_pd(y, absMask);
    bad = _mm256_or_pd(
        _mm256_cmp_pd(_mm256_and_pd(q, absMask), _mm256_set1_pd(67108864.0), _CMP_NLT_UQ),
        _mm256_cmp_pd(ay, _mm256_set1_pd(HUGE_VAL), _CMP_EQ_OQ));
    const __m256d t = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(q));
    __m256d r = _mm256_sub_pd(x, _mm256_mul_pd(t, y));
    const __m256d zero = _mm256_setzero_pd();
    const __m256d neg = _mm256_cmp_pd(x, zero, _CMP_LT_OS);
    const __m256d negAy = _mm256_sub_pd(zero, ay);
    auto pick = [](__m256d m, __m256d a, __m256d b) {
        return _mm256_or_pd(_mm256_and_pd(m, a), _mm256_andnot_pd(m, b));
    };
    const __m256d up =
        pick(neg, _mm256_cmp_pd(r, negAy, _CMP_LE_OS), _mm256_cmp_pd(r, zero, _CMP_LT_OS));
    const __m256d down =
        pick(neg, _mm256_cmp_pd(r, zero, _CMP_GT_OS), _mm256_cmp_pd(r, ay, _CMP_GE_OS));
    r = _mm256_add_pd(r, _mm256_and_pd(up, ay));
    return _mm256_sub_pd(r, _mm256_and_pd(down, ay));
}
inline __m256 fmodExact8(__m256 x, __m256 y) {
    __m256d badLo, badHi;
    const __m256d lo = fmodQuad(_mm256_cvtps_pd(_mm256_castps256_ps128(x)),
                                _mm256_cvtps_pd(_mm256_castps256_ps128(y)), badLo);
    const __m256d hi = fmodQuad(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)),
                                _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1)), badHi);
    if (_mm256_movemask_pd(_mm256_or_pd(badLo, badHi))) {
        alignas(32) float v[8], w[8];
        _mm256_store_ps(v, x);
        _mm256_store_ps(w, y);
        for (int i = 0; i < 8; ++i) v[i] = std::fmod(v[i], w[i]);
        return _mm256_load_ps(v);
    }
    const __m256 r =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    return _mm256_or_ps(_mm256_andnot_ps(sign, r), _mm256_and_ps(sign, x));
}

// The four-lane file's vector math, eight lanes wide: every function does the four-lane
// operations lane by lane, so the values are the same bit for bit.
struct VectorMath8 : PhasorPhase<F8> {
    using Vec = F8;
    static F8 exp(F8 x) { return vm::exp<Lanes8>(x.v); }
    static F8 tanh(F8 x) { return vm::tanh<Lanes8>(x.v); }
    static F8 atan(F8 x) { return vm::atan<Lanes8>(x.v); }
    static F8 atan2(F8 y, F8 x) { return vm::atan2<Lanes8>(y.v, x.v); }
    static void powPair(F8 x, float y1, float y2, F8& r1, F8& r2) {
        const __m256d lo = vm::log2d<Lanes8>(_mm256_cvtps_pd(_mm256_castps256_ps128(x.v)));
        const __m256d hi = vm::log2d<Lanes8>(_mm256_cvtps_pd(_mm256_extractf128_ps(x.v, 1)));
        const __m256d a = _mm256_set1_pd(y1), b = _mm256_set1_pd(y2);
        auto narrow = [](__m256d l, __m256d h) {
            return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(l)),
                                        _mm256_cvtpd_ps(h), 1);
        };
        r1.v = narrow(vm::exp2d<Lanes8>(_mm256_mul_pd(a, lo)),
                      vm::exp2d<Lanes8>(_mm256_mul_pd(a, hi)));
        r2.v = narrow(vm::exp2d<Lanes8>(_mm256_mul_pd(b, lo)),
                      vm::exp2d<Lanes8>(_mm256_mul_pd(b, hi)));
    }
    static F8 powOfAtLeastOne(F8 x, float y) {
        return vm::exp<Lanes8>(_mm256_mul_ps(_mm256_set1_ps(y), vm::log<Lanes8>(x.v)));
    }
    static void sinCos(F8 x, F8& s, F8& c) { vm::sinCos<Lanes8>(x.v, s.v, c.v); }
    static F8 fmod(F8 x, F8 y) { return fmodExact8(x.v, y.v); }
};

} // namespace

void synthesisFrameEightLanes(const Shared& sh, Channel& ch, size_t t, const FrameScalars& fs) {
    synthesisFrame<VectorMath8>(sh, ch, t, fs);
}

void fmodExactEightLanes(const float* x, const float* y, float* out, size_t n) {
    for (size_t i = 0; i < n; i += 8)
        _mm256_storeu_ps(out + i, fmodExact8(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
}

} // namespace loom

#pragma GCC pop_options
