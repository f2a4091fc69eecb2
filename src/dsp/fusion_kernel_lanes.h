#pragma once
// The fusion kernel's bin loop, written once over a lane type L (dsp/lanes.h) and built per
// width in fusion_kernel_sse2.cpp, _avx2.cpp and _avx512.cpp. Every lane runs the reference's
// expressions in the reference's operand order, only exp and tanh come from the vector
// functions; std::max(x, c) is max(c, x) here (same NaN and signed-zero choice), std::min
// likewise. All widths agree bit for bit.
//
// Real-time contract: as the kernel (no allocation, no lock, no system call).
#include <cstdint>

#include "dsp/lanes.h"
#include "dsp/vector_math.h"
#include "neural/neural_aligner.h"

namespace loom {

// Per-call inputs of the vector bin loop.
struct BinInputs {
    const float* a;
    const float* b;
    const float* m; // null: the mean of a and b
    const float* binGain;
    const float* depth;  // tanh(0.01·binModDepth) per bin
    const float* r;      // readout per bin
    const int32_t* tIdx; // t + 90 per bin
};

// Per-frame scalars of the bin loop.
struct FrameScalars {
    float corrGain, balance, eBal, cycle18, loudnessNorm, ls, tg1, tg3, bal028, term4, modScale,
        termScale;
    const float* expTable; // exp(-|φ|/(3·MW)) by t + 90
    const float* wobble;   // 1 + 0.25·sin(5.0832038·φ) by t + 90
};

// Bins [from, end) in steps of L::N.
template <class L>
void kernelBinsBody(const BinInputs& in, const FrameScalars& fs, int from, int end, float* out) {
    using V = typename L::V;
    auto c = [](float v) { return L::set(v); };
    auto add = [](V a, V b) { return L::add(a, b); };
    auto sub = [](V a, V b) { return L::sub(a, b); };
    auto mul = [](V a, V b) { return L::mul(a, b); };
    auto div = [](V a, V b) { return L::div(a, b); };
    const V corrGain = c(fs.corrGain), balance = c(fs.balance), eBal = c(fs.eBal);
    const V cycle18 = c(fs.cycle18), loudnessNorm = c(fs.loudnessNorm), ls = c(fs.ls);
    const V tg1 = c(fs.tg1), tg3 = c(fs.tg3), bal028 = c(fs.bal028), term4 = c(fs.term4);
    const V modScale = c(fs.modScale), termScale = c(fs.termScale);
    const V zero = c(0.0f), one = c(1.0f), half = c(0.5f), ninth = c(0.11111111f);
    for (int k = from; k < end; k += L::N) {
        const V A = L::load(in.a + k), B = L::load(in.b + k);
        const V sumAB = add(A, B);
        const V u = L::min(one, L::max(zero, mul(mul(half, sumAB), corrGain)));
        const V gm = L::sqrt(add(mul(A, B), c(1e-8f)));
        const V du = sub(u, gm);
        const V q = div(c(0.25f), add(mul(du, du), c(0.25f)));
        const V U = add(u, c(1e-6f));
        const V uMinusNinth = sub(u, ninth);
        const V h = L::max(zero, uMinusNinth);
        const V s1 = div(one, add(one, vm::exp<L>(mul(c(-9.0f), uMinusNinth))));
        const V U2 = mul(U, U);
        const V U3 = mul(U2, U);
        const V U14 = L::sqrt(L::sqrt(U));
        const V U18 = L::sqrt(U14);
        const V U94 = mul(U14, U2);
        const V U138 = div(U2, mul(U18, U14));

        V S = div(mul(mul(mul(s1, c(0.16f)), half), U2), add(U2, one));
        const V t2a = mul(mul(c(0.46f), add(add(div(U94, c(9.0f)), ls), ninth)), U138);
        const V t2b = div(mul(c(0.38f * 81.0f), U3), c(27.0f));
        S = add(S, mul(h, add(t2a, t2b)));
        S = add(S, mul(mul(mul(mul(tg1, gm), balance), q), eBal));
        S = add(S, term4);
        const V w5 = add(add(one, mul(c(0.38f), q)), bal028);
        S = add(S, div(mul(mul(mul(mul(tg3, w5), u), cycle18), c(162.0f)), loudnessNorm));

        const V r = L::load(in.r + k);
        const V ref = in.m ? L::load(in.m + k) : mul(half, sumAB);
        const V e = L::gather(fs.expTable, in.tIdx + k);
        const V w = L::gather(fs.wobble, in.tIdx + k);
        const V depth = L::load(in.depth + k);
        const V mod = add(one, mul(mul(mul(modScale, depth), e), w));

        const V inner = add(add(mul(termScale, vm::tanh<L>(S)), u),
                            mul(mul(c(0.28f), r), L::min(one, mul(c(8.0f), sumAB))));
        const V gain = L::max(zero, L::load(in.binGain + k));
        const V y = L::max(zero, vm::tanh<L>(mul(gain, inner)));
        L::store(out + k, mul(mod, add(mul(c(0.62f), ref), mul(c(0.38f), y))));
    }
}

// tanh(0.01·modDepth[k]) for bins [0, 1024).
template <class L> void modDepthBody(const float* modDepth, float* depth) {
    for (int k = 0; k < kBins - 1; k += L::N)
        L::store(depth + k, vm::tanh<L>(L::mul(L::set(0.01f), L::load(modDepth + k))));
}

// The readout of bins [from, to), summed as readoutFrom sums it: from zero, in increasing unit.
void readoutScalar(const NeuralAligner& al, const float* hidden, int from, int to, float* r);
// The same for every bin, eight bins at a time where all five units lie inside the layer.
void readoutAvx2(const NeuralAligner& al, const float* hidden, float* r);

// One width's instantiations.
struct KernelLanes {
    void (*bins)(const BinInputs&, const FrameScalars&, int from, int end, float* out);
    void (*modDepth)(const float* modDepth, float* depth);
    void (*readout)(const NeuralAligner& al, const float* hidden, float* r);
};

// Defined in fusion_kernel_sse2.cpp, _avx2.cpp and _avx512.cpp; the wide ones only where
// simdLevel() allows them.
extern const KernelLanes kKernelLanes4;
extern const KernelLanes kKernelLanes8;
extern const KernelLanes kKernelLanes16;

} // namespace loom
