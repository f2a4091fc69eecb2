// Frame fusion at sixteen AVX-512 lanes.
#include "dsp/frame_fusion_lanes.h"

namespace loom {

const FrameFusionLanes kFrameFusionLanes16 = frameFusionLanes<Twice<Lanes16>, Lanes16>();

} // namespace loom
