#pragma once
// The built-in alignment network: two band-limited encoders of 1025-bin magnitude spectra,
// a gated cross-mix into 64 hidden units, and a per-bin readout of nearby units.
//
// Real-time contract: forward/readoutAt allocate nothing, lock nothing and make no system
// call; they run on the audio thread inside the block processor's hold of audioMutex.
// All arrays are allocated once at construction; copying one aligner into another of the
// same shape reuses the destination's storage (no allocation).
//
// Sharing: the render thread never trains the instance's own aligner. It trains a private
// copy and hands the trained arrays over with copyTrainedValues under audioMutex, so the
// audio thread never sees a half-trained state and waits at most one block.
#include <cstdint>
#include <vector>

namespace loom {

constexpr int kBins = 1025;
constexpr int kHidden = 64;

enum ProfileIndex : int {
    LogRipple = 0,
    LowRise,
    CombCos,
    CombSin,
    PresenceRamp,
    MidBump,
    HighRise,
    SubBump,
    kProfileCount
};

struct NeuralAligner {
    NeuralAligner(); // allocates, computeProfiles(44100), loadBuiltInWeights

    // Fixed coefficients (never trained).
    float termScale = 0.26f;
    float loudnessShape = 1.696849f;
    float orthoGain = 0.34f;
    float termGain1 = 0.32f;
    float termGain2 = 0.36f;
    float termGain3 = 0.40f;
    float modulationWidth = 0.668722f;

    std::vector<float> encoderA;       // 64 x 1025, unit-major
    std::vector<float> encoderB;       // 64 x 1025
    std::vector<float> mixA;           // 64 x 64, output-major
    std::vector<float> mixB;           // 64 x 64
    std::vector<float> readout;        // 1025 x 64, bin-major (trained)
    std::vector<float> binGain;        // 1025 (trained)
    std::vector<float> binModDepth;    // 1025 (trained)
    std::vector<float> gainMoment1;    // 1025
    std::vector<float> gainMoment2;    // 1025
    std::vector<float> readoutMoment1; // 1025 x 64
    std::vector<float> readoutMoment2; // 1025 x 64
    float hidden[kHidden] = {};
    std::vector<float> profiles; // 8 x 1025, see ProfileIndex

    // The encoders and the mixers' diagonal blocks rearranged so that neighbouring units sit
    // side by side, for the vector forward pass. Derived: buildUnitLanes refills them from the
    // four arrays above (loadBuiltInWeights does, the only writer of those arrays).
    std::vector<float> encoderLanesA; // units 2..65 in 4 groups x 49 steps x 16 units
    std::vector<float> encoderLanesB;
    std::vector<float> mixLanesA; // 4 blocks x 16 inputs x 16 outputs
    std::vector<float> mixLanesB;

    const float* profile(int index) const { return profiles.data() + index * kBins; }
};

void computeProfiles(NeuralAligner& al, float sampleRate);
void loadBuiltInWeights(NeuralAligner& al);
// Refills the unit-lane copies from encoderA/B and mixA/B (no allocation).
void buildUnitLanes(NeuralAligner& al);

// Forward pass writing al.hidden.
void forward(NeuralAligner& al, const float* a, const float* b);
// The same pass writing a caller-owned 64-value hidden state (for parallel callers).
void forwardInto(const NeuralAligner& al, const float* a, const float* b, float* hiddenOut);
// forwardInto with the activation's tanh from the vector functions (within 2.5e-7 relative of
// libm): the kernel's fast forms use it, forwardInto stays the exact reference.
void forwardIntoFast(const NeuralAligner& al, const float* a, const float* b, float* hiddenOut);

float readoutAt(const NeuralAligner& al, int bin);
float readoutFrom(const NeuralAligner& al, const float* hidden, int bin);

// Copies readout, binGain and binModDepth (the trained values) without allocating.
void copyTrainedValues(NeuralAligner& dst, const NeuralAligner& src);

} // namespace loom
