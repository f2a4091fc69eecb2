// The one CPU-feature unit: what the cap does to the level in use, and the level names.
#include <gtest/gtest.h>

#include <algorithm>

#include "dsp/cpu_features.h"

using namespace loom;

namespace {

const SimdLevel kLevels[] = {SimdLevel::Sse2, SimdLevel::Avx2, SimdLevel::Avx512};

TEST(CpuFeatures, CapLowersTheLevelButNeverRaisesItAboveTheCpu) {
    const SimdLevel before = simdCap();
    for (SimdLevel cap : kLevels) {
        const SimdLevel replaced = capSimdLevel(cap);
        (void)replaced;
        EXPECT_EQ(simdCap(), cap);
        EXPECT_EQ(simdLevel(), std::min(cap, cpuSimdLevel())) << simdLevelName(cap);
        EXPECT_EQ(simdAtLeast(SimdLevel::Sse2), true);
        EXPECT_EQ(simdAtLeast(SimdLevel::Avx512),
                  cap == SimdLevel::Avx512 && cpuSimdLevel() == SimdLevel::Avx512);
    }
    // The previous cap comes back, so that a test can restore what it found.
    EXPECT_EQ(capSimdLevel(before), SimdLevel::Avx512);
    EXPECT_EQ(simdCap(), before);
}

TEST(CpuFeatures, LanesPerLevel) {
    EXPECT_EQ(simdLanes(SimdLevel::Sse2), 4);
    EXPECT_EQ(simdLanes(SimdLevel::Avx2), 8);
    EXPECT_EQ(simdLanes(SimdLevel::Avx512), 16);
}

TEST(CpuFeatures, LevelNamesParseExactly) {
    for (SimdLevel l : kLevels) {
        SimdLevel parsed = SimdLevel::Sse2;
        EXPECT_TRUE(parseSimdLevel(simdLevelName(l), parsed));
        EXPECT_EQ(parsed, l);
    }
    for (const char* bad : {"", "AVX2", "avx", "sse2 ", " avx512", "avx5120", "sse4"}) {
        SimdLevel parsed = SimdLevel::Avx2;
        EXPECT_FALSE(parseSimdLevel(bad, parsed)) << '"' << bad << '"';
        EXPECT_EQ(parsed, SimdLevel::Avx2) << "left untouched on failure";
    }
    SimdLevel parsed = SimdLevel::Avx2;
    EXPECT_FALSE(parseSimdLevel(nullptr, parsed));
}

} // namespace
