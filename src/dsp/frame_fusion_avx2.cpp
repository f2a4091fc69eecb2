// Frame fusion at eight AVX2 lanes.
#include "dsp/frame_fusion_lanes.h"

namespace loom {

const FrameFusionLanes kFrameFusionLanes8 = frameFusionLanes<Twice<Lanes8>, Lanes8>();

} // namespace loom
