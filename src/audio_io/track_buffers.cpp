#include "audio_io/track_buffers.h"

#include <sys/mman.h>

#include <cstdint>

namespace loom {

namespace {
constexpr uintptr_t kHugePage = 2u << 20;
} // namespace

namespace {
void reserveHuge(std::vector<float>& v, size_t n) {
    if (v.capacity() < n) {
        std::vector<float>().swap(v); // the old array goes before the new one arrives
        v.reserve(n);
        const uintptr_t begin = reinterpret_cast<uintptr_t>(v.data());
        const uintptr_t end = begin + n * sizeof(float);
        const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
        const uintptr_t last = end & ~(kHugePage - 1);
        // Advice only: where the kernel cannot, the pages stay small and nothing else changes.
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}
} // namespace

void reserveTrackChannel(std::vector<float>& v, size_t n) {
    v.clear();
    reserveHuge(v, n);
}

void assignTrackChannel(std::vector<float>& v, size_t n) {
    reserveHuge(v, n);
    v.assign(n, 0.0f);
}

void assignTrackChannel(std::vector<float>& v, const float* src, size_t n) {
    reserveHuge(v, n);
    v.assign(src, src + n);
}

void sizeTrack(AudioTrack& t, size_t n, int32_t sampleRate) {
    t.sampleRate = sampleRate;
    for (std::vector<float>* ch : {&t.left, &t.right}) {
        if (ch->capacity() < n) assignTrackChannel(*ch, n);
        else ch->resize(n);
    }
}

void assignTrack(AudioTrack& t, size_t n, int32_t sampleRate) {
    t.sampleRate = sampleRate;
    assignTrackChannel(t.left, n);
    assignTrackChannel(t.right, n);
}

} // namespace loom
