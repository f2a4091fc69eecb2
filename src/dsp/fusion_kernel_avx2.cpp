// The fusion kernel at eight AVX2 lanes, and the readout the wide forms share.
#include <algorithm>

#include "dsp/fusion_kernel_lanes.h"

namespace loom {

namespace {

// Bins whose five units are all inside the layer (2 <= s <= 61) run eight at a time: each
// bin's row segment is loaded at its own first unit and transposed, so lane l sums bin k + l's
// five products in the same order as the scalar loop. Within eight bins the first unit moves
// on by at most one, which a lane mask picks up for the hidden values.
constexpr int kReadoutWideFrom = 33; // first bin with s >= 2
constexpr int kReadoutWideTo = 993;  // first bin with s >= 62
static_assert(kHidden * kReadoutWideFrom / kBins == 2 &&
              kHidden * (kReadoutWideFrom - 1) / kBins < 2);
static_assert(kHidden * kReadoutWideTo / kBins == 62 &&
              kHidden * (kReadoutWideTo - 1) / kBins < 62);
static_assert((kReadoutWideTo - kReadoutWideFrom) % 8 == 0);

// Per bin of the wide range: the offset of its first unit in the readout array, and -1 where
// that unit is one on from the first of its group of eight.
struct ReadoutLayout {
    int32_t offset[kReadoutWideTo - kReadoutWideFrom];
    alignas(32) int32_t moved[kReadoutWideTo - kReadoutWideFrom];
    constexpr ReadoutLayout() : offset(), moved() {
        for (int k = kReadoutWideFrom; k < kReadoutWideTo; ++k) {
            const int i = k - kReadoutWideFrom;
            const int lo = kHidden * k / kBins - 2;
            const int lo0 = kHidden * (k - i % 8) / kBins - 2;
            offset[i] = k * kHidden + lo;
            moved[i] = lo == lo0 ? 0 : -1;
        }
    }
};
constexpr ReadoutLayout kReadoutLayout{};

} // namespace

void readoutAvx2(const NeuralAligner& al, const float* hidden, float* r) {
    readoutScalar(al, hidden, 0, kReadoutWideFrom, r);
    const float* readout = al.readout.data();
    for (int k0 = kReadoutWideFrom; k0 < kReadoutWideTo; k0 += 8) {
        const int i0 = k0 - kReadoutWideFrom;
        const int lo0 = kHidden * k0 / kBins - 2;
        __m256 v[8];
        // Eight values from each bin's first unit; the last three (up to unit 66, in the next
        // bin's row) are never used.
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) v[l] = _mm256_loadu_ps(readout + kReadoutLayout.offset[i0 + l]);
        Lanes8::transpose(v);
        const __m256 moved = _mm256_castsi256_ps(
            _mm256_load_si256(reinterpret_cast<const __m256i*>(kReadoutLayout.moved + i0)));
        __m256 acc = _mm256_setzero_ps();
        // Where no bin of the group moved on, unit lo0 + 5 (64 in the last groups) is never
        // selected: the index is clamped so that it stays inside the layer.
#pragma GCC unroll 5
        for (int i = 0; i < 5; ++i) {
            const int next = std::min(lo0 + 1 + i, kHidden - 1);
            const __m256 h = _mm256_blendv_ps(_mm256_set1_ps(hidden[lo0 + i]),
                                              _mm256_set1_ps(hidden[next]), moved);
            acc = _mm256_add_ps(acc, _mm256_mul_ps(v[i], h));
        }
        _mm256_storeu_ps(r + k0, acc);
    }
    readoutScalar(al, hidden, kReadoutWideTo, kBins, r);
}

const KernelLanes kKernelLanes8 = {kernelBinsBody<Twice<Lanes8>>, modDepthBody<Lanes8>,
                                   readoutAvx2};

} // namespace loom
