// The built plug-in's texts in a host that switched the process to a comma-decimal locale
// (setlocale(LC_ALL, "") with LC_ALL=de_DE.UTF-8, a locale made for the test with
// localedef): VST2 display texts and FMOD value strings keep their decimal point.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "../plugin/comma_locale.h"
#include "plugin/fmod/fmod_abi.h"
#include "plugin/vst2/vst2_abi.h"
#include "plugin_host.h"

using namespace loom::fmodabi;
using loom::vst2::AEffect;

namespace {

intptr_t quietHost(AEffect*, int32_t, int32_t, intptr_t, void*, float) { return 0; }

class PluginUnderCommaLocale : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The host sets its locale before it loads anything, as a DAW does at start-up.
        locale_ = std::make_unique<commalocale::CommaLocale>();
        library_ = std::make_unique<testsupport::PluginLibrary>(LOOMSMITH_PLUGIN_PATH);
    }
    static void TearDownTestSuite() {
        library_.reset();
        locale_.reset();
    }
    void SetUp() override {
        if (!locale_->reason().empty()) GTEST_SKIP() << locale_->reason();
        ASSERT_TRUE(library_->loaded()) << library_->error();
    }
    inline static std::unique_ptr<commalocale::CommaLocale> locale_;
    inline static std::unique_ptr<testsupport::PluginLibrary> library_;
};

TEST_F(PluginUnderCommaLocale, Vst2DisplayTexts) {
    const testsupport::VstEntryFn entry = library_->vstEntry();
    ASSERT_NE(entry, nullptr);
    AEffect* e = entry(quietHost);
    ASSERT_NE(e, nullptr);
    struct Case {
        int index;
        float value;
        const char* want;
    };
    const Case cases[] = {{0, 0.5f, "0.50"},    {0, 0.25f, "0.35"},    {3, 0.5f, "0.0 dB"},
                          {4, 0.75f, "6.0 dB"}, {5, 0.0f, "-12.0 dB"}, {2, 0.1f, "400 ep"}};
    for (const Case& c : cases) {
        e->setParameter(e, c.index, c.value);
        char text[32] = {};
        EXPECT_EQ(e->dispatcher(e, loom::vst2::effGetParamDisplay, c.index, 0, text, 0.0f), 1);
        EXPECT_STREQ(text, c.want) << c.index << " = " << c.value;
    }
    e->dispatcher(e, loom::vst2::effClose, 0, 0, nullptr, 0.0f);
}

TEST_F(PluginUnderCommaLocale, FmodValueStrings) {
    const FMOD_DSP_DESCRIPTION* d = library_->fmodDescription();
    ASSERT_NE(d, nullptr);
    FMOD_DSP_STATE state{};
    ASSERT_EQ(d->create(&state), FMOD_OK);
    ASSERT_NE(state.plugindata, nullptr);
    struct Case {
        int index;
        float set; // in the host's units
        const char* want;
    };
    const Case floats[] = {{0, 75.0f, "75.0 %"}, {0, 33.3f, "33.3 %"}, {3, -20.0f, "-12.0 dB"},
                           {4, 6.0f, "+6.0 dB"}, {5, 0.0f, "+0.0 dB"}, {6, 0.5f, "0.50"},
                           {12, 1.0f, "1.00"}};
    for (const Case& c : floats) {
        d->setparameterfloat(&state, c.index, c.set);
        char text[32];
        std::memset(text, 'x', sizeof text);
        float value = 0;
        d->getparameterfloat(&state, c.index, &value, text);
        EXPECT_STREQ(text, c.want) << c.index;
    }
    d->setparameterint(&state, 2, 5);
    char text[32] = {};
    int value = 0;
    d->getparameterint(&state, 2, &value, text);
    EXPECT_STREQ(text, "10 Ep");
    EXPECT_EQ(d->release(&state), FMOD_OK);
}

} // namespace
