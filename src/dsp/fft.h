#pragma once
// Complex radix-2 FFT of exactly 2048 points on split float arrays. Forward has no scaling;
// inverse scales by 1/2048. Every width gives the literal radix-2 loop's result bit for bit:
// the vector forms run the same butterflies in the same order per element, never contracted.
//
// The transform owns its tables: FftTables is filled once at set-up (buildFftTables) and
// passed to every call; nothing is rebuilt or compared per call.
// Real-time contract of fft2048: no allocation (about 16 KB of stack), no lock, no system
// call; any thread. re and im must not overlap.
#include <cstdint>

namespace loom {

constexpr int kFftSize = 2048;
constexpr int kFftHalf = 1024;

struct FftTables {
    // i with its 11 low bits reversed.
    int32_t bitReverse[kFftSize];
    // cos and sin of -2πk/2048 for k < 1024, computed in double and rounded to float.
    float cos[kFftHalf];
    float sin[kFftHalf];
    // The periodic Hann window of the transform's 2048 samples: 0 at 0, 1 at 1024.
    alignas(64) float hann[kFftSize];
    // The twiddles of the stage with half-length h sit at [h, 2h): cos/sin[j · 1024 / h].
    alignas(64) float stageCos[kFftSize];
    alignas(64) float stageSin[kFftSize];
};

// Fills every table. Set-up only: about 40 KB of double-precision trigonometry.
void buildFftTables(FftTables& tables);
// Rebuilds the stage twiddles from tables.cos and tables.sin (after a caller changed those).
void buildFftStageTwiddles(FftTables& tables);

// The transform at the width simdLevel() allows.
void fft2048(const FftTables& tables, float* re, float* im, bool inverse);

} // namespace loom
