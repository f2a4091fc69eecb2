#include "neural/neural_aligner.h"

#include <algorithm>
#include <cstring>

namespace loom {

NeuralAligner::NeuralAligner()
    : encoderA(64 * kBins), encoderB(64 * kBins), mixA(64 * 64), mixB(64 * 64),
      readout(kBins * 64), binGain(kBins), binModDepth(kBins), gainMoment1(kBins),
      gainMoment2(kBins), readoutMoment1(kBins * 64), readoutMoment2(kBins * 64),
      profiles(kProfileCount * kBins) {
    computeProfiles(*this, 44100.0f);
    loadBuiltInWeights(*this);
}

// TODO(core): real implementations follow.
void computeProfiles(NeuralAligner&, float) {}
void loadBuiltInWeights(NeuralAligner&) {}
void forward(NeuralAligner& al, const float* a, const float* b) { forwardInto(al, a, b, al.hidden); }
void forwardInto(const NeuralAligner&, const float*, const float*, float* hiddenOut) {
    std::fill(hiddenOut, hiddenOut + kHidden, 0.0f);
}
float readoutAt(const NeuralAligner& al, int bin) { return readoutFrom(al, al.hidden, bin); }
float readoutFrom(const NeuralAligner&, const float*, int) { return 0.0f; }

void copyTrainedValues(NeuralAligner& dst, const NeuralAligner& src) {
    std::copy(src.readout.begin(), src.readout.end(), dst.readout.begin());
    std::copy(src.binGain.begin(), src.binGain.end(), dst.binGain.begin());
    std::copy(src.binModDepth.begin(), src.binModDepth.end(), dst.binModDepth.begin());
}

} // namespace loom
