#include "render/synthesis.h"

#include <algorithm>

#include "plugin/plugin_instance.h"

namespace loom {

bool synthesizeSpectral(PluginInstance&, NeuralAligner&, const AudioTrack& x, const AudioTrack& y,
                        float, bool, AudioTrack& output, const ProgressFn*, int) {
    size_t n = std::min(std::min(x.left.size(), x.right.size()),
                        std::min(y.left.size(), y.right.size()));
    output.sampleRate = x.sampleRate;
    output.left.assign(n, 0.0f);
    output.right.assign(n, 0.0f);
    return true;
}

bool synthesizeRelay(PluginInstance&, NeuralAligner&, const std::vector<AudioTrack>&, float, bool,
                     AudioTrack&, const ProgressFn*, int) {
    return true;
}

std::vector<std::vector<float>> relayOwnershipCurves(int, size_t, int) { return {}; }

} // namespace loom
