#pragma once
// The aligner's built-in tables (BuiltInWeights): constant data compiled into the library,
// generated once by tools/gen_weights/gen_weights.py. Each table is in the element order of
// the aligner array it initialises.
#include "neural/neural_aligner.h"

namespace loom {

extern const float kBuiltInEncoderA[kHidden * kBins]; // unit-major, about -0.0414..0.0280
extern const float kBuiltInEncoderB[kHidden * kBins]; // about -0.0375..0.0425
extern const float kBuiltInMixA[kHidden * kHidden];   // output-major, about -0.0370..0.0382
extern const float kBuiltInMixB[kHidden * kHidden];   // about -0.0555..0.0508
extern const float kBuiltInReadout[kBins * kHidden];  // bin-major, about -0.0517..0.0614
extern const float kBuiltInModDepth[kBins];           // about -0.0086..0.0047
extern const float kBuiltInGainCurve1[kBins];         // 1.0..1.618034, peak at bin 4
extern const float kBuiltInGainCurve2[kBins];         // ~0 low, 0.99998 at bin 63, ~0.002 at 1024

} // namespace loom
