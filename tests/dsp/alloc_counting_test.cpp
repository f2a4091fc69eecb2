// The audio thread must never allocate. This binary replaces the C allocator's entry points
// (operator new ends in malloc) with counting forwarders; counting is switched on per thread
// only around the processing calls.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "dsp/publish.h"
#include "plugin/plugin_instance.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOOMSMITH_ALLOC_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LOOMSMITH_ALLOC_HOOKS 0
#endif
#endif
#ifndef LOOMSMITH_ALLOC_HOOKS
#define LOOMSMITH_ALLOC_HOOKS 1
#endif

namespace {
// Plain TLS (no constructor), so reading it can never allocate.
__thread bool tCounting = false;
__thread long tAllocations = 0;
inline void noteAllocation() {
    if (tCounting) ++tAllocations;
}
} // namespace

#if LOOMSMITH_ALLOC_HOOKS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    noteAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
    noteAllocation();
    return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n) {
    noteAllocation();
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
    noteAllocation();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    noteAllocation();
    return __libc_memalign(a, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
    noteAllocation();
    void* q = __libc_memalign(a, n);
    if (!q) return 12; // ENOMEM
    *p = q;
    return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

using namespace loom;

namespace {

struct CountingScope {
    CountingScope() {
        tAllocations = 0;
        tCounting = true;
    }
    ~CountingScope() { tCounting = false; }
};

std::vector<float> noise(size_t n, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

TEST(AudioThreadAllocations, HookSeesAllocations) {
    if (!LOOMSMITH_ALLOC_HOOKS) GTEST_SKIP() << "sanitizer builds own the allocator";
    long seen;
    {
        CountingScope scope;
        std::vector<float>* v = new std::vector<float>(100, 1.0f);
        seen = tAllocations;
        delete v;
    }
    EXPECT_GE(seen, 2);
}

TEST(AudioThreadAllocations, NoneWhileProcessingWithTrackBPublished) {
    if (!LOOMSMITH_ALLOC_HOOKS) GTEST_SKIP() << "sanitizer builds own the allocator";
    PluginInstance* inst = createInstance(nullptr);
    publishTrackB(*inst, noise(30000, 0.5f, 1), noise(30000, 0.5f, 2), 44100);
    publishResult(*inst, noise(1000, 0.5f, 7), noise(1000, 0.5f, 8), 44100, "r.wav", false);
    std::vector<float> l = noise(4096, 0.5f, 3), r = noise(4096, 0.5f, 4);
    std::vector<float> ol(4096), orr(4096);
    std::vector<float> in6 = noise(4096 * 6, 0.5f, 5), sc = noise(4096 * 2, 0.5f, 6);
    std::vector<float> out6(in6.size());
    const uint64_t framesBefore = inst->frameCounter;
    long allocations;
    {
        CountingScope scope;
        DenormalGuard denormals;
        // VST2 path at several block sizes, fusion running.
        for (int32_t block : {64, 512, 4096, 1000}) {
            for (int32_t i = 0; i + block <= 4096; i += block)
                processVst(*inst, l.data() + i, r.data() + i, ol.data() + i, orr.data() + i,
                           block);
        }
        // FMOD paths: published Track B, then a sidechain and a channel change (reset).
        processFmod(*inst, l.data(), ol.data(), 2048, 2, nullptr, 0);
        processFmod(*inst, in6.data(), out6.data(), 4096, 6, sc.data(), 2);
        processFmod(*inst, l.data(), ol.data(), 4096, 1, nullptr, 0);
        // Audition of a published result, then bypass.
        inst->auditionResult = true;
        processVst(*inst, l.data(), r.data(), ol.data(), orr.data(), 512);
        inst->auditionResult = false;
        inst->params[Bypass] = 1.0f;
        processVst(*inst, l.data(), r.data(), ol.data(), orr.data(), 512);
        inst->params[Bypass] = 0.0f;
        allocations = tAllocations;
    }
    EXPECT_GT(inst->frameCounter - framesBefore, 20u) << "fusion must have run";
    EXPECT_EQ(allocations, 0);
    destroyInstance(inst);
}

} // namespace
