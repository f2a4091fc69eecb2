// The synthesis frame on four SSE2 lanes, the form every x86-64 CPU runs.
#include "render/synthesis_body.h"

namespace loom {

const SynthesisLanes kSynthesisLanes4 = {synthesisFrame<VectorMath<Lanes4>>, fmodArray<Lanes4>,
                                         Lanes4::N};

} // namespace loom
