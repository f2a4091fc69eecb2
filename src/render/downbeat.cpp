#include "render/downbeat.h"

#include "plugin/plugin_instance.h"

namespace loom {

int64_t lockDownbeatPhase(PluginInstance& inst, const AudioTrack& reference, AudioTrack& moved,
                          float centerBpm) {
    (void)inst; (void)reference; (void)moved; (void)centerBpm;
    return 0;
}

} // namespace loom
