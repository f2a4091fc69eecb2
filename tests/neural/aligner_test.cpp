// The aligner: built-in tables, profile curves, forward pass and band readout.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child_program.h"
#include "dsp/cpu_features.h"
#include "neural/builtin_weights.h"
#include "neural/neural_aligner.h"
#include "reference/simd_cap.h"

using namespace loom;

namespace {

std::vector<float> randomSpectrum(std::mt19937& rng, float scale = 1.0f) {
    // The product of two uniform draws leans towards small values: the results run from 0 to scale
    // with a mean of a quarter of it.
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(kBins);
    for (float& x : v) x = scale * d(rng) * d(rng);
    return v;
}

// Independent double-precision transcription of the forward pass, for tolerance checks.
std::vector<double> forwardDouble(const NeuralAligner& al, const float* a, const float* b) {
    auto encode = [&](const std::vector<float>& enc, const float* s) {
        std::vector<double> h(kHidden);
        for (int j = 0; j < kHidden; ++j) {
            // Unit j reads a window of up to 49 bins around its centre, cut off at the ends of the
            // spectrum. Unit 1 is centred on bin 16 and reads bins 0 to 40; unit 63 is centred on
            // 1008 and reads 984 to 1024.
            const int c = (1025 * j) / 64;
            for (int k = std::max(c - 24, 0); k <= std::min(c + 24, 1024); ++k)
                h[j] += double(s[k]) * enc[j * kBins + k];
        }
        // The variance sum starts at 1e-6 so that a silent spectrum does not divide zero by zero:
        // sigma is then 0.000125 and z is 0.
        double mu = 0, var = 1e-6;
        for (double x : h) mu += x / 64;
        for (double x : h) var += (x - mu) * (x - mu);
        const double sigma = std::sqrt(var / 64);
        for (double& x : h) {
            const double z = (x - mu) / sigma;
            // This is the tanh approximation of GELU. An input of 1 gives about 0.841 and an input
            // of -1 about -0.159, so small negative values survive the activation.
            x = 0.5 * z * (1 + std::tanh(0.7978846 * (z + 0.044715 * z * z * z)));
        }
        return h;
    };
    const std::vector<double> gA = encode(al.encoderA, a), gB = encode(al.encoderB, b);
    std::vector<double> out(kHidden);
    // The 64 units form four groups of 16, and from here on a unit mixes only with its own group.
    // The norms start at 1e-6 so that a group of zeros has a nonzero divisor.
    for (int g = 0; g < 64; g += 16) {
        double d = 0, nA = 1e-6, nB = 1e-6;
        for (int u = g; u < g + 16; ++u) {
            d += gA[u] * gB[u];
            nA += gA[u] * gA[u];
            nB += gB[u] * gB[u];
        }
        // A logistic gate on how well the two sides agree: the cosine similarity of the group plus
        // a share of the raw dot product. With a dot product of 0 the gate is 0.5.
        const double gate = 1 / (1 + std::exp(-(1.38 * d / std::sqrt(nA * nB) + 0.25 * d)));
        for (int u = g; u < g + 16; ++u) {
            double pA = 0, pB = 0;
            for (int m = 0; m < 16; ++m) {
                // The mix tables are 64 by 64 and stored by rows, but just the columns of the
                // unit's own group are read. For unit 20 the group starts at 16, so the entries
                // are 1296 to 1311.
                pA += double(al.mixA[u * 64 + g + m]) * gA[g + m];
                pB += double(al.mixB[u * 64 + g + m]) * gB[g + m];
            }
            const double y = 0.5 * (gA[u] + gB[u] + gate * pB + gate * pA);
            // The bracket is y less the projection of B's group onto A's. It is added at a small
            // weight, and the result is clamped so that hidden values are not negative.
            out[u] = std::max(0.0, y + 0.34 * al.orthoGain * (y - gA[u] * d / nA));
        }
    }
    return out;
}

// The pass exactly as written, in single precision with the stated double sums, one unit
// at a time: the optimised pass must give the same bits.
void forwardLiteral(const NeuralAligner& al, const float* a, const float* b, float* out) {
    // Float addition is not associative, so the order of terms here is part of the expected
    // result. Regrouping a sum or changing the type of an intermediate can alter the last bits and
    // break the memcmp test.
    float hA[64], hB[64];
    for (int j = 0; j < 64; ++j) {
        const int c = 1025 * j / 64, lo = std::max(c - 24, 0), hi = std::min(c + 24, 1024);
        float sa = 0, sb = 0;
        for (int k = lo; k <= hi; ++k) {
            sa += a[k] * al.encoderA[j * 1025 + k];
            sb += b[k] * al.encoderB[j * 1025 + k];
        }
        hA[j] = sa;
        hB[j] = sb;
    }
    for (float* h : {hA, hB}) {
        double sum = 0;
        // The mean and the variance are summed in double, then narrowed at fixed points: the
        // variance before the square root, the quotient after the division. Moving either cast
        // changes the rounding.
        for (int j = 0; j < 64; ++j) sum += h[j];
        const double mu = sum / 64;
        double var = 1e-6;
        for (int j = 0; j < 64; ++j) var += (h[j] - mu) * (h[j] - mu);
        const float sigma = std::sqrt(float(var / 64));
        for (int j = 0; j < 64; ++j) {
            const float x = float((h[j] - mu) / sigma);
            h[j] = 0.5f * x * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * x * x * x)));
        }
    }
    for (int g = 0; g < 64; g += 16) {
        float d = 0, nA = 1e-6f, nB = 1e-6f;
        for (int u = g; u < g + 16; ++u) {
            d += hA[u] * hB[u];
            nA += hA[u] * hA[u];
            nB += hB[u] * hB[u];
        }
        const float gate = 1.0f / (1.0f + std::exp(-(1.38f * d / std::sqrt(nA * nB) + 0.25f * d)));
        for (int u = g; u < g + 16; ++u) {
            float pA = 0, pB = 0;
            for (int m = 0; m < 16; ++m) {
                pA += al.mixA[u * 64 + g + m] * hA[g + m];
                pB += al.mixB[u * 64 + g + m] * hB[g + m];
            }
            const float y = 0.5f * (hA[u] + hB[u] + gate * pB + gate * pA);
            // The order of the arguments matters for bad input: std::max(0.0f, NaN) compares false
            // and returns its first argument, so a NaN comes out as 0. Swapped, the NaN would pass
            // through.
            out[u] = std::max(0.0f, y + 0.34f * al.orthoGain * (y - hA[u] * d / nA));
        }
    }
}

} // namespace

TEST(BuiltInWeights, TablesCoverTheirRanges) {
    struct Case {
        const char* name;
        const float* data;
        int count;
        float lo, hi;
    };
    // The counts follow from the shapes: 65600 is 64 units by 1025 bins, and 4096 is 64 by 64. The
    // limits are the smallest and largest entries expected in the table, not loose bounds.
    const Case cases[] = {
        {"encoderA", kBuiltInEncoderA, 65600, -0.0414f, 0.0280f},
        {"encoderB", kBuiltInEncoderB, 65600, -0.0375f, 0.0425f},
        {"mixA", kBuiltInMixA, 4096, -0.0370f, 0.0382f},
        {"mixB", kBuiltInMixB, 4096, -0.0555f, 0.0508f},
        {"readout", kBuiltInReadout, 65600, -0.0517f, 0.0614f},
        {"modDepth", kBuiltInModDepth, 1025, -0.0086f, 0.0047f},
    };
    for (const Case& c : cases) {
        const auto [mn, mx] = std::minmax_element(c.data, c.data + c.count);
        EXPECT_NEAR(*mn, c.lo, 1e-6) << c.name;
        EXPECT_NEAR(*mx, c.hi, 1e-6) << c.name;
        // Real weights, not a constant or a ramp: a healthy share on both sides of zero.
        const auto neg = std::count_if(c.data, c.data + c.count, [](float v) { return v < 0; });
        // Between a fifth and four fifths of the entries must be negative; for the 1025 entries of
        // modDepth that means more than 205 and fewer than 820.
        EXPECT_GT(neg, c.count / 5) << c.name;
        EXPECT_LT(neg, c.count * 4 / 5) << c.name;
    }
}

TEST(BuiltInWeights, GainCurvesHaveTheirShapes) {
    const float* g1 = kBuiltInGainCurve1;
    const float* g2 = kBuiltInGainCurve2;
    // max_element returns the first of equal maxima, so this also says that no earlier bin reaches
    // the peak value.
    EXPECT_EQ(std::max_element(g1, g1 + kBins) - g1, 4);
    EXPECT_EQ(g1[4], 1.618034f);
    EXPECT_GE(*std::min_element(g1, g1 + kBins), 1.0f);
    EXPECT_EQ(std::max_element(g2, g2 + kBins) - g2, 63);
    EXPECT_EQ(g2[63], 0.99998f);
    EXPECT_NEAR(g2[1024], 0.002f, 1e-5);
    EXPECT_LT(g2[0], 1e-3f);
    EXPECT_LT(g2[1], 1e-3f);
    EXPECT_GE(*std::min_element(g2, g2 + kBins), 0.0f);
    // Smooth: both curves rise to their peak and fall after it, without steps.
    for (int i = 1; i < kBins; ++i) {
        // The comparisons allow equal neighbours, so flat stretches pass. The last check bounds
        // the step between adjacent bins of the second curve.
        if (i <= 4)
            EXPECT_GE(g1[i], g1[i - 1]) << i;
        else
            EXPECT_LE(g1[i], g1[i - 1]) << i;
        if (i <= 63)
            EXPECT_GE(g2[i], g2[i - 1]) << i;
        else
            EXPECT_LE(g2[i], g2[i - 1]) << i;
        EXPECT_LT(std::fabs(g2[i] - g2[i - 1]), 0.12f) << i;
    }
}

TEST(BuiltInWeights, GeneratorReproducesTheCommittedTables) {
    char dirTemplate[] = "/tmp/loom_weights_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string out = dir + "/builtin_weights_data.cpp";
    const std::string script =
        std::string(LOOMSMITH_SOURCE_DIR) + "/tools/gen_weights/gen_weights.py";
    testsupport::SpawnOptions options;
    options.outFd = 1; // its messages where ours go
    options.errFd = 2;
    const pid_t pid = testsupport::spawnProgram({"python3", script, out}, options);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(testsupport::exitCodeOf(testsupport::waitStatus(pid)), 0) << "generator failed";
    // Binary mode keeps line endings as they are. A file that cannot be opened gives an empty
    // string instead of an error, which is why the regenerated text is checked for being empty
    // before the two are compared.
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    const std::string committed =
        slurp(std::string(LOOMSMITH_SOURCE_DIR) + "/src/neural/builtin_weights_data.cpp");
    const std::string regenerated = slurp(out);
    // The output is removed before the checks below, so a stale table does not leave the folder
    // behind. rmdir works only on an empty folder, hence the file goes first.
    unlink(out.c_str());
    rmdir(dir.c_str());
    ASSERT_FALSE(regenerated.empty());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both complete sources.
    EXPECT_TRUE(committed == regenerated) << "src/neural/builtin_weights_data.cpp is stale";
}

TEST(NeuralAligner, ConstructionLoadsCoefficientsAndTables) {
    NeuralAligner al;
    EXPECT_EQ(al.termScale, 0.26f);
    EXPECT_EQ(al.loudnessShape, 1.696849f);
    EXPECT_EQ(al.orthoGain, 0.34f);
    EXPECT_EQ(al.termGain1, 0.32f);
    EXPECT_EQ(al.termGain2, 0.36f);
    EXPECT_EQ(al.termGain3, 0.40f);
    EXPECT_EQ(al.modulationWidth, 0.668722f);
    EXPECT_TRUE(std::equal(al.encoderA.begin(), al.encoderA.end(), kBuiltInEncoderA));
    EXPECT_TRUE(std::equal(al.readout.begin(), al.readout.end(), kBuiltInReadout));
    EXPECT_TRUE(std::equal(al.binModDepth.begin(), al.binModDepth.end(), kBuiltInModDepth));
    for (int i = 0; i < kBins; ++i) {
        // The comparison is exact, so the product must be formed in the same order as in the
        // aligner. Where the second curve is 0 the gain is 0.88, its lower bound, because neither
        // curve goes negative.
        EXPECT_EQ(al.binGain[i], kBuiltInGainCurve1[i] * 0.12f * kBuiltInGainCurve2[i] + 0.88f);
        EXPECT_GE(al.binGain[i], 0.88f);
        EXPECT_LE(al.binGain[i], 1.0005f);
    }
    for (float h : al.hidden) EXPECT_EQ(h, 0.0f);
}

TEST(NeuralAligner, LoadBuiltInWeightsRestoresEveryTrainedValue) {
    // An untouched aligner serves as the reference, while the other is filled with random values
    // so that a member the reload skips shows up as a difference.
    NeuralAligner fresh, al;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1, 1);
    for (auto* v : {&al.readout, &al.binGain, &al.binModDepth, &al.gainMoment1, &al.gainMoment2,
                    &al.readoutMoment1, &al.readoutMoment2, &al.encoderA, &al.mixB})
        for (float& x : *v) x = d(rng);
    for (float& h : al.hidden) h = d(rng);
    al.termScale = 9;
    al.modulationWidth = 9;
    loadBuiltInWeights(al);
    EXPECT_EQ(al.readout, fresh.readout);
    EXPECT_EQ(al.binGain, fresh.binGain);
    EXPECT_EQ(al.binModDepth, fresh.binModDepth);
    EXPECT_EQ(al.encoderA, fresh.encoderA);
    EXPECT_EQ(al.mixB, fresh.mixB);
    EXPECT_EQ(al.termScale, 0.26f);
    EXPECT_EQ(al.modulationWidth, 0.668722f);
    // The moments return to zero along with the weights, so nothing accumulated for the old values
    // carries over to the restored ones.
    for (auto* v : {&al.gainMoment1, &al.gainMoment2, &al.readoutMoment1, &al.readoutMoment2})
        EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](float x) { return x == 0.0f; }));
    for (float h : al.hidden) EXPECT_EQ(h, 0.0f);
}

TEST(NeuralAligner, ProfileCurvesAtStatedFrequencies) {
    // Sample rates chosen so that one bin lands exactly on the frequency of interest.
    struct Case {
        const char* what;
        float sampleRate;
        int bin;
        int profile;
        float expected;
        float tol;
    };
    // Bin i lies at i times the sample rate over 2048: bin 8 at 46080 Hz is 180 Hz, and bin 175 at
    // 45056 Hz is 3850 Hz. A tolerance of 0 demands the exact float. In the fading case bin 1024
    // is 22050 Hz, which gives 0.525 times exp(-1.342), about 0.137.
    const Case cases[] = {
        {"lowRise half at 180 Hz", 46080.0f, 8, LowRise, 0.5f, 0.0f},
        {"midBump peak at 3850 Hz", 45056.0f, 175, MidBump, 1.0f, 0.0f},
        {"subBump peak at 185 Hz", 47360.0f, 8, SubBump, 1.0f, 0.0f},
        {"presenceRamp zero below 140 Hz", 44100.0f, 6, PresenceRamp, 0.0f, 0.0f},
        {"presenceRamp full from 590 Hz", 44100.0f, 28, PresenceRamp, 0.525f, 0.0f},
        {"presenceRamp full to 14 kHz", 44100.0f, 650, PresenceRamp, 0.525f, 0.0f},
        {"presenceRamp fades above 14 kHz", 44100.0f, 1024, PresenceRamp,
         0.525f * std::exp(-(22050.0f - 14000.0f) / 6000.0f), 1e-6f},
        {"highRise half at 7800 Hz", 39936.0f, 400, HighRise, 0.5f, 0.0f},
    };
    for (const Case& c : cases) {
        NeuralAligner al;
        computeProfiles(al, c.sampleRate);
        EXPECT_NEAR(al.profile(c.profile)[c.bin], c.expected, c.tol) << c.what;
    }
}

TEST(NeuralAligner, ProfileCurvesStayInTheirRanges) {
    // No rate is set here, so the curves checked are those that construction itself leaves in
    // place.
    NeuralAligner al;
    // Only the curve at index 3 may go negative, and the one at index 4 tops out at 0.525 instead
    // of 1.
    const float lo[kProfileCount] = {0, 0, 0, -1, 0, 0, 0, 0};
    const float hi[kProfileCount] = {1, 1, 1, 1, 0.525f, 1, 1, 1};
    for (int p = 0; p < kProfileCount; ++p)
        for (int i = 0; i < kBins; ++i) {
            const float v = al.profile(p)[i];
            ASSERT_TRUE(std::isfinite(v)) << p << " " << i;
            EXPECT_GE(v, lo[p]) << p << " " << i;
            EXPECT_LE(v, hi[p]) << p << " " << i;
        }
    // Bin 0 is evaluated at 1 Hz, so it equals the curve at a rate where bin 1 is 1 Hz.
    NeuralAligner oneHz;
    computeProfiles(oneHz, 2048.0f);
    for (int p = 0; p < kProfileCount; ++p) EXPECT_EQ(al.profile(p)[0], oneHz.profile(p)[1]) << p;
}

TEST(NeuralAligner, ZeroSpectraGiveZeroHiddenAndReadout) {
    NeuralAligner al;
    for (float& h : al.hidden) h = 5.0f; // stale state must be overwritten
    const std::vector<float> zero(kBins, 0.0f);
    // Zero input gives zero sums and zero activations, and the starting values of 1e-6 keep the
    // divisions defined, so the result is exactly 0 and not merely small.
    forward(al, zero.data(), zero.data());
    for (float h : al.hidden) EXPECT_EQ(h, 0.0f);
    for (int i = 0; i < kBins; ++i) EXPECT_EQ(readoutAt(al, i), 0.0f) << i;
}

TEST(NeuralAligner, ReadoutReadsTheFiveUnitsAroundItsBin) {
    // hidden[j] = 2^j makes every set of units read a distinct, exactly representable sum.
    struct Case {
        int bin, lo, hi;
    };
    // The ranges fit a centre unit of bin * 64 / 1025, rounded down, with two units on either
    // side, cut to 0 to 63. Bin 16 has centre 0 and bin 17 centre 1; bin 1008 has centre 62 and
    // reads 60 to 63, while 1009 has centre 63 and reads 61 to 63.
    const Case cases[] = {{0, 0, 2},     {16, 0, 2},     {17, 0, 3},     {33, 0, 4},
                          {500, 29, 33}, {1008, 60, 63}, {1009, 61, 63}, {1024, 61, 63}};
    NeuralAligner al;
    // With weights of 1 the readout is the plain sum of the hidden values it covers. Five
    // neighbouring powers of two fit in a float's mantissa, so the equality can be exact.
    std::fill(al.readout.begin(), al.readout.end(), 1.0f);
    for (int j = 0; j < kHidden; ++j) al.hidden[j] = std::ldexp(1.0f, j);
    for (const Case& c : cases) {
        float expected = 0;
        for (int j = c.lo; j <= c.hi; ++j) expected += std::ldexp(1.0f, j);
        EXPECT_EQ(readoutAt(al, c.bin), expected) << "bin " << c.bin;
        EXPECT_EQ(readoutFrom(al, al.hidden, c.bin), expected) << "bin " << c.bin;
    }
    // Every bin reads between three and five units.
    for (int i = 0; i < kBins; ++i) {
        const float r = readoutAt(al, i);
        int bits = 0;
        // Shifting down by j and taking the remainder modulo 2 tests bit j of the sum, so the
        // count is the number of units read. Bin 0 reads 1 + 2 + 4 = 7, whose bits 0, 1 and 2 are
        // set: three units.
        for (int j = 0; j < kHidden; ++j)
            if (std::fmod(std::ldexp(r, -j), 2.0f) >= 1.0f) ++bits;
        EXPECT_GE(bits, 3) << i;
        EXPECT_LE(bits, 5) << i;
    }
}

TEST(NeuralAligner, ForwardMatchesADoublePrecisionTranscription) {
    const unsigned seed = std::random_device{}();
    // The seed differs from run to run; the trace adds it to a failure message so that the same
    // spectra can be generated again.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    NeuralAligner al;
    for (int trial = 0; trial < 20; ++trial) {
        const auto a = randomSpectrum(rng), b = randomSpectrum(rng);
        forward(al, a.data(), b.data());
        const std::vector<double> ref = forwardDouble(al, a.data(), b.data());
        for (int j = 0; j < kHidden; ++j) {
            EXPECT_GE(al.hidden[j], 0.0f);
            // The tolerance is absolute near zero and relative for large values: 1e-5 for a
            // reference of 0, 4e-5 for a reference of 3.
            EXPECT_NEAR(al.hidden[j], ref[j], 1e-5 * (1 + std::fabs(ref[j]))) << j;
        }
        float other[kHidden];
        // The variant that writes to a caller's buffer must agree exactly with the one that fills
        // al.hidden.
        forwardInto(al, a.data(), b.data(), other);
        EXPECT_TRUE(std::equal(other, other + kHidden, al.hidden));
    }
}

// At every width the CPU runs: the exact pass equals the literal one, and the fast pass gives
// the four-lane bits.
TEST(NeuralAligner, ForwardEqualsTheLiteralPassBitForBitAtEveryWidth) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    NeuralAligner al;
    for (int trial = 0; trial < 50; ++trial) {
        // Ordinary spectra, loud ones, spectra with a single active region, and bins that
        // are not finite (a NaN or an infinity reaches every unit that reads it).
        auto a = randomSpectrum(rng, trial % 3 ? 1.0f : 300.0f), b = randomSpectrum(rng);
        if (trial % 5 == 0) std::fill(a.begin() + 100, a.end(), 0.0f);
        // Bin 1024 of A reaches unit 63 alone and bin 600 of B reaches units 36 to 39, but the
        // shared mean and variance then spread NaN over the whole side.
        if (trial % 7 == 1) a[1024] = b[600] = INFINITY;
        if (trial % 7 == 2) a[17] = NAN;
        float expect[kHidden], fastFour[kHidden];
        forwardLiteral(al, a.data(), b.data(), expect);
        // The fast pass has no scalar twin here, so its result at the Sse2 level is the reference
        // for the other widths.
        atSimdLevel(SimdLevel::Sse2, [&] { forwardIntoFast(al, a.data(), b.data(), fastFour); });
        for (int level = 0; level < simdLevelCount(); ++level) {
            SCOPED_TRACE(simdLevelName(static_cast<SimdLevel>(level)));
            float fast[kHidden];
            atSimdLevel(static_cast<SimdLevel>(level), [&] {
                forward(al, a.data(), b.data());
                forwardIntoFast(al, a.data(), b.data(), fast);
            });
            // memcmp compares bits, which is stricter than ==: it tells 0 from -0 and can match
            // two NaNs.
            ASSERT_EQ(std::memcmp(expect, al.hidden, sizeof expect), 0) << "trial " << trial;
            ASSERT_EQ(std::memcmp(fastFour, fast, sizeof fast), 0) << "trial " << trial;
        }
    }
}

// The fast forward pass (vector tanh in the activation) stays next to the exact one; silent
// spectra still give exactly zero.
TEST(NeuralAligner, FastForwardStaysWithinTheTanhToleranceOfTheExactPass) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    NeuralAligner al;
    struct Case {
        const char* what;
        float scaleA, scaleB;
        int silentFrom; // bins of A from here on are zero
    };
    // A silentFrom of kBins leaves the spectrum whole, and 0 silences it entirely. "silent A"
    // keeps a live B, whereas "both silent" zeroes B through its scale.
    const Case cases[] = {{"ordinary", 1.0f, 1.0f, kBins}, {"loud A", 300.0f, 1.0f, kBins},
                          {"quiet B", 1.0f, 1e-4f, kBins}, {"A only low", 1.0f, 1.0f, 100},
                          {"silent A", 1.0f, 1.0f, 0},     {"both silent", 0.0f, 0.0f, 0}};
    for (const Case& c : cases) {
        for (int trial = 0; trial < 10; ++trial) {
            auto a = randomSpectrum(rng, c.scaleA), b = randomSpectrum(rng, c.scaleB);
            std::fill(a.begin() + c.silentFrom, a.end(), 0.0f);
            float exact[kHidden], fast[kHidden];
            forwardInto(al, a.data(), b.data(), exact);
            forwardIntoFast(al, a.data(), b.data(), fast);
            for (int j = 0; j < kHidden; ++j) {
                ASSERT_GE(fast[j], 0.0f) << c.what << " unit " << j;
                ASSERT_NEAR(fast[j], exact[j], 1e-6 * (1.0 + std::fabs(exact[j])))
                    << c.what << " unit " << j;
                // The clamp can also give an exact 0 for ordinary input, where the fast pass may
                // land slightly above it. Exact zero is therefore demanded only in the case whose
                // scale for A is 0, which is the one with both sides silent.
                if (exact[j] == 0.0f && c.scaleA == 0.0f) {
                    ASSERT_EQ(fast[j], 0.0f) << c.what;
                }
            }
        }
    }
}

TEST(NeuralAligner, HiddenStateIgnoresTheOverallLevelOfEachSpectrum) {
    // Each encoder output is normalised before activation, so scaling a spectrum by a
    // positive factor leaves the hidden state (nearly) unchanged.
    std::mt19937 rng(11);
    NeuralAligner al;
    // Loud enough that the 1e-6 variance floor is negligible at every scale tried.
    const auto a = randomSpectrum(rng, 8.0f), b = randomSpectrum(rng, 8.0f);
    forward(al, a.data(), b.data());
    // A copy is needed because the next forward call overwrites al.hidden.
    const std::vector<float> base(al.hidden, al.hidden + kHidden);
    // The spectra are scaled in opposite directions, so A at twice its level meets B at half. This
    // shows that each side is normalised by itself and not by a common level.
    for (float scale : {0.5f, 2.0f, 8.0f}) {
        std::vector<float> as(a), bs(b);
        for (float& x : as) x *= scale;
        for (float& x : bs) x *= 1.0f / scale;
        forward(al, as.data(), bs.data());
        for (int j = 0; j < kHidden; ++j) EXPECT_NEAR(al.hidden[j], base[j], 1e-4f) << scale;
    }
}

TEST(NeuralAligner, CopiesReuseStorage) {
    NeuralAligner src, dst;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1, 1);
    for (float& x : src.readout) x = d(rng);
    for (float& x : src.binGain) x = d(rng);
    for (float& x : src.binModDepth) x = d(rng);
    // A marker in the optimiser state tells the two kinds of copy apart: copyTrainedValues must
    // leave it behind, while whole-object assignment must bring it along.
    src.gainMoment1[5] = 42;
    // A vector that reallocates gets a new data pointer, so equal pointers before and after the
    // copy show that the storage was kept.
    const float* readoutBefore = dst.readout.data();
    const float* gainBefore = dst.binGain.data();
    copyTrainedValues(dst, src);
    EXPECT_EQ(dst.readout, src.readout);
    EXPECT_EQ(dst.binGain, src.binGain);
    EXPECT_EQ(dst.binModDepth, src.binModDepth);
    EXPECT_EQ(dst.gainMoment1[5], 0.0f); // optimiser state stays with the trainer
    EXPECT_EQ(dst.readout.data(), readoutBefore);
    EXPECT_EQ(dst.binGain.data(), gainBefore);
    // Whole-object assignment between equally shaped aligners keeps the storage too.
    const float* encBefore = dst.encoderA.data();
    dst = src;
    EXPECT_EQ(dst.encoderA.data(), encBefore);
    EXPECT_EQ(dst.gainMoment1[5], 42.0f);
}
