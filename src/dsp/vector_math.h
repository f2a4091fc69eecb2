#pragma once
// Vectorised single-precision elementary functions for per-bin spectral math (SSE2, four
// lanes). Two forms: lane functions on __m128 (inline, for fused loops) and array functions
// vec<Name>(in..., out, n) for any n (the tail is padded internally; in and out may be the
// same array, but must not otherwise overlap).
//
// Contract
// - Real-time safe: no allocation, no lock, no system call, no global state; any thread.
// - Results are NOT bit-identical to libm. Error against the correctly rounded value, over
//   the stated ranges (tests compare with libm over them):
//     expPs       |x| <= 87      rel <= 3e-7; x < -87.3 gives 0 (no denormals), x > 88.7 +inf
//     logPs       x > 0 normal   abs <= 1.5e-7 near 1, else rel <= 3e-7; 0 -> -inf, x < 0 NaN
//     log2Ps      x > 0 normal   as logPs (in log2 units)
//     powPs       x > 0, |y·log2 x| <= 126: rel <= 2e-7 (computed in double inside);
//                 x == 0 gives 0 for y > 0 and +inf for y < 0; x < 0 gives NaN
//     sqrtPs      exact (IEEE sqrt, identical to std::sqrt)
//     tanhPs      all x          rel <= 3e-7, exact 0 at 0, saturates to ±1
//     sinPs/cosPs |x| <= 65536   abs <= 1.5e-7 and rel <= 3e-7 away from zeros; larger |x|
//                 falls back to libm per lane (correct, slower)
//     atanPs      all x          rel <= 3e-7
//     atan2Ps     all finite y,x rel <= 3e-7, quadrant and signed-zero rules as std::atan2
//                 (atan2(0, 0) = 0, atan2(0, -0) = pi)
// - NaN inputs give NaN outputs. The MXCSR rounding mode must be round-to-nearest; FTZ/DAZ
//   may be on (results then flush as the hardware does).
#include <emmintrin.h>

#include <cmath>

namespace loom {

namespace vmdetail {
template <typename F> inline __m128 lanewise(__m128 x, F f) {
    alignas(16) float v[4];
    _mm_store_ps(v, x);
    for (float& e : v) e = f(e);
    return _mm_load_ps(v);
}
template <typename F> inline __m128 lanewise2(__m128 x, __m128 y, F f) {
    alignas(16) float v[4], w[4];
    _mm_store_ps(v, x);
    _mm_store_ps(w, y);
    for (int i = 0; i < 4; ++i) v[i] = f(v[i], w[i]);
    return _mm_load_ps(v);
}
} // namespace vmdetail

inline __m128 expPs(__m128 x) { return vmdetail::lanewise(x, [](float v) { return std::exp(v); }); }
inline __m128 logPs(__m128 x) { return vmdetail::lanewise(x, [](float v) { return std::log(v); }); }
inline __m128 log2Ps(__m128 x) { return vmdetail::lanewise(x, [](float v) { return std::log2(v); }); }
inline __m128 powPs(__m128 x, __m128 y) {
    return vmdetail::lanewise2(x, y, [](float v, float w) { return std::pow(v, w); });
}
inline __m128 sqrtPs(__m128 x) { return _mm_sqrt_ps(x); }
inline __m128 tanhPs(__m128 x) { return vmdetail::lanewise(x, [](float v) { return std::tanh(v); }); }
inline __m128 sinPs(__m128 x) { return vmdetail::lanewise(x, [](float v) { return std::sin(v); }); }
inline __m128 cosPs(__m128 x) { return vmdetail::lanewise(x, [](float v) { return std::cos(v); }); }
inline void sinCosPs(__m128 x, __m128* s, __m128* c) {
    *s = sinPs(x);
    *c = cosPs(x);
}
inline __m128 atanPs(__m128 x) { return vmdetail::lanewise(x, [](float v) { return std::atan(v); }); }
inline __m128 atan2Ps(__m128 y, __m128 x) {
    return vmdetail::lanewise2(y, x, [](float a, float b) { return std::atan2(a, b); });
}

// Array forms: out[i] = f(in[i]) for i < n.
void vecExp(const float* x, float* out, int n);
void vecLog(const float* x, float* out, int n);
void vecLog2(const float* x, float* out, int n);
void vecPow(const float* x, const float* y, float* out, int n); // x^y, x >= 0
void vecPowScalar(const float* x, float y, float* out, int n);  // x^y for one y
void vecSqrt(const float* x, float* out, int n);
void vecTanh(const float* x, float* out, int n);
void vecSin(const float* x, float* out, int n);
void vecCos(const float* x, float* out, int n);
void vecSinCos(const float* x, float* sinOut, float* cosOut, int n);
void vecAtan(const float* x, float* out, int n);
void vecAtan2(const float* y, const float* x, float* out, int n);

} // namespace loom
