/*
 * Turns the newest frame of both tracks into fused output, one channel at a time. The four inputs
 * are windowed and transformed together; then each channel goes through prepare (levels and
 * kernel), shape (output spectrum) and synthesise (inverse transform and overlap-add). The
 * channels share the scratch arrays, so one must be synthesised before the next is prepared.
 */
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
    // A frame starting at 6656 in the 8192-cell ring takes 1536 samples up to the end and 512 from
    // cell 0. Without a wrap the second run has length 0.
    const int firstRun = std::min(kFftSize, kRingSize - start);
    const auto run = lanes.windowRun;
    for (int f = 0; f < kFusionFrames; ++f) {
        float* re = s.frameRe[f];
        float* im = s.frameIm[f];
        const float* ring = rings[f];
        const float* w = inst.fft.hann;
        run(w, ring + start, re, firstRun);
        run(w + firstRun, ring, re + firstRun, kFftSize - firstRun);
        // The transform works in place, so the last frame's imaginary output has to be cleared
        // first.
        std::fill(im, im + kFftSize, 0.0f);
        fft2048(inst.fft, re, im, false);
    }
}

void refreshSubBassWeight(RealtimeScratch& s, float sampleRate) {
    // The exponentials are recomputed only when the sample rate changes. The weight rises with
    // frequency through 0.5 at 150 Hz; at 48 kHz bin 0 gets about 0.009.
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
    // The order is fixed: shapeChannelBody reads these copies by index, 0 to 5.
    const int profileIds[6] = {LogRipple, LowRise, CombCos, CombSin, PresenceRamp, MidBump};
    for (int p = 0; p < 6; ++p) {
        const float* src = al.profile(profileIds[p]);
        std::copy(src, src + kBins, s.profilePadded[p]);
        std::fill(s.profilePadded[p] + kBins, s.profilePadded[p] + kBinsPadded, 0.0f);
    }
}

// Hermitian completion, inverse transform, windowed overlap-add of one channel.
void synthesise(PluginInstance& inst, int32_t start, float* ringOut, bool addWindowSum,
                const FrameFusionLanes& lanes) {
    RealtimeScratch& s = inst.scratch;
    // Bins j..j+3 land reversed at 2048-j-3..2048-j; the negation only flips the sign bit.
    int j = 1;
    // Reads stay below bin 1024 and writes start at 1025, so mirroring in place is sound. The
    // vector loop ends at j = 1021, leaving three bins to the scalar loop.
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
    // Bins 0 and 1024 are their own mirror images and must be real for the signal to come out
    // real; only outRe is overlap-added.
    s.outIm[0] = 0.0f;
    s.outIm[kFftHalf] = 0.0f;
    fft2048(inst.fft, s.outRe, s.outIm, true);
    const float* w = inst.fft.hann;
    const int firstRun = std::min(kFftSize, kRingSize - start);
    // Two straight runs (the frame may wrap).
    const auto run = lanes.overlapAddRun;
    // Both channels overlap-add at the same position and share one window sum, so only the first
    // adds to it; adding twice would double the sum.
    float* sum = addWindowSum ? inst.ringWindowSum : nullptr;
    run(w, s.outRe, ringOut + start, sum ? sum + start : nullptr, firstRun);
    run(w + firstRun, s.outRe + firstRun, ringOut, sum, kFftSize - firstRun);
}

} // namespace

void fuseFrameWith(PluginInstance& inst, int32_t writePos, const FrameFusionLanes& lanes) {
    RealtimeScratch& s = inst.scratch;
    // The mask wraps a negative start: writePos 512 gives 6656.
    const int32_t start = (writePos - kFrameSize) & kRingMask;
    inst.frameCounter += 1;
    // A parameter of 0 weights Track A by 0.2 and 1 weights it by 0.8; Track B gets the remainder.
    const float blend = 0.2f + 0.6f * static_cast<float>(inst.params[TrivaneBlend]);
    refreshSubBassWeight(s, inst.hostSampleRate);
    padProfiles(s, inst.aligner);
    analyse(inst, start, lanes);
    for (int ch = 0; ch < 2; ++ch) {
        const float* reA = s.frameRe[ch == 0 ? FrameAL : FrameAR];
        const float* imA = s.frameIm[ch == 0 ? FrameAL : FrameAR];
        const float* reB = s.frameRe[ch == 0 ? FrameBL : FrameBR];
        const float* imB = s.frameIm[ch == 0 ? FrameBL : FrameBR];
        // The shaping's phase offset is added in the left channel and subtracted in the right.
        const float sign = ch == 0 ? 1.0f : -1.0f;
        const ChannelLevels lv = lanes.prepare(inst, reA, imA, reB, imB, blend);
        lanes.shape(inst, reA, imA, reB, imB, blend, sign, lv);
        synthesise(inst, start, ch == 0 ? inst.ringOutL : inst.ringOutR, ch == 0, lanes);
    }
}

void fuseFrame(PluginInstance& inst, int32_t writePos) {
    fuseFrameWith(inst, writePos,
                  forSimdLevel(kFrameFusionLanes4, kFrameFusionLanes8, kFrameFusionLanes16));
}

} // namespace loom
