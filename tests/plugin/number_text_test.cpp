// The locale-free number formatter against printf in the "C" locale (the texts must not
// change), and every core text that shows a number under a real comma-decimal locale.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "comma_locale.h"
#include "editor/interaction.h"
#include "neural/training.h"
#include "plugin/number_text.h"
#include "plugin/plugin_instance.h"
#include "render/downbeat.h"
#include "render/key_profile.h"
#include "instance.h"

using namespace loom;

namespace {

std::string printfFixed(double v, int decimals, bool plus) {
    char buf[512];
    std::snprintf(buf, sizeof buf, plus ? "%+.*f" : "%.*f", decimals, v);
    return buf;
}

TEST(NumberText, MatchesPrintfInTheCLocale) {
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    const double inf = std::numeric_limits<double>::infinity();
    // Ties of the decimal expansion, signs, zeros, the extremes of double and what the texts
    // really show (gains, blends, losses, milliseconds).
    const double fixedCases[] = {
        0.0,     -0.0,   0.125, 0.375,   2.5, 1.5,   0.5,          -0.05,        0.05,    1e-7,
        -1e-7,   12.0,   -12.0, 0.35,    0.8, -44.9, -498.9,       1234.5,       DBL_MAX, -DBL_MAX,
        DBL_MIN, 5e-324, 1e21,  999.995, inf, -inf,  std::nan(""), -std::nan("")};
    for (double v : fixedCases)
        for (int d = 0; d <= 6; ++d)
            for (bool plus : {false, true})
                EXPECT_EQ(fixedText(v, d, plus ? NumberSign::Plus : NumberSign::Auto),
                          printfFixed(v, d, plus))
                    << v << " with " << d << " decimals";
    // Random values over the whole range of magnitudes, from floats as the texts get them.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 12), decimals(0, 8);
    for (int i = 0; i < 20000; ++i) {
        const double v = static_cast<float>(mantissa(rng) * std::pow(10.0, exponent(rng)));
        const int d = decimals(rng);
        const bool plus = i % 2 == 0;
        ASSERT_EQ(fixedText(v, d, plus ? NumberSign::Plus : NumberSign::Auto),
                  printfFixed(v, d, plus))
            << v << " with " << d << " decimals, seed " << seed;
    }
}

TEST(NumberText, WholeNumbersAndZeroPadding) {
    struct Case {
        long long value;
        int minDigits;
        const char* want;
    };
    const Case cases[] = {{0, 1, "0"},
                          {7, 4, "0007"},
                          {123456, 4, "123456"},
                          {400, 1, "400"},
                          {-3, 1, "-3"},
                          {-3, 4, "-0003"},
                          {LLONG_MAX, 1, "9223372036854775807"},
                          {LLONG_MIN, 1, "-9223372036854775808"},
                          {5, 0, "5"}};
    for (const Case& c : cases) EXPECT_EQ(integerText(c.value, c.minDigits), c.want) << c.value;
}

TEST(NumberText, BufferFormsCutLikeSnprintf) {
    struct Case {
        double value;
        int decimals;
        size_t room;
    };
    const Case cases[] = {{123.456, 2, 4}, {-0.5, 1, 2}, {1e300, 2, 32}, {6.0, 1, 16}, {1.0, 0, 1}};
    for (const Case& c : cases) {
        char mine[64], theirs[64];
        std::memset(mine, 'x', sizeof mine);
        std::snprintf(theirs, c.room, "%.*f", c.decimals, c.value);
        const size_t n = formatFixed(mine, c.room, c.value, c.decimals);
        EXPECT_STREQ(mine, theirs) << c.value << " in " << c.room;
        EXPECT_EQ(n, std::strlen(theirs));
    }
    char one[1] = {'x'};
    EXPECT_EQ(formatInteger(one, 1, 12345), 0u);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(formatFixed(nullptr, 0, 1.0, 1), 0u);
}

// ---- every core text with a number, under a real comma-decimal locale ---------------------

class CommaLocaleTexts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { locale_ = std::make_unique<commalocale::CommaLocale>(); }
    static void TearDownTestSuite() { locale_.reset(); }
    void SetUp() override {
        if (!locale_->reason().empty()) GTEST_SKIP() << locale_->reason();
    }
    inline static std::unique_ptr<commalocale::CommaLocale> locale_;
};

TEST_F(CommaLocaleTexts, CoreTextsKeepTheirDecimalPoint) {
    testsupport::InstancePtr inst = testsupport::makeInstance();
    const auto display = [&](int index, float value) {
        inst->params[index] = value;
        char buf[32];
        formatVstParamDisplay(*inst, index, buf);
        return std::string(buf);
    };
    const std::string tm = "\xE2\x84\xA2";
    struct Case {
        std::function<std::string()> text;
        std::string want;
    };
    const Case cases[] = {
        {[&] { return display(TrivaneBlend, 0.25f); }, "0.35"},
        {[&] { return display(Track1Gain, 0.75f); }, "6.0 dB"},
        {[&] { return display(Layer3Gain, 0.0f); }, "-12.0 dB"},
        {[&] { return display(Epochs, 0.5f); }, "400 ep"},
        {[] { return gainReadout(0.75f); }, "+6.0 dB"},
        {[] { return gainReadout(0.0f); }, "-12.0 dB"},
        {[] { return blendReadout(0.5f); }, "50%"},
        {[] { return trainingEpochLine(50, 600, 0.1234567f, 12.345f); },
         "    -> \xF0\x9F\xA7\xA0 [Epoch 0050/600] Trivane Loomsmith" + tm +
             " Neural Loss: 0.12346 | QuillonTrivane" + tm + " & TorvikAllmara" + tm +
             " Convergence (12.35 s)"},
        {[] { return trainingCompletionLine(400, 3.456f, 0.61234f, 0.18766f); },
         "[*] \xE2\x9C\x85 400-Epoch Deep Neural Training Complete (3.46 s | Loss: 0.6123 -> "
         "0.1877)!"},
        {[&] {
             // Silent tracks: every offset scores the same and the whole beat wins.
             AudioTrack ref, moved;
             ref.left.assign(6 * 44100, 0.0f);
             ref.right = ref.left;
             moved = ref;
             lockDownbeatPhase(*inst, ref, moved, 120.0f);
             return snapshotStatus(*inst).lines.back();
         },
         "[*] \xF0\x9F\x8E\xAF Sub-Millisecond Downbeat Phase Lock: Track 2 aligned by -498.9 ms "
         "to primary grid."},
        {[] {
             ProfileAnalysis a, b;
             a.tempo = 92.25f;
             a.key = {9, true, 0.9f};
             a.confidence = 0.875f; // ties round to even, as printf rounds them
             b.tempo = 124.5f;
             b.key = {0, false, 0.8f};
             b.confidence = 0.5f;
             return profileLockLine(a, b, profileLockFor(a, b), 44100 * 30, 44100);
         },
         "[*] Profile Tempo & Key Lock -> Track A: 92.2 BPM (A minor, 0.88) | Track B: 124.5 "
         "BPM (C major, 0.50) => UNIFIED CENTER: 108.4 BPM (30 s)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text(), c.want);
}

} // namespace
