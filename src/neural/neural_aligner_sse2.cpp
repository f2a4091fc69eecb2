// The forward pass's encoder and mixer at four SSE2 lanes.
#include "neural/neural_lanes.h"

namespace loom {

const AlignerLanes kAlignerLanes4 = alignerLanes<Lanes4>();

} // namespace loom
