#include "render/conform.h"

#include "plugin/plugin_instance.h"

namespace loom {

float conformTempoFactor(float tempo, float centerBpm) { (void)tempo; (void)centerBpm; return 1.0f; }
int32_t conformPitchShift(int32_t key, int32_t targetKey, bool allowPitchShift) {
    (void)key; (void)targetKey; (void)allowPitchShift;
    return 0;
}
void conformFitToLength(const float* src, uint64_t m, int32_t sampleRate, float* dst, uint64_t n) {
    (void)src; (void)m; (void)sampleRate; (void)dst; (void)n;
}

bool conformTrack(PluginInstance& inst, const AudioTrack& in, float tempo, int32_t key,
                  float centerBpm, int32_t targetKey, uint64_t renderLength, bool allowPitchShift,
                  AudioTrack& out, const StopCheck& stop) {
    (void)inst; (void)tempo; (void)key; (void)centerBpm; (void)targetKey; (void)allowPitchShift;
    (void)stop;
    out.sampleRate = in.sampleRate;
    out.left.assign(renderLength, 0.0f);
    out.right.assign(renderLength, 0.0f);
    return true;
}

} // namespace loom
