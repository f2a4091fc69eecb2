/*
 * Array entry points that each fetch a table of kernels for four, eight or sixteen lanes and
 * forward their arguments to it unchanged, so tail padding and special values are left to the
 * kernels.
 */
#include "dsp/vector_math.h"

#include "dsp/vector_math_lanes.h"

namespace loom {

namespace {
// The choice is made again on every call and nothing is cached here.
const VecMathLanes& lanes() {
    return forSimdLevel(kVecMathLanes4, kVecMathLanes8, kVecMathLanes16);
}
} // namespace

void vecExp(const float* x, float* out, int n) { lanes().exp(x, out, n); }
void vecLog(const float* x, float* out, int n) { lanes().log(x, out, n); }
void vecLog2(const float* x, float* out, int n) { lanes().log2(x, out, n); }
void vecPow(const float* x, const float* y, float* out, int n) { lanes().pow(x, y, out, n); }
void vecPowScalar(const float* x, float y, float* out, int n) { lanes().powScalar(x, y, out, n); }
void vecSqrt(const float* x, float* out, int n) { lanes().sqrt(x, out, n); }
void vecTanh(const float* x, float* out, int n) { lanes().tanh(x, out, n); }
void vecSin(const float* x, float* out, int n) { lanes().sin(x, out, n); }
void vecCos(const float* x, float* out, int n) { lanes().cos(x, out, n); }
void vecSinCos(const float* x, float* sinOut, float* cosOut, int n) {
    lanes().sinCos(x, sinOut, cosOut, n);
}
void vecAtan(const float* x, float* out, int n) { lanes().atan(x, out, n); }
// The order is y, then x: (1, 0) gives pi/2, while swapped arguments would give 0.
void vecAtan2(const float* y, const float* x, float* out, int n) { lanes().atan2(y, x, out, n); }

} // namespace loom
