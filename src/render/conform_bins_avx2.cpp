// The vocoder's loops on eight AVX2 lanes. Everything between the target pragmas is built for
// AVX2; the headers above them are not.
#include "render/conform_bins.h"
#include "render/conform_lanes.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "render/conform_bins_body.h"

namespace loom {

const ConformKernels& conformKernelsAvx2() { return KernelTable<Lanes8, Lanes8>::get(); }

} // namespace loom

#pragma GCC pop_options
