#include "dsp/frame_fusion.h"

#include <algorithm>
#include <cmath>

#include "dsp/cpu_features.h"
#include "dsp/fusion_kernel.h"
#include "dsp/frame_fusion_lanes.h"
#include "dsp/vector_math.h"
#include "plugin/plugin_instance.h"

namespace loom {

namespace {

// Window the four input frames out of the rings and transform them forward. The frame may wrap
// around the ring's end, so it is copied in (at most) two straight runs.
void analyse(PluginInstance& inst, int32_t start, const FrameFusionLanes& lanes) {
    RealtimeScratch& s = inst.scratch;
    const float* rings[kFusionFrames] = {inst.ringInAL, inst.ringInAR, inst.ringInBL,
                                         inst.ringInBR};
    const int firstRun = std::min(kFftSize, kRingSize - start);
    const auto run = lanes.windowRun;
    for (int f = 0; f < kFusionFrames; ++f) {
        float* re = s.frameRe[f];
        float* im = s.frameIm[f];
        const float* ring = rings[f];
        const float* w = inst.hannWindow;
        run(w, ring + start, re, firstRun);
        run(w + firstRun, ring, re + firstRun, kFftSize - firstRun);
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

// The aligner's profile curves the shaping reads, zero-padded to whole vectors.
void padProfiles(RealtimeScratch& s, const NeuralAligner& al) {
    const int profileIds[6] = {LogRipple, LowRise, CombCos, CombSin, PresenceRamp, MidBump};
    for (int p = 0; p < 6; ++p) {
        const float* src = al.profile(profileIds[p]);
        std::copy(src, src + kBins, s.profilePadded[p]);
        std::fill(s.profilePadded[p] + kBins, s.profilePadded[p] + kBinsPadded, 0.0f);
    }
}

// Magnitudes, normalisation, emphasis, weights and the blend spectrum of one channel; then the
// kernel. Returns bPresent and the level scale.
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
        const float base =
            0.72f * (blend * nA + (1.0f - blend) * nB) + 0.18f * W + 0.1f * s.kernelOut[k];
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

// Hermitian completion, inverse transform, windowed overlap-add of one channel.
void synthesise(PluginInstance& inst, int32_t start, float* ringOut, bool addWindowSum,
                const FrameFusionLanes& lanes) {
    RealtimeScratch& s = inst.scratch;
    // Bins j..j+3 land reversed at 2048-j-3..2048-j; the negation only flips the sign bit.
    int j = 1;
    for (; j + 4 <= kFftHalf; j += 4) {
        const __m128 re = _mm_loadu_ps(s.outRe + j), im = _mm_loadu_ps(s.outIm + j);
        _mm_storeu_ps(s.outRe + kFftSize - j - 3, _mm_shuffle_ps(re, re, _MM_SHUFFLE(0, 1, 2, 3)));
        _mm_storeu_ps(
            s.outIm + kFftSize - j - 3,
            _mm_xor_ps(_mm_shuffle_ps(im, im, _MM_SHUFFLE(0, 1, 2, 3)), _mm_set1_ps(-0.0f)));
    }
    for (; j < kFftHalf; ++j) {
        s.outRe[kFftSize - j] = s.outRe[j];
        s.outIm[kFftSize - j] = -s.outIm[j];
    }
    s.outIm[0] = 0.0f;
    s.outIm[kFftHalf] = 0.0f;
    fft2048(inst, s.outRe, s.outIm, true);
    const float* w = inst.hannWindow;
    const int firstRun = std::min(kFftSize, kRingSize - start);
    // Two straight runs (the frame may wrap).
    const auto run = lanes.overlapAddRun;
    float* sum = addWindowSum ? inst.ringWindowSum : nullptr;
    run(w, s.outRe, ringOut + start, sum ? sum + start : nullptr, firstRun);
    run(w + firstRun, s.outRe + firstRun, ringOut, sum, kFftSize - firstRun);
}

// Literal: the libm form; else the fast bodies at 4, 8 or 16 lanes.
enum class FusionPath { Literal, Fast };

void fuseFrameWith(PluginInstance& inst, int32_t writePos, FusionPath path,
                   const FrameFusionLanes& lanes) {
    RealtimeScratch& s = inst.scratch;
    const int32_t start = (writePos - kFrameSize) & kRingMask;
    inst.frameCounter += 1;
    const float blend = 0.2f + 0.6f * static_cast<float>(inst.params[TrivaneBlend]);
    refreshSubBassWeight(s, inst.hostSampleRate);
    if (path != FusionPath::Literal) padProfiles(s, inst.aligner);
    analyse(inst, start, lanes);
    for (int ch = 0; ch < 2; ++ch) {
        const float* reA = s.frameRe[ch == 0 ? FrameAL : FrameAR];
        const float* imA = s.frameIm[ch == 0 ? FrameAL : FrameAR];
        const float* reB = s.frameRe[ch == 0 ? FrameBL : FrameBR];
        const float* imB = s.frameIm[ch == 0 ? FrameBL : FrameBR];
        const float sign = ch == 0 ? 1.0f : -1.0f;
        if (path == FusionPath::Literal) {
            const ChannelLevels lv = prepareChannel(inst, reA, imA, reB, imB, blend);
            shapeChannelReference(inst, reA, imA, reB, imB, blend, sign, lv);
        } else {
            const ChannelLevels lv = lanes.prepare(inst, reA, imA, reB, imB, blend);
            lanes.shape(inst, reA, imA, reB, imB, blend, sign, lv);
        }
        synthesise(inst, start, ch == 0 ? inst.ringOutL : inst.ringOutR, ch == 0, lanes);
    }
}

// The widest form simdLevel() allows, at most `cap`.
const FrameFusionLanes& lanesUpTo(SimdLevel cap) {
    const SimdLevel level = std::min(simdLevel(), cap);
    return level == SimdLevel::Avx512 ? kFrameFusionLanes16
           : level == SimdLevel::Avx2 ? kFrameFusionLanes8
                                      : kFrameFusionLanes4;
}

} // namespace

void fuseFrameReference(PluginInstance& inst, int32_t writePos) {
    fuseFrameWith(inst, writePos, FusionPath::Literal, lanesUpTo(SimdLevel::Avx512));
}

void fuseFrameSse2(PluginInstance& inst, int32_t writePos) {
    fuseFrameWith(inst, writePos, FusionPath::Fast, kFrameFusionLanes4);
}

void fuseFrameAvx2(PluginInstance& inst, int32_t writePos) {
    fuseFrameWith(inst, writePos, FusionPath::Fast, lanesUpTo(SimdLevel::Avx2));
}

void fuseFrame(PluginInstance& inst, int32_t writePos) {
    fuseFrameWith(inst, writePos, FusionPath::Fast, lanesUpTo(SimdLevel::Avx512));
}

} // namespace loom
