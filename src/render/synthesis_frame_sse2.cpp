// The synthesis frame on four SSE2 lanes, the form every x86-64 CPU runs.
#include "dsp/fusion_kernel.h"
#include "dsp/vector_math.h"
#include "render/synthesis_body.h"
#include "render/synthesis_frame.h"
#include "render/synthesis_lanes.h"

namespace loom {
namespace {

using synth::F4;

// The vectorised elementary functions (within a few ulp of libm; fmod stays exact).
struct VectorMath : PhasorPhase<F4> {
    using Vec = F4;
    static F4 exp(F4 x) { return {expPs(x.v)}; }
    static F4 tanh(F4 x) { return {tanhPs(x.v)}; }
    static F4 atan(F4 x) { return {atanPs(x.v)}; }
    static F4 atan2(F4 y, F4 x) { return {atan2Ps(y.v, x.v)}; }
    // Two powers of one positive base from one double-precision log: the loudness measure
    // needs G^1.81 and G^2.3 with G down to 1e-4, where a single-precision log would cost
    // several ulp.
    static void powPair(F4 x, float y1, float y2, F4& r1, F4& r2) {
        const __m128d lo = vmdetail::log2Pd(_mm_cvtps_pd(x.v));
        const __m128d hi = vmdetail::log2Pd(_mm_cvtps_pd(_mm_movehl_ps(x.v, x.v)));
        const __m128d a = _mm_set1_pd(y1), b = _mm_set1_pd(y2);
        r1.v = _mm_movelh_ps(_mm_cvtpd_ps(vmdetail::exp2Pd(_mm_mul_pd(a, lo))),
                             _mm_cvtpd_ps(vmdetail::exp2Pd(_mm_mul_pd(a, hi))));
        r2.v = _mm_movelh_ps(_mm_cvtpd_ps(vmdetail::exp2Pd(_mm_mul_pd(b, lo))),
                             _mm_cvtpd_ps(vmdetail::exp2Pd(_mm_mul_pd(b, hi))));
    }
    // x^y for 1 <= x <= ~4 and |y| < 2: |y·ln x| stays below 3, so single precision is
    // within a few 1e-7 relative.
    static F4 powOfAtLeastOne(F4 x, float y) {
        return {expPs(_mm_mul_ps(_mm_set1_ps(y), logPs(x.v)))};
    }
    static void sinCos(F4 x, F4& s, F4& c) { sinCosPs(x.v, &s.v, &c.v); }
    static F4 fmod(F4 x, F4 y) { return synth::fmodExact4(x, y); }
};

} // namespace

void synthesisFrameFourLanes(const Shared& sh, Channel& ch, size_t t, const FrameScalars& fs) {
    synthesisFrame<VectorMath>(sh, ch, t, fs);
}

} // namespace loom
