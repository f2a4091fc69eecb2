// Loads the built plug-in the way a Linux VST2 host does (dlopen, VSTPluginMain, the AEffect
// record) and checks it through the ABI only.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "plugin/fmod/fmod_abi.h"
#include "plugin/vst2/vst2_abi.h"
#include "plugin_host.h"
#include "signals.h"
#include "test_support.h"

namespace {

using loom::vst2::AEffect;
using loom::vst2::ERect;

int gHostCalls = 0;
intptr_t hostCallback(AEffect*, int32_t, int32_t, intptr_t, void*, float) {
    ++gHostCalls;
    return 0;
}

const testsupport::PluginLibrary& lib() { return testsupport::plugin(); }

class Vst2Host : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib().loaded()) << lib().error();
        ASSERT_NE(lib().vstEntry(), nullptr);
        effect = open();
        ASSERT_NE(effect, nullptr);
    }
    void TearDown() override {
        for (AEffect* e : opened) e->dispatcher(e, loom::vst2::effClose, 0, 0, nullptr, 0.0f);
    }
    AEffect* open() {
        AEffect* e = lib().vstEntry()(hostCallback);
        if (e) opened.push_back(e);
        return e;
    }
    intptr_t dispatch(AEffect* e, int32_t op, int32_t index = 0, intptr_t value = 0,
                      void* ptr = nullptr, float opt = 0.0f) {
        return e->dispatcher(e, op, index, value, ptr, opt);
    }
    std::string text(AEffect* e, int32_t op, int32_t index, intptr_t* result = nullptr) {
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        buf[63] = 0;
        const intptr_t r = dispatch(e, op, index, 0, buf);
        if (result) *result = r;
        EXPECT_LT(std::strlen(buf), 32u) << "text overruns the 32-byte host buffer";
        return buf;
    }
    // Runs frames through the chosen audio slot; outputs start as garbage to catch
    // accumulation.
    void run(AEffect* e, std::vector<float>& l, std::vector<float>& r, std::vector<float>& ol,
             std::vector<float>& orr, bool replacing = true) {
        ol.assign(l.size(), 123.0f);
        orr.assign(r.size(), -55.0f);
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        (replacing ? e->processReplacing : e->process)(e, in, out, int32_t(l.size()));
    }
    AEffect* effect = nullptr;
    std::vector<AEffect*> opened;
};

using testsupport::noise;

TEST(Vst2Library, ExportsOnlyTheEntryPoints) {
    const testsupport::ChildRun nm =
        testsupport::runChild({"nm", "-D", "--defined-only", LOOMSMITH_PLUGIN_PATH});
    ASSERT_TRUE(nm.started);
    ASSERT_EQ(nm.exitCode, 0) << nm.output();
    std::set<std::string> names;
    for (const std::string& line : nm.lines) {
        const size_t sp = line.rfind(' ');
        names.insert(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    EXPECT_TRUE(names.count("VSTPluginMain"));
    EXPECT_TRUE(names.count("main"));
    // The FMOD entry point joins when its shell lands; nothing else may be visible.
    names.erase("VSTPluginMain");
    names.erase("main");
    names.erase("FMODGetDSPDescription");
    EXPECT_TRUE(names.empty()) << "unexpected export: " << *names.begin();
}

TEST(Vst2Library, MainIsTheSameEntryPoint) {
    ASSERT_TRUE(lib().loaded()) << lib().error();
    EXPECT_EQ(lib().vstEntry(), lib().vstEntry("main"));
    EXPECT_EQ(lib().vstEntry()(nullptr), nullptr) << "no host callback, no instance";
}

TEST_F(Vst2Host, EffectRecord) {
    EXPECT_EQ(effect->magic, 0x56737450);
    EXPECT_EQ(effect->numPrograms, 1);
    EXPECT_EQ(effect->numParams, 13);
    EXPECT_EQ(effect->numInputs, 2);
    EXPECT_EQ(effect->numOutputs, 2);
    EXPECT_EQ(effect->flags, 0x11);
    EXPECT_EQ(effect->initialDelay, 2048);
    EXPECT_EQ(effect->uniqueID, 0x566C544C);
    EXPECT_EQ(effect->version, 2026);
    EXPECT_EQ(effect->reserved1, 0);
    EXPECT_EQ(effect->reserved2, 0);
    EXPECT_EQ(effect->realQualities, 0);
    EXPECT_EQ(effect->offQualities, 0);
    EXPECT_EQ(effect->ioRatio, 0.0f);
    EXPECT_EQ(effect->object, nullptr);
    EXPECT_NE(effect->user, nullptr);
    EXPECT_NE(effect->dispatcher, nullptr);
    EXPECT_NE(effect->setParameter, nullptr);
    EXPECT_NE(effect->getParameter, nullptr);
    EXPECT_NE(effect->processReplacing, nullptr);
    EXPECT_EQ(effect->process, effect->processReplacing);
    EXPECT_EQ(effect->processDoubleReplacing, nullptr);
    for (char c : effect->future) EXPECT_EQ(c, 0);
    AEffect* second = open();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, effect);
    EXPECT_NE(second->user, effect->user);
}

TEST_F(Vst2Host, ParameterNames) {
    const char* names[] = {
        "Trivane Blend", "Mastering Core", "Neural Epochs",  "Track 1 Gain", "Track 2 Gain",
        "Layer 3 Gain",  "Auto RMS Match", "Unchained Core", "Calm Intro",   "Zero Pitch Lock",
        "Strip Vocals",  "10s Relay Mode", "Bypass",         "Param"};
    for (int i = 0; i <= 13; ++i) {
        intptr_t r = 0;
        EXPECT_EQ(text(effect, loom::vst2::effGetParamName, i, &r), names[i]) << i;
        EXPECT_EQ(r, 1);
    }
    EXPECT_EQ(text(effect, loom::vst2::effGetParamName, -1), "Param");
    EXPECT_EQ(dispatch(effect, loom::vst2::effGetParamName, 0, 0, nullptr), 0);
}

TEST_F(Vst2Host, FreshDisplayTexts) {
    const char* texts[] = {"0.50",   "torvik_allmara",
                           "400 ep", "0.0 dB",
                           "0.0 dB", "0.0 dB",
                           "ON",     "ON",
                           "ON",     "ON",
                           "OFF",    "ON",
                           "OFF"};
    for (int i = 0; i < 13; ++i) {
        intptr_t r = 0;
        EXPECT_EQ(text(effect, loom::vst2::effGetParamDisplay, i, &r), texts[i]) << i;
        EXPECT_EQ(r, 1);
    }
    // Outside 0..12: nothing written, result 0.
    for (int index : {13, -1, 1000}) {
        char buf[32] = "untouched";
        EXPECT_EQ(dispatch(effect, loom::vst2::effGetParamDisplay, index, 0, buf), 0);
        EXPECT_STREQ(buf, "untouched");
    }
}

TEST_F(Vst2Host, ConstantOpcodes) {
    struct Case {
        int32_t opcode;
        intptr_t result;
        const char* text; // null: no text
    };
    const Case cases[] = {
        {loom::vst2::effGetPlugCategory, 1, nullptr},
        {loom::vst2::effGetVendorVersion, 2026, nullptr},
        {loom::vst2::effGetVstVersion, 2400, nullptr},
        {loom::vst2::effGetEffectName, 1, "Velmor Trivane Track Loomsmith"},
        {loom::vst2::effGetVendorString, 1, "Velmor Audio"},
        {loom::vst2::effGetProductString, 1, "Velmor Trivane Loomsmith Pro"},
        // Opcodes that do nothing and answer 0.
        {0, 0, nullptr},
        {2, 0, nullptr},
        {3, 0, nullptr},
        {4, 0, nullptr},
        {5, 0, nullptr},
        {6, 0, nullptr},
        {12, 0, nullptr},
        {19, 0, nullptr},
        {23, 0, nullptr},
        {24, 0, nullptr},
        {51, 0, nullptr},
        {52, 0, nullptr},
        {59, 0, nullptr},
        {1000, 0, nullptr},
        {-1, 0, nullptr},
    };
    for (const Case& c : cases) {
        if (c.text) {
            intptr_t r = 0;
            EXPECT_EQ(text(effect, c.opcode, 0, &r), c.text) << c.opcode;
            EXPECT_EQ(r, c.result) << c.opcode;
            EXPECT_EQ(dispatch(effect, c.opcode, 0, 0, nullptr), 0) << "null ptr " << c.opcode;
        } else {
            char buf[64] = {};
            EXPECT_EQ(dispatch(effect, c.opcode, 0, 0, buf), c.result) << c.opcode;
        }
    }
    EXPECT_EQ(gHostCalls, 0) << "the plug-in never calls its host";
}

TEST_F(Vst2Host, EditorRectBeforeOpen) {
    ERect* rect = nullptr;
    EXPECT_EQ(dispatch(effect, loom::vst2::effEditGetRect, 0, 0, &rect), 1);
    ASSERT_NE(rect, nullptr);
    EXPECT_EQ(rect->top, 0);
    EXPECT_EQ(rect->left, 0);
    EXPECT_EQ(rect->bottom, 740);
    EXPECT_EQ(rect->right, 1160);
    EXPECT_EQ(dispatch(effect, loom::vst2::effEditGetRect, 0, 0, nullptr), 0);
    EXPECT_EQ(dispatch(effect, loom::vst2::effEditOpen, 0, 0, nullptr), 0) << "no parent window";
    EXPECT_EQ(dispatch(effect, loom::vst2::effEditClose), 0);
}

TEST_F(Vst2Host, SetParameterClampsAndStoresOneForNaN) {
    struct Case {
        int32_t index;
        float value;
        float stored;
        const char* display;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {3, 1.7f, 1.0f, "12.0 dB"},
        {3, -0.2f, 0.0f, "-12.0 dB"},
        {4, 0.75f, 0.75f, "6.0 dB"},
        {0, 0.25f, 0.25f, "0.35"},
        {0, std::nanf(""), 1.0f, "0.80"},
        {12, inf, 1.0f, "ON"},
        {12, -inf, 0.0f, "OFF"},
        {1, 0.5f, 0.5f, "skarnveld_zav"},
        {1, 0.03f, 0.03f, "torvik_allmara"},
        {10, 0.51f, 0.51f, "ON"},
        {10, 0.5f, 0.5f, "OFF"},
    };
    for (const Case& c : cases) {
        effect->setParameter(effect, c.index, c.value);
        EXPECT_EQ(effect->getParameter(effect, c.index), c.stored) << c.index << " " << c.value;
        EXPECT_EQ(text(effect, loom::vst2::effGetParamDisplay, c.index), c.display);
    }
    // Indices outside 0..12 change nothing and read as 0.
    std::vector<float> before;
    for (int i = 0; i < 13; ++i) before.push_back(effect->getParameter(effect, i));
    effect->setParameter(effect, 13, 0.3f);
    effect->setParameter(effect, -1, 0.3f);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(effect->getParameter(effect, i), before[i]);
    EXPECT_EQ(effect->getParameter(effect, 13), 0.0f);
    EXPECT_EQ(effect->getParameter(effect, -1), 0.0f);
    // Another instance keeps its own values.
    AEffect* other = open();
    EXPECT_EQ(other->getParameter(other, 3), 0.5f);
}

TEST_F(Vst2Host, BypassCopiesExactly) {
    std::vector<float> l = noise(3000, 4.0f, 7), r = noise(3000, 4.0f, 8), ol, orr;
    l[10] = std::numeric_limits<float>::infinity();
    r[11] = -0.0f;
    // The input bit for bit, as late as the reported latency (initialDelay, 2048 samples).
    auto late = [](const std::vector<float>& v) {
        std::vector<float> d(v.size(), 0.0f);
        for (size_t i = 2048; i < v.size(); ++i) d[i] = v[i - 2048];
        return d;
    };
    const std::vector<float> lateL = late(l), lateR = late(r);
    for (bool replacing : {true, false}) {
        AEffect* e = open();
        e->setParameter(e, 12, 1.0f);
        run(e, l, r, ol, orr, replacing);
        EXPECT_EQ(0, std::memcmp(ol.data(), lateL.data(), l.size() * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(orr.data(), lateR.data(), r.size() * sizeof(float)));
    }
    // In place.
    effect->setParameter(effect, 12, 1.0f);
    std::vector<float> l2 = l, r2 = r;
    float* io[2] = {l2.data(), r2.data()};
    effect->processReplacing(effect, io, io, int32_t(l2.size()));
    EXPECT_EQ(0, std::memcmp(l2.data(), lateL.data(), l.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(r2.data(), lateR.data(), r.size() * sizeof(float)));
}

TEST_F(Vst2Host, OutputStaysWithinCeiling) {
    struct Case {
        float amplitude;
        float gainParam;
        float preset;
    };
    const Case cases[] = {
        {0.2f, 0.5f, 0.0f}, {3.0f, 1.0f, 0.0f}, {50.0f, 1.0f, 2.0f / 13}, {1.0f, 0.0f, 8.0f / 13}};
    unsigned seed = 11;
    for (const Case& c : cases) {
        AEffect* e = open();
        e->setParameter(e, 3, c.gainParam);
        e->setParameter(e, 1, c.preset);
        for (int block = 0; block < 6; ++block) {
            std::vector<float> l = noise(777, c.amplitude, seed++),
                               r = noise(777, c.amplitude, seed++);
            l[5] = std::nanf("");
            r[6] = std::numeric_limits<float>::infinity();
            l[7] = -std::numeric_limits<float>::infinity();
            std::vector<float> ol, orr;
            run(e, l, r, ol, orr, block % 2 == 0);
            for (size_t i = 0; i < ol.size(); ++i) {
                ASSERT_TRUE(std::isfinite(ol[i]) && std::isfinite(orr[i])) << i;
                ASSERT_LE(std::fabs(ol[i]), 0.92f);
                ASSERT_LE(std::fabs(orr[i]), 0.92f);
            }
        }
    }
}

TEST_F(Vst2Host, ProcessOverwritesLikeProcessReplacing) {
    AEffect* a = open();
    AEffect* b = open();
    std::vector<float> l = noise(1024, 0.5f, 21), r = noise(1024, 0.5f, 22), oa, oar, ob, obr;
    run(a, l, r, oa, oar, true);
    run(b, l, r, ob, obr, false);
    EXPECT_EQ(oa, ob);
    EXPECT_EQ(oar, obr);
    // Restores the caller's floating-point mode after flushing denormals inside.
    const unsigned csr = _mm_getcsr();
    run(a, l, r, oa, oar, true);
    EXPECT_EQ(_mm_getcsr(), csr);
}

TEST_F(Vst2Host, SampleRateIsRaisedTo22050) {
    // Observed through the tone filters: 11025 must behave exactly as 22050 and differ from
    // 44100.
    const float rates[] = {11025.0f, 22050.0f, 44100.0f};
    std::vector<std::vector<float>> outs;
    std::vector<float> l = noise(4096, 0.3f, 31), r = noise(4096, 0.3f, 32);
    for (float rate : rates) {
        AEffect* e = open();
        EXPECT_EQ(dispatch(e, loom::vst2::effSetSampleRate, 0, 0, nullptr, rate), 0);
        std::vector<float> ol, orr;
        run(e, l, r, ol, orr);
        outs.push_back(ol);
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_NE(outs[1], outs[2]);
    // A block size is only stored.
    EXPECT_EQ(dispatch(effect, loom::vst2::effSetBlockSize, 0, 4096), 0);
}

TEST_F(Vst2Host, BadAudioCallsAreIgnored) {
    std::vector<float> l(64, 0.5f), r(64, 0.5f), ol(64, 7.0f), orr(64, 7.0f);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    float* halfOut[2] = {ol.data(), nullptr};
    effect->processReplacing(effect, nullptr, out, 64);
    effect->processReplacing(effect, in, nullptr, 64);
    effect->processReplacing(effect, in, halfOut, 64);
    effect->processReplacing(effect, in, out, 0);
    effect->processReplacing(effect, in, out, -5);
    effect->processReplacing(nullptr, in, out, 64);
    for (float v : ol) EXPECT_EQ(v, 7.0f);
    EXPECT_EQ(effect->dispatcher(nullptr, loom::vst2::effGetVendorVersion, 0, 0, nullptr, 0), 0);
}

TEST_F(Vst2Host, CloseThenInert) {
    AEffect* e = lib().vstEntry()(hostCallback); // closed here, not in TearDown
    ASSERT_NE(e, nullptr);
    e->setParameter(e, 3, 0.9f);
    EXPECT_EQ(dispatch(e, loom::vst2::effClose), 0);
    EXPECT_EQ(e->user, nullptr);
    EXPECT_EQ(e->getParameter(e, 3), 0.0f);
    e->setParameter(e, 3, 0.1f);
    EXPECT_EQ(dispatch(e, loom::vst2::effGetVendorVersion), 2026);
    EXPECT_EQ(dispatch(e, loom::vst2::effGetVstVersion), 2400);
    EXPECT_EQ(dispatch(e, loom::vst2::effGetPlugCategory), 1);
    EXPECT_EQ(text(e, loom::vst2::effGetVendorString, 0), "Velmor Audio");
    char buf[32] = "untouched";
    EXPECT_EQ(dispatch(e, loom::vst2::effGetParamDisplay, 0, 0, buf), 0);
    EXPECT_STREQ(buf, "untouched");
    ERect* rect = nullptr;
    EXPECT_EQ(dispatch(e, loom::vst2::effEditGetRect, 0, 0, &rect), 0);
    EXPECT_EQ(rect, nullptr);
    EXPECT_EQ(dispatch(e, loom::vst2::effSetSampleRate, 0, 0, nullptr, 48000.0f), 0);
    EXPECT_EQ(dispatch(e, loom::vst2::effEditOpen, 0, 0, buf), 0);
    std::vector<float> l(256, 0.5f), r(256, 0.5f), ol, orr;
    run(e, l, r, ol, orr);
    for (float v : ol) ASSERT_EQ(v, 123.0f) << "audio after close must do nothing";
    run(e, l, r, ol, orr, false);
    for (float v : orr) ASSERT_EQ(v, -55.0f);
    EXPECT_EQ(dispatch(e, loom::vst2::effClose), 0) << "a second close is harmless";
}

TEST_F(Vst2Host, SampleRateIsClampedBeforeAnyWholeNumberUse) {
    // Rates no interface runs at behave as the highest one; rates that are no rate at all
    // leave the instance as it was (44100). Observed through the tone filters.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> l = noise(4096, 0.3f, 41), r = noise(4096, 0.3f, 42);
    const auto outputAt = [&](float rate) {
        AEffect* e = open();
        EXPECT_EQ(dispatch(e, loom::vst2::effSetSampleRate, 0, 0, nullptr, rate), 0);
        std::vector<float> ol, orr;
        run(e, l, r, ol, orr);
        return ol;
    };
    const std::vector<float> highest = outputAt(768000.0f), fresh = outputAt(44100.0f);
    EXPECT_NE(highest, outputAt(96000.0f));
    for (float rate : {800000.0f, 2147483648.0f, 3e9f, 1e10f, std::numeric_limits<float>::max()})
        EXPECT_EQ(outputAt(rate), highest) << rate;
    for (float rate : {std::nanf(""), -1.0f, 0.0f, -inf, inf})
        EXPECT_EQ(outputAt(rate), fresh) << rate;
}

// The n-th allocation on the calling thread fails (see operator new below): every point
// where creating an instance can run out of memory is tried in turn.
thread_local long tFailAllocation = 0; // counts down; 0 never fails

TEST(Vst2Library, OutOfMemoryWhileCreatingGivesNullNotAnException) {
    ASSERT_TRUE(lib().loaded()) << lib().error();
    const testsupport::VstEntryFn entry = lib().vstEntry();
    ASSERT_NE(entry, nullptr);
    int failures = 0; // creations that gave null
    long n = 1;
    for (; n < 100000; ++n) {
        tFailAllocation = n;
        AEffect* e = entry(hostCallback);
        const bool failed = tFailAllocation == 0;
        tFailAllocation = 0;
        if (!failed) { // every allocation succeeded
            ASSERT_NE(e, nullptr);
            e->dispatcher(e, loom::vst2::effClose, 0, 0, nullptr, 0.0f);
            break;
        }
        // A failure the plug-in absorbs must still leave a whole effect.
        if (e) {
            EXPECT_EQ(e->magic, 0x56737450) << n;
            EXPECT_EQ(e->getParameter(e, 3), 0.5f) << n;
            e->dispatcher(e, loom::vst2::effClose, 0, 0, nullptr, 0.0f);
        } else {
            ++failures;
        }
    }
    EXPECT_GT(failures, 0);
    EXPECT_LT(n, 100000) << "creation never finished";
    // And FMOD's create, which reports an empty state instead.
    const loom::fmodabi::FMOD_DSP_DESCRIPTION* d = lib().fmodDescription();
    ASSERT_NE(d, nullptr);
    for (long k = 1; k < n; k += 7) {
        loom::fmodabi::FMOD_DSP_STATE state{};
        tFailAllocation = k;
        EXPECT_EQ(d->create(&state), loom::fmodabi::FMOD_OK);
        const bool failed = tFailAllocation == 0;
        tFailAllocation = 0;
        if (failed) {
            EXPECT_EQ(state.plugindata, nullptr) << k;
        }
        d->release(&state);
    }
}

} // namespace

// Replacements of the global allocation functions, visible to the loaded plug-in (the
// executable's definitions take precedence over the C++ library's). Every form is replaced,
// so that a sanitizer's own operator new never meets our delete.
namespace {
void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
    if (tFailAllocation > 0 && --tFailAllocation == 0) return nullptr;
    if (alignment > alignof(std::max_align_t))
        return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    return std::malloc(size ? size : 1);
}
void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    void* p = allocateOrNull(size, alignment);
    if (!p) throw std::bad_alloc();
    return p;
}
} // namespace

#define LOOM_TEST_NEW __attribute__((visibility("default")))
using std::align_val_t;
using std::nothrow_t;
using std::size_t;
LOOM_TEST_NEW void* operator new(size_t n) { return allocateOrThrow(n, 0); }
LOOM_TEST_NEW void* operator new[](size_t n) { return allocateOrThrow(n, 0); }
LOOM_TEST_NEW void* operator new(size_t n, align_val_t a) { return allocateOrThrow(n, size_t(a)); }
LOOM_TEST_NEW void* operator new[](size_t n, align_val_t a) {
    return allocateOrThrow(n, size_t(a));
}
LOOM_TEST_NEW void* operator new(size_t n, const nothrow_t&) noexcept {
    return allocateOrNull(n, 0);
}
LOOM_TEST_NEW void* operator new[](size_t n, const nothrow_t&) noexcept {
    return allocateOrNull(n, 0);
}
LOOM_TEST_NEW void* operator new(size_t n, align_val_t a, const nothrow_t&) noexcept {
    return allocateOrNull(n, size_t(a));
}
LOOM_TEST_NEW void* operator new[](size_t n, align_val_t a, const nothrow_t&) noexcept {
    return allocateOrNull(n, size_t(a));
}
LOOM_TEST_NEW void operator delete(void* p) noexcept { std::free(p); }
LOOM_TEST_NEW void operator delete[](void* p) noexcept { std::free(p); }
LOOM_TEST_NEW void operator delete(void* p, size_t) noexcept { std::free(p); }
LOOM_TEST_NEW void operator delete[](void* p, size_t) noexcept { std::free(p); }
LOOM_TEST_NEW void operator delete(void* p, align_val_t) noexcept { std::free(p); }
LOOM_TEST_NEW void operator delete[](void* p, align_val_t) noexcept { std::free(p); }
LOOM_TEST_NEW void operator delete(void* p, size_t, align_val_t) noexcept { std::free(p); }
LOOM_TEST_NEW void operator delete[](void* p, size_t, align_val_t) noexcept { std::free(p); }
LOOM_TEST_NEW void operator delete(void* p, const nothrow_t&) noexcept { std::free(p); }
LOOM_TEST_NEW void operator delete[](void* p, const nothrow_t&) noexcept { std::free(p); }
LOOM_TEST_NEW void operator delete(void* p, align_val_t, const nothrow_t&) noexcept {
    std::free(p);
}
LOOM_TEST_NEW void operator delete[](void* p, align_val_t, const nothrow_t&) noexcept {
    std::free(p);
}
