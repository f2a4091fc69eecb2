/*
 * Fuses one frame with the per-bin work written out plainly, one scalar bin at a time through
 * libm. fuseFrameReference hands fuseFrameWith four stages: preparation and shaping from here,
 * windowing and overlap-add from the four-lane table. Preparation has to come first for a channel,
 * since it leaves the normalised magnitudes, weights and kernel output in the instance's scratch
 * and returns the levels that shaping needs. The instance also carries prevMagnitude from call to
 * call, so the order of frames affects the result.
 */
#include "reference/frame_fusion_reference.h"

#include <algorithm>
#include <cmath>

#include "dsp/frame_fusion_lanes.h"

namespace loom {

namespace {

// The literal form's own working arrays (the engine's scratch has no room for them).
struct LiteralScratch {
    float phaseA[kBins], phaseB[kBins];
    float pow181[kBins], pow23[kBins];
};
// One copy per thread, so calls on different threads don't overwrite each other's arrays. Each
// array is filled before it is read, so nothing carries over between calls.
thread_local LiteralScratch literalScratch;

// Magnitudes, normalisation, emphasis, weights and the blend spectrum of one channel; then the
// kernel. Returns bPresent and the level scale.
ChannelLevels prepareChannelLiteral(PluginInstance& inst, const float* reA, const float* imA,
                                    const float* reB, const float* imB, float blend) {
    RealtimeScratch& s = inst.scratch;
    float maxA = 0.0f, maxB = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        s.magA[k] = std::sqrt(reA[k] * reA[k] + imA[k] * imA[k]);
        s.magB[k] = std::sqrt(reB[k] * reB[k] + imB[k] * imB[k]);
        maxA = std::max(maxA, s.magA[k]);
        maxB = std::max(maxB, s.magB[k]);
    }
    // The floors keep the divisions below finite for a silent frame. The test for bPresent uses a
    // higher limit, 1e-4, so a B that is nearly silent isn't normalised up into noise.
    maxA = std::max(maxA, 1e-6f);
    maxB = std::max(maxB, 1e-6f);
    const bool bPresent = maxB > 1e-4f;
    for (int k = 0; k < kBins; ++k) {
        const float nA = s.magA[k] / maxA;
        s.normA[k] = nA;
        if (bPresent) {
            const float nB = s.magB[k] / maxB;
            s.normB[k] = nB;
            // The 1e-8 keeps the root at 1e-4 or more, so later powers and quotients of geoMean
            // start from a positive number.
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
    float* pow181 = literalScratch.pow181;
    float* pow23 = literalScratch.pow23;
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
    // The weights are relative to 85 % of the frame's peak emphasis, so the strongest bin gets c =
    // 1 / 0.85, about 1.18, however loud the frame is.
    const float level = std::max(0.85f * maxT, 1e-9f);
    for (int k = 0; k < kBins; ++k) {
        const float c = std::min(std::max(s.emphasis[k] / level, 0.0f), 1.38f);
        const float W =
            1.618034f * (0.26f * std::max(s.geoMean[k] + 0.026666665f * c, 0.0f) + 0.74f * c);
        s.weight[k] = W;
        s.blendSpectrum[k] = blend * s.normA[k] + (1.0f - blend) * s.normB[k] + 0.48f * W;
    }
    // The kernel reads the arrays filled above, so it runs last. Its result goes to kernelOut,
    // which shaping mixes into the base magnitude at 0.1.
    FusionKernel(inst.aligner, s.normA, s.normB, s.blendSpectrum, s.kernelOut,
                 static_cast<int32_t>(static_cast<uint32_t>(inst.frameCounter)), 0.78f);
    // Gives back the level that normalisation took out: peaks of 4 and 2 give 3. Without B it is
    // A's own peak.
    const float scale = bPresent ? 0.5f * maxB + 0.5f * maxA : maxA;
    return {bPresent, scale};
}

// Per-bin shaping and phase synthesis of one channel, literal form. Fills outRe/outIm for bins
// 0..1024 and updates prevMagnitude.
void shapeChannelLiteral(PluginInstance& inst, const float* reA, const float* imA, const float* reB,
                         const float* imB, float blend, float sign, ChannelLevels lv) {
    RealtimeScratch& s = inst.scratch;
    const NeuralAligner& al = inst.aligner;
    const float* logRipple = al.profile(LogRipple);
    const float* lowRise = al.profile(LowRise);
    const float* combCos = al.profile(CombCos);
    const float* combSin = al.profile(CombSin);
    const float* presenceRamp = al.profile(PresenceRamp);
    const float* midBump = al.profile(MidBump);
    for (int k = 0; k < kBins; ++k) {
        literalScratch.phaseA[k] = std::atan2(imA[k], reA[k]);
        literalScratch.phaseB[k] = std::atan2(imB[k], reB[k]);
    }
    for (int k = 0; k < kBins; ++k) {
        const float g = s.geoMean[k];
        const float nA = s.normA[k], nB = s.normB[k], W = s.weight[k];
        const float prev = inst.prevMagnitude[k];
        // Read the old value before storing the new one. What is kept is the geometric mean, which
        // the next call compares with its own to find flux and rise.
        inst.prevMagnitude[k] = g;
        const float base =
            0.72f * (blend * nA + (1.0f - blend) * nB) + 0.18f * W + 0.1f * s.kernelOut[k];
        const float g2 = g * g;
        const float q1 = g2 / (g + kOneNinth);
        const float q2 = (g * g * g / 27.0f + q1) * lowRise[k];
        const float P1 = std::pow(1.0f + 0.55f * g2, -1.66f);
        // Changes of up to 0.04 count as steady. Flux is then 0, the base of P2 is 1 and P2 leaves
        // the magnitude alone.
        const float flux = std::max(std::fabs(g - prev) - 0.04f, 0.0f);
        const float rise = std::max(g - prev, 0.0f);
        const float P2 =
            std::pow(1.0f + (g2 + 1.0f) * 1.35f * flux * (0.55f * midBump[k] + 0.45f), -1.66f);
        const float F1 = 1.0f + 0.5679299f * q2 * P1 * (0.35f * logRipple[k] + 0.65f);
        const float t = P1 * g2 / (g2 + kOneNinth);
        const float F2 = 1.0f + 0.208f * t * combCos[k];
        // subBassWeight is only read here, so it has to be filled before shaping starts.
        const float sigma = s.subBassWeight[k];
        const float F3 = 1.0f + 0.14f * sigma * std::tanh(0.661f * W);
        // Balance between the tracks, near -1 for B alone, 0 for equal parts and near 1 for A
        // alone. The 1e-6 covers bins where both are zero.
        float d = 2.0f * nA / (nA + nB + 1e-6f) - 1.0f;
        d = std::min(std::max(d, -0.99f), 0.99f);
        const float d3 = d * d * d;
        const float d5 = d3 * d * d;
        // A mix of d with its third and fifth Chebyshev polynomials. For d = 0.8 these are -0.352
        // and -0.997, so D is about 0.426.
        const float D = 0.2f * (4.0f * d3 - 3.0f * d) + 0.72f * d +
                        0.08f * (16.0f * d5 - 20.0f * d3 + 5.0f * d);
        // The first and last bins lack a neighbour on one side, so they use their own value
        // instead of reading outside the array.
        const float nAs = (k == 0 || k == kBins - 1)
                              ? nA
                              : 0.25f * s.normA[k - 1] + 0.5f * nA + 0.25f * s.normA[k + 1];
        // Boosts a bin only when its rise exceeds 0.35 of A's smoothed magnitude; a smaller rise
        // leaves the factor at 1.
        const float on = 1.0f + std::max((rise - 0.35f * nAs) / (rise + nAs + 1e-6f), 0.0f) *
                                    1.188536f * 0.11f / (1.0f + 2.5f * flux);
        const float mag = base * lv.scale * P2 * F1 * F2 * F3 * (1.0f + 0.08f * D) * on;

        const float wA = blend * nA;
        // Without B, nB equals nA and phB is phA, so the two weights add up to nA and the sum
        // keeps A's phase.
        const float wB = (1.0f - blend) * nB * (lv.bPresent ? 0.35f + 0.65f * sigma : 1.0f);
        const float phA = literalScratch.phaseA[k];
        const float phB = lv.bPresent ? literalScratch.phaseB[k] : phA;
        const float zr = wA * std::cos(phA) + wB * std::cos(phB);
        const float zi = wA * std::sin(phA) + wB * std::sin(phB);
        const float F = 0.065f * D;
        const float F2sq = F * F;
        // Rotates (zr, zi) by 2 atan(F) without calling sin or cos: (1 - F²) / (1 + F²) and 2F /
        // (1 + F²) are the cosine and sine of that angle.
        const float x = ((1.0f - F2sq) * zr - 2.0f * F * zi) / (1.0f + F2sq);
        const float y = ((1.0f - F2sq) * zi + 2.0f * F * zr) / (1.0f + F2sq);
        const float phi = std::atan2(y, x + 1e-12f);
        // The sign turns only the presence terms; the comb term shifts the phase the same way for
        // either sign.
        const float phiOut = phi +
                             sign * (std::atan(q1) * presenceRamp[k] +
                                     0.243f * presenceRamp[k] * q2 * logRipple[k] * P1) +
                             0.286f * t * combSin[k];
        s.outRe[k] = mag * std::cos(phiOut);
        s.outIm[k] = mag * std::sin(phiOut);
    }
}

} // namespace

void fuseFrameReference(PluginInstance& inst, int32_t writePos) {
    // Sharing the window and overlap-add runs with the four-lane form confines the differences
    // from it to the two per-bin stages.
    const FrameFusionLanes literal{prepareChannelLiteral, shapeChannelLiteral,
                                   kFrameFusionLanes4.windowRun, kFrameFusionLanes4.overlapAddRun};
    fuseFrameWith(inst, writePos, literal);
}

} // namespace loom
