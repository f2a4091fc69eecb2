#pragma once
// The forward pass's encoder and mixer, written once over a lane type L (dsp/lanes.h) and built
// per width in neural_aligner_sse2.cpp and _avx2.cpp (AVX-512 runs the eight-lane form). Lane l of
// a vector is one unit (or one mixer output) and sums its products in increasing step, as the
// literal loops do, so every width gives the same bits.
//
// Real-time contract: as forward (no allocation, no lock, no system call).
#include <algorithm>

#include "dsp/lanes.h"
#include "neural/neural_aligner.h"

namespace loom {

// Units 2..61 each read the 49 bins from 16j - 24 on (16(j - 2) + 8 on); the vector encoder
// runs them L::N at a time and discards the lanes past unit 61 (units up to 65, zero weights).
constexpr int kLaneUnitsFrom = 2;
constexpr int kLaneUnitsTo = 62;
constexpr int kEncodeSpan = 49;
constexpr int kLaneBlock = 16; // the encoder lanes hold units side by side in sixteens
constexpr int kMixBlock = 16;  // the mixers read only their 16 x 16 diagonal blocks

// The gate of one 16-unit block: d = <gA, gB>, nA = |gA|² + 1e-6, nB likewise.
struct BlockGate {
    float d, nA, nB, gate;
};

// at[t][r] = x[16r + t] for r < 64, x[1024] at [0][64], zero elsewhere: the bins 16 apart that
// neighbouring units read at one step become neighbouring floats.
constexpr int kSpreadRows = 72; // whole vectors of rows at four and eight lanes
template <class L> void spreadBySixteen(const float* x, float (*at)[kSpreadRows]) {
    alignas(64) float tail[(kSpreadRows - 64) * 16] = {};
    tail[0] = x[kBins - 1];
    for (int rb = 0; rb < kSpreadRows; rb += L::N) {
        const float* src = rb < 64 ? x + 16 * rb : tail + 16 * (rb - 64);
        for (int tb = 0; tb < 16; tb += L::N) {
            typename L::V v[L::N];
#pragma GCC unroll 16
            for (int i = 0; i < L::N; ++i) v[i] = L::load(src + 16 * i + tb);
            L::transpose(v);
#pragma GCC unroll 16
            for (int q = 0; q < L::N; ++q) L::store(&at[tb + q][rb], v[q]);
        }
    }
}

// gA, gB for units 2..61 (room for 66 values: the last vector's discarded lanes).
template <class L>
void encodeBody(const NeuralAligner& al, const float* a, const float* b, float* gA, float* gB) {
    alignas(64) float atA[16][kSpreadRows];
    alignas(64) float atB[16][kSpreadRows];
    spreadBySixteen<L>(a, atA);
    spreadBySixteen<L>(b, atB);
    for (int u0 = 0; u0 < kLaneUnitsTo - kLaneUnitsFrom; u0 += L::N) {
        typename L::V sa = L::set(0.0f), sb = L::set(0.0f);
        const int first = u0 / kLaneBlock * kEncodeSpan * kLaneBlock + u0 % kLaneBlock;
        const float* w = al.encoderLanesA.data() + first;
        const float* v = al.encoderLanesB.data() + first;
        // Unit 2 + u0 + l reads bin 16(u0 + l) + 8 + s: row u0 + l + (8 + s) / 16, column
        // (8 + s) % 16. The steps run through four stretches of columns.
        int s = 0;
        for (int row = 0; s < kEncodeSpan; ++row) {
            const int t0 = row == 0 ? 8 : 0;
            const int n = std::min(16 - t0, kEncodeSpan - s);
            const float* pa = &atA[t0][u0 + row];
            const float* pb = &atB[t0][u0 + row];
            for (int i = 0; i < n; ++i) {
                sa = L::add(sa, L::mul(L::load(pa), L::load(w)));
                sb = L::add(sb, L::mul(L::load(pb), L::load(v)));
                pa += kSpreadRows, pb += kSpreadRows, w += kLaneBlock, v += kLaneBlock;
            }
            s += n;
        }
        L::store(gA + kLaneUnitsFrom + u0, sa);
        L::store(gB + kLaneUnitsFrom + u0, sb);
    }
}

// The gated cross-mix of each 16-unit block, L::N outputs per vector.
template <class L>
void mixBody(const NeuralAligner& al, const float* gA, const float* gB, const BlockGate* gates,
             float* hiddenOut) {
    using V = typename L::V;
    const V ortho = L::set(0.34f * al.orthoGain), zero = L::set(0.0f);
    for (int g = 0; g < kHidden; g += kMixBlock) {
        const BlockGate& bg = gates[g / kMixBlock];
        const V gate = L::set(bg.gate);
        for (int h = 0; h < kMixBlock; h += L::N) {
            V pA = zero, pB = zero;
            for (int m = 0; m < kMixBlock; ++m) {
                const int w = (g + m) * kMixBlock + h;
                pA = L::add(pA, L::mul(L::load(al.mixLanesA.data() + w), L::set(gA[g + m])));
                pB = L::add(pB, L::mul(L::load(al.mixLanesB.data() + w), L::set(gB[g + m])));
            }
            const V a = L::load(gA + g + h), b = L::load(gB + g + h);
            const V y = L::mul(L::set(0.5f),
                               L::add(L::add(L::add(a, b), L::mul(gate, pB)), L::mul(gate, pA)));
            const V away = L::div(L::mul(a, L::set(bg.d)), L::set(bg.nA));
            // std::max(0, v) is max(v, 0) here: a NaN gives 0 either way.
            L::store(hiddenOut + g + h, L::max(L::add(y, L::mul(ortho, L::sub(y, away))), zero));
        }
    }
}

struct AlignerLanes {
    void (*encode)(const NeuralAligner&, const float*, const float*, float*, float*);
    void (*mix)(const NeuralAligner&, const float*, const float*, const BlockGate*, float*);
};

template <class L> constexpr AlignerLanes alignerLanes() { return {encodeBody<L>, mixBody<L>}; }

// Defined in neural_aligner_sse2.cpp and _avx2.cpp; the wide one only where simdLevel()
// allows it.
extern const AlignerLanes kAlignerLanes4;
extern const AlignerLanes kAlignerLanes8;

} // namespace loom
