// The audio thread must never allocate. This binary links the audio-thread trap (the C
// allocator's entry points and operator new replaced by counting forwarders, or the
// sanitizers' allocator hooks); counting is switched on per thread only around the processing
// calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "alloc_trap.h"
#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "dsp/publish.h"
#include "plugin/plugin_instance.h"
#include "signals.h"

using namespace loom;

namespace {

using testsupport::AudioThreadScope;
using testsupport::noise;
using testsupport::trapReport;
using testsupport::trapReset;

// Every way the engine could reach the allocator is seen inside the scope, and only there.
TEST(AudioThreadAllocations, TrapSeesEveryWayToAllocate) {
    if (!testsupport::allocationTrapInstalled()) GTEST_SKIP() << "no trap in this build";
    struct Case {
        const char* name;
        void (*allocateAndFree)();
    };
    // Through volatile pointers, so the compiler cannot drop a pair it sees whole.
    const Case cases[] = {
        {"malloc",
         [] {
             void* volatile p = std::malloc(16);
             std::free(p);
         }},
        {"calloc",
         [] {
             void* volatile p = std::calloc(4, 4);
             std::free(p);
         }},
        {"realloc",
         [] {
             void* volatile p = std::realloc(nullptr, 16);
             std::free(p);
         }},
        {"posix_memalign",
         [] {
             void* p = nullptr;
             if (posix_memalign(&p, 64, 64) == 0) {
                 void* volatile q = p;
                 std::free(q);
             }
         }},
        {"aligned_alloc",
         [] {
             void* volatile p = std::aligned_alloc(64, 64);
             std::free(p);
         }},
        {"new",
         [] {
             std::vector<float>* volatile v = new std::vector<float>(100, 1.0f);
             delete v;
         }},
    };
    for (const Case& c : cases) {
        trapReset();
        c.allocateAndFree();
        EXPECT_EQ(trapReport().allocations, 0u) << c.name << " outside the scope";
        {
            AudioThreadScope scope;
            c.allocateAndFree();
        }
        EXPECT_GE(trapReport().allocations, 1u) << c.name;
    }
}

TEST(AudioThreadAllocations, NoneWhileProcessingWithTrackBPublished) {
    if (!testsupport::allocationTrapInstalled()) GTEST_SKIP() << "no trap in this build";
    PluginInstance* inst = createInstance(nullptr);
    publishTrackB(*inst, noise(30000, 0.5f, 1), noise(30000, 0.5f, 2), 44100);
    publishResult(*inst, noise(1000, 0.5f, 7), noise(1000, 0.5f, 8), 44100, "r.wav", false);
    std::vector<float> l = noise(4096, 0.5f, 3), r = noise(4096, 0.5f, 4);
    std::vector<float> ol(4096), orr(4096);
    std::vector<float> in6 = noise(4096 * 6, 0.5f, 5), sc = noise(4096 * 2, 0.5f, 6);
    std::vector<float> out6(in6.size());
    const uint64_t framesBefore = inst->frameCounter;
    trapReset();
    {
        AudioThreadScope scope;
        DenormalGuard denormals;
        // VST2 path at several block sizes, fusion running.
        for (int32_t block : {64, 512, 4096, 1000}) {
            for (int32_t i = 0; i + block <= 4096; i += block)
                processVst(*inst, l.data() + i, r.data() + i, ol.data() + i, orr.data() + i, block);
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
    }
    const testsupport::TrapReport report = trapReport();
    EXPECT_GT(inst->frameCounter - framesBefore, 20u) << "fusion must have run";
    EXPECT_EQ(report.allocations, 0u) << "first: " << report.first;
    destroyInstance(inst);
}

} // namespace
