// The vocoder's loops on eight AVX2 lanes.
#include "render/conform_bins_body.h"

namespace loom {

const ConformKernels& conformKernelsAvx2() { return KernelTable<Lanes8, Lanes8>::get(); }

} // namespace loom
