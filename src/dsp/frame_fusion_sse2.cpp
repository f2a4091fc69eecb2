// Frame fusion at four SSE2 lanes.
#include "dsp/frame_fusion_lanes.h"

namespace loom {

const FrameFusionLanes kFrameFusionLanes4 = frameFusionLanes<Lanes4, Lanes4>();

} // namespace loom
