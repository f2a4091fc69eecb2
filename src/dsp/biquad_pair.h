#pragma once
// Two biquads side by side in one SSE2 double vector, lane 0 and lane 1 (a lowpass and a
// highpass fed the same input, say). Each lane does exactly biquadProcess's operations in its
// order (no fused or reordered math), so the results are bit for bit those of one filter at a
// time. Real-time safe: no allocation, no lock, no system call.
#include <emmintrin.h>

#include "dsp/biquad.h"

namespace loom {

struct BiquadPair {
    __m128d b0, b1, b2, a1, a2;
    __m128d z1, z2;

    // Coefficients and state of lane0 and lane1.
    BiquadPair(const Biquad& lane0, const Biquad& lane1)
        : b0(_mm_setr_pd(lane0.b0, lane1.b0)), b1(_mm_setr_pd(lane0.b1, lane1.b1)),
          b2(_mm_setr_pd(lane0.b2, lane1.b2)), a1(_mm_setr_pd(lane0.a1, lane1.a1)),
          a2(_mm_setr_pd(lane0.a2, lane1.a2)), z1(_mm_setr_pd(lane0.z1, lane1.z1)),
          z2(_mm_setr_pd(lane0.z2, lane1.z2)) {}

    void storeState(Biquad& lane0, Biquad& lane1) const {
        _mm_storel_pd(&lane0.z1, z1);
        _mm_storeh_pd(&lane1.z1, z1);
        _mm_storel_pd(&lane0.z2, z2);
        _mm_storeh_pd(&lane1.z2, z2);
    }

    // Checked: biquadProcess's reset of a lane whose state is no longer finite, every step.
    // Unchecked: for callers that check the state once per block and redo the block checked.
    template <bool Checked = true> __m128d run(__m128d x) {
        const __m128d y = _mm_add_pd(_mm_mul_pd(b0, x), z1);
        z1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1, x), _mm_mul_pd(a1, y)), z2);
        z2 = _mm_sub_pd(_mm_mul_pd(b2, x), _mm_mul_pd(a2, y));
        if (Checked) {
            const __m128d ok = _mm_and_pd(finiteMask(z1), finiteMask(z2));
            z1 = _mm_and_pd(z1, ok);
            z2 = _mm_and_pd(z2, ok);
        }
        return y;
    }
    bool stateFinite() const {
        return _mm_movemask_pd(_mm_and_pd(finiteMask(z1), finiteMask(z2))) == 3;
    }
    // All ones in the lanes whose value is finite (false for NaN).
    static __m128d finiteMask(__m128d v) {
        return _mm_cmple_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), v),
                            _mm_set1_pd(1.7976931348623157e308));
    }
};

} // namespace loom
