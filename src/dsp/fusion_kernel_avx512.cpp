// The fusion kernel at sixteen AVX-512 lanes.
#include "dsp/fusion_kernel_lanes.h"

namespace loom {

const KernelLanes kKernelLanes16 = {kernelBinsBody<Twice<Lanes16>>, modDepthBody<Lanes16>,
                                    readoutAvx2};

} // namespace loom
