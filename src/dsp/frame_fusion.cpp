#include "dsp/frame_fusion.h"

#include <algorithm>
#include <cmath>

#include "dsp/fusion_kernel.h"
#include "dsp/vector_math.h"
#include "plugin/plugin_instance.h"

namespace loom {

namespace {

constexpr float kOneNinth = 0.11111111f;

// Window the four input frames out of the rings and transform them forward. The frame may wrap
// around the ring's end, so it is copied in (at most) two straight runs.
void analyse(PluginInstance& inst, int32_t start) {
    RealtimeScratch& s = inst.scratch;
    const float* rings[kFusionFrames] = {inst.ringInAL, inst.ringInAR, inst.ringInBL,
                                         inst.ringInBR};
    const int firstRun = std::min(kFftSize, kRingSize - start);
    for (int f = 0; f < kFusionFrames; ++f) {
        float* re = s.frameRe[f];
        float* im = s.frameIm[f];
        const float* ring = rings[f];
        const float* w = inst.hannWindow;
        int i = 0;
        for (; i + 4 <= firstRun; i += 4)
            _mm_store_ps(re + i, _mm_mul_ps(_mm_loadu_ps(w + i), _mm_loadu_ps(ring + start + i)));
        for (; i < firstRun; ++i) re[i] = w[i] * ring[start + i];
        for (; i + 4 <= kFftSize; i += 4)
            _mm_storeu_ps(re + i, _mm_mul_ps(_mm_loadu_ps(w + i), _mm_loadu_ps(ring + i - firstRun)));
        for (; i < kFftSize; ++i) re[i] = w[i] * ring[i - firstRun];
        std::fill(im, im + kFftSize, 0.0f);
        fft2048(inst, re, im, false);
    }
}

void refreshSubBassWeight(RealtimeScratch& s, float sampleRate) {
    if (s.subBassWeightRate == sampleRate) return;
    for (int k = 0; k < kBins; ++k) {
        const float fk = sampleRate * 0.5f * static_cast<float>(k) * (1.0f / 1024.0f);
        s.subBassWeight[k] = 1.0f / (1.0f + std::exp(-(fk - 150.0f) * 0.03125f));
    }
    for (int k = kBins; k < kBinsPadded; ++k) s.subBassWeight[k] = 1.0f;
    s.subBassWeightRate = sampleRate;
}

// Magnitudes, normalisation, emphasis, weights and the blend spectrum of one channel; then the
// kernel. Returns bPresent and the level scale.
struct ChannelLevels {
    bool bPresent;
    float scale;
};

ChannelLevels prepareChannel(PluginInstance& inst, const float* reA, const float* imA,
                             const float* reB, const float* imB, float blend) {
    RealtimeScratch& s = inst.scratch;
    float maxA = 0.0f, maxB = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        s.magA[k] = std::sqrt(reA[k] * reA[k] + imA[k] * imA[k]);
        s.magB[k] = std::sqrt(reB[k] * reB[k] + imB[k] * imB[k]);
        maxA = std::max(maxA, s.magA[k]);
        maxB = std::max(maxB, s.magB[k]);
    }
    maxA = std::max(maxA, 1e-6f);
    maxB = std::max(maxB, 1e-6f);
    const bool bPresent = maxB > 1e-4f;
    for (int k = 0; k < kBins; ++k) {
        const float nA = s.magA[k] / maxA;
        s.normA[k] = nA;
        if (bPresent) {
            const float nB = s.magB[k] / maxB;
            s.normB[k] = nB;
            s.geoMean[k] = std::sqrt(nA * nB + 1e-8f);
        } else {
            s.normB[k] = nA; // Track A fuses with itself
            s.geoMean[k] = std::sqrt(nA * nA + 1e-8f);
        }
    }
    // Padding lanes of the vectorised path: zeros keep every lane finite.
    for (int k = kBins; k < kBinsPadded; ++k) {
        s.magA[k] = s.magB[k] = s.normA[k] = s.normB[k] = s.geoMean[k] = 0.0f;
        s.emphasis[k] = s.weight[k] = s.blendSpectrum[k] = s.kernelOut[k] = 0.0f;
    }
    float* pow181 = s.powTmp[0];
    float* pow23 = s.powTmp[1];
    for (int k = 0; k < kBins; ++k) {
        pow181[k] = std::pow(s.geoMean[k], 1.81f);
        pow23[k] = std::pow(s.geoMean[k], 2.3f);
    }
    float maxT = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        const float g = s.geoMean[k];
        const float T = pow181[k] * 81.0f * 27.0f * 81.0f * (pow23[k] * kOneNinth + 1.7311112f) +
                        g * g * g / 27.0f * 6561.0f;
        s.emphasis[k] = T;
        maxT = std::max(maxT, T);
    }
    maxT = std::max(maxT, 1e-9f);
    const float level = std::max(0.85f * maxT, 1e-9f);
    for (int k = 0; k < kBins; ++k) {
        const float c = std::min(std::max(s.emphasis[k] / level, 0.0f), 1.38f);
        const float W =
            1.618034f * (0.26f * std::max(s.geoMean[k] + 0.026666665f * c, 0.0f) + 0.74f * c);
        s.weight[k] = W;
        s.blendSpectrum[k] = blend * s.normA[k] + (1.0f - blend) * s.normB[k] + 0.48f * W;
    }
    FusionKernel(inst.aligner, s.normA, s.normB, s.blendSpectrum, s.kernelOut,
                 static_cast<int32_t>(static_cast<uint32_t>(inst.frameCounter)), 0.78f);
    const float scale = bPresent ? 0.5f * maxB + 0.5f * maxA : maxA;
    return {bPresent, scale};
}

__attribute__((always_inline)) inline float horizontalMax(__m128 v) {
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

// prepareChannel on four bins at a time. Besides the two powers, only the per-frame divisions
// (by the peaks and by the emphasis level) differ: they become one reciprocal and a product.
__attribute__((always_inline)) inline ChannelLevels
prepareChannelFastBody(PluginInstance& inst, const float* reA, const float* imA, const float* reB,
                       const float* imB, float blend) {
    RealtimeScratch& s = inst.scratch;
    const __m128 zero = _mm_setzero_ps();
    __m128 vmaxA = zero, vmaxB = zero;
    for (int k = 0; k < kBinsPadded; k += 4) {
        const __m128 ra = _mm_loadu_ps(reA + k), ia = _mm_loadu_ps(imA + k);
        const __m128 rb = _mm_loadu_ps(reB + k), ib = _mm_loadu_ps(imB + k);
        __m128 ma = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(ra, ra), _mm_mul_ps(ia, ia)));
        __m128 mb = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(rb, rb), _mm_mul_ps(ib, ib)));
        if (k + 4 > kBins) { // only bin 1024 of the last vector is real
            const __m128 first = _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1));
            ma = _mm_and_ps(ma, first);
            mb = _mm_and_ps(mb, first);
        }
        _mm_store_ps(s.magA + k, ma);
        _mm_store_ps(s.magB + k, mb);
        vmaxA = _mm_max_ps(vmaxA, ma);
        vmaxB = _mm_max_ps(vmaxB, mb);
    }
    const float maxA = std::max(horizontalMax(vmaxA), 1e-6f);
    const float maxB = std::max(horizontalMax(vmaxB), 1e-6f);
    const bool bPresent = maxB > 1e-4f;
    // One reciprocal per frame instead of a division per bin (at most an ulp apart).
    const __m128 vMaxA = _mm_set1_ps(1.0f / maxA), vMaxB = _mm_set1_ps(1.0f / maxB);
    const __m128 tiny = _mm_set1_ps(1e-8f);
    const __m128 c181 = _mm_set1_ps(1.81f), c23 = _mm_set1_ps(2.3f);
    __m128 vmaxT = zero;
    for (int k = 0; k < kBinsPadded; k += 4) {
        const __m128 nA = _mm_mul_ps(_mm_load_ps(s.magA + k), vMaxA);
        const __m128 nB = bPresent ? _mm_mul_ps(_mm_load_ps(s.magB + k), vMaxB) : nA;
        const __m128 g = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(nA, nB), tiny));
        _mm_store_ps(s.normA + k, nA);
        _mm_store_ps(s.normB + k, nB);
        _mm_store_ps(s.geoMean + k, g);
        // g >= 1e-4, so exp(y·ln g) is safe; both powers share one logarithm.
        const __m128 lg = logPs(g);
        const __m128 p181 = expPs(_mm_mul_ps(c181, lg));
        const __m128 p23 = expPs(_mm_mul_ps(c23, lg));
        const __m128 lhs = _mm_mul_ps(
            _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(p181, _mm_set1_ps(81.0f)), _mm_set1_ps(27.0f)),
                       _mm_set1_ps(81.0f)),
            _mm_add_ps(_mm_mul_ps(p23, _mm_set1_ps(kOneNinth)), _mm_set1_ps(1.7311112f)));
        const __m128 g3 = _mm_mul_ps(_mm_mul_ps(g, g), g);
        const __m128 T = _mm_add_ps(
            lhs, _mm_mul_ps(_mm_div_ps(g3, _mm_set1_ps(27.0f)), _mm_set1_ps(6561.0f)));
        _mm_store_ps(s.emphasis + k, T);
        if (k + 4 <= kBins) vmaxT = _mm_max_ps(vmaxT, T);
        else vmaxT = _mm_max_ps(vmaxT, _mm_and_ps(T, _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1))));
    }
    const float maxT = std::max(horizontalMax(vmaxT), 1e-9f);
    const __m128 invLevel = _mm_set1_ps(1.0f / std::max(0.85f * maxT, 1e-9f));
    const __m128 vBlend = _mm_set1_ps(blend), vInvBlend = _mm_set1_ps(1.0f - blend);
    for (int k = 0; k < kBinsPadded; k += 4) {
        const __m128 c = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_load_ps(s.emphasis + k), invLevel), zero),
                                    _mm_set1_ps(1.38f));
        const __m128 g = _mm_load_ps(s.geoMean + k);
        const __m128 inner = _mm_max_ps(_mm_add_ps(g, _mm_mul_ps(_mm_set1_ps(0.026666665f), c)), zero);
        const __m128 W = _mm_mul_ps(_mm_set1_ps(1.618034f),
                                    _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.26f), inner),
                                               _mm_mul_ps(_mm_set1_ps(0.74f), c)));
        _mm_store_ps(s.weight + k, W);
        _mm_store_ps(s.blendSpectrum + k,
                     _mm_add_ps(_mm_add_ps(_mm_mul_ps(vBlend, _mm_load_ps(s.normA + k)),
                                           _mm_mul_ps(vInvBlend, _mm_load_ps(s.normB + k))),
                                _mm_mul_ps(_mm_set1_ps(0.48f), W)));
    }
    std::fill(s.kernelOut + kBins, s.kernelOut + kBinsPadded, 0.0f);
    FusionKernel(inst.aligner, s.normA, s.normB, s.blendSpectrum, s.kernelOut,
                 static_cast<int32_t>(static_cast<uint32_t>(inst.frameCounter)), 0.78f);
    const float scale = bPresent ? 0.5f * maxB + 0.5f * maxA : maxA;
    return {bPresent, scale};
}

// Per-bin shaping and phase synthesis of one channel, literal form. Fills outRe/outIm for bins
// 0..1024 and updates prevMagnitude.
void shapeChannelReference(PluginInstance& inst, const float* reA, const float* imA,
                           const float* reB, const float* imB, float blend, float sign,
                           ChannelLevels lv) {
    RealtimeScratch& s = inst.scratch;
    const NeuralAligner& al = inst.aligner;
    const float* logRipple = al.profile(LogRipple);
    const float* lowRise = al.profile(LowRise);
    const float* combCos = al.profile(CombCos);
    const float* combSin = al.profile(CombSin);
    const float* presenceRamp = al.profile(PresenceRamp);
    const float* midBump = al.profile(MidBump);
    for (int k = 0; k < kBins; ++k) {
        s.phaseA[k] = std::atan2(imA[k], reA[k]);
        s.phaseB[k] = std::atan2(imB[k], reB[k]);
    }
    for (int k = 0; k < kBins; ++k) {
        const float g = s.geoMean[k];
        const float nA = s.normA[k], nB = s.normB[k], W = s.weight[k];
        const float prev = inst.prevMagnitude[k];
        inst.prevMagnitude[k] = g;
        const float base = 0.72f * (blend * nA + (1.0f - blend) * nB) + 0.18f * W +
                           0.1f * s.kernelOut[k];
        const float g2 = g * g;
        const float q1 = g2 / (g + kOneNinth);
        const float q2 = (g * g * g / 27.0f + q1) * lowRise[k];
        const float P1 = std::pow(1.0f + 0.55f * g2, -1.66f);
        const float flux = std::max(std::fabs(g - prev) - 0.04f, 0.0f);
        const float rise = std::max(g - prev, 0.0f);
        const float P2 =
            std::pow(1.0f + (g2 + 1.0f) * 1.35f * flux * (0.55f * midBump[k] + 0.45f), -1.66f);
        const float F1 = 1.0f + 0.5679299f * q2 * P1 * (0.35f * logRipple[k] + 0.65f);
        const float t = P1 * g2 / (g2 + kOneNinth);
        const float F2 = 1.0f + 0.208f * t * combCos[k];
        const float sigma = s.subBassWeight[k];
        const float F3 = 1.0f + 0.14f * sigma * std::tanh(0.661f * W);
        float d = 2.0f * nA / (nA + nB + 1e-6f) - 1.0f;
        d = std::min(std::max(d, -0.99f), 0.99f);
        const float d3 = d * d * d;
        const float d5 = d3 * d * d;
        const float D = 0.2f * (4.0f * d3 - 3.0f * d) + 0.72f * d +
                        0.08f * (16.0f * d5 - 20.0f * d3 + 5.0f * d);
        const float nAs = (k == 0 || k == kBins - 1)
                              ? nA
                              : 0.25f * s.normA[k - 1] + 0.5f * nA + 0.25f * s.normA[k + 1];
        const float on = 1.0f + std::max((rise - 0.35f * nAs) / (rise + nAs + 1e-6f), 0.0f) *
                                    1.188536f * 0.11f / (1.0f + 2.5f * flux);
        const float mag = base * lv.scale * P2 * F1 * F2 * F3 * (1.0f + 0.08f * D) * on;

        const float wA = blend * nA;
        const float wB = (1.0f - blend) * nB * (lv.bPresent ? 0.35f + 0.65f * sigma : 1.0f);
        const float phA = s.phaseA[k];
        const float phB = lv.bPresent ? s.phaseB[k] : phA;
        const float zr = wA * std::cos(phA) + wB * std::cos(phB);
        const float zi = wA * std::sin(phA) + wB * std::sin(phB);
        const float F = 0.065f * D;
        const float F2sq = F * F;
        const float x = ((1.0f - F2sq) * zr - 2.0f * F * zi) / (1.0f + F2sq);
        const float y = ((1.0f - F2sq) * zi + 2.0f * F * zr) / (1.0f + F2sq);
        const float phi = std::atan2(y, x + 1e-12f);
        const float phiOut = phi +
                             sign * (std::atan(q1) * presenceRamp[k] +
                                     0.243f * presenceRamp[k] * q2 * logRipple[k] * P1) +
                             0.286f * t * combSin[k];
        s.outRe[k] = mag * std::cos(phiOut);
        s.outIm[k] = mag * std::sin(phiOut);
    }
}

// The same shaping on four bins at a time with the vectorised elementary functions. The
// arithmetic between them keeps the literal order, so only the transcendental functions
// differ (each within a few 1e-7 relative). cos/sin of a spectrum bin's phase are taken as
// Re/|X| and Im/|X| instead of through atan2 (a zero bin has zero weight either way), and the
// two powers of -1.66 as exp(-1.66·ln x) with x >= 1.
__attribute__((always_inline)) inline void
shapeChannelFastBody(PluginInstance& inst, const float* reA, const float* imA, const float* reB,
                     const float* imB, float blend, float sign, ChannelLevels lv) {
    RealtimeScratch& s = inst.scratch;
    const NeuralAligner& al = inst.aligner;
    const int profileIds[6] = {LogRipple, LowRise, CombCos, CombSin, PresenceRamp, MidBump};
    for (int p = 0; p < 6; ++p) {
        const float* src = al.profile(profileIds[p]);
        std::copy(src, src + kBins, s.profilePadded[p]);
        std::fill(s.profilePadded[p] + kBins, s.profilePadded[p] + kBinsPadded, 0.0f);
    }
    const float* logRipple = s.profilePadded[0];
    const float* lowRise = s.profilePadded[1];
    const float* combCos = s.profilePadded[2];
    const float* combSin = s.profilePadded[3];
    const float* presenceRamp = s.profilePadded[4];
    const float* midBump = s.profilePadded[5];
    std::copy(inst.prevMagnitude, inst.prevMagnitude + kBins, s.prevPadded);
    std::fill(s.prevPadded + kBins, s.prevPadded + kBinsPadded, 0.0f);
    s.smoothA[0] = s.normA[0];
    for (int k = 1; k < kBins - 1; ++k)
        s.smoothA[k] = 0.25f * s.normA[k - 1] + 0.5f * s.normA[k] + 0.25f * s.normA[k + 1];
    s.smoothA[kBins - 1] = s.normA[kBins - 1];
    std::fill(s.smoothA + kBins, s.smoothA + kBinsPadded, 0.0f);

    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 ninth = _mm_set1_ps(kOneNinth);
    const __m128 vBlend = _mm_set1_ps(blend), vInvBlend = _mm_set1_ps(1.0f - blend);
    const __m128 vScale = _mm_set1_ps(lv.scale), vSign = _mm_set1_ps(sign);
    const __m128 minus166 = _mm_set1_ps(-1.66f);
    // Both power bases are at least 1, where exp(y·ln x) keeps the single-precision accuracy
    // of the two functions and costs far less than a general power.
    auto powFromOne = [](__m128 x, __m128 y) { return expPs(_mm_mul_ps(y, logPs(x))); };
    auto mul = [](__m128 a, __m128 b) { return _mm_mul_ps(a, b); };
    auto add = [](__m128 a, __m128 b) { return _mm_add_ps(a, b); };
    auto sub = [](__m128 a, __m128 b) { return _mm_sub_ps(a, b); };
    auto div = [](__m128 a, __m128 b) { return _mm_div_ps(a, b); };
    auto c = [](float v) { return _mm_set1_ps(v); };
    // cos and sin of a bin's phase from its real and imaginary parts.
    auto unitOf = [&](__m128 re, __m128 im, __m128 mag, __m128& cs, __m128& sn) {
        const __m128 nonzero = _mm_cmpgt_ps(mag, zero);
        const __m128 inv = div(one, _mm_or_ps(_mm_and_ps(nonzero, mag), _mm_andnot_ps(nonzero, one)));
        cs = _mm_or_ps(_mm_and_ps(nonzero, mul(re, inv)), _mm_andnot_ps(nonzero, one));
        sn = _mm_and_ps(nonzero, mul(im, inv));
    };

    for (int k = 0; k < kBinsPadded; k += 4) {
        const __m128 g = _mm_load_ps(s.geoMean + k);
        const __m128 nA = _mm_load_ps(s.normA + k), nB = _mm_load_ps(s.normB + k);
        const __m128 W = _mm_load_ps(s.weight + k);
        const __m128 prev = _mm_load_ps(s.prevPadded + k);
        _mm_store_ps(s.prevPadded + k, g);
        const __m128 base = add(add(mul(c(0.72f), add(mul(vBlend, nA), mul(vInvBlend, nB))),
                                    mul(c(0.18f), W)),
                                mul(c(0.1f), _mm_load_ps(s.kernelOut + k)));
        const __m128 g2 = mul(g, g);
        const __m128 q1 = div(g2, add(g, ninth));
        const __m128 q2 =
            mul(add(div(mul(g2, g), c(27.0f)), q1), _mm_load_ps(lowRise + k));
        const __m128 P1 = powFromOne(add(one, mul(c(0.55f), g2)), minus166);
        const __m128 diff = sub(g, prev);
        const __m128 flux = _mm_max_ps(sub(_mm_and_ps(diff, absMask), c(0.04f)), zero);
        const __m128 rise = _mm_max_ps(diff, zero);
        const __m128 P2 = powFromOne(
            add(one, mul(mul(mul(add(g2, one), c(1.35f)), flux),
                         add(mul(c(0.55f), _mm_load_ps(midBump + k)), c(0.45f)))),
            minus166);
        const __m128 ripple = _mm_load_ps(logRipple + k);
        const __m128 F1 = add(one, mul(mul(mul(c(0.5679299f), q2), P1),
                                       add(mul(c(0.35f), ripple), c(0.65f))));
        const __m128 t = div(mul(P1, g2), add(g2, ninth));
        const __m128 F2 = add(one, mul(mul(c(0.208f), t), _mm_load_ps(combCos + k)));
        const __m128 sigma = _mm_load_ps(s.subBassWeight + k);
        const __m128 F3 = add(one, mul(mul(c(0.14f), sigma), tanhPs(mul(c(0.661f), W))));
        __m128 d = sub(div(mul(c(2.0f), nA), add(add(nA, nB), c(1e-6f))), one);
        d = _mm_min_ps(_mm_max_ps(d, c(-0.99f)), c(0.99f));
        const __m128 d3 = mul(mul(d, d), d);
        const __m128 d5 = mul(mul(d3, d), d);
        const __m128 D = add(add(mul(c(0.2f), sub(mul(c(4.0f), d3), mul(c(3.0f), d))),
                                 mul(c(0.72f), d)),
                             mul(c(0.08f), add(sub(mul(c(16.0f), d5), mul(c(20.0f), d3)),
                                               mul(c(5.0f), d))));
        const __m128 nAs = _mm_load_ps(s.smoothA + k);
        const __m128 onRatio =
            div(sub(rise, mul(c(0.35f), nAs)), add(add(rise, nAs), c(1e-6f)));
        const __m128 on = add(one, div(mul(mul(_mm_max_ps(onRatio, zero), c(1.188536f)), c(0.11f)),
                                       add(one, mul(c(2.5f), flux))));
        const __m128 mag =
            mul(mul(mul(mul(mul(mul(mul(base, vScale), P2), F1), F2), F3),
                    add(one, mul(c(0.08f), D))),
                on);

        const __m128 wA = mul(vBlend, nA);
        const __m128 wB = lv.bPresent ? mul(mul(vInvBlend, nB), add(c(0.35f), mul(c(0.65f), sigma)))
                                      : mul(vInvBlend, nB);
        __m128 cosA, sinA, cosB, sinB;
        unitOf(_mm_loadu_ps(reA + k), _mm_loadu_ps(imA + k), _mm_load_ps(s.magA + k), cosA, sinA);
        if (lv.bPresent) {
            unitOf(_mm_loadu_ps(reB + k), _mm_loadu_ps(imB + k), _mm_load_ps(s.magB + k), cosB,
                   sinB);
        } else {
            cosB = cosA;
            sinB = sinA;
        }
        const __m128 zr = add(mul(wA, cosA), mul(wB, cosB));
        const __m128 zi = add(mul(wA, sinA), mul(wB, sinB));
        const __m128 F = mul(c(0.065f), D);
        const __m128 Fsq = mul(F, F);
        const __m128 twoF = mul(c(2.0f), F);
        const __m128 invDen = div(one, add(one, Fsq)); // shared by both coordinates
        const __m128 x = mul(sub(mul(sub(one, Fsq), zr), mul(twoF, zi)), invDen);
        const __m128 y = mul(add(mul(sub(one, Fsq), zi), mul(twoF, zr)), invDen);
        const __m128 phi = atan2Ps(y, add(x, c(1e-12f)));
        const __m128 ramp = _mm_load_ps(presenceRamp + k);
        const __m128 offset =
            add(mul(atanPs(q1), ramp), mul(mul(mul(mul(c(0.243f), ramp), q2), ripple), P1));
        const __m128 phiOut = add(add(phi, mul(vSign, offset)),
                                  mul(mul(c(0.286f), t), _mm_load_ps(combSin + k)));
        __m128 sinOut, cosOut;
        sinCosPs(phiOut, &sinOut, &cosOut);
        // Lanes past bin 1024 land in cells the Hermitian completion overwrites.
        _mm_store_ps(s.outRe + k, mul(mag, cosOut));
        _mm_store_ps(s.outIm + k, mul(mag, sinOut));
    }
    std::copy(s.prevPadded, s.prevPadded + kBins, inst.prevMagnitude);
}

// The same instructions compiled twice: plain SSE2, and with the VEX encoding where the CPU has
// AVX2 (three-operand forms, fewer register copies). No FMA is enabled and contraction is off,
// so both give identical results.
void shapeChannelFastSse2(PluginInstance& inst, const float* reA, const float* imA,
                          const float* reB, const float* imB, float blend, float sign,
                          ChannelLevels lv) {
    shapeChannelFastBody(inst, reA, imA, reB, imB, blend, sign, lv);
}
__attribute__((target("avx2"))) void shapeChannelFastAvx2(PluginInstance& inst, const float* reA,
                                                          const float* imA, const float* reB,
                                                          const float* imB, float blend,
                                                          float sign, ChannelLevels lv) {
    shapeChannelFastBody(inst, reA, imA, reB, imB, blend, sign, lv);
}
ChannelLevels prepareChannelFastSse2(PluginInstance& inst, const float* reA, const float* imA,
                                     const float* reB, const float* imB, float blend) {
    return prepareChannelFastBody(inst, reA, imA, reB, imB, blend);
}
__attribute__((target("avx2"))) ChannelLevels
prepareChannelFastAvx2(PluginInstance& inst, const float* reA, const float* imA, const float* reB,
                       const float* imB, float blend) {
    return prepareChannelFastBody(inst, reA, imA, reB, imB, blend);
}

bool cpuHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Hermitian completion, inverse transform, windowed overlap-add of one channel.
void synthesise(PluginInstance& inst, int32_t start, float* ringOut, bool addWindowSum) {
    RealtimeScratch& s = inst.scratch;
    for (int j = 1; j < kFftHalf; ++j) {
        s.outRe[kFftSize - j] = s.outRe[j];
        s.outIm[kFftSize - j] = -s.outIm[j];
    }
    s.outIm[0] = 0.0f;
    s.outIm[kFftHalf] = 0.0f;
    fft2048(inst, s.outRe, s.outIm, true);
    const float* w = inst.hannWindow;
    const int firstRun = std::min(kFftSize, kRingSize - start);
    // Two straight runs (the frame may wrap); element-wise, so the order does not matter.
    for (int run = 0; run < 2; ++run) {
        const int from = run == 0 ? 0 : firstRun, to = run == 0 ? firstRun : kFftSize;
        const int shift = run == 0 ? start : -firstRun; // ring index = i + shift
        float* sum = inst.ringWindowSum;
        int i = from;
        for (; i + 4 <= to; i += 4) {
            const int r = i + shift;
            const __m128 wv = _mm_loadu_ps(w + i);
            _mm_storeu_ps(ringOut + r, _mm_add_ps(_mm_loadu_ps(ringOut + r),
                                                  _mm_mul_ps(wv, _mm_load_ps(s.outRe + i))));
            if (addWindowSum)
                _mm_storeu_ps(sum + r, _mm_add_ps(_mm_loadu_ps(sum + r), _mm_mul_ps(wv, wv)));
        }
        for (; i < to; ++i) {
            ringOut[i + shift] += w[i] * s.outRe[i];
            if (addWindowSum) sum[i + shift] += w[i] * w[i];
        }
    }
}

using ShapeFn = void (*)(PluginInstance&, const float*, const float*, const float*, const float*,
                         float, float, ChannelLevels);

enum class FusionPath { Literal, FastSse2, FastBest };

void fuseFrameWith(PluginInstance& inst, int32_t writePos, FusionPath path) {
    const bool fast = path != FusionPath::Literal;
    const bool avx2 = path == FusionPath::FastBest && cpuHasAvx2();
    const ShapeFn shape =
        fast ? (avx2 ? shapeChannelFastAvx2 : shapeChannelFastSse2) : shapeChannelReference;
    RealtimeScratch& s = inst.scratch;
    const int32_t start = (writePos - kFrameSize) & kRingMask;
    inst.frameCounter += 1;
    const float blend = 0.2f + 0.6f * static_cast<float>(inst.params[TrivaneBlend]);
    refreshSubBassWeight(s, inst.hostSampleRate);
    analyse(inst, start);
    for (int ch = 0; ch < 2; ++ch) {
        const float* reA = s.frameRe[ch == 0 ? FrameAL : FrameAR];
        const float* imA = s.frameIm[ch == 0 ? FrameAL : FrameAR];
        const float* reB = s.frameRe[ch == 0 ? FrameBL : FrameBR];
        const float* imB = s.frameIm[ch == 0 ? FrameBL : FrameBR];
        const ChannelLevels lv =
            !fast  ? prepareChannel(inst, reA, imA, reB, imB, blend)
            : avx2 ? prepareChannelFastAvx2(inst, reA, imA, reB, imB, blend)
                   : prepareChannelFastSse2(inst, reA, imA, reB, imB, blend);
        shape(inst, reA, imA, reB, imB, blend, ch == 0 ? 1.0f : -1.0f, lv);
        synthesise(inst, start, ch == 0 ? inst.ringOutL : inst.ringOutR, ch == 0);
    }
}

} // namespace

void fuseFrameReference(PluginInstance& inst, int32_t writePos) {
    fuseFrameWith(inst, writePos, FusionPath::Literal);
}

void fuseFrameSse2(PluginInstance& inst, int32_t writePos) {
    fuseFrameWith(inst, writePos, FusionPath::FastSse2);
}

void fuseFrame(PluginInstance& inst, int32_t writePos) {
    fuseFrameWith(inst, writePos, FusionPath::FastBest);
}

} // namespace loom
