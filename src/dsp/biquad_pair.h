#pragma once
// Biquads side by side in the double lanes of a lane type L (dsp/lanes.h): even lanes run one
// filter, odd lanes the other (a lowpass and a highpass fed the same input, say; on the wider
// types the pair repeats, one per channel). Each lane does exactly biquadProcess's operations
// in its order (no fused or reordered math), so the results are bit for bit those of one
// filter at a time. Real-time safe: no allocation, no lock, no system call.
#include "dsp/biquad.h"
#include "dsp/lanes.h"

namespace loom {

template <class L> struct BiquadLanes {
    using D = typename L::D;
    static constexpr int kLanes = L::N / 2;
    D b0, b1, b2, a1, a2;
    D z1, z2;

    // Coefficients and state of the even and the odd lanes.
    BiquadLanes(const Biquad& even, const Biquad& odd)
        : b0(pair(even.b0, odd.b0)), b1(pair(even.b1, odd.b1)), b2(pair(even.b2, odd.b2)),
          a1(pair(even.a1, odd.a1)), a2(pair(even.a2, odd.a2)), z1(pair(even.z1, odd.z1)),
          z2(pair(even.z2, odd.z2)) {}

    // The state of lanes 0 and 1.
    void storeState(Biquad& lane0, Biquad& lane1) const {
        alignas(64) double s1[kLanes], s2[kLanes];
        L::dstore(s1, z1);
        L::dstore(s2, z2);
        lane0.z1 = s1[0], lane1.z1 = s1[1], lane0.z2 = s2[0], lane1.z2 = s2[1];
    }

    // Checked: biquadProcess's reset of a lane whose state is no longer finite, every step.
    // Unchecked: for callers that check the state once per block and redo the block checked.
    template <bool Checked = true> D run(D x) {
        const D y = L::dadd(L::dmul(b0, x), z1);
        z1 = L::dadd(L::dsub(L::dmul(b1, x), L::dmul(a1, y)), z2);
        z2 = L::dsub(L::dmul(b2, x), L::dmul(a2, y));
        if (Checked) {
            const typename L::DM ok = L::dmAnd(finiteMask(z1), finiteMask(z2));
            z1 = L::dkeep(ok, z1);
            z2 = L::dkeep(ok, z2);
        }
        return y;
    }
    bool stateFinite() const { return L::dall(L::dmAnd(finiteMask(z1), finiteMask(z2))); }
    // True in the lanes whose value is finite (false for NaN).
    static typename L::DM finiteMask(D v) {
        return L::dle(L::dand(v, L::dbits(0x7FFFFFFFFFFFFFFFull)), L::dset(1.7976931348623157e308));
    }

  private:
    static D pair(double even, double odd) {
        alignas(64) double v[kLanes];
        for (int i = 0; i < kLanes; ++i) v[i] = i % 2 ? odd : even;
        return L::dload(v);
    }
};

// Two lanes on SSE2: a channel's two filters.
using BiquadPair = BiquadLanes<Lanes4>;

} // namespace loom
