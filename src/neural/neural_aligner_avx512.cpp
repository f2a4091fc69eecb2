// The forward pass's encoder and mixer at sixteen AVX-512 lanes.
#include "neural/neural_lanes.h"

namespace loom {

const AlignerLanes kAlignerLanes16 = alignerLanes<Lanes16>();

} // namespace loom
