// What a VST2 host asks before it offers automation: the built plug-in, loaded with dlopen,
// answers effCanBeAutomated for its 13 parameters and for nothing else. (Gestures made in
// the editor reach the host's callback; tests/editor_x11 drives them with real input.)
#include <gtest/gtest.h>

#include <cstdint>

#include "plugin/vst2/vst2_abi.h"
#include "plugin_host.h"

using loom::vst2::AEffect;

namespace {

int gHostCalls = 0;
intptr_t countingHost(AEffect*, int32_t, int32_t, intptr_t, void*, float) {
    ++gHostCalls;
    return 0;
}

TEST(Vst2Automation, TheThirteenParametersCanBeAutomated) {
    const testsupport::PluginLibrary lib(LOOMSMITH_PLUGIN_PATH);
    ASSERT_TRUE(lib.loaded()) << lib.error();
    const testsupport::VstEntryFn entry = lib.vstEntry();
    ASSERT_NE(entry, nullptr);
    AEffect* e = entry(countingHost);
    ASSERT_NE(e, nullptr);
    const auto canBeAutomated = [&](int32_t index) {
        return e->dispatcher(e, loom::vst2::effCanBeAutomated, index, 0, nullptr, 0.0f);
    };
    for (int32_t index = 0; index < e->numParams; ++index)
        EXPECT_EQ(canBeAutomated(index), 1) << index;
    for (int32_t index : {-1, 13, 14, 1000, INT32_MIN, INT32_MAX})
        EXPECT_EQ(canBeAutomated(index), 0) << index;
    // Host automation writes and reads back without the plug-in calling its host.
    e->setParameter(e, 4, 0.3f);
    EXPECT_EQ(e->getParameter(e, 4), 0.3f);
    EXPECT_EQ(gHostCalls, 0);
    e->dispatcher(e, loom::vst2::effClose, 0, 0, nullptr, 0.0f);
    EXPECT_EQ(canBeAutomated(0), 0) << "a closed effect has no parameters";
}

} // namespace
