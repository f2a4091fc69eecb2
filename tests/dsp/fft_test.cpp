// The 2048-point transform: known spectra, accuracy against a double-precision DFT, round
// trips, and bit-for-bit agreement of every vector form with the literal algorithm.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/cpu_features.h"
#include "dsp/fft.h"
#include "reference/fft_reference.h"
#include "reference/simd_cap.h"

using namespace loom;

namespace {

// The literal loop (level < 0), the shipped transform capped at a width, or (kDispatched) as
// the engine calls it, at whatever width the unit chose.
struct FftImpl {
    // Used as the test name suffix, so each entry needs its own name made only of letters, digits
    // and underscores, as GoogleTest demands.
    const char* name;
    int level;
};
// Must stay outside the values a SimdLevel can take, because runImpl tests for it before casting
// the level.
constexpr int kDispatched = 99;

// Transforms re and im in place. The literal loop gets only the bit-reverse, cos and sin arrays,
// while the shipped transform gets the whole table struct, stage twiddles included, so both agree
// only when those twiddles match cos and sin.
void runImpl(const FftImpl& impl, const FftTables& t, float* re, float* im, bool inverse) {
    if (impl.level < 0) {
        fft2048Reference(t.bitReverse, t.cos, t.sin, re, im, inverse);
        return;
    }
    if (impl.level == kDispatched) {
        fft2048(t, re, im, inverse);
        return;
    }
    atSimdLevel(static_cast<SimdLevel>(impl.level), [&] { fft2048(t, re, im, inverse); });
}

// Widths the CPU cannot run are left out (the dispatcher never picks them there).
std::vector<FftImpl> allImpls() {
    // The reference entry has to stay first: kVectorImpls is cut from this list by skipping one
    // element.
    std::vector<FftImpl> v = {{"reference", -1}, {"dispatched", kDispatched}};
    // Counts up from level 0 to the CPU's own, so a CPU whose level casts to 2 yields five
    // entries: reference, dispatched and three capped forms.
    for (int level = 0; level <= static_cast<int>(cpuSimdLevel()); ++level)
        v.push_back({simdLevelName(static_cast<SimdLevel>(level)), level});
    return v;
}
// Objects at namespace scope in one file are initialised in order of definition, so this must stay
// above kVectorImpls, which copies from it.
const std::vector<FftImpl> kImpls = allImpls();
// Without the reference, which the bit-exact tests would otherwise compare with itself.
const std::vector<FftImpl> kVectorImpls(kImpls.begin() + 1, kImpls.end());

// Built once on first use and shared by the tests as const; a test that needs other tables changes
// a copy.
const FftTables& tables() {
    static const FftTables t = [] {
        FftTables built;
        buildFftTables(built);
        return built;
    }();
    return t;
}

// Half the gap between 1.0f and the next float, the largest relative error of one rounded float
// operation in the normal range.
constexpr double kEps = 5.960464477539063e-08; // 2^-24
constexpr double kLog2N = 11.0;

// Direct DFT in long double, with exact twiddles by index reduction.
std::vector<std::complex<double>> dft(const std::vector<float>& re, const std::vector<float>& im,
                                      bool inverse) {
    // Sums all 2048 x 2048 products, about 4.2 million per call, so no error builds up from a fast
    // algorithm. Forward uses the negative exponent; inverse uses the positive one and divides by
    // the size.
    std::vector<std::complex<double>> out(kFftSize);
    const long double sign = inverse ? 1.0L : -1.0L;
    // Kept between calls. The sign of the direction is applied when a sine is read, so one pair of
    // tables serves both directions.
    static std::vector<long double> cosT, sinT;
    if (cosT.empty())
        for (int i = 0; i < kFftSize; ++i) {
            const long double ang = 2.0L * 3.14159265358979323846264338327950288L * i / kFftSize;
            cosT.push_back(std::cos(ang));
            sinT.push_back(std::sin(ang));
        }
    for (int k = 0; k < kFftSize; ++k) {
        long double ar = 0, ai = 0;
        for (int n = 0; n < kFftSize; ++n) {
            // The twiddle repeats every 2048 steps, and the mask takes the remainder because the
            // size is a power of two: n = 3, k = 1000 gives 3000 & 2047 = 952. The largest
            // product, 2047 * 2047, fits an int.
            const int idx = (n * k) & (kFftSize - 1);
            const long double c = cosT[idx], s = sign * sinT[idx];
            ar += re[n] * c - im[n] * s;
            ai += re[n] * s + im[n] * c;
        }
        if (inverse) {
            ar /= kFftSize;
            ai /= kFftSize;
        }
        out[k] = {double(ar), double(ai)};
    }
    return out;
}

// The generator comes in by reference, so successive calls give different frames from one seed.
std::vector<float> randomFrame(std::mt19937& rng, float scale = 1.0f) {
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(kFftSize);
    for (float& x : v) x = d(rng);
    return v;
}

class FftImplTest : public testing::TestWithParam<FftImpl> {
  protected:
    void run(std::vector<float>& re, std::vector<float>& im, bool inverse) {
        runImpl(GetParam(), tables(), re.data(), im.data(), inverse);
    }
};

TEST_P(FftImplTest, ImpulseGivesAFlatSpectrum) {
    std::vector<float> re(kFftSize, 0.0f), im(kFftSize, 0.0f);
    // Only sample 0 is non-zero and its twiddle is 1 in every bin, so each output is exactly 1 +
    // 0i and the test can ask for equality instead of a tolerance.
    re[0] = 1.0f;
    run(re, im, false);
    for (int k = 0; k < kFftSize; ++k) {
        ASSERT_EQ(re[k], 1.0f) << k;
        ASSERT_EQ(im[k], 0.0f) << k;
    }
}

TEST_P(FftImplTest, KnownSpectra) {
    // Signal, bins expected to hold (value), everything else near zero.
    struct Case {
        const char* name;
        double (*signal)(int n);
        std::vector<std::pair<int, std::complex<double>>> peaks;
    };
    // The forward transform is unscaled, so a constant 1 sums to 2048 in bin 0. A real sinusoid
    // splits into two bins of size 1024, at k and 2048 - k: bin 64 pairs with 1984, and the sine
    // at 5 gives -1024i there and +1024i at 2043.
    const Case cases[] = {
        {"constant", [](int) { return 1.0; }, {{0, {2048, 0}}}},
        {"cosine at bin 64",
         [](int n) { return std::cos(2 * 3.14159265358979323846 * 64 * n / 2048); },
         {{64, {1024, 0}}, {1984, {1024, 0}}}},
        {"sine at bin 5",
         [](int n) { return std::sin(2 * 3.14159265358979323846 * 5 * n / 2048); },
         {{5, {0, -1024}}, {2043, {0, 1024}}}},
        {"alternating", [](int n) { return n % 2 ? -1.0 : 1.0; }, {{1024, {2048, 0}}}},
    };
    for (const Case& c : cases) {
        std::vector<float> re(kFftSize), im(kFftSize, 0.0f);
        for (int n = 0; n < kFftSize; ++n) re[n] = float(c.signal(n));
        run(re, im, false);
        // Error bound c·eps·log2(N)·||x||_2 per bin, with ||x|| <= sqrt(N).
        const double tol = 2.0 * kEps * kLog2N * std::sqrt(2048.0) * std::sqrt(2048.0);
        std::vector<std::complex<double>> expect(kFftSize, {0, 0});
        for (auto& p : c.peaks) expect[p.first] = p.second;
        for (int k = 0; k < kFftSize; ++k) {
            // The tolerance comes to about 0.0027, against peaks of 1024 or 2048.
            ASSERT_NEAR(re[k], expect[k].real(), tol) << c.name << " bin " << k;
            ASSERT_NEAR(im[k], expect[k].imag(), tol) << c.name << " bin " << k;
        }
    }
}

TEST_P(FftImplTest, AccuracyAgainstADoublePrecisionDft) {
    // A new seed on every run widens coverage over time; the trace prints it with a failure so
    // that the same frames can be generated again.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (bool inverse : {false, true}) {
        std::vector<float> re = randomFrame(rng), im = randomFrame(rng);
        // Must be computed before run, which overwrites re and im with the spectrum.
        const auto exact = dft(re, im, inverse);
        double inNorm = 0;
        for (int n = 0; n < kFftSize; ++n) inNorm += double(re[n]) * re[n] + double(im[n]) * im[n];
        run(re, im, inverse);
        double err = 0, outNorm = 0;
        for (int k = 0; k < kFftSize; ++k) {
            // std::norm is the squared magnitude, so both sums are energies and the square root is
            // taken once, on their ratio.
            err += std::norm(std::complex<double>(re[k], im[k]) - exact[k]);
            outNorm += std::norm(exact[k]);
        }
        // Radix-2 rounding error grows like eps·log2(N) in the relative RMS sense.
        const double relRms = std::sqrt(err / outNorm);
        // The limit is 11 * 2^-24, about 6.6e-7.
        EXPECT_LT(relRms, 1.0 * kEps * kLog2N) << (inverse ? "inverse" : "forward");
        EXPECT_GT(inNorm, 0.0);
    }
}

TEST_P(FftImplTest, ForwardThenInverseReturnsTheFrame) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 10; ++trial) {
        // Even trials use a purely real frame and odd ones a complex frame. The originals stay
        // const for the comparison, since run works in place.
        const std::vector<float> re0 = randomFrame(rng),
                                 im0 = trial % 2 ? randomFrame(rng)
                                                 : std::vector<float>(kFftSize, 0.0f);
        std::vector<float> re = re0, im = im0;
        run(re, im, false);
        // The inverse already includes the division by 2048, so the result is compared with the
        // frame unscaled.
        run(re, im, true);
        double err = 0, norm = 0;
        for (int n = 0; n < kFftSize; ++n) {
            err += std::pow(re[n] - re0[n], 2) + std::pow(im[n] - im0[n], 2);
            norm += double(re0[n]) * re0[n] + double(im0[n]) * im0[n];
        }
        // Twice the single-transform limit, because the errors of two transforms add up.
        EXPECT_LT(std::sqrt(err / norm), 2.0 * kEps * kLog2N) << trial;
    }
}

INSTANTIATE_TEST_SUITE_P(All, FftImplTest, testing::ValuesIn(kImpls),
                         [](const testing::TestParamInfo<FftImpl>& i) { return i.param.name; });

// Every vector form must reproduce the literal algorithm exactly, whatever the input.
class FftBitExact : public testing::TestWithParam<FftImpl> {};

TEST_P(FftBitExact, MatchesTheLiteralAlgorithmBitForBit) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const FftTables& t = tables();
    // Both ends are included, so 5 is drawn too and lands in the default case.
    std::uniform_int_distribution<int> kind(0, 5);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<float> re(kFftSize), im(kFftSize);
        // Drawn once per trial, so a whole frame is of one kind.
        const int k = kind(rng);
        for (int n = 0; n < kFftSize; ++n) {
            switch (k) {
            case 0: // ordinary audio-like values
                re[n] = std::normal_distribution<float>(0, 1)(rng);
                im[n] = std::normal_distribution<float>(0, 1)(rng);
                break;
            case 1: // real frame, as the engine passes it
                re[n] = std::uniform_real_distribution<float>(-1, 1)(rng);
                im[n] = 0.0f;
                break;
            case 2: { // arbitrary finite bit patterns over a wide exponent range
                uint32_t bits = uint32_t(rng());
                // The mask keeps the sign and the 23 mantissa bits; the exponent field is then set
                // to 60..190, giving magnitudes from 2^-67 to just under 2^64. Fields 0 and 255
                // never occur, so no input is denormal, infinite or NaN, and sums over 2048
                // samples stay far below float overflow.
                bits = (bits & 0x807FFFFFu) |
                       (uint32_t(std::uniform_int_distribution<int>(60, 190)(rng)) << 23);
                std::memcpy(&re[n], &bits, 4);
                bits = uint32_t(rng());
                bits = (bits & 0x807FFFFFu) |
                       (uint32_t(std::uniform_int_distribution<int>(60, 190)(rng)) << 23);
                std::memcpy(&im[n], &bits, 4);
                break;
            }
            case 3: // signed zeros and tiny values that go denormal
                // The integer runs from -3 to 3. Scaled by 2^-140 it lies below the smallest
                // normal float, 2^-126, yet is still exact as a denormal, so a form that flushed
                // denormals to zero would show up.
                re[n] = (rng() % 3 == 0) ? -0.0f : std::ldexp(float(int(rng() % 7) - 3), -140);
                im[n] = (rng() % 2) ? 0.0f : -0.0f;
                break;
            case 4: // large spectra as the inverse sees them
                re[n] = std::normal_distribution<float>(0, 1000)(rng);
                im[n] = std::normal_distribution<float>(0, 1000)(rng);
                break;
            default: // sparse
                re[n] = (rng() % 64 == 0) ? 1.0f : 0.0f;
                im[n] = 0.0f;
                break;
            }
        }
        for (bool inverse : {false, true}) {
            // Each direction starts from fresh copies of the same input; the inverse does not
            // continue from the forward result.
            std::vector<float> r1 = re, i1 = im, r2 = re, i2 = im;
            fft2048Reference(t.bitReverse, t.cos, t.sin, r1.data(), i1.data(), inverse);
            runImpl(GetParam(), t, r2.data(), i2.data(), inverse);
            // Compares bytes because == would accept -0.0 for 0.0 and reject identical NaNs.
            ASSERT_EQ(std::memcmp(r1.data(), r2.data(), kFftSize * 4), 0)
                << "trial " << trial << " kind " << k << (inverse ? " inverse" : " forward");
            ASSERT_EQ(std::memcmp(i1.data(), i2.data(), kFftSize * 4), 0)
                << "trial " << trial << " kind " << k << (inverse ? " inverse" : " forward");
        }
    }
}

// Tables other than buildFftTables' own still drive the transform once their stage twiddles
// are rebuilt: each form follows the literal algorithm with the tables given.
TEST_P(FftBitExact, FollowsTablesOtherThanTheBuiltOnes) {
    const FftTables& t = tables();
    struct Change {
        const char* what;
        bool sinTable;
        int index;
        float factor;
    };
    // Single entries are scaled: cos[0] goes from 1 to 0.5 and sin[512] from -1 to -0.25. The last
    // factor rounds to the float just above 1, so cos[256] moves by only one unit in the last
    // place.
    const Change changes[] = {{"cos[0]", false, 0, 0.5f},
                              {"cos[1023]", false, 1023, -1.0f},
                              {"sin[512]", true, 512, 0.25f},
                              {"sin[7]", true, 7, 3.0f},
                              {"cos[256] ulp", false, 256, 1.0000001f}};
    // A fixed seed, since the check that each change alters the output depends on the frame.
    std::mt19937 rng(77);
    std::vector<float> re(kFftSize), im(kFftSize);
    for (int n = 0; n < kFftSize; ++n) {
        re[n] = std::normal_distribution<float>(0, 1)(rng);
        im[n] = std::normal_distribution<float>(0, 1)(rng);
    }
    for (const Change& ch : changes) {
        // A fresh copy each time, so changes do not accumulate and the shared tables stay as built
        // for the r3 run.
        FftTables changed = t;
        (ch.sinTable ? changed.sin : changed.cos)[ch.index] *= ch.factor;
        // Has to follow the edit: the literal loop reads cos and sin directly, and stage twiddles
        // from the old values would no longer correspond to them.
        buildFftStageTwiddles(changed);
        for (bool inverse : {false, true}) {
            std::vector<float> r1 = re, i1 = im, r2 = re, i2 = im, r3 = re, i3 = im;
            fft2048Reference(t.bitReverse, changed.cos, changed.sin, r1.data(), i1.data(), inverse);
            runImpl(GetParam(), changed, r2.data(), i2.data(), inverse);
            EXPECT_EQ(std::memcmp(r1.data(), r2.data(), kFftSize * 4), 0) << ch.what;
            EXPECT_EQ(std::memcmp(i1.data(), i2.data(), kFftSize * 4), 0) << ch.what;
            // ... and the change matters, so the check above is not vacuous.
            fft2048Reference(t.bitReverse, t.cos, t.sin, r3.data(), i3.data(), inverse);
            // The OR is non-zero when either part differs, so a change that shows in only the real
            // or only the imaginary half is enough.
            EXPECT_NE(std::memcmp(r1.data(), r3.data(), kFftSize * 4) |
                          std::memcmp(i1.data(), i3.data(), kFftSize * 4),
                      0)
                << ch.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Vector, FftBitExact, testing::ValuesIn(kVectorImpls),
                         [](const testing::TestParamInfo<FftImpl>& i) { return i.param.name; });

TEST(FftTables, BitReverseAndTwiddles) {
    const FftTables& t = tables();
    struct Case {
        int i, rev;
    };
    // Reverses 11 bits: 6 has bits 1 and 2 set, which move to bits 9 and 8, giving 512 + 256 =
    // 768. 0x555 reads the same both ways and maps to itself.
    for (const Case& c : {Case{0, 0}, Case{1, 1024}, Case{2, 512}, Case{3, 1536}, Case{1024, 1},
                          Case{2047, 2047}, Case{0x555, 0x555}, Case{6, 768}})
        EXPECT_EQ(t.bitReverse[c.i], c.rev) << c.i;
    // Reversing twice gives back the index, which also proves that no two indices share a target.
    for (int i = 0; i < kFftSize; ++i) ASSERT_EQ(t.bitReverse[t.bitReverse[i]], i);
    EXPECT_EQ(t.cos[0], 1.0f);
    // The C library's cos at run time, as the table is built (a constant here would be folded
    // by the compiler, which rounds differently from some C libraries near pi/2).
    volatile double quarterTurn = -M_PI / 2;
    EXPECT_EQ(t.cos[512], float(std::cos(quarterTurn)));
    EXPECT_EQ(t.sin[512], -1.0f);
    // The table covers angles from 0 down to just above -pi, the forward direction, so no sine is
    // positive.
    for (int i = 0; i < kFftHalf; ++i) {
        ASSERT_LE(t.sin[i], 0.0f) << i;
        // Exact equality holds only if the table is computed in double and rounded to float once,
        // as here.
        ASSERT_EQ(t.cos[i], float(std::cos(i * (-2.0 * M_PI) / 2048.0))) << i;
        ASSERT_EQ(t.sin[i], float(std::sin(i * (-2.0 * M_PI) / 2048.0))) << i;
    }
}

} // namespace
