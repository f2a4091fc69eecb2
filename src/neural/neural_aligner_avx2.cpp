// The forward pass's encoder and mixer at eight AVX2 lanes.
#include "neural/neural_lanes.h"

namespace loom {

const AlignerLanes kAlignerLanes8 = alignerLanes<Lanes8>();

} // namespace loom
