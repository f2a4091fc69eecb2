// The vocoder's loops on sixteen AVX-512 lanes (bins 1024..1031, one group of eight, and the
// frame-sized loops on eight).
#include "render/conform_bins_body.h"

namespace loom {

const ConformKernels& conformKernelsAvx512() { return KernelTable<Lanes16, Lanes8>::get(); }

} // namespace loom
