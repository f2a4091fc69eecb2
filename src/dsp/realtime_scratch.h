#pragma once
// Working arrays of the real-time frame fusion, sized once inside the instance so that the
// audio thread never allocates. Only fuseFrame touches them, on the audio thread with
// audioMutex held.
#include "dsp/fft.h"
#include "neural/neural_aligner.h"

namespace loom {

enum FusionFrame : int { FrameAL = 0, FrameAR, FrameBL, FrameBR, kFusionFrames };

struct RealtimeScratch {
    // The four windowed analysis frames (A left/right, B left/right), transformed in place.
    alignas(64) float frameRe[kFusionFrames][kFftSize];
    alignas(64) float frameIm[kFusionFrames][kFftSize];
    // Per channel pass; every array holds bins 0..1024.
    alignas(64) float magA[kBins];
    alignas(64) float magB[kBins];
    alignas(64) float phaseA[kBins];
    alignas(64) float phaseB[kBins];
    alignas(64) float normA[kBins];
    alignas(64) float normB[kBins];
    alignas(64) float geoMean[kBins];
    alignas(64) float emphasis[kBins];
    alignas(64) float weight[kBins];
    alignas(64) float blendSpectrum[kBins];
    alignas(64) float kernelOut[kBins];
    // Resynthesised spectrum of one channel, then its inverse transform.
    alignas(64) float outRe[kFftSize];
    alignas(64) float outIm[kFftSize];
    // Extra per-bin temporaries of the vectorised shaping path.
    alignas(64) float tmp[8][kBins + 15];
    // Sub-bass weight per bin; depends only on the sample rate, so it is cached.
    alignas(64) float subBassWeight[kBins];
    float subBassWeightRate = -1.0f;
};

} // namespace loom
