#pragma once
// Frame fusion with the literal per-bin bodies on the C math library: the shipped fuseFrame
// must stay within 1e-6 (relative) of it.
#include <cstdint>

namespace loom {

struct PluginInstance;

void fuseFrameReference(PluginInstance& inst, int32_t writePos);

} // namespace loom
