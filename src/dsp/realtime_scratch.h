#pragma once
// Working arrays of the real-time engine, sized once inside the instance so that the audio
// thread never allocates: the frame fusion's (only fuseFrame touches them) and the block
// processor's delay timeline. Audio thread only, audioMutex held.
#include <cstdint>
#include <cstring>

#include "dsp/fft.h"
#include "dsp/fusion_kernel.h"
#include "neural/neural_aligner.h"

namespace loom {

// Bins 0..1024 rounded up to whole vectors of the widest form (two of sixteen lanes); the extra
// lanes hold harmless values. Each form's loops stop at its own end (see dsp/lanes.h).
constexpr int kBinsPadded = 1056;

enum FusionFrame : int { FrameAL = 0, FrameAR, FrameBL, FrameBR, kFusionFrames };

// One entry per ring cell (the rings are 8192 long).
constexpr int kTimelineCells = 8192;

// The path a sample took when it went into the rings; it comes out 2048 samples later on that
// same path, whatever the block that reads it is doing.
enum CellPath : uint8_t { CellDry = 0, CellFused = 1, CellBypassed = 2 };

// What the shared 2048-sample delay needs beyond the rings: the host's input exactly as it came
// (a bypassed cell plays it back bit for bit) and each cell's path. Audio thread, audioMutex.
struct DelayTimeline {
    float rawL[kTimelineCells] = {};
    float rawR[kTimelineCells] = {};
    uint8_t path[kTimelineCells] = {};
    // Cells written since the newest fused one, saturating at kTimelineCells: a frame is fused
    // only while a fused cell lies among the 2048 it covers.
    int32_t sinceFused = kTimelineCells;
};

inline void clearDelayTimeline(DelayTimeline& t) {
    std::memset(t.rawL, 0, sizeof t.rawL);
    std::memset(t.rawR, 0, sizeof t.rawR);
    std::memset(t.path, CellDry, sizeof t.path);
    t.sinceFused = kTimelineCells;
}

struct RealtimeScratch {
    // The four windowed analysis frames (A left/right, B left/right), transformed in place.
    alignas(64) float frameRe[kFusionFrames][kFftSize];
    alignas(64) float frameIm[kFusionFrames][kFftSize];
    // Per channel pass; every array holds bins 0..1024 (and padding lanes).
    alignas(64) float magA[kBinsPadded];
    alignas(64) float magB[kBinsPadded];
    alignas(64) float normA[kBinsPadded];
    alignas(64) float normB[kBinsPadded];
    alignas(64) float geoMean[kBinsPadded];
    alignas(64) float emphasis[kBinsPadded];
    alignas(64) float weight[kBinsPadded];
    alignas(64) float blendSpectrum[kBinsPadded];
    alignas(64) float kernelOut[kBinsPadded];
    // Resynthesised spectrum of one channel, then its inverse transform.
    alignas(64) float outRe[kFftSize];
    alignas(64) float outIm[kFftSize];
    // Padded copies of the carried magnitudes and of the aligner's profile curves, and the
    // smoothed A spectrum.
    alignas(64) float prevPadded[kBinsPadded];
    alignas(64) float profilePadded[6][kBinsPadded];
    alignas(64) float smoothA[kBinsPadded];
    // Sub-bass weight per bin; depends only on the sample rate, so it is cached.
    alignas(64) float subBassWeight[kBinsPadded];
    float subBassWeightRate = -1.0f;
    // The kernel's weight-only values (refreshed by the kernel when the aligner changes).
    KernelCache kernelCache;
    // The block processor's delay state (cleared with the rings).
    DelayTimeline timeline;
};

} // namespace loom
