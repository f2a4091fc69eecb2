#include "audio_io/track_buffers.h"

#include <cstdint>
#include <mutex>

#include "platform/system_info.h"

namespace loom {

namespace {

constexpr uintptr_t kHugePage = 2u << 20;

// Arrays smaller than this go back to the allocator as usual.
constexpr size_t kRecycleMinFloats = size_t(1) << 18; // 1 MiB
constexpr size_t kRecycleMaxArrays = 16;

struct RecyclePool {
    std::mutex mutex;
    std::vector<std::vector<float>> arrays;
};

RecyclePool& recyclePool() {
    static RecyclePool* pool = new RecyclePool; // never destroyed: usable until exit
    return *pool;
}

// The smallest kept array with room for n samples, if any.
bool takeRecycled(std::vector<float>& v, size_t n) {
    RecyclePool& pool = recyclePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    size_t best = pool.arrays.size();
    for (size_t i = 0; i < pool.arrays.size(); ++i) {
        const size_t cap = pool.arrays[i].capacity();
        if (cap >= n && (best == pool.arrays.size() || cap < pool.arrays[best].capacity()))
            best = i;
    }
    if (best == pool.arrays.size()) return false;
    v.swap(pool.arrays[best]);
    pool.arrays.erase(pool.arrays.begin() + static_cast<std::ptrdiff_t>(best));
    return true;
}

void reserveHuge(std::vector<float>& v, size_t n) {
    if (v.capacity() < n) {
        std::vector<float>().swap(v); // the old array goes before the new one arrives
        if (n >= kRecycleMinFloats && takeRecycled(v, n)) return; // kept arrays are empty
        v.reserve(n);
        const uintptr_t begin = reinterpret_cast<uintptr_t>(v.data());
        const uintptr_t end = begin + n * sizeof(float);
        const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
        const uintptr_t last = end & ~(kHugePage - 1);
        // Advice only: where the kernel cannot, the pages stay small and nothing else changes.
        if (last > first) adviseLargePages(reinterpret_cast<void*>(first), last - first);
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
        if (ch->capacity() < n)
            assignTrackChannel(*ch, n);
        else
            ch->resize(n);
    }
}

void assignTrack(AudioTrack& t, size_t n, int32_t sampleRate) {
    t.sampleRate = sampleRate;
    assignTrackChannel(t.left, n);
    assignTrackChannel(t.right, n);
}

void recycleTrackChannel(std::vector<float>& v) {
    std::vector<float> taken;
    taken.swap(v);
    if (taken.capacity() < kRecycleMinFloats) return;
    RecyclePool& pool = recyclePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.arrays.size() >= kRecycleMaxArrays) return; // freed as it leaves
    taken.clear();
    pool.arrays.push_back(std::move(taken));
}

void recycleTrack(AudioTrack& t) {
    recycleTrackChannel(t.left);
    recycleTrackChannel(t.right);
    t = AudioTrack();
}

void dropRecycledTracks() {
    std::vector<std::vector<float>> dropped;
    {
        RecyclePool& pool = recyclePool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        dropped.swap(pool.arrays);
    }
    // Freed here, outside the lock.
}

size_t recycledTrackArrays() {
    RecyclePool& pool = recyclePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.arrays.size();
}

} // namespace loom
