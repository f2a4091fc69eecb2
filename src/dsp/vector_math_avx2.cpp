// The array forms of the vector functions at eight AVX2 lanes.
#include "dsp/vector_math_lanes.h"

namespace loom {

const VecMathLanes kVecMathLanes8 = vecMathLanes<Lanes8>();

} // namespace loom
