// The vocoder's per-bin loops on sixteen AVX-512 lanes (bins 1024..1031, one group of eight,
// and the frame-sized loops on eight). Everything between the target pragmas is built for
// AVX-512; the headers above them are not.
#include "render/conform_bins.h"
#include "render/conform_lanes.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")

#include "render/conform_bins_body.h"

namespace loom {

const ConformKernels& conformKernelsAvx512() { return KernelTable<Lanes16, Lanes8>::get(); }

} // namespace loom

#pragma GCC pop_options
