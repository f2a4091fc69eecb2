// The synthesis frame on sixteen AVX-512 lanes.
#include "render/synthesis_body.h"

namespace loom {

const SynthesisLanes kSynthesisLanes16 = {synthesisFrame<VectorMath<Lanes16>>, fmodArray<Lanes16>,
                                          Lanes16::N};

} // namespace loom
