// The array forms of the vector functions at four SSE2 lanes.
#include "dsp/vector_math_lanes.h"

namespace loom {

const VecMathLanes kVecMathLanes4 = vecMathLanes<Lanes4>();

} // namespace loom
