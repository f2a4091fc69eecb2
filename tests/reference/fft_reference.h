#pragma once
// The literal radix-2 transform: bit reversal, then every stage's butterflies in index order,
// with the instance tables' twiddles. The shipped forms must match it bit for bit.
#include <cstdint>

#include "dsp/fft.h"

namespace loom {

void fft2048Reference(const int32_t* bitReverse, const float* cosTable, const float* sinTable,
                      float* re, float* im, bool inverse);

} // namespace loom
