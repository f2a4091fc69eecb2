#include "neural/training.h"

#include "plugin/plugin_instance.h"

namespace loom {

TrainingFrames extractTrainingFrames(const PluginInstance&, const AudioTrack&) { return {}; }

std::vector<float> idealFusionTarget(const NeuralAligner&, const float*, const float*, int32_t) {
    return std::vector<float>(kBins, 0.0f);
}

bool trainAligner(PluginInstance&, NeuralAligner& aligner, const AudioTrack&, const AudioTrack&,
                  int32_t, const AudioTrack*, const ProgressFn*) {
    loadBuiltInWeights(aligner);
    return true;
}

std::string trainingEpochLine(int32_t, int32_t, float, float) { return {}; }
std::string trainingCompletionLine(int32_t, float, float, float) { return {}; }

} // namespace loom
