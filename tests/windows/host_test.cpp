// The built DLL loaded with LoadLibraryW and driven the way a Windows VST2 host and FMOD
// Studio drive it. The same calls as the Linux host tests, through the Windows loader: the
// entry points by name, the records' layout, the reported latency, bypass bit for bit, and
// the same sound as the engine linked into this program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/fmod/fmod_abi.h"
#include "plugin/vst2/vst2_abi.h"
#include "plugin_host.h"
#include "signals.h"

using namespace loom::vst2;
using namespace loom::fmodabi;

namespace {

using testsupport::noise;
using testsupport::plugin;

// An effect made through `entryName` and started as a 44.1 kHz host with 512-frame blocks.
struct Vst2Effect : testsupport::VstEffect {
    explicit Vst2Effect(const char* entryName = "VSTPluginMain")
        : testsupport::VstEffect(plugin(), entryName) {
        if (*this) start(44100.0f, 512);
    }
};

TEST(WindowsVst2Host, EntryPointsAndRecordAsHostsReadThem) {
    ASSERT_TRUE(plugin().loaded()) << LOOMSMITH_PLUGIN_PATH << ": " << plugin().error();
    const auto vstMain = plugin().vstEntry("VSTPluginMain");
    ASSERT_NE(vstMain, nullptr);
    ASSERT_NE(plugin().vstEntry("main"), nullptr);
    for (const char* entryName : {"VSTPluginMain", "main"}) {
        Vst2Effect fx(entryName);
        AEffect* e = fx.get();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->magic, kEffectMagic);
        EXPECT_EQ(e->numInputs, 2);
        EXPECT_EQ(e->numOutputs, 2);
        EXPECT_EQ(e->numParams, 13);
        EXPECT_EQ(e->initialDelay, 2048);
        EXPECT_EQ(e->flags & effFlagsCanReplacing, effFlagsCanReplacing);
        ERect* rect = nullptr;
        e->dispatcher(e, effEditGetRect, 0, 0, &rect, 0.0f);
        ASSERT_NE(rect, nullptr);
        EXPECT_EQ(rect->right - rect->left, 1160);
        EXPECT_EQ(rect->bottom - rect->top, 740);
        // No parent window, no editor: the host is told so, and closing is harmless.
        EXPECT_EQ(e->dispatcher(e, effEditOpen, 0, 0, nullptr, 0.0f), 0);
        e->dispatcher(e, effEditClose, 0, 0, nullptr, 0.0f);
        char name[64] = {};
        e->dispatcher(e, effGetParamName, 12, 0, name, 0.0f);
        EXPECT_STREQ(name, "Bypass");
    }
    EXPECT_EQ(vstMain(nullptr), nullptr); // no host, no effect
}

TEST(WindowsVst2Host, BypassIsTheInputBitForBitAtTheReportedLatency) {
    Vst2Effect fx;
    ASSERT_TRUE(fx);
    fx->setParameter(fx.get(), 12, 1.0f);
    const std::vector<float> l = noise(6000, 0.9f, 1), r = noise(6000, 0.9f, 2);
    std::vector<float> ol, orr;
    fx.run(l, r, ol, orr, 300, -9.0f);
    for (size_t i = 0; i < l.size(); ++i) {
        ASSERT_EQ(ol[i], i < 2048 ? 0.0f : l[i - 2048]) << i;
        ASSERT_EQ(orr[i], i < 2048 ? 0.0f : r[i - 2048]) << i;
    }
}

TEST(WindowsVst2Host, TwoInstancesGiveTheSameSoundWhateverTheBlockSize) {
    const std::vector<float> l = noise(20000, 0.5f, 3), r = noise(20000, 0.5f, 4);
    std::vector<float> a, b, c, d;
    {
        Vst2Effect fx;
        ASSERT_TRUE(fx);
        fx.run(l, r, a, b, 512, -9.0f);
    }
    {
        Vst2Effect fx;
        ASSERT_TRUE(fx);
        fx.run(l, r, c, d, 173, -9.0f);
    }
    bool finite = true, heard = false;
    for (float v : a) {
        finite = finite && std::isfinite(v);
        heard = heard || std::fabs(v) > 1e-3f;
    }
    EXPECT_TRUE(finite);
    EXPECT_TRUE(heard);
    EXPECT_EQ(0, std::memcmp(a.data(), c.data(), a.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(b.data(), d.data(), b.size() * sizeof(float)));
}

FMOD_RESULT getSampleRate(FMOD_DSP_STATE*, int* rate) {
    *rate = 48000;
    return FMOD_OK;
}

TEST(WindowsFmodHost, CreateQueryPerformRelease) {
    FMOD_DSP_DESCRIPTION* desc = plugin().fmodDescription();
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->pluginsdkversion, 110u);
    ASSERT_NE(desc->create, nullptr);
    ASSERT_NE(desc->process, nullptr);
    ASSERT_NE(desc->release, nullptr);

    FMOD_DSP_STATE_FUNCTIONS functions{};
    functions.getsamplerate = getSampleRate;
    FMOD_DSP_STATE state{};
    state.functions = &functions;
    ASSERT_EQ(desc->create(&state), FMOD_OK);
    ASSERT_NE(state.plugindata, nullptr);

    // Six channels, no sidechain: the tone path, not delayed for FMOD.
    constexpr int kChannels = 6;
    const std::vector<float> in = noise(512 * 8 * kChannels, 0.5f, 5);
    std::vector<float> out(in.size(), -9.0f);
    for (size_t f0 = 0; f0 < in.size() / kChannels; f0 += 512) {
        int inCh = kChannels, outCh = 0;
        FMOD_CHANNELMASK inMask = 0x3F, outMask = 0;
        float* inPtr = const_cast<float*>(in.data()) + f0 * kChannels;
        float* outPtr = out.data() + f0 * kChannels;
        FMOD_DSP_BUFFER_ARRAY ia{1, &inCh, &inMask, &inPtr, 3};
        FMOD_DSP_BUFFER_ARRAY oa{1, &outCh, &outMask, &outPtr, 0};
        ASSERT_EQ(desc->process(&state, 512, &ia, &oa, 0, FMOD_DSP_PROCESS_QUERY), FMOD_OK);
        EXPECT_EQ(outCh, kChannels);
        ASSERT_EQ(desc->process(&state, 512, &ia, &oa, 0, FMOD_DSP_PROCESS_PERFORM), FMOD_OK);
    }
    bool finite = true, heard = false;
    for (float v : out) {
        finite = finite && std::isfinite(v) && v != -9.0f;
        heard = heard || std::fabs(v) > 1e-3f;
    }
    EXPECT_TRUE(finite);
    EXPECT_TRUE(heard);
    EXPECT_EQ(desc->release(&state), FMOD_OK);
    EXPECT_EQ(state.plugindata, nullptr);
}

} // namespace
