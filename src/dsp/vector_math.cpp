#include "dsp/vector_math.h"

namespace loom {

namespace {
// Applies a lane function over an array; the tail goes through a padded register.
template <typename F> inline void unary(const float* x, float* out, int n, F f) {
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, f(_mm_loadu_ps(x + i)));
    if (i < n) {
        alignas(16) float v[4] = {0, 0, 0, 0};
        for (int j = 0; j < n - i; ++j) v[j] = x[i + j];
        _mm_store_ps(v, f(_mm_load_ps(v)));
        for (int j = 0; j < n - i; ++j) out[i + j] = v[j];
    }
}
template <typename F> inline void binary(const float* x, const float* y, float* out, int n, F f) {
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, f(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
    if (i < n) {
        alignas(16) float v[4] = {1, 1, 1, 1}, w[4] = {1, 1, 1, 1};
        for (int j = 0; j < n - i; ++j) {
            v[j] = x[i + j];
            w[j] = y[i + j];
        }
        _mm_store_ps(v, f(_mm_load_ps(v), _mm_load_ps(w)));
        for (int j = 0; j < n - i; ++j) out[i + j] = v[j];
    }
}
} // namespace

void vecExp(const float* x, float* out, int n) { unary(x, out, n, expPs); }
void vecLog(const float* x, float* out, int n) { unary(x, out, n, logPs); }
void vecLog2(const float* x, float* out, int n) { unary(x, out, n, log2Ps); }
void vecPow(const float* x, const float* y, float* out, int n) { binary(x, y, out, n, powPs); }
void vecPowScalar(const float* x, float y, float* out, int n) {
    const __m128 yy = _mm_set1_ps(y);
    unary(x, out, n, [yy](__m128 v) { return powPs(v, yy); });
}
void vecSqrt(const float* x, float* out, int n) { unary(x, out, n, sqrtPs); }
void vecTanh(const float* x, float* out, int n) { unary(x, out, n, tanhPs); }
void vecSin(const float* x, float* out, int n) { unary(x, out, n, sinPs); }
void vecCos(const float* x, float* out, int n) { unary(x, out, n, cosPs); }
void vecSinCos(const float* x, float* sinOut, float* cosOut, int n) {
    for (int i = 0; i < n; i += 4) {
        const int m = n - i < 4 ? n - i : 4;
        alignas(16) float v[4] = {0, 0, 0, 0}, s[4], c[4];
        for (int j = 0; j < m; ++j) v[j] = x[i + j];
        __m128 vs, vc;
        sinCosPs(_mm_load_ps(v), &vs, &vc);
        _mm_store_ps(s, vs);
        _mm_store_ps(c, vc);
        for (int j = 0; j < m; ++j) {
            sinOut[i + j] = s[j];
            cosOut[i + j] = c[j];
        }
    }
}
void vecAtan(const float* x, float* out, int n) { unary(x, out, n, atanPs); }
void vecAtan2(const float* y, const float* x, float* out, int n) { binary(y, x, out, n, atan2Ps); }

} // namespace loom
