#pragma once
// The per-bin bodies of frame fusion, written once over a lane type L (dsp/lanes.h) and built
// per width in frame_fusion_sse2.cpp, _avx2.cpp and _avx512.cpp. Every lane does the same IEEE
// operations in the same order at every width, so all agree bit for bit.
//
// Real-time contract: as fuseFrame (audio thread, audioMutex held, no allocation).
#include <algorithm>

#include "dsp/fusion_kernel.h"
#include "dsp/lanes.h"
#include "dsp/vector_math.h"
#include "plugin/plugin_instance.h"

namespace loom {

constexpr float kOneNinth = 0.11111111f;

// Whether Track B is present in the frame, and the level scale of the output.
struct ChannelLevels {
    bool bPresent;
    float scale;
};

// dst[i] = w[i] * src[i]; element-wise, so the width does not matter.
template <class L> void windowRunBody(const float* w, const float* src, float* dst, int n) {
    int i = 0;
    for (; i + L::N <= n; i += L::N) L::store(dst + i, L::mul(L::load(w + i), L::load(src + i)));
    for (; i < n; ++i) dst[i] = w[i] * src[i];
}

// out[i] += w[i] * frame[i] (and sum[i] += w[i]², when sum is not null).
template <class L>
void overlapAddRunBody(const float* w, const float* frame, float* out, float* sum, int n) {
    int i = 0;
    for (; i + L::N <= n; i += L::N) {
        const typename L::V wv = L::load(w + i);
        L::store(out + i, L::add(L::load(out + i), L::mul(wv, L::load(frame + i))));
        if (sum) L::store(sum + i, L::add(L::load(sum + i), L::mul(wv, wv)));
    }
    for (; i < n; ++i) {
        out[i] += w[i] * frame[i];
        if (sum) sum[i] += w[i] * w[i];
    }
}

// prepareChannel on L::N bins at a time. Besides the two powers, only the per-frame divisions
// (by the peaks and by the emphasis level) differ: they become one reciprocal and a product.
template <class L>
ChannelLevels prepareChannelBody(PluginInstance& inst, const float* reA, const float* imA,
                                 const float* reB, const float* imB, float blend) {
    using V = typename L::V;
    constexpr int N = L::N;
    RealtimeScratch& s = inst.scratch;
    const V zero = L::set(0.0f);
    V vmaxA = zero, vmaxB = zero;
    for (int k = 0; k < L::kEnd; k += N) {
        const V ra = L::load(reA + k), ia = L::load(imA + k);
        const V rb = L::load(reB + k), ib = L::load(imB + k);
        V ma = L::sqrt(L::add(L::mul(ra, ra), L::mul(ia, ia)));
        V mb = L::sqrt(L::add(L::mul(rb, rb), L::mul(ib, ib)));
        if (k + N > kBins) { // past bin 1024 only bin 1028 is kept (as four lanes keep it)
            ma = L::keep(L::tailLanes(), ma);
            mb = L::keep(L::tailLanes(), mb);
        }
        L::store(s.magA + k, ma);
        L::store(s.magB + k, mb);
        vmaxA = L::max(vmaxA, ma);
        vmaxB = L::max(vmaxB, mb);
    }
    const float maxA = std::max(L::hmax(vmaxA), 1e-6f);
    const float maxB = std::max(L::hmax(vmaxB), 1e-6f);
    const bool bPresent = maxB > 1e-4f;
    // One reciprocal per frame instead of a division per bin (at most an ulp apart).
    const V vMaxA = L::set(1.0f / maxA), vMaxB = L::set(1.0f / maxB);
    const V tiny = L::set(1e-8f);
    const V c181 = L::set(1.81f), c23 = L::set(2.3f);
    V vmaxT = zero;
    for (int k = 0; k < L::kEnd; k += N) {
        const V nA = L::mul(L::load(s.magA + k), vMaxA);
        const V nB = bPresent ? L::mul(L::load(s.magB + k), vMaxB) : nA;
        const V g = L::sqrt(L::add(L::mul(nA, nB), tiny));
        L::store(s.normA + k, nA);
        L::store(s.normB + k, nB);
        L::store(s.geoMean + k, g);
        // g >= 1e-4, so exp(y·ln g) is safe; both powers share one logarithm.
        const V lg = vm::log<L>(g);
        const V p181 = vm::exp<L>(L::mul(c181, lg));
        const V p23 = vm::exp<L>(L::mul(c23, lg));
        const V lhs =
            L::mul(L::mul(L::mul(L::mul(p181, L::set(81.0f)), L::set(27.0f)), L::set(81.0f)),
                   L::add(L::mul(p23, L::set(kOneNinth)), L::set(1.7311112f)));
        const V g3 = L::mul(L::mul(g, g), g);
        const V T = L::add(lhs, L::mul(L::div(g3, L::set(27.0f)), L::set(6561.0f)));
        L::store(s.emphasis + k, T);
        if (k + N <= kBins)
            vmaxT = L::max(vmaxT, T);
        else
            vmaxT = L::max(vmaxT, L::keep(L::tailLanes(), T));
    }
    const float maxT = std::max(L::hmax(vmaxT), 1e-9f);
    const V invLevel = L::set(1.0f / std::max(0.85f * maxT, 1e-9f));
    const V vBlend = L::set(blend), vInvBlend = L::set(1.0f - blend);
    for (int k = 0; k < L::kEnd; k += N) {
        const V c = L::min(L::max(L::mul(L::load(s.emphasis + k), invLevel), zero), L::set(1.38f));
        const V g = L::load(s.geoMean + k);
        const V inner = L::max(L::add(g, L::mul(L::set(0.026666665f), c)), zero);
        const V W = L::mul(L::set(1.618034f),
                           L::add(L::mul(L::set(0.26f), inner), L::mul(L::set(0.74f), c)));
        L::store(s.weight + k, W);
        L::store(s.blendSpectrum + k, L::add(L::add(L::mul(vBlend, L::load(s.normA + k)),
                                                    L::mul(vInvBlend, L::load(s.normB + k))),
                                             L::mul(L::set(0.48f), W)));
    }
    std::fill(s.kernelOut + kBins, s.kernelOut + kBinsPadded, 0.0f);
    fusionKernelCached(inst.aligner, s.kernelCache, inst.aligner.hidden, s.normA, s.normB,
                       s.blendSpectrum, s.kernelOut,
                       static_cast<int32_t>(static_cast<uint32_t>(inst.frameCounter)), 0.78f);
    const float scale = bPresent ? 0.5f * maxB + 0.5f * maxA : maxA;
    return {bPresent, scale};
}

// The per-bin shaping with the vectorised elementary functions. The arithmetic between them
// keeps the literal order, so only the transcendental functions differ (each within a few
// 1e-7 relative). cos/sin of a spectrum bin's phase are taken as Re/|X| and Im/|X| instead of
// through atan2 (a zero bin has zero weight either way), and the two powers of -1.66 as
// exp(-1.66·ln x) with x >= 1.
template <class L>
void shapeChannelBody(PluginInstance& inst, const float* reA, const float* imA, const float* reB,
                      const float* imB, float blend, float sign, ChannelLevels lv) {
    using V = typename L::V;
    constexpr int N = L::N;
    RealtimeScratch& s = inst.scratch;
    // The padded profile copies are made once per frame by fuseFrameWith.
    const float* logRipple = s.profilePadded[0];
    const float* lowRise = s.profilePadded[1];
    const float* combCos = s.profilePadded[2];
    const float* combSin = s.profilePadded[3];
    const float* presenceRamp = s.profilePadded[4];
    const float* midBump = s.profilePadded[5];
    std::copy(inst.prevMagnitude, inst.prevMagnitude + kBins, s.prevPadded);
    std::fill(s.prevPadded + kBins, s.prevPadded + kBinsPadded, 0.0f);
    s.smoothA[0] = s.normA[0];
    int k1 = 1;
    for (; k1 + N <= kBins - 1; k1 += N)
        L::store(s.smoothA + k1, L::add(L::add(L::mul(L::set(0.25f), L::load(s.normA + k1 - 1)),
                                               L::mul(L::set(0.5f), L::load(s.normA + k1))),
                                        L::mul(L::set(0.25f), L::load(s.normA + k1 + 1))));
    for (; k1 < kBins - 1; ++k1)
        s.smoothA[k1] = 0.25f * s.normA[k1 - 1] + 0.5f * s.normA[k1] + 0.25f * s.normA[k1 + 1];
    s.smoothA[kBins - 1] = s.normA[kBins - 1];
    std::fill(s.smoothA + kBins, s.smoothA + kBinsPadded, 0.0f);

    const V zero = L::set(0.0f), one = L::set(1.0f);
    const V ninth = L::set(kOneNinth);
    const V vBlend = L::set(blend), vInvBlend = L::set(1.0f - blend);
    const V vScale = L::set(lv.scale), vSign = L::set(sign);
    const V minus166 = L::set(-1.66f);
    // Both power bases are at least 1, where exp(y·ln x) keeps the single-precision accuracy
    // of the two functions and costs far less than a general power.
    auto powFromOne = [](V x, V y) { return vm::exp<L>(L::mul(y, vm::log<L>(x))); };
    auto mul = [](V a, V b) { return L::mul(a, b); };
    auto add = [](V a, V b) { return L::add(a, b); };
    auto sub = [](V a, V b) { return L::sub(a, b); };
    auto div = [](V a, V b) { return L::div(a, b); };
    auto c = [](float v) { return L::set(v); };
    // cos and sin of a bin's phase from its real and imaginary parts.
    auto unitOf = [&](V re, V im, V mag, V& cs, V& sn) {
        const auto nonzero = L::gt(mag, zero);
        const V inv = div(one, L::select(nonzero, mag, one));
        cs = L::select(nonzero, mul(re, inv), one);
        sn = L::keep(nonzero, mul(im, inv));
    };

    for (int k = 0; k < L::kEnd; k += N) {
        const V g = L::load(s.geoMean + k);
        const V nA = L::load(s.normA + k), nB = L::load(s.normB + k);
        const V W = L::load(s.weight + k);
        const V prev = L::load(s.prevPadded + k);
        L::store(s.prevPadded + k, g);
        const V base =
            add(add(mul(c(0.72f), add(mul(vBlend, nA), mul(vInvBlend, nB))), mul(c(0.18f), W)),
                mul(c(0.1f), L::load(s.kernelOut + k)));
        const V g2 = mul(g, g);
        const V q1 = div(g2, add(g, ninth));
        const V q2 = mul(add(div(mul(g2, g), c(27.0f)), q1), L::load(lowRise + k));
        const V P1 = powFromOne(add(one, mul(c(0.55f), g2)), minus166);
        const V diff = sub(g, prev);
        const V flux = L::max(sub(vm::absOf<L>(diff), c(0.04f)), zero);
        const V rise = L::max(diff, zero);
        const V P2 = powFromOne(add(one, mul(mul(mul(add(g2, one), c(1.35f)), flux),
                                             add(mul(c(0.55f), L::load(midBump + k)), c(0.45f)))),
                                minus166);
        const V ripple = L::load(logRipple + k);
        const V F1 =
            add(one, mul(mul(mul(c(0.5679299f), q2), P1), add(mul(c(0.35f), ripple), c(0.65f))));
        const V t = div(mul(P1, g2), add(g2, ninth));
        const V F2 = add(one, mul(mul(c(0.208f), t), L::load(combCos + k)));
        const V sigma = L::load(s.subBassWeight + k);
        const V F3 = add(one, mul(mul(c(0.14f), sigma), vm::tanh<L>(mul(c(0.661f), W))));
        V d = sub(div(mul(c(2.0f), nA), add(add(nA, nB), c(1e-6f))), one);
        d = L::min(L::max(d, c(-0.99f)), c(0.99f));
        const V d3 = mul(mul(d, d), d);
        const V d5 = mul(mul(d3, d), d);
        const V D =
            add(add(mul(c(0.2f), sub(mul(c(4.0f), d3), mul(c(3.0f), d))), mul(c(0.72f), d)),
                mul(c(0.08f), add(sub(mul(c(16.0f), d5), mul(c(20.0f), d3)), mul(c(5.0f), d))));
        const V nAs = L::load(s.smoothA + k);
        const V onRatio = div(sub(rise, mul(c(0.35f), nAs)), add(add(rise, nAs), c(1e-6f)));
        const V on = add(one, div(mul(mul(L::max(onRatio, zero), c(1.188536f)), c(0.11f)),
                                  add(one, mul(c(2.5f), flux))));
        const V mag = mul(
            mul(mul(mul(mul(mul(mul(base, vScale), P2), F1), F2), F3), add(one, mul(c(0.08f), D))),
            on);

        const V wA = mul(vBlend, nA);
        const V wB = lv.bPresent ? mul(mul(vInvBlend, nB), add(c(0.35f), mul(c(0.65f), sigma)))
                                 : mul(vInvBlend, nB);
        V cosA, sinA, cosB, sinB;
        unitOf(L::load(reA + k), L::load(imA + k), L::load(s.magA + k), cosA, sinA);
        if (lv.bPresent) {
            unitOf(L::load(reB + k), L::load(imB + k), L::load(s.magB + k), cosB, sinB);
        } else {
            cosB = cosA;
            sinB = sinA;
        }
        const V zr = add(mul(wA, cosA), mul(wB, cosB));
        const V zi = add(mul(wA, sinA), mul(wB, sinB));
        const V F = mul(c(0.065f), D);
        const V Fsq = mul(F, F);
        const V twoF = mul(c(2.0f), F);
        const V invDen = div(one, add(one, Fsq)); // shared by both coordinates
        const V x = mul(sub(mul(sub(one, Fsq), zr), mul(twoF, zi)), invDen);
        const V y = mul(add(mul(sub(one, Fsq), zi), mul(twoF, zr)), invDen);
        const V phi = vm::atan2<L>(y, add(x, c(1e-12f)));
        const V ramp = L::load(presenceRamp + k);
        const V offset =
            add(mul(vm::atan<L>(q1), ramp), mul(mul(mul(mul(c(0.243f), ramp), q2), ripple), P1));
        const V phiOut =
            add(add(phi, mul(vSign, offset)), mul(mul(c(0.286f), t), L::load(combSin + k)));
        V sinOut, cosOut;
        vm::sinCos<L>(phiOut, sinOut, cosOut);
        // Lanes past bin 1024 land in cells the Hermitian completion overwrites.
        L::store(s.outRe + k, mul(mag, cosOut));
        L::store(s.outIm + k, mul(mag, sinOut));
    }
    std::copy(s.prevPadded, s.prevPadded + kBins, inst.prevMagnitude);
}

// One width's instantiations: the per-bin bodies on B (two vectors at a time on the wide forms,
// so that their long dependency chains overlap), the element-wise runs on L.
struct FrameFusionLanes {
    ChannelLevels (*prepare)(PluginInstance&, const float*, const float*, const float*,
                             const float*, float);
    void (*shape)(PluginInstance&, const float*, const float*, const float*, const float*, float,
                  float, ChannelLevels);
    void (*windowRun)(const float*, const float*, float*, int);
    void (*overlapAddRun)(const float*, const float*, float*, float*, int);
};

template <class B, class L> constexpr FrameFusionLanes frameFusionLanes() {
    return {prepareChannelBody<B>, shapeChannelBody<B>, windowRunBody<L>, overlapAddRunBody<L>};
}

// Defined in frame_fusion_sse2.cpp, _avx2.cpp and _avx512.cpp; the wide ones only where
// simdLevel() allows them.
extern const FrameFusionLanes kFrameFusionLanes4;
extern const FrameFusionLanes kFrameFusionLanes8;
extern const FrameFusionLanes kFrameFusionLanes16;

// fuseFrame with the given bodies (fuseFrame passes the widest simdLevel() allows).
void fuseFrameWith(PluginInstance& inst, int32_t writePos, const FrameFusionLanes& lanes);

} // namespace loom
