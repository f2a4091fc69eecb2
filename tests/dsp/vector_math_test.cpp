// Vector elementary functions against libm in double precision, over the ranges their
// contract names, plus special values and the array forms' tails, at every width the CPU runs
// (capped through cpu_features); and every width against four lanes, bit for bit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dsp/cpu_features.h"
#include "dsp/vector_math.h"
#include "reference/simd_cap.h"

using namespace loom;

namespace {

// The widths this CPU runs, narrowest first.
std::vector<SimdLevel> levels() {
    // Relies on the SimdLevel values counting up from 0 without gaps, ordered by width.
    std::vector<SimdLevel> v;
    for (int i = 0; i < simdLevelCount(); ++i) v.push_back(static_cast<SimdLevel>(i));
    return v;
}

std::string levelName(const testing::TestParamInfo<SimdLevel>& i) { return simdLevelName(i.param); }

// Every test below runs once per width, the array forms capped to it.
class AtWidth : public testing::TestWithParam<SimdLevel> {
  protected:
    // capSimdLevel returns the cap it replaces. The cap outlives the test that set it, so TearDown
    // has to put the old one back; GoogleTest calls TearDown even after a failed ASSERT in the
    // test body.
    void SetUp() override { before_ = capSimdLevel(GetParam()); }
    void TearDown() override { capSimdLevel(before_); }

  private:
    SimdLevel before_ = SimdLevel::Avx512;
};

// One row of the accuracy sweep. A sample passes if it meets either bound, so absTol matters only
// where the exact value is small. With 2.5e-7 relative and 1.2e-7 absolute, the absolute bound is
// the looser one below a magnitude of 0.48. An absTol of 0 leaves the relative bound alone in
// force.
struct UnaryCase {
    const char* name;
    void (*vec)(const float*, float*, int);
    double (*exact)(double);
    float lo, hi;   // sweep range
    bool logSpaced; // sweep |x| log-uniformly (both signs when lo < 0)
    double relTol;  // relative bound
    double absTol;  // absolute bound that applies near zeros of the function
};

// The exp sweep stops short of where results leave the normal float range: exp(-87) is about
// 1.6e-38 and exp(88.5) about 2.7e38. sin and cos get an absolute bound for arguments near their
// zeros, while "sin tiny" drops it, since there the result is practically x itself. Rows such as
// "tanh small" revisit a region in which the wide linear sweep places hardly any samples.
const UnaryCase kUnary[] = {
    {"exp", vecExp, [](double x) { return std::exp(x); }, -87.0f, 88.5f, false, 2.5e-7, 0},
    {"exp small", vecExp, [](double x) { return std::exp(x); }, -1e-3f, 1e-3f, false, 2.5e-7, 0},
    {"log", vecLog, [](double x) { return std::log(x); }, 1e-37f, 3e38f, true, 2.5e-7, 1e-7},
    {"log near 1", vecLog, [](double x) { return std::log(x); }, 0.9f, 1.1f, false, 2.5e-7, 1e-7},
    {"log denormal", vecLog, [](double x) { return std::log(x); }, 1e-44f, 1e-38f, true, 2.5e-7, 0},
    {"log2", vecLog2, [](double x) { return std::log2(x); }, 1e-37f, 3e38f, true, 2.5e-7, 1.5e-7},
    {"log2 near 1", vecLog2, [](double x) { return std::log2(x); }, 0.9f, 1.1f, false, 2.5e-7,
     1.5e-7},
    {"sqrt", vecSqrt, [](double x) { return std::sqrt(x); }, 0.0f, 1e30f, true, 6e-8, 0},
    {"tanh", vecTanh, [](double x) { return std::tanh(x); }, -20.0f, 20.0f, false, 2.5e-7, 0},
    {"tanh small", vecTanh, [](double x) { return std::tanh(x); }, -1e-5f, 1e-5f, true, 2.5e-7, 0},
    {"tanh mid", vecTanh, [](double x) { return std::tanh(x); }, -1.0f, 1.0f, false, 2.5e-7, 0},
    {"sin", vecSin, [](double x) { return std::sin(x); }, -8192.0f, 8192.0f, false, 2.5e-7, 1.2e-7},
    {"sin phase", vecSin, [](double x) { return std::sin(x); }, -10.0f, 10.0f, false, 2.5e-7,
     1.2e-7},
    {"sin tiny", vecSin, [](double x) { return std::sin(x); }, -1e-20f, 1e-20f, true, 2.5e-7, 0},
    {"sin far", vecSin, [](double x) { return std::sin(x); }, -1e30f, 1e30f, true, 2.5e-7, 1.2e-7},
    {"cos", vecCos, [](double x) { return std::cos(x); }, -8192.0f, 8192.0f, false, 2.5e-7, 1.2e-7},
    {"cos phase", vecCos, [](double x) { return std::cos(x); }, -10.0f, 10.0f, false, 2.5e-7,
     1.2e-7},
    {"cos far", vecCos, [](double x) { return std::cos(x); }, -1e30f, 1e30f, true, 2.5e-7, 1.2e-7},
    {"atan", vecAtan, [](double x) { return std::atan(x); }, -1e30f, 1e30f, true, 2.5e-7, 0},
    {"atan unit", vecAtan, [](double x) { return std::atan(x); }, -3.0f, 3.0f, false, 2.5e-7, 0},
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in UnaryCase's
// namespace; without it a parameter is printed as raw bytes.
void PrintTo(const UnaryCase& c, std::ostream* os) { *os << c.name; }

// Returns n random values from lo..hi, spread evenly over the range or, with logSpaced, evenly
// over the logarithm of |x|, so that small magnitudes get as many samples per decade as large
// ones.
std::vector<float> sweep(std::mt19937& rng, float lo, float hi, bool logSpaced, int n) {
    std::vector<float> v(n);
    if (!logSpaced) {
        std::uniform_real_distribution<float> d(lo, hi);
        for (float& x : v) x = d(rng);
    } else {
        const float mag = std::max(std::fabs(lo), std::fabs(hi));
        // The logarithm needs a lower end above zero. A positive lo serves directly; otherwise the
        // sweep reaches 30 decades below mag, but not under 1e-38. For -1e30..1e30 that means |x|
        // from about 1 upwards; for -1e-20..1e-20 the product 1e-50 underflows to 0 in float and
        // 1e-38 is taken.
        const float minMag = lo > 0             ? lo
                             : mag * 1e-30f > 0 ? std::max(mag * 1e-30f, 1e-38f)
                                                : 1e-38f;
        std::uniform_real_distribution<double> e(std::log(double(minMag)), std::log(double(mag)));
        for (float& x : v) {
            x = float(std::exp(e(rng)));
            if (lo < 0 && (rng() & 1)) x = -x;
        }
    }
    return v;
}

using UnaryParam = std::tuple<UnaryCase, SimdLevel>;
class UnaryAccuracy : public testing::TestWithParam<UnaryParam> {};

TEST_P(UnaryAccuracy, WithinContractAgainstLibm) {
    const UnaryCase& c = std::get<0>(GetParam());
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
    std::mt19937 rng(seed);
    // With the two end points added the length is 200005, which leaves a tail of 1, 5 and 5
    // elements at four, eight and sixteen lanes, so the tail is measured along with the full
    // vectors.
    std::vector<float> x = sweep(rng, c.lo, c.hi, c.logSpaced, 200003);
    x.push_back(c.lo);
    x.push_back(c.hi);
    std::vector<float> y(x.size());
    atSimdLevel(std::get<1>(GetParam()), [&] { c.vec(x.data(), y.data(), int(x.size())); });
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double e = c.exact(double(x[i]));
        const double err = std::fabs(double(y[i]) - e);
        // Stated as err <= bound so that a NaN result fails: a comparison with NaN is false.
        ASSERT_TRUE(err <= c.relTol * std::fabs(e) || err <= c.absTol)
            << "x = " << x[i] << " got " << y[i] << " want " << e << " rel " << err / std::fabs(e);
        if (std::fabs(e) > 1e-30) worst = std::max(worst, err / std::fabs(e));
    }
    RecordProperty("worst_relative_error", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(All, UnaryAccuracy,
                         testing::Combine(testing::ValuesIn(kUnary), testing::ValuesIn(levels())),
                         [](const testing::TestParamInfo<UnaryParam>& i) {
                             // Test names may hold letters, digits and underscores but no spaces.
                             // The width is appended because a row runs once per width and the
                             // names must be unique.
                             std::string n = std::get<0>(i.param).name;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n + "_" + simdLevelName(std::get<1>(i.param));
                         });

using VectorMath = AtWidth;

TEST_P(VectorMath, PowAgainstLibm) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // The exponents the frame fusion uses, and general ones across the float range.
    struct Range {
        float xlo, xhi, ylo, yhi;
    };
    // A row with ylo == yhi has one fixed exponent and is run through vecPowScalar as well.
    const Range ranges[] = {{1e-4f, 1.5f, 1.81f, 1.81f},   {1e-4f, 1.5f, 2.3f, 2.3f},
                            {1.0f, 20.0f, -1.66f, -1.66f}, {1e-30f, 1e30f, -4.0f, 4.0f},
                            {0.5f, 2.0f, -120.0f, 120.0f}, {1e-3f, 1e3f, -0.5f, 0.5f}};
    for (const Range& r : ranges) {
        std::vector<float> x = sweep(rng, r.xlo, r.xhi, true, 50001), y(x.size()), out(x.size());
        std::uniform_real_distribution<float> dy(r.ylo, r.yhi);
        for (float& v : y) v = r.ylo == r.yhi ? r.ylo : dy(rng);
        vecPow(x.data(), y.data(), out.data(), int(x.size()));
        for (size_t i = 0; i < x.size(); ++i) {
            const double e = std::pow(double(x[i]), double(y[i]));
            // Where the exact power overflows or falls below the normal range, such as 1e30 to the
            // power 4, a relative bound on a float means nothing, so those samples are passed
            // over.
            if (e > FLT_MAX || e < FLT_MIN) continue; // overflow/denormal checked below
            ASSERT_LE(std::fabs(out[i] - e), 1.2e-7 * e) << x[i] << " ^ " << y[i];
        }
        if (r.ylo == r.yhi) {
            std::vector<float> same(x.size());
            vecPowScalar(x.data(), r.ylo, same.data(), int(x.size()));
            ASSERT_EQ(std::memcmp(same.data(), out.data(), x.size() * 4), 0);
        }
    }
}

// f at x (and y) through the array form, in every lane of two whole vectors of the widest
// width and a tail; every lane must give the same bits.
constexpr int kSpread = 2 * 16 + 3;
using Unary = void (*)(const float*, float*, int);
using Binary = void (*)(const float*, const float*, float*, int);

// Compares bit patterns because == would call two NaNs different and take -0 for +0.
float everyLane(const std::vector<float>& out) {
    for (float v : out) EXPECT_EQ(std::memcmp(&v, &out[0], sizeof v), 0) << v << " vs " << out[0];
    return out[0];
}
float at(Unary f, float x) {
    std::vector<float> in(kSpread, x), out(kSpread);
    f(in.data(), out.data(), kSpread);
    return everyLane(out);
}
float at(Binary f, float x, float y) {
    std::vector<float> a(kSpread, x), b(kSpread, y), out(kSpread);
    f(a.data(), b.data(), out.data(), kSpread);
    return everyLane(out);
}

TEST_P(VectorMath, SpecialValues) {
    const float inf = INFINITY, nan = NAN;
    struct Case {
        const char* name;
        float got, want; // want NaN means "is NaN"
    };
    // The calls run while the table is built, at the width set in SetUp. exp overflows above about
    // 88.72, so 89 already gives infinity. In these rows vecPow agrees with std::pow on zeros,
    // ones, infinities and NaN, but not on a negative base: pow(-2, 2) is NaN here and not 4.
    const Case cases[] = {
        {"exp(0)", at(vecExp, 0), 1.0f},
        {"exp(-inf)", at(vecExp, -inf), 0.0f},
        {"exp(inf)", at(vecExp, inf), inf},
        {"exp(89)", at(vecExp, 89.0f), inf},
        {"exp(-200)", at(vecExp, -200.0f), 0.0f},
        {"exp(nan)", at(vecExp, nan), nan},
        {"log(1)", at(vecLog, 1), 0.0f},
        {"log(0)", at(vecLog, 0), -inf},
        {"log(-0)", at(vecLog, -0.0f), -inf},
        {"log(-1)", at(vecLog, -1), nan},
        {"log(inf)", at(vecLog, inf), inf},
        {"log(nan)", at(vecLog, nan), nan},
        {"log2(8)", at(vecLog2, 8), 3.0f},
        {"log2(2^-140)", at(vecLog2, std::ldexp(1.0f, -140)), -140.0f},
        {"log2(0)", at(vecLog2, 0), -inf},
        {"pow(0, 2)", at(vecPow, 0, 2), 0.0f},
        {"pow(0, -1)", at(vecPow, 0, -1), inf},
        {"pow(0, 0)", at(vecPow, 0, 0), 1.0f},
        {"pow(1, nan)", at(vecPow, 1, nan), 1.0f},
        {"pow(nan, 0)", at(vecPow, nan, 0), 1.0f},
        {"pow(2, 10)", at(vecPow, 2, 10), 1024.0f},
        {"pow(2, 200)", at(vecPow, 2, 200), inf},
        {"pow(2, -200)", at(vecPow, 2, -200), 0.0f},
        {"pow(inf, 1)", at(vecPow, inf, 1), inf},
        {"pow(inf, -1)", at(vecPow, inf, -1), 0.0f},
        {"pow(-2, 2)", at(vecPow, -2, 2), nan},
        {"pow(2, nan)", at(vecPow, 2, nan), nan},
        {"tanh(0)", at(vecTanh, 0), 0.0f},
        {"tanh(inf)", at(vecTanh, inf), 1.0f},
        {"tanh(-inf)", at(vecTanh, -inf), -1.0f},
        {"tanh(-50)", at(vecTanh, -50), -1.0f},
        {"tanh(nan)", at(vecTanh, nan), nan},
        {"sin(0)", at(vecSin, 0), 0.0f},
        {"cos(0)", at(vecCos, 0), 1.0f},
        {"sin(inf)", at(vecSin, inf), nan},
        {"cos(nan)", at(vecCos, nan), nan},
        {"atan(inf)", at(vecAtan, inf), float(M_PI / 2)},
        {"atan(-inf)", at(vecAtan, -inf), float(-M_PI / 2)},
        {"atan(nan)", at(vecAtan, nan), nan},
        {"sqrt(-1)", at(vecSqrt, -1), nan},
    };
    for (const Case& c : cases) {
        // NaN equals nothing, itself included, so it needs its own branch. EXPECT_EQ in turn
        // cannot tell -0 from +0, which is why signs of zero are checked separately below.
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(c.got)) << c.name << " = " << c.got;
        else
            EXPECT_EQ(c.got, c.want) << c.name;
    }
    // Signs of zero survive the odd functions.
    EXPECT_TRUE(std::signbit(at(vecTanh, -0.0f)));
    EXPECT_TRUE(std::signbit(at(vecSin, -0.0f)));
    EXPECT_TRUE(std::signbit(at(vecAtan, -0.0f)));
}

TEST_P(VectorMath, Atan2QuadrantsZerosAndInfinities) {
    const float inf = INFINITY;
    const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 3.5e-20f, -2e25f, inf, -inf, 1e-40f, -7.0f};
    for (float y : special)
        for (float x : special) {
            const float got = at(vecAtan2, y, x);
            const float want = std::atan2(y, x);
            // The sign is checked on its own since EXPECT_NEAR treats -0 and +0 alike: atan2(-0,
            // 1) must be -0, and atan2(-0, -1) is -pi where +0 would give +pi. When want is 0 the
            // tolerance is 0 too.
            EXPECT_EQ(std::signbit(got), std::signbit(want)) << "atan2(" << y << ", " << x << ")";
            EXPECT_NEAR(got, want, 2.5e-7 * std::fabs(want)) << "atan2(" << y << ", " << x << ")";
        }
    EXPECT_TRUE(std::isnan(at(vecAtan2, NAN, 1.0f)));
    EXPECT_TRUE(std::isnan(at(vecAtan2, 1.0f, NAN)));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // Spectra: components of any size and sign, including one much larger than the other.
    std::vector<float> ys = sweep(rng, -1e6f, 1e6f, true, 100000),
                       xs = sweep(rng, -1e6f, 1e6f, true, 100000);
    std::vector<float> out(ys.size());
    vecAtan2(ys.data(), xs.data(), out.data(), int(ys.size()));
    for (size_t i = 0; i < ys.size(); ++i) {
        const double e = std::atan2(double(ys[i]), double(xs[i]));
        ASSERT_LE(std::fabs(out[i] - e), 2.5e-7 * std::fabs(e) + 1e-45)
            << "atan2(" << ys[i] << ", " << xs[i] << ")";
    }
}

TEST_P(VectorMath, SinCosAgreesWithTheSeparateForms) {
    std::mt19937 rng(99);
    std::vector<float> x = sweep(rng, -100.0f, 100.0f, false, 1001), s(x.size()), c(x.size()),
                       s2(x.size()), c2(x.size());
    vecSinCos(x.data(), s.data(), c.data(), int(x.size()));
    vecSin(x.data(), s2.data(), int(x.size()));
    vecCos(x.data(), c2.data(), int(x.size()));
    // Equality and not closeness: a caller may swap the combined form for the separate ones
    // without changing a value.
    EXPECT_EQ(s, s2);
    EXPECT_EQ(c, c2);
    // Agreement alone would hide an error common to both forms; the identity sin² + cos² = 1
    // catches a wrong magnitude.
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(s[i] * s[i] + c[i] * c[i], 1.0f, 5e-7f);
}

TEST_P(VectorMath, ArrayFormsHandleEveryLengthAndInPlace) {
    // Lengths around each vector width, and in-place use; elements past n are never touched.
    for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 1025}) {
        // Four spare elements past n carry -123, a value tanh cannot return, so a store beyond the
        // end shows up. n = 0 checks that nothing is written at all.
        std::vector<float> x(n + 4), out(n + 4, -123.0f);
        for (int i = 0; i < n + 4; ++i) x[i] = 0.01f * float(i) - 0.3f;
        vecTanh(x.data(), out.data(), n);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(out[i], std::tanh(x[i]), 2.5e-7f * std::fabs(std::tanh(x[i])) + 1e-12f);
        for (int i = n; i < n + 4; ++i) EXPECT_EQ(out[i], -123.0f) << n;
        std::vector<float> sOut(n + 4, -5.0f), cOut(n + 4, -5.0f);
        vecSinCos(x.data(), sOut.data(), cOut.data(), n);
        for (int i = n; i < n + 4; ++i) EXPECT_TRUE(sOut[i] == -5.0f && cOut[i] == -5.0f) << n;
        std::vector<float> inplace(x.begin(), x.begin() + n), ref(n);
        vecExp(inplace.data(), ref.data(), n);
        // Input and output are the same array, so elements must be loaded before a store can
        // overwrite them, in the full vectors as well as in the tail.
        vecExp(inplace.data(), inplace.data(), n);
        EXPECT_EQ(inplace, ref) << n;
        std::vector<float> a2(n), b2(n, 2.0f), p(n), p2(n);
        for (int i = 0; i < n; ++i) a2[i] = 1.0f + float(i);
        vecPow(a2.data(), b2.data(), p.data(), n);
        vecPowScalar(a2.data(), 2.0f, p2.data(), n);
        for (int i = 0; i < n; ++i) {
            // Exact comparison is fair: the bases run from 1 to at most 1025, and 1025 squared is
            // 1050625, well below 2^24, so the square is an exact float.
            EXPECT_EQ(p[i], a2[i] * a2[i]);
            EXPECT_EQ(p2[i], p[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Width, VectorMath, testing::ValuesIn(levels()), levelName);

// Every width against four lanes, bit for bit. Each row computes one function of (x, y)
// through its array form; y is x reversed, so atan2 and the powers see every sign pairing.
struct WidthCase {
    const char* name;
    // out has room for 2 * x.size() values, as the sinCos row writes its sines to the first half
    // and its cosines to the second.
    void (*run)(const std::vector<float>& x, const std::vector<float>& y, float* out);
};

std::vector<float> scaled(const std::vector<float>& v, float k) {
    std::vector<float> r(v);
    for (float& e : r) e *= k;
    return r;
}
std::vector<float> magnitudes(const std::vector<float>& v) {
    std::vector<float> r(v);
    for (float& e : r) e = std::fabs(e);
    return r;
}

// A macro and not a function taking F: the lambda must capture nothing to convert to the function
// pointer in WidthCase, so F has to be named inside its body.
#define LOOM_UNARY(NAME, F)                                                                        \
    WidthCase {                                                                                    \
        NAME, [](const std::vector<float>& x, const std::vector<float>&, float* out) {             \
            F(x.data(), out, int(x.size()));                                                       \
        }                                                                                          \
    }

const WidthCase kWidthCases[] = {
    LOOM_UNARY("exp", vecExp),
    LOOM_UNARY("tanh", vecTanh),
    LOOM_UNARY("log", vecLog),
    LOOM_UNARY("log2", vecLog2),
    LOOM_UNARY("sqrt", vecSqrt),
    LOOM_UNARY("atan", vecAtan),
    LOOM_UNARY("sin", vecSin),
    LOOM_UNARY("cos", vecCos),
    {"atan2", [](const std::vector<float>& x, const std::vector<float>& y,
                 float* out) { vecAtan2(y.data(), x.data(), out, int(x.size())); }},
    {"sinCos", [](const std::vector<float>& x, const std::vector<float>&,
                  float* out) { vecSinCos(x.data(), out, out + x.size(), int(x.size())); }},
    // Small exponents keep the powers inside the double log2/exp2 range, so every lane runs
    // through them; the raw pairs then reach the special cases.
    {"pow via doubles",
     [](const std::vector<float>& x, const std::vector<float>& y, float* out) {
         // The bases are made positive because a negative one would yield NaN. The vectors
         // returned by magnitudes and scaled live until the end of the full expression, so their
         // data pointers stay valid throughout the call.
         vecPow(magnitudes(x).data(), scaled(y, 1e-2f).data(), out, int(x.size()));
     }},
    {"pow", [](const std::vector<float>& x, const std::vector<float>& y,
               float* out) { vecPow(x.data(), y.data(), out, int(x.size())); }},
    {"pow of one exponent",
     [](const std::vector<float>& x, const std::vector<float>&, float* out) {
         vecPowScalar(magnitudes(x).data(), 1.81f, out, int(x.size()));
     }},
};

TEST(VectorMathWidths, EveryWidthMatchesFourLanesBitForBit) {
    // With a single width the loop further down would compare nothing, and the test would pass
    // without having checked anything.
    if (simdLevelCount() < 2) GTEST_SKIP() << "only four lanes on this CPU";
    std::mt19937 rng(123);
    // The input is put together from parts that differ in kind: moderate arguments, magnitudes
    // from about 1 to 1e30 with either sign, denormals and values just above them, and then single
    // edge values.
    std::vector<float> x = sweep(rng, -120.0f, 120.0f, false, 40000);
    const std::vector<float> more = sweep(rng, -1e30f, 1e30f, true, 40000);
    x.insert(x.end(), more.begin(), more.end());
    const std::vector<float> denormal = sweep(rng, 1e-44f, 1e-37f, true, 2000);
    x.insert(x.end(), denormal.begin(), denormal.end());
    for (float v : {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 0.625f, -0.625f, 88.7f, -103.9f, 8192.0f,
                    8193.0f, -9000.5f, 1e9f, 2.4142137f, 0.41421357f, 1.0f})
        x.push_back(v);
    // Not a whole number of vectors at any width: the tails are compared too.
    x.resize(x.size() / 16 * 16 + 13, 0.5f);
    // The 82016 samples were filled up with 0.5 to 82029, which leaves a tail of 1, 5 and 13
    // elements at four, eight and sixteen lanes. Reversing pairs unlike parts: x[60000], from the
    // log-spaced sweep, meets y = x[22028], from -120..120.
    const std::vector<float> y(x.rbegin(), x.rend());
    for (const WidthCase& wc : kWidthCases) {
        SCOPED_TRACE(wc.name);
        std::vector<float> four(2 * x.size());
        atSimdLevel(SimdLevel::Sse2, [&] { wc.run(x, y, four.data()); });
        for (int level = 1; level < simdLevelCount(); ++level) {
            SCOPED_TRACE(simdLevelName(static_cast<SimdLevel>(level)));
            std::vector<float> wide(2 * x.size());
            atSimdLevel(static_cast<SimdLevel>(level), [&] { wc.run(x, y, wide.data()); });
            // The comparison runs over both halves, and i % x.size() leads an index in the second
            // half back to the input it came from. Comparing bits means that NaN results must
            // agree as well, down to sign and payload.
            for (size_t i = 0; i < four.size(); ++i)
                ASSERT_EQ(std::memcmp(&wide[i], &four[i], sizeof(float)), 0)
                    << "at " << i % x.size() << ": x = " << x[i % x.size()]
                    << ", y = " << y[i % x.size()] << ": " << wide[i] << " vs " << four[i];
        }
    }
}

} // namespace
