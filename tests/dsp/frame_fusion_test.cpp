// Real-time frame fusion: every implementation runs the same checks, and the fast one stays
// within 1e-6 (relative to the frame's peak) of the literal libm version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dsp/frame_fusion.h"
#include "reference/frame_fusion_reference.h"
#include "reference/simd_cap.h"
#include "plugin/plugin_instance.h"
#include "instance.h"

using namespace loom;

namespace {

using testsupport::InstancePtr;
using testsupport::makeInstance;

using FuseFn = void (*)(PluginInstance&, int32_t);
struct FusionImpl {
    const char* name;
    FuseFn fn;
};
// fuseFrame at a width no wider than Cap (and the CPU's).
template <SimdLevel Cap> void fuseFrameAt(PluginInstance& inst, int32_t writePos) {
    // Cap is a template argument and not a parameter, so that an instantiation has the plain
    // FuseFn signature and fits into kImpls; a lambda that captured the level would not convert to
    // that pointer.
    atSimdLevel(Cap, [&] { fuseFrame(inst, writePos); });
}
// The names become test-name suffixes, so they must be unique and hold only letters, digits and
// underscores.
const FusionImpl kImpls[] = {{"reference", fuseFrameReference},
                             {"fast", fuseFrame},
                             {"fastSse2", fuseFrameAt<SimdLevel::Sse2>},
                             {"fastAvx2", fuseFrameAt<SimdLevel::Avx2>}};

// Fills the input rings: A and B with independent noise of the given levels, plus a tone so
// the spectra have structure.
void fillRings(PluginInstance& inst, float levelA, float levelB, unsigned seed) {
    // The noise is drawn in the same order for each sample and the levels scale it afterwards. Two
    // instances filled with the same seed therefore hold the same noise whatever their levels,
    // which lets a test change Track B alone, as with levelB 0 against 1e-9.
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (int i = 0; i < kRingSize; ++i) {
        const float tone = std::sin(0.05f * float(i)) + 0.5f * std::sin(0.31f * float(i));
        inst.ringInAL[i] = levelA * (0.3f * d(rng) + tone);
        inst.ringInAR[i] = levelA * (0.3f * d(rng) + 0.8f * tone);
        inst.ringInBL[i] = levelB * (0.5f * d(rng) + std::sin(0.11f * float(i)));
        inst.ringInBR[i] = levelB * (0.5f * d(rng) + std::sin(0.17f * float(i)));
    }
}

float peakOf(const float* x, int n) {
    float m = 0;
    for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
    return m;
}

class FrameFusion : public ::testing::TestWithParam<FusionImpl> {};

TEST_P(FrameFusion, FirstCallIsFrameOneAndAddsOneWindow) {
    auto inst = makeInstance();
    fillRings(*inst, 0.3f, 0.3f, 1);
    const int32_t writePos = 1000; // the frame wraps around the ring's end
    GetParam().fn(*inst, writePos);
    EXPECT_EQ(inst->frameCounter, 1u);
    // -1048 & kRingMask counts back from the ring's end, to kRingSize - 1048. Cell 0 then gets
    // offset 1048 and cell 999 offset 2047, so the cells after the wrap continue the window where
    // the ring's last cell left off.
    const int32_t start = (writePos - 2048) & kRingMask;
    for (int i = 0; i < kRingSize; ++i) {
        const int offset = (i - start) & kRingMask;
        if (offset < kFrameSize) {
            ASSERT_EQ(inst->ringWindowSum[i], inst->fft.hann[offset] * inst->fft.hann[offset]);
        } else {
            ASSERT_EQ(inst->ringWindowSum[i], 0.0f) << "outside the frame " << i;
            ASSERT_EQ(inst->ringOutL[i], 0.0f);
            ASSERT_EQ(inst->ringOutR[i], 0.0f);
        }
    }
    EXPECT_GT(peakOf(inst->ringOutL, kRingSize), 0.0f);
    EXPECT_GT(peakOf(inst->ringOutR, kRingSize), 0.0f);
}

TEST_P(FrameFusion, FourHopsGiveUnitGainWindowSum) {
    auto inst = makeInstance();
    fillRings(*inst, 0.3f, 0.3f, 2);
    // Frame f starts at f * kHopSize. With a hop of 512 and 2048-sample frames, frame 1 spans
    // 512..2559 and frame 4 starts at 2048, hence the range below. A squared Hann window averages
    // 3/8, and four copies a quarter frame apart add up to 4 * 3/8 = 1.5.
    for (int f = 1; f <= 4; ++f) GetParam().fn(*inst, (2048 + f * kHopSize) & kRingMask);
    // Cells covered by all four frames: 2048 .. 2559.
    for (int i = 2048; i < 2560; ++i) EXPECT_NEAR(inst->ringWindowSum[i], 1.5f, 1e-6f) << i;
    EXPECT_EQ(inst->frameCounter, 4u);
}

TEST_P(FrameFusion, SilentTrackBFusesAWithItself) {
    // A Track B below the presence threshold behaves exactly like a silent one.
    auto silent = makeInstance();
    auto tiny = makeInstance();
    fillRings(*silent, 0.3f, 0.0f, 3);
    fillRings(*tiny, 0.3f, 1e-9f, 3);
    for (int f = 1; f <= 3; ++f) {
        GetParam().fn(*silent, f * kHopSize + 2048);
        GetParam().fn(*tiny, f * kHopSize + 2048);
    }
    // The seeds agree, so Track A is identical in both instances and a leak of the 1e-9 signal
    // into the output would show here. sizeof spans the whole ring only as long as ringOutL is an
    // array member and not a pointer.
    EXPECT_EQ(0, std::memcmp(silent->ringOutL, tiny->ringOutL, sizeof silent->ringOutL));
    EXPECT_EQ(0, std::memcmp(silent->ringOutR, tiny->ringOutR, sizeof silent->ringOutR));
    // ... and a present Track B changes the result.
    auto present = makeInstance();
    fillRings(*present, 0.3f, 0.3f, 3);
    for (int f = 1; f <= 3; ++f) GetParam().fn(*present, f * kHopSize + 2048);
    EXPECT_NE(0, std::memcmp(silent->ringOutL, present->ringOutL, sizeof silent->ringOutL));
}

TEST_P(FrameFusion, BothSilentGiveSilence) {
    auto inst = makeInstance();
    // The rings are left as makeInstance built them; the check relies on a new instance starting
    // with silent inputs.
    GetParam().fn(*inst, 2048);
    EXPECT_LT(peakOf(inst->ringOutL, kRingSize), 1e-5f);
    EXPECT_LT(peakOf(inst->ringOutR, kRingSize), 1e-5f);
    for (int k = 0; k < kBins; ++k) ASSERT_NEAR(inst->prevMagnitude[k], 1e-4f, 1e-9f);
}

TEST_P(FrameFusion, OutputScalesWithTheInputLevel) {
    // The fused magnitude is normalised per frame and scaled back by the tracks' peak level.
    auto loud = makeInstance();
    auto quiet = makeInstance();
    // The same seed makes the two inputs equal up to a factor of 100, which the output peaks must
    // reproduce within 5 %.
    fillRings(*loud, 0.4f, 0.4f, 4);
    fillRings(*quiet, 0.004f, 0.004f, 4);
    GetParam().fn(*loud, 4096);
    GetParam().fn(*quiet, 4096);
    const float ratio = peakOf(loud->ringOutL, kRingSize) / peakOf(quiet->ringOutL, kRingSize);
    EXPECT_NEAR(ratio, 100.0f, 5.0f);
}

INSTANTIATE_TEST_SUITE_P(All, FrameFusion, ::testing::ValuesIn(kImpls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameFusionFast, MatchesTheLiteralVersion) {
    struct Case {
        float levelA, levelB, blend, sampleRate;
    };
    // Balanced tracks, Track A far louder at blend 0, Track B far louder at blend 1, Track B
    // silent, and both tracks very quiet.
    const Case cases[] = {{0.3f, 0.3f, 0.5f, 44100.0f},
                          {0.5f, 0.02f, 0.0f, 48000.0f},
                          {0.01f, 0.6f, 1.0f, 96000.0f},
                          {0.3f, 0.0f, 0.3f, 22050.0f},
                          {1e-4f, 1e-4f, 0.7f, 44100.0f}};
    unsigned seed = 100;
    for (const Case& c : cases) {
        auto ref = makeInstance();
        auto fast = makeInstance();
        for (auto* inst : {ref.get(), fast.get()}) {
            inst->params[TrivaneBlend] = c.blend;
            setSampleRate(*inst, c.sampleRate);
            fillRings(*inst, c.levelA, c.levelB, seed);
        }
        ++seed;
        // Several hops, so that the carried per-bin state takes part.
        for (int f = 1; f <= 6; ++f) {
            const int32_t writePos = (f * kHopSize + 7000) & kRingMask;
            fuseFrameReference(*ref, writePos);
            fuseFrame(*fast, writePos);
        }
        const float* refs[2] = {ref->ringOutL, ref->ringOutR};
        const float* fasts[2] = {fast->ringOutL, fast->ringOutR};
        for (int ch = 0; ch < 2; ++ch) {
            const float peak = peakOf(refs[ch], kRingSize);
            // A zero peak would turn the bound below into 0 and compare silence with silence.
            ASSERT_GT(peak, 0.0f);
            float worst = 0;
            for (int i = 0; i < kRingSize; ++i)
                worst = std::max(worst, std::fabs(refs[ch][i] - fasts[ch][i]));
            EXPECT_LE(worst, 1e-6f * peak)
                << "level A " << c.levelA << " B " << c.levelB << " channel " << ch;
        }
        // The bound is absolute for magnitudes up to 1 and relative above: a magnitude of 5 may
        // differ by 5e-6.
        for (int k = 0; k < kBins; ++k)
            ASSERT_NEAR(ref->prevMagnitude[k], fast->prevMagnitude[k],
                        1e-6f * std::max(1.0f, ref->prevMagnitude[k]));
    }
}

// Sixteen lanes (where the CPU has AVX-512), eight and four give the same bits.
TEST(FrameFusionFast, DispatchedFormsAreIdentical) {
    for (FuseFn narrow : {fuseFrameAt<SimdLevel::Sse2>, fuseFrameAt<SimdLevel::Avx2>}) {
        // Seeds 200, 201 and 202 give Track A levels of 0.2, 0.4 and 0.6, and 201 also silences
        // Track B, so that path is compared as well.
        for (unsigned seed : {200u, 201u, 202u}) {
            auto a = makeInstance();
            auto b = makeInstance();
            fillRings(*a, 0.2f * float(seed - 199), seed == 201 ? 0.0f : 0.3f, seed);
            fillRings(*b, 0.2f * float(seed - 199), seed == 201 ? 0.0f : 0.3f, seed);
            for (int f = 1; f <= 5; ++f) {
                fuseFrame(*a, (f * kHopSize) & kRingMask);
                narrow(*b, (f * kHopSize) & kRingMask);
            }
            EXPECT_EQ(0, std::memcmp(a->ringOutL, b->ringOutL, sizeof a->ringOutL)) << seed;
            EXPECT_EQ(0, std::memcmp(a->ringOutR, b->ringOutR, sizeof a->ringOutR)) << seed;
            // The carried state is compared too, since a difference there might reach the output
            // only in a later frame.
            EXPECT_EQ(0, std::memcmp(a->prevMagnitude, b->prevMagnitude, sizeof a->prevMagnitude));
        }
    }
}

} // namespace
