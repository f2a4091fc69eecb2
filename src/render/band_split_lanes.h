#pragma once
// The zero-phase low/high split of the three-band mix, written once over a lane type L
// (dsp/lanes.h): L::N / 4 channels at a time, each channel's low and high cascades in two
// neighbouring double lanes. Built at four lanes (one channel: the channels of a track on the
// two cores) in bands_mastering.cpp and at eight (both channels on one core) in
// bands_mastering_avx2.cpp. Every lane does the scalar biquad's operations in its order, so
// every form gives the same bits.
//
// Real-time contract: none needed (render thread); no allocation inside.
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "dsp/biquad_pair.h"

namespace loom {

// Two fourth-order cascades (two biquads in series each).
struct SplitDesign {
    Biquad lowA, lowB, highA, highB;
    // With a2 != 0 a state that stops being finite never becomes finite again (inf and NaN
    // reach z2 through a2·y, and z1 through z2), so a block whose end state is finite had no
    // reset: it may run without the per-step check and be redone with it otherwise.
    bool blockCheckExact;
};

constexpr size_t kSplitBlock = 256;

template <class L> struct CascadeLanes {
    BiquadLanes<L> first, second;
    explicit CascadeLanes(const SplitDesign& d) : first(d.lowA, d.highA), second(d.lowB, d.highB) {}
    // The stored bands are floats: so is what the second section sees.
    template <bool Checked> typename L::D run(typename L::D x) {
        return second.template run<Checked>(L::droundToFloat(first.template run<Checked>(x)));
    }
    bool stateFinite() const { return first.stateFinite() && second.stateFinite(); }
};

// Filters the block of steps 0..len-1, step k reading in(j) and writing lane 2c of the result
// to low[c][at + j] and lane 2c + 1 to high[c][at + j] (j = k, or len - 1 - k backward), each
// band written in the same step that makes it. First without the per-step finiteness check;
// redone with it from the saved state when the end state is not finite.
template <class L, int Lanes, bool Backward, class In>
void splitBlock(CascadeLanes<L>& state, In in, float* const* low, float* const* high, size_t at,
                size_t len, bool fast) {
    // A local copy: the stores to the bands could otherwise alias the state, which would then
    // go through memory at every step.
    CascadeLanes<L> f = state;
    auto run = [&](auto checked) {
        constexpr bool c = decltype(checked)::value;
        for (size_t k = 0; k < len; ++k) {
            const size_t j = Backward ? len - 1 - k : k;
            alignas(32) float y[Lanes];
            L::dtoFloats(y, f.template run<c>(in(j)));
            for (int ch = 0; ch < Lanes / 2; ++ch) {
                low[ch][at + j] = y[2 * ch];
                high[ch][at + j] = y[2 * ch + 1];
            }
        }
    };
    if (fast) {
        run(std::false_type());
        if (f.stateFinite()) {
            state = f;
            return;
        }
        f = state;
    }
    run(std::true_type());
    state = f;
}

// Channel c: forward from x[c] into low[c] and high[c], then backward in place; mid[c] =
// x[c] - low[c] - high[c] unless mid is null. mid[c] may be x[c]: each x[c][i] is read for the
// last time before mid[c][i] is written.
template <class L>
void splitBody(const SplitDesign& design, const float* const* x, size_t n, float* const* low,
               float* const* high, float* const* mid) {
    constexpr int kLanes = L::N / 2, kChannels = kLanes / 2;
    CascadeLanes<L> f(design);
    for (size_t start = 0; start < n; start += kSplitBlock) {
        // Both lanes of a channel see its sample.
        auto in = [&](size_t j) {
            alignas(32) float v[kLanes];
            for (int c = 0; c < kChannels; ++c) v[2 * c] = v[2 * c + 1] = x[c][start + j];
            return L::dfromFloats(v);
        };
        splitBlock<L, kLanes, false>(f, in, low, high, start, std::min(kSplitBlock, n - start),
                                     design.blockCheckExact);
    }
    // Backward in place from a fresh zero state; each block's input is gathered first, so that
    // a redone block reads it again.
    f = CascadeLanes<L>(design);
    alignas(64) float inLow[kChannels][kSplitBlock], inHigh[kChannels][kSplitBlock];
    for (size_t end = n; end > 0;) {
        const size_t len = std::min(kSplitBlock, end);
        const size_t lo = end - len;
        for (int c = 0; c < kChannels; ++c) {
            std::copy(low[c] + lo, low[c] + end, inLow[c]);
            std::copy(high[c] + lo, high[c] + end, inHigh[c]);
        }
        auto in = [&](size_t j) {
            alignas(32) float v[kLanes];
            for (int c = 0; c < kChannels; ++c) v[2 * c] = inLow[c][j], v[2 * c + 1] = inHigh[c][j];
            return L::dfromFloats(v);
        };
        splitBlock<L, kLanes, true>(f, in, low, high, lo, len, design.blockCheckExact);
        if (mid) {
            for (int c = 0; c < kChannels; ++c)
                for (size_t i = lo; i < end; ++i) mid[c][i] = x[c][i] - low[c][i] - high[c][i];
        }
        end = lo;
    }
}

// Both channels of a track on this core, eight lanes (bands_mastering_avx2.cpp); AVX-512 runs
// it too: its eight double lanes would hold two tracks, and the two tracks' splits already run
// side by side on the two cores.
void splitStereoLanes8(const SplitDesign& design, const float* const* x, size_t n,
                       float* const* low, float* const* high, float* const* mid);

} // namespace loom
