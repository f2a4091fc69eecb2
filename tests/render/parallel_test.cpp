// The worker threads of the offline stages compute in the floating-point mode of the thread
// that started them, and the render thread in the standard mode whoever starts it. Linux
// threads inherit the mode anyway; under Wine (Windows threads start in the default mode)
// these fail without the helper.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "plugin/plugin_instance.h"
#include "render/parallel.h"

using namespace loom;

namespace {

constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040, kRoundUp = 0x4000;
constexpr unsigned kRoundingBits = 0x6000;

// Sets MXCSR for the scope, restores the previous mode after.
struct CsrScope {
    unsigned saved = _mm_getcsr();
    explicit CsrScope(unsigned csr) { _mm_setcsr(csr); }
    ~CsrScope() { _mm_setcsr(saved); }
};

// Two values that the mode decides: a sum that rounds up only when rounding up, and a product
// that is denormal unless flush-to-zero is on.
struct ModeProbe {
    float sum, product;
    unsigned csr;
};
ModeProbe probe() {
    volatile float one = 1.0f, tiny = 1e-9f, small = 1e-30f, smaller = 1e-10f;
    return {one + tiny, small * smaller, _mm_getcsr()};
}
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

unsigned hostileMode() {
    return (_mm_getcsr() & ~kRoundingBits) | kRoundUp | kFlushToZero | kDenormalsAreZero;
}

TEST(Parallel, WorkersComputeInTheCallersMode) {
    for (const unsigned csr : {hostileMode(), _mm_getcsr()}) {
        SCOPED_TRACE(csr);
        const CsrScope scope(csr);
        const ModeProbe here = probe();
        ModeProbe first{}, second{};
        runBoth([&] { first = probe(); }, [&] { second = probe(); });
        ModeProbe viaStart{};
        std::thread t = startWorker([&] { viaStart = probe(); });
        t.join();
        for (const ModeProbe& p : {first, second, viaStart}) {
            EXPECT_EQ(p.csr, here.csr);
            EXPECT_TRUE(sameBits(p.sum, here.sum));
            EXPECT_TRUE(sameBits(p.product, here.product));
        }
    }
}

TEST(Parallel, SplitHalvesMatchOneThreadInAFlushingMode) {
    // Each element is a product that flushes to zero in this mode: both halves must agree
    // with the same loop on one thread.
    const CsrScope scope(hostileMode());
    const size_t n = kParallelMinLength * 2 + 7;
    std::vector<float> split(n), whole(n);
    auto fill = [](std::vector<float>& out, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            volatile float a = 1e-30f * static_cast<float>(1 + i % 5);
            out[i] = a * 1e-10f + 1.0f / (1e6f + static_cast<float>(i));
        }
    };
    splitInTwo(n, [&](size_t begin, size_t end) { fill(split, begin, end); });
    fill(whole, 0, n);
    EXPECT_EQ(std::memcmp(split.data(), whole.data(), n * sizeof(float)), 0);
}

TEST(Parallel, RenderThreadStartsInTheStandardMode) {
    struct Deleter {
        void operator()(PluginInstance* p) const { destroyInstance(p); }
    };
    std::unique_ptr<PluginInstance, Deleter> inst(createInstance(nullptr));
    std::atomic<unsigned> seen{0};
    {
        const CsrScope scope(hostileMode());
        ASSERT_TRUE(startRenderThread(*inst, [&] { seen = _mm_getcsr(); }));
    }
    stopAndJoinRenderThread(*inst);
    EXPECT_EQ(seen.load() & 0xFFC0u, 0x1F80u); // the status flags below bit 6 may be set
}

} // namespace
