// The array forms of the vector functions at sixteen AVX-512 lanes.
#include "dsp/vector_math_lanes.h"

namespace loom {

const VecMathLanes kVecMathLanes16 = vecMathLanes<Lanes16>();

} // namespace loom
