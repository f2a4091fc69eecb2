#pragma once
// Complex radix-2 FFT of exactly 2048 points on split float arrays, driven by the
// instance's tables (built by buildFftTables). Forward has no scaling; inverse scales by
// 1/2048. Every form gives the literal radix-2 loop's result bit for bit: the vector forms run
// the same butterflies in the same order per element, never contracted.
// Real-time contract: no allocation (about 32 KB of stack), no lock, no system call; any
// thread. re and im must not overlap.
#include <cstdint>

namespace loom {

constexpr int kFftSize = 2048;
constexpr int kFftHalf = 1024;

void buildFftTables(int32_t* bitReverse, float* cosTable, float* sinTable);
// The periodic Hann window of the transform's 2048 samples (the instance's hannWindow).
void buildHannWindow(float* window);

// The instance-facing form: tables are the instance's fftBitReverse/fftCos/fftSin.
void fft2048(const int32_t* bitReverse, const float* cosTable, const float* sinTable, float* re,
             float* im, bool inverse);

// The individual vector forms behind fft2048's dispatch, for tests and benchmarks. Each gives
// the reference's result bit for bit.
void fft2048Sse2(const int32_t* bitReverse, const float* cosTable, const float* sinTable, float* re,
                 float* im, bool inverse);
// Only where simdLevel() is at least Avx2; fft2048 picks it by itself there.
void fft2048Avx(const int32_t* bitReverse, const float* cosTable, const float* sinTable, float* re,
                float* im, bool inverse);
// The AVX form with its wider stage pairs at sixteen lanes; only at the Avx512 level.
void fft2048Avx512(const int32_t* bitReverse, const float* cosTable, const float* sinTable,
                   float* re, float* im, bool inverse);

} // namespace loom
