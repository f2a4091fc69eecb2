// The synthesis frame on eight AVX2 lanes.
#include "render/synthesis_body.h"

namespace loom {

const SynthesisLanes kSynthesisLanes8 = {synthesisFrame<VectorMath<Lanes8>>, fmodArray<Lanes8>,
                                         Lanes8::N};

} // namespace loom
