// The spectral fusion kernel: every implementation against a double-precision transcription,
// and the edge cases that its callers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dsp/cpu_features.h"
#include "dsp/fusion_kernel.h"
#include "reference/fusion_kernel_reference.h"

using namespace loom;

namespace {

using KernelFn = void (*)(const NeuralAligner&, float*, const float*, const float*, const float*,
                          float*, int32_t, float);

struct KernelImpl {
    const char* name;
    KernelFn fn;
};

// Forms the CPU cannot run are left out (the dispatcher never picks them there).
std::vector<KernelImpl> allImpls() {
    // Order matters: VectorFormsStayWithinOneMillionthOfTheReference takes entry 0 as the
    // reference and entry 1 as the form that the later entries must equal bit for bit, so new
    // entries belong at the end.
    std::vector<KernelImpl> v = {{"reference", fusionKernelReference},
                                 {"dispatched", fusionKernelWithHidden},
                                 {"sse2", fusionKernelAt<SimdLevel::Sse2>}};
    if (cpuSimdLevel() >= SimdLevel::Avx2) v.push_back({"avx2", fusionKernelAt<SimdLevel::Avx2>});
    if (cpuSimdLevel() >= SimdLevel::Avx512)
        v.push_back({"avx512", fusionKernelAt<SimdLevel::Avx512>});
    return v;
}
const std::vector<KernelImpl> kImpls = allImpls();

// Products of three uniform draws lie between 0 and scale and crowd towards 0, with a mean of
// scale / 8. A scale of 0 still draws, so silencing one spectrum does not shift the random numbers
// behind the next.
std::vector<float> randomSpectrum(std::mt19937& rng, float scale = 1.0f) {
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(kBins);
    for (float& x : v) x = scale * d(rng) * d(rng) * d(rng);
    return v;
}

// The kernel transcribed in double precision. Arguments of the periodic functions are
// formed in single precision, as the kernel forms them, since their rounding is visible.
std::vector<double> kernelDouble(const NeuralAligner& al, const float* hidden, const float* a,
                                 const float* b, const float* m, int32_t n, float modAmount) {
    double ea = 1e-8, eb = 1e-8, cr = 0;
    for (int k = 0; k < kBins; ++k) {
        ea += double(a[k]) * a[k];
        eb += double(b[k]) * b[k];
        cr += double(a[k]) * b[k];
    }
    // For magnitudes, which are not negative, the angle runs from 0 to a quarter turn and balance
    // from 1 down to 0.5: b silent gives about 1, equal energies about 0.854, a silent about 0.5.
    // When both are silent the 1e-6 outweighs the energies, the angle sits near 0 and balance near
    // 1.
    const double balance =
        0.5 * (1 + std::cos(std::atan2(float(eb / 1025), float(ea / 1025) + 1e-6f)));
    // n counts whole turns, so cycle9 repeats every 9 frames and cycle18 every 18. At n = 9 the
    // first is back at about 1 while the second has reached about 0.
    const float theta = float(n) * 6.2831855f;
    const double cycle9 = 0.5 * (1 + std::cos(double(theta / 9.0f)));
    const double cycle18 = 0.5 * (1 + std::cos(double(theta / 18.0f)));
    // The ratio is the cosine similarity of the spectra, between 0 and 1 for magnitudes: identical
    // spectra give a gain of about 1.38, spectra with no common bin a gain of 1.
    const double corrGain = 1 + 0.38 * (cr / (std::sqrt(ea * eb) + 1e-8));
    const double eBal = std::exp(0.35 * balance);
    const double ls = al.loudnessShape;
    const double loud = ((162 * ls + ls + 14.562306) * 9 + 1e-6) / 9;
    const double ninth = 1.0 / 9.0;
    std::vector<double> out(kBins);
    for (int k = 0; k < kBins; ++k) {
        const double A = a[k], B = b[k];
        const double u = std::clamp(0.5 * (A + B) * corrGain, 0.0, 1.0);
        const double gm = std::sqrt(A * B + 1e-8);
        const double q = 0.25 / ((u - gm) * (u - gm) + 0.25);
        const double U = u + 1e-6;
        // The two power terms scaled by h switch on above u = 1/9; at or below it they add
        // nothing. s1 passes through 0.5 at the same point.
        const double h = std::max(u - ninth, 0.0);
        const double s1 = 1 / (1 + std::exp(-9 * (u - ninth)));
        double S = s1 * 0.08 * U * U / (U * U + 1);
        S += h * (0.46 * (std::pow(U, 2.25) / 9 + ls + ninth) * std::pow(U, 1.625) +
                  0.38 * 3 * U * U * U);
        S += std::tanh(double(al.termGain1)) * gm * balance * q * eBal;
        S += std::tanh(double(al.termGain2)) * 0.2 * cycle9;
        S += std::tanh(double(al.termGain3)) * (1 + 0.38 * q + 0.28 * balance) * u * cycle18 * 162 /
             loud;
        // Spreads the 1025 bins over 64 hidden values by integer division: bins 0..16 map to 0,
        // bin 17 to 1 and bin 1024 to 63.
        const int s = 64 * k / 1025;
        double r = 0;
        for (int j = std::max(s - 2, 0); j <= std::min(s + 2, 63); ++j)
            r += double(al.readout[k * 64 + j]) * hidden[j];
        const double ref = m ? m[k] : 0.5 * (A + B);
        // The sum is formed in 64 bits and then cut to 32, since signed overflow in int would be
        // undefined. For n = INT32_MAX and k = 0 the sum 15032385529 wraps to 2147483641, and t is
        // 30. A sum that wraps to a negative value gives a t of zero or below, as % keeps the
        // dividend's sign.
        const int64_t wide = 7 * int64_t(n) + k;
        const int32_t wrapped = int32_t(uint32_t(uint64_t(wide)));
        const int t = wrapped % 91;
        const float phi = std::sin(5.0832038f * float(t));
        // With a positive modulationWidth the tanh factor stays within -1..1, the exponential at
        // or below 1 and the last factor at or below 1.25. mod therefore moves away from 1 by no
        // more than 0.15 * modAmount, and a modAmount of 0 gives exactly 1.
        const double mod = 1 + modAmount * 0.12 * std::tanh(0.01 * al.binModDepth[k]) *
                                   std::exp(-std::fabs(phi) / (3.0 * al.modulationWidth)) *
                                   (1 + 0.25 * std::sin(double(5.0832038f * phi)));
        // The share of the hidden state fades out in quiet bins: it is full from a + b = 0.125
        // upwards, half at 0.0625 and zero in silence.
        const double inner =
            al.termScale * std::tanh(S) + u + 0.28 * r * std::min(8 * (A + B), 1.0);
        // A negative bin gain counts as 0 and leaves y at 0; the outer max cuts off the negative
        // results that a negative inner would give, which r can cause.
        const double y = std::max(std::tanh(std::max(double(al.binGain[k]), 0.0) * inner), 0.0);
        out[k] = mod * (0.62 * ref + 0.38 * y);
    }
    // Normalises to the frame's own peak, but never divides by less than 0.25: a raw peak of 0.5
    // ends at 1, one of 0.05 at 0.2, so quiet frames stay quiet.
    double peak = 1e-8;
    for (double v : out) peak = std::max(peak, v);
    peak = std::max(peak, 0.25);
    for (double& v : out) v = std::min(v / peak, 1.35);
    return out;
}

// GoogleTest builds a new fixture for each test, so a test may change al's coefficients without
// affecting the next one. run overwrites hidden and out; a test that compares two runs has to copy
// out in between.
class FusionKernelImpl : public testing::TestWithParam<KernelImpl> {
  protected:
    NeuralAligner al;
    float hidden[kHidden];
    std::vector<float> out = std::vector<float>(kBins);
    void run(const std::vector<float>& a, const std::vector<float>& b, const float* m, int32_t n,
             float modAmount) {
        GetParam().fn(al, hidden, a.data(), b.data(), m, out.data(), n, modAmount);
    }
};

TEST_P(FusionKernelImpl, MatchesDoublePrecisionTranscription) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    struct Case {
        int32_t frame;
        float modAmount;
        bool withRef;
        float scaleA, scaleB;
    };
    const Case cases[] = {{1, 0.78f, true, 1, 1},         {77, 0.22f, true, 1, 0.3f},
                          {123456, 0.80f, false, 1, 1},   {-5, 0.78f, false, 0.01f, 1},
                          {INT32_MAX, 0.78f, true, 1, 1}, {INT32_MIN, 0.0f, true, 0.2f, 0.2f}};
    for (const Case& c : cases) {
        const auto a = randomSpectrum(rng, c.scaleA), b = randomSpectrum(rng, c.scaleB);
        const auto m = randomSpectrum(rng);
        const float* mp = c.withRef ? m.data() : nullptr;
        run(a, b, mp, c.frame, c.modAmount);
        float expectHidden[kHidden];
        // The hidden state must match forwardInto exactly, and the transcription then takes it as
        // input. The tolerance below thus measures the fusion stage alone and not rounding inside
        // the forward pass.
        forwardInto(al, a.data(), b.data(), expectHidden);
        ASSERT_TRUE(std::equal(hidden, hidden + kHidden, expectHidden)) << c.frame;
        const auto ref = kernelDouble(al, hidden, a.data(), b.data(), mp, c.frame, c.modAmount);
        for (int k = 0; k < kBins; ++k)
            ASSERT_NEAR(out[k], ref[k], 2e-6 + 2e-5 * ref[k])
                << "frame " << c.frame << " bin " << k;
    }
}

TEST_P(FusionKernelImpl, OutputStaysWithinZeroAnd1p35) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 30; ++trial) {
        // Large references push values against the 1.35 ceiling.
        const auto a = randomSpectrum(rng), b = randomSpectrum(rng, 2.0f);
        const auto m = randomSpectrum(rng, trial % 2 ? 6.0f : 1.0f);
        run(a, b, trial % 3 ? m.data() : nullptr, trial * 1001 - 7, 0.8f);
        for (int k = 0; k < kBins; ++k) {
            ASSERT_GE(out[k], 0.0f) << k;
            ASSERT_LE(out[k], 1.35f) << k;
        }
        EXPECT_GT(*std::max_element(out.begin(), out.end()), 0.0f);
    }
}

TEST_P(FusionKernelImpl, SilentSpectraFollowTheClosedForm) {
    // a = b = 0, no m: u = 0, gm = 1e-4, ref = 0, r = 0, and only mod × 0.38 × y remains.
    const std::vector<float> zero(kBins, 0.0f);
    // Frames 0 and 9 put cycle9 at its maximum of about 1, frame 4 brings it down to about 0.03,
    // and frame 1000 lies between.
    for (int32_t n : {0, 4, 9, 1000}) {
        run(zero, zero, nullptr, n, 0.78f);
        for (float h : hidden) ASSERT_EQ(h, 0.0f);
        const float theta = float(n) * 6.2831855f;
        const double cycle9 = 0.5 * (1 + std::cos(double(theta / 9.0f)));
        const double balance =
            0.5 * (1 + std::cos(std::atan2(float(1e-8 / 1025), float(1e-8 / 1025) + 1e-6f)));
        // What is left of S when u = 0: the s1 term, with s1 = 1 / (1 + e), the gm term and the
        // cycle9 term. The h terms and the cycle18 term carry a factor that is 0. The literals
        // 0.32 and 0.36 stand for al.termGain1 and al.termGain2, and 0.26 further down for
        // al.termScale, so changing those defaults means changing them here.
        const double S =
            1 / (1 + std::exp(1.0)) * 0.08 * 1e-12 / (1 + 1e-12) +
            std::tanh(0.32) * 1e-4 * balance * (0.25 / (1e-8 + 0.25)) * std::exp(0.35 * balance) +
            std::tanh(0.36) * 0.2 * cycle9;
        std::vector<double> raw(kBins);
        double peak = 0;
        for (int k = 0; k < kBins; ++k) {
            const int t = (7 * n + k) % 91;
            const float phi = std::sin(5.0832038f * float(t));
            const double mod = 1 + 0.78 * 0.12 * std::tanh(0.01 * al.binModDepth[k]) *
                                       std::exp(-std::fabs(phi) / (3.0 * al.modulationWidth)) *
                                       (1 + 0.25 * std::sin(double(5.0832038f * phi)));
            raw[k] = mod * 0.38 *
                     std::max(std::tanh(std::max(double(al.binGain[k]), 0.0) * 0.26 * std::tanh(S)),
                              0.0);
            peak = std::max(peak, raw[k]);
        }
        // The floor of 0.25 decides the scale unless the raw peak is above it.
        const double p = std::max(peak, 0.25);
        for (int k = 0; k < kBins; ++k)
            ASSERT_NEAR(out[k], raw[k] / p, 1e-6 * (1 + raw[k] / p)) << "n " << n << " bin " << k;
    }
}

TEST_P(FusionKernelImpl, QuietFramesAreNotLiftedToFullScale) {
    std::mt19937 rng(5);
    const auto a = randomSpectrum(rng, 0.001f), b = randomSpectrum(rng, 0.001f);
    const auto m = randomSpectrum(rng, 0.01f);
    run(a, b, m.data(), 3, 0.78f);
    const auto ref = kernelDouble(al, hidden, a.data(), b.data(), m.data(), 3, 0.78f);
    // Division by the frame's own peak would put the maximum at 1; staying under 0.9 shows that
    // the floor of 0.25 took effect.
    EXPECT_LT(*std::max_element(out.begin(), out.end()), 0.9f);
    for (int k = 0; k < kBins; ++k) ASSERT_NEAR(out[k], ref[k], 2e-6 + 2e-5 * ref[k]) << k;
}

TEST_P(FusionKernelImpl, MissingReferenceMeansTheMean) {
    std::mt19937 rng(9);
    const auto a = randomSpectrum(rng), b = randomSpectrum(rng);
    std::vector<float> mean(kBins);
    // Has to round exactly like the kernel's own mean, since the outputs are compared for equality
    // and not within a tolerance.
    for (int k = 0; k < kBins; ++k) mean[k] = 0.5f * (a[k] + b[k]);
    run(a, b, mean.data(), 42, 0.78f);
    const std::vector<float> withMean = out;
    run(a, b, nullptr, 42, 0.78f);
    EXPECT_EQ(out, withMean);
}

TEST_P(FusionKernelImpl, ModulationRepeatsEvery13Frames) {
    // Without the two cycle terms the frame number acts only through t = (7n + k) mod 91,
    // which repeats after 13 frames.
    std::mt19937 rng(13);
    al.termGain2 = 0;
    al.termGain3 = 0;
    const auto a = randomSpectrum(rng), b = randomSpectrum(rng), m = randomSpectrum(rng);
    // The sign matters because % truncates towards zero: a sum of -2 has the remainder -2, but 13
    // frames later the sum is 89 and so is the remainder, and the sines of the two differ.
    for (int32_t n : {0, 1, 500, -400000, 1000000}) { // 7n + k keeps its sign
        run(a, b, m.data(), n, 0.78f);
        const std::vector<float> first = out;
        run(a, b, m.data(), n + 13, 0.78f);
        EXPECT_EQ(out, first) << n;
        run(a, b, m.data(), n + 1, 0.78f);
        EXPECT_NE(out, first) << n;
    }
}

TEST_P(FusionKernelImpl, ZeroModulationAmountRemovesTheFrameDependence) {
    std::mt19937 rng(17);
    al.termGain2 = 0;
    al.termGain3 = 0;
    const auto a = randomSpectrum(rng), b = randomSpectrum(rng), m = randomSpectrum(rng);
    run(a, b, m.data(), 0, 0.0f);
    const std::vector<float> first = out;
    for (int32_t n : {1, 2, 12, 77, -3, INT32_MAX}) {
        run(a, b, m.data(), n, 0.0f);
        EXPECT_EQ(out, first) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(All, FusionKernelImpl, testing::ValuesIn(kImpls),
                         [](const testing::TestParamInfo<KernelImpl>& i) { return i.param.name; });

TEST(FusionKernel, ModulationStepWrapsLikeThirtyTwoBitArithmetic) {
    struct Case {
        int32_t n, k, t;
    };
    // 306783379 is a frame where 7n + k passes 2^31: 2147483653 wraps to -2147483643, which leaves
    // -32. INT32_MIN times 7 wraps back to INT32_MIN, remainder -37, and with k = 1024 the
    // remainder is -14.
    const Case cases[] = {{0, 0, 0},
                          {0, 90, 90},
                          {0, 91, 0},
                          {1, 0, 7},
                          {13, 5, 5},
                          {INT32_MAX, 0, 30},
                          {306783379, 0, -32},
                          {306783379, 1024, -9},
                          {-1, 0, -7},
                          {-1, 3, -4},
                          {-13, 0, 0},
                          {INT32_MIN, 0, -37},
                          {INT32_MIN, 1024, -14}};
    for (const Case& c : cases) EXPECT_EQ(kernelModulationStep(c.n, c.k), c.t) << c.n << " " << c.k;
    // The stride decides which sums are met. Near zero n takes the values -174, -137, -100, -63,
    // -26 and 11, and for these k no sum is negative at n and positive at n + 13, where the two
    // remainders would differ. Another stride or start may land on such a pair.
    for (int32_t n = -100000; n < 100000; n += 37)
        for (int k : {0, 511, 1024})
            ASSERT_EQ(kernelModulationStep(n, k), kernelModulationStep(n + 13, k));
}

TEST(FusionKernel, InstanceFormWritesTheAlignersHiddenState) {
    std::mt19937 rng(21);
    const auto a = randomSpectrum(rng), b = randomSpectrum(rng);
    NeuralAligner al, other;
    std::vector<float> out(kBins), out2(kBins);
    FusionKernel(al, a.data(), b.data(), nullptr, out.data(), 7, 0.78f);
    forward(other, a.data(), b.data());
    EXPECT_TRUE(std::equal(al.hidden, al.hidden + kHidden, other.hidden));
    // The caller-owned form leaves the aligner's own state alone and agrees on the output.
    float mine[kHidden];
    // The value -1 marks the array so that a write becomes visible. As the outputs must still
    // agree, it also shows that the old hidden values do not take part in the result.
    std::fill(al.hidden, al.hidden + kHidden, -1.0f);
    fusionKernelWithHidden(al, mine, a.data(), b.data(), nullptr, out2.data(), 7, 0.78f);
    EXPECT_TRUE(std::all_of(al.hidden, al.hidden + kHidden, [](float h) { return h == -1.0f; }));
    EXPECT_EQ(out, out2);
}

TEST(FusionKernel, VectorFormsStayWithinOneMillionthOfTheReference) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    NeuralAligner al;
    std::uniform_real_distribution<float> d(-1, 1);
    // Trained-looking vectors: gains around 1 with some negative, depths of either sign.
    for (float& g : al.binGain) g = 1.0f + 0.5f * d(rng);
    for (float& x : al.binModDepth) x = 50.0f * d(rng);
    float h1[kHidden], h2[kHidden];
    std::vector<float> ref(kBins), fast(kBins), first(kBins);
    for (int trial = 0; trial < 40; ++trial) {
        const auto a = randomSpectrum(rng), b = randomSpectrum(rng, trial % 4 ? 1.0f : 0.0f);
        const auto m = randomSpectrum(rng);
        const int32_t n = int32_t(rng());
        const float* mp = trial % 2 ? m.data() : nullptr;
        fusionKernelReference(al, h1, a.data(), b.data(), mp, ref.data(), n, 0.78f);
        // Entry 0 is the reference itself. The bound is relative down to an output of 1e-3 and
        // then stays at 1e-9, so bins near zero are not held to a vanishing tolerance.
        for (size_t f = 1; f < kImpls.size(); ++f) {
            kImpls[f].fn(al, h2, a.data(), b.data(), mp, fast.data(), n, 0.78f);
            for (int k = 0; k < kBins; ++k)
                ASSERT_LE(std::fabs(fast[k] - ref[k]), 1e-6f * std::max(ref[k], 1e-3f))
                    << kImpls[f].name << " trial " << trial << " bin " << k << " ref " << ref[k];
            // The vector forms differ only in width: their results agree bit for bit.
            if (f == 1)
                first = fast;
            else
                EXPECT_EQ(fast, first) << kImpls[f].name;
        }
    }
}

// The fast-forward form: hidden from forwardIntoFast, output within a millionth of the
// reference like the other vector forms, the aligner's own state untouched.
TEST(FusionKernel, FastForwardFormStaysWithinOneMillionthOfTheReference) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    NeuralAligner al;
    std::uniform_real_distribution<float> d(-1, 1);
    for (float& g : al.binGain) g = 1.0f + 0.5f * d(rng);
    for (float& x : al.binModDepth) x = 50.0f * d(rng);
    std::fill(al.hidden, al.hidden + kHidden, -1.0f);
    float h1[kHidden], h2[kHidden], expectHidden[kHidden];
    std::vector<float> ref(kBins), fast(kBins);
    for (int trial = 0; trial < 40; ++trial) {
        const auto a = randomSpectrum(rng, trial % 7 ? 1.0f : 200.0f);
        const auto b = randomSpectrum(rng, trial % 4 ? 1.0f : 0.0f);
        const auto m = randomSpectrum(rng);
        // Frames where 7n + k keeps its sign over the frame, just does not, or wraps.
        const int32_t edges[] = {0, 1, -1, INT32_MAX, INT32_MIN, 306783231, 306783232, -147, -146};
        // The first nine trials walk through the edges. At 306783231 the last bin's sum is
        // 2147483641 and just fits; one frame later it is 2^31 and wraps. At -147 the last sum is
        // -5 and still negative; at -146 the sum reaches 0 at bin 1022.
        const int32_t n = trial < 9 ? edges[trial] : int32_t(rng());
        const float* mp = trial % 2 ? m.data() : nullptr;
        fusionKernelReference(al, h1, a.data(), b.data(), mp, ref.data(), n, 0.78f);
        fusionKernelFastForward(al, h2, a.data(), b.data(), mp, fast.data(), n, 0.78f);
        forwardIntoFast(al, a.data(), b.data(), expectHidden);
        ASSERT_EQ(std::memcmp(h2, expectHidden, sizeof h2), 0) << "trial " << trial;
        for (int k = 0; k < kBins; ++k)
            ASSERT_LE(std::fabs(fast[k] - ref[k]), 1e-6f * std::max(ref[k], 1e-3f))
                << "trial " << trial << " bin " << k << " ref " << ref[k];
    }
    EXPECT_TRUE(std::all_of(al.hidden, al.hidden + kHidden, [](float h) { return h == -1.0f; }));
}

// The cached form equals the fast-forward form bit for bit, before and after each kind of
// change its cache depends on: a trained hand-over, new coefficients, a reload.
TEST(FusionKernel, CachedFormFollowsEveryChangeOfTheAligner) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    NeuralAligner al, trained;
    for (float& x : trained.binModDepth) x = 50.0f * d(rng);
    for (float& g : trained.binGain) g = 1.0f + 0.5f * d(rng);
    struct Change {
        const char* what;
        void (*apply)(NeuralAligner& al, const NeuralAligner& trained);
    };
    // Applied in order to the same al, without a reset in between, so an entry starts from the
    // state that the previous ones left.
    const Change changes[] = {
        {"none", [](NeuralAligner&, const NeuralAligner&) {}},
        {"trained hand-over",
         [](NeuralAligner& al, const NeuralAligner& t) { copyTrainedValues(al, t); }},
        {"one depth",
         [](NeuralAligner& al, const NeuralAligner&) { al.binModDepth[1024] += 7.0f; }},
        {"depth sign of zero",
         [](NeuralAligner& al, const NeuralAligner&) { al.binModDepth[3] = -0.0f; }},
        {"coefficients",
         [](NeuralAligner& al, const NeuralAligner&) {
             al.termGain2 = 0.5f;
             al.modulationWidth = 0.4f;
         }},
        {"reload", [](NeuralAligner& al, const NeuralAligner&) { loadBuiltInWeights(al); }},
    };
    // One cache lives through all the changes. A fresh one per change would be filled anew and
    // could not reveal stale contents.
    auto cache = std::make_unique<KernelCache>();
    float h1[kHidden], h2[kHidden];
    std::vector<float> expect(kBins), got(kBins);
    for (const Change& c : changes) {
        c.apply(al, trained);
        // After a change, the first frame meets a cache last used before it, and the next two a
        // cache already used since; both situations must match the uncached form.
        for (int frame = 0; frame < 3; ++frame) {
            const auto a = randomSpectrum(rng), b = randomSpectrum(rng), m = randomSpectrum(rng);
            const int32_t n = int32_t(rng());
            fusionKernelFastForward(al, h1, a.data(), b.data(), m.data(), expect.data(), n, 0.78f);
            fusionKernelCached(al, *cache, h2, a.data(), b.data(), m.data(), got.data(), n, 0.78f);
            ASSERT_EQ(std::memcmp(expect.data(), got.data(), kBins * sizeof(float)), 0)
                << c.what << " frame " << frame;
            ASSERT_EQ(std::memcmp(h1, h2, sizeof h1), 0) << c.what;
        }
    }
}

} // namespace
