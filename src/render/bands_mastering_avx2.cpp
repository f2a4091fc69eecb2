// The band split with both channels of a track on one core, at eight AVX2 lanes.
#include "render/band_split_lanes.h"

namespace loom {

void splitStereoLanes8(const SplitDesign& design, const float* const* x, size_t n,
                       float* const* low, float* const* high, float* const* mid) {
    splitBody<Lanes8>(design, x, n, low, high, mid);
}

} // namespace loom
