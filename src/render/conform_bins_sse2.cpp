// The vocoder's loops on four SSE2 lanes, the form every x86-64 CPU runs.
#include "render/conform_bins_body.h"

namespace loom {

const ConformKernels& conformKernelsSse2() { return KernelTable<Lanes4, Lanes4>::get(); }

} // namespace loom
