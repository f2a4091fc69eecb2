#include "render/tempo_key.h"

#include "plugin/plugin_instance.h"

namespace loom {

void analyzeTempoAndKey(const PluginInstance& inst, const AudioTrack& track, float& tempo,
                        int32_t& key) {
    (void)inst; (void)track;
    tempo = 120.0f;
    key = 9;
}

} // namespace loom
