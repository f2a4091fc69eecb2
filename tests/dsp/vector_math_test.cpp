// Vector elementary functions against libm in double precision, over the ranges their
// contract names, plus special values and the array forms' tails.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "dsp/vector_math.h"

using namespace loom;

namespace {

float lane0(__m128 v) { return _mm_cvtss_f32(v); }
__m128 splat(float x) { return _mm_set1_ps(x); }

struct UnaryCase {
    const char* name;
    void (*vec)(const float*, float*, int);
    double (*exact)(double);
    float lo, hi;   // sweep range
    bool logSpaced; // sweep |x| log-uniformly (both signs when lo < 0)
    double relTol;  // relative bound
    double absTol;  // absolute bound that applies near zeros of the function
};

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

std::vector<float> sweep(std::mt19937& rng, float lo, float hi, bool logSpaced, int n) {
    std::vector<float> v(n);
    if (!logSpaced) {
        std::uniform_real_distribution<float> d(lo, hi);
        for (float& x : v) x = d(rng);
    } else {
        const float mag = std::max(std::fabs(lo), std::fabs(hi));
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

class UnaryAccuracy : public testing::TestWithParam<UnaryCase> {};

TEST_P(UnaryAccuracy, WithinContractAgainstLibm) {
    const UnaryCase& c = GetParam();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
    std::mt19937 rng(seed);
    std::vector<float> x = sweep(rng, c.lo, c.hi, c.logSpaced, 200003);
    x.push_back(c.lo);
    x.push_back(c.hi);
    std::vector<float> y(x.size());
    c.vec(x.data(), y.data(), int(x.size()));
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double e = c.exact(double(x[i]));
        const double err = std::fabs(double(y[i]) - e);
        ASSERT_TRUE(err <= c.relTol * std::fabs(e) || err <= c.absTol)
            << "x = " << x[i] << " got " << y[i] << " want " << e << " rel " << err / std::fabs(e);
        if (std::fabs(e) > 1e-30) worst = std::max(worst, err / std::fabs(e));
    }
    RecordProperty("worst_relative_error", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(All, UnaryAccuracy, testing::ValuesIn(kUnary),
                         [](const testing::TestParamInfo<UnaryCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

TEST(VectorMath, PowAgainstLibm) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // The exponents the frame fusion uses, and general ones across the float range.
    struct Range {
        float xlo, xhi, ylo, yhi;
    };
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

TEST(VectorMath, SpecialValues) {
    const float inf = INFINITY, nan = NAN;
    struct Case {
        const char* name;
        float got, want; // want NaN means "is NaN"
    };
    const Case cases[] = {
        {"exp(0)", lane0(expPs(splat(0))), 1.0f},
        {"exp(-inf)", lane0(expPs(splat(-inf))), 0.0f},
        {"exp(inf)", lane0(expPs(splat(inf))), inf},
        {"exp(89)", lane0(expPs(splat(89.0f))), inf},
        {"exp(-200)", lane0(expPs(splat(-200.0f))), 0.0f},
        {"exp(nan)", lane0(expPs(splat(nan))), nan},
        {"log(1)", lane0(logPs(splat(1))), 0.0f},
        {"log(0)", lane0(logPs(splat(0))), -inf},
        {"log(-0)", lane0(logPs(splat(-0.0f))), -inf},
        {"log(-1)", lane0(logPs(splat(-1))), nan},
        {"log(inf)", lane0(logPs(splat(inf))), inf},
        {"log(nan)", lane0(logPs(splat(nan))), nan},
        {"log2(8)", lane0(log2Ps(splat(8))), 3.0f},
        {"log2(2^-140)", lane0(log2Ps(splat(std::ldexp(1.0f, -140)))), -140.0f},
        {"log2(0)", lane0(log2Ps(splat(0))), -inf},
        {"pow(0, 2)", lane0(powPs(splat(0), splat(2))), 0.0f},
        {"pow(0, -1)", lane0(powPs(splat(0), splat(-1))), inf},
        {"pow(0, 0)", lane0(powPs(splat(0), splat(0))), 1.0f},
        {"pow(1, nan)", lane0(powPs(splat(1), splat(nan))), 1.0f},
        {"pow(nan, 0)", lane0(powPs(splat(nan), splat(0))), 1.0f},
        {"pow(2, 10)", lane0(powPs(splat(2), splat(10))), 1024.0f},
        {"pow(2, 200)", lane0(powPs(splat(2), splat(200))), inf},
        {"pow(2, -200)", lane0(powPs(splat(2), splat(-200))), 0.0f},
        {"pow(inf, 1)", lane0(powPs(splat(inf), splat(1))), inf},
        {"pow(inf, -1)", lane0(powPs(splat(inf), splat(-1))), 0.0f},
        {"pow(-2, 2)", lane0(powPs(splat(-2), splat(2))), nan},
        {"pow(2, nan)", lane0(powPs(splat(2), splat(nan))), nan},
        {"tanh(0)", lane0(tanhPs(splat(0))), 0.0f},
        {"tanh(inf)", lane0(tanhPs(splat(inf))), 1.0f},
        {"tanh(-inf)", lane0(tanhPs(splat(-inf))), -1.0f},
        {"tanh(-50)", lane0(tanhPs(splat(-50))), -1.0f},
        {"tanh(nan)", lane0(tanhPs(splat(nan))), nan},
        {"sin(0)", lane0(sinPs(splat(0))), 0.0f},
        {"cos(0)", lane0(cosPs(splat(0))), 1.0f},
        {"sin(inf)", lane0(sinPs(splat(inf))), nan},
        {"cos(nan)", lane0(cosPs(splat(nan))), nan},
        {"atan(inf)", lane0(atanPs(splat(inf))), float(M_PI / 2)},
        {"atan(-inf)", lane0(atanPs(splat(-inf))), float(-M_PI / 2)},
        {"atan(nan)", lane0(atanPs(splat(nan))), nan},
        {"sqrt(-1)", lane0(sqrtPs(splat(-1))), nan},
    };
    for (const Case& c : cases) {
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(c.got)) << c.name << " = " << c.got;
        else
            EXPECT_EQ(c.got, c.want) << c.name;
    }
    // Signs of zero survive the odd functions.
    EXPECT_TRUE(std::signbit(lane0(tanhPs(splat(-0.0f)))));
    EXPECT_TRUE(std::signbit(lane0(sinPs(splat(-0.0f)))));
    EXPECT_TRUE(std::signbit(lane0(atanPs(splat(-0.0f)))));
}

TEST(VectorMath, Atan2QuadrantsZerosAndInfinities) {
    const float inf = INFINITY;
    const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 3.5e-20f, -2e25f, inf, -inf, 1e-40f, -7.0f};
    for (float y : special)
        for (float x : special) {
            const float got = lane0(atan2Ps(splat(y), splat(x)));
            const float want = std::atan2(y, x);
            EXPECT_EQ(std::signbit(got), std::signbit(want)) << "atan2(" << y << ", " << x << ")";
            EXPECT_NEAR(got, want, 2.5e-7 * std::fabs(want)) << "atan2(" << y << ", " << x << ")";
        }
    EXPECT_TRUE(std::isnan(lane0(atan2Ps(splat(NAN), splat(1.0f)))));
    EXPECT_TRUE(std::isnan(lane0(atan2Ps(splat(1.0f), splat(NAN)))));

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

TEST(VectorMath, SinCosAgreesWithTheSeparateForms) {
    std::mt19937 rng(99);
    std::vector<float> x = sweep(rng, -100.0f, 100.0f, false, 1001), s(x.size()), c(x.size()),
                       s2(x.size()), c2(x.size());
    vecSinCos(x.data(), s.data(), c.data(), int(x.size()));
    vecSin(x.data(), s2.data(), int(x.size()));
    vecCos(x.data(), c2.data(), int(x.size()));
    EXPECT_EQ(s, s2);
    EXPECT_EQ(c, c2);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(s[i] * s[i] + c[i] * c[i], 1.0f, 5e-7f);
}

TEST(VectorMath, ArrayFormsHandleEveryLengthAndInPlace) {
    // Lengths around the vector width, and in-place use; lanes past n are never touched.
    for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 1025}) {
        std::vector<float> x(n + 4), out(n + 4, -123.0f);
        for (int i = 0; i < n + 4; ++i) x[i] = 0.01f * float(i) - 0.3f;
        vecTanh(x.data(), out.data(), n);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(out[i], std::tanh(x[i]), 2.5e-7f * std::fabs(std::tanh(x[i])) + 1e-12f);
        for (int i = n; i < n + 4; ++i) EXPECT_EQ(out[i], -123.0f) << n;
        std::vector<float> inplace(x.begin(), x.begin() + n), ref(n);
        vecExp(inplace.data(), ref.data(), n);
        vecExp(inplace.data(), inplace.data(), n);
        EXPECT_EQ(inplace, ref) << n;
        std::vector<float> a2(n), b2(n, 2.0f), p(n), p2(n);
        for (int i = 0; i < n; ++i) a2[i] = 1.0f + float(i);
        vecPow(a2.data(), b2.data(), p.data(), n);
        vecPowScalar(a2.data(), 2.0f, p2.data(), n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(p[i], a2[i] * a2[i]);
            EXPECT_EQ(p2[i], p[i]);
        }
    }
}

// The eight-lane twins must equal the four-lane forms lane by lane. Each row computes one
// function of (x, y) both ways; y is x reversed within the sweep, so atan2 and the powers see
// every sign pairing.
struct TwinCase {
    const char* name;
    void (*eight)(const float* x, const float* y, float* out); // 8 lanes
    void (*four)(const float* x, const float* y, float* out);  // 4 lanes
};

#define LOOM_TWIN(NAME, EXPR8, EXPR4)                                                              \
    TwinCase {                                                                                     \
        NAME, [](const float* xp, const float* yp, float* out) __attribute__((target("avx2"))) {   \
            const __m256 x = _mm256_loadu_ps(xp), y = _mm256_loadu_ps(yp);                         \
            (void)y;                                                                               \
            _mm256_storeu_ps(out, EXPR8);                                                          \
        }                                                                                          \
        , [](const float* xp, const float* yp, float* out) {                                       \
            const __m128 x = _mm_loadu_ps(xp), y = _mm_loadu_ps(yp);                               \
            (void)y;                                                                               \
            _mm_storeu_ps(out, EXPR4);                                                             \
        }                                                                                          \
    }

__attribute__((target("avx2"))) __m256 sinOf8(__m256 x) {
    __m256 s, c;
    sinCosPs8(x, &s, &c);
    return s;
}
__attribute__((target("avx2"))) __m256 cosOf8(__m256 x) {
    __m256 s, c;
    sinCosPs8(x, &s, &c);
    return c;
}
// x^y through the four-double log2/exp2 pair, as the loudness powers use it.
__attribute__((target("avx2"))) __m256 powPd8(__m256 x, __m256 y) {
    using namespace vmdetail;
    const __m256 ax =
        _mm256_max_ps(_mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF))),
                      _mm256_set1_ps(1e-30f));
    const __m256d lo = exp2Pd4(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(y)),
                                             log2Pd4(_mm256_cvtps_pd(_mm256_castps256_ps128(ax)))));
    const __m256d hi =
        exp2Pd4(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(y, 1)),
                              log2Pd4(_mm256_cvtps_pd(_mm256_extractf128_ps(ax, 1)))));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi),
                                1);
}
__m128 powPd4(__m128 x, __m128 y) {
    using namespace vmdetail;
    const __m128 ax = _mm_max_ps(_mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))),
                                 _mm_set1_ps(1e-30f));
    const __m128d lo = exp2Pd(_mm_mul_pd(_mm_cvtps_pd(y), log2Pd(_mm_cvtps_pd(ax))));
    const __m128d hi = exp2Pd(
        _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(y, y)), log2Pd(_mm_cvtps_pd(_mm_movehl_ps(ax, ax)))));
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}
__m128 sinOf4(__m128 x) { return sinPs(x); }
__m128 cosOf4(__m128 x) { return cosPs(x); }

const TwinCase kTwins[] = {
    LOOM_TWIN("exp", expPs8(x), expPs(x)),
    LOOM_TWIN("tanh", tanhPs8(x), tanhPs(x)),
    LOOM_TWIN("log", logPs8(x), logPs(x)),
    LOOM_TWIN("atan", atanPs8(x), atanPs(x)),
    LOOM_TWIN("atan2", atan2Ps8(y, x), atan2Ps(y, x)),
    LOOM_TWIN("sin", sinOf8(x), sinOf4(x)),
    LOOM_TWIN("cos", cosOf8(x), cosOf4(x)),
    // Exponents kept small so that the powers stay in the double helpers' range.
    LOOM_TWIN("pow via doubles", powPd8(x, _mm256_mul_ps(y, _mm256_set1_ps(1e-2f))),
              powPd4(x, _mm_mul_ps(y, _mm_set1_ps(1e-2f)))),
};

TEST(VectorMath, EightLaneTwinsMatchFourLanesBitForBit) {
    if (cpuSimdLevel() < SimdLevel::Avx2) GTEST_SKIP() << "no AVX2 on this CPU";
    std::mt19937 rng(123);
    std::vector<float> x = sweep(rng, -120.0f, 120.0f, false, 40000);
    const std::vector<float> more = sweep(rng, -1e30f, 1e30f, true, 40000);
    x.insert(x.end(), more.begin(), more.end());
    const std::vector<float> denormal = sweep(rng, 1e-44f, 1e-37f, true, 2000);
    x.insert(x.end(), denormal.begin(), denormal.end());
    for (float v : {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 0.625f, -0.625f, 88.7f, -103.9f, 8192.0f,
                    8193.0f, -9000.5f, 1e9f, 2.4142137f, 0.41421357f, 1.0f})
        x.push_back(v);
    while (x.size() % 8) x.push_back(1.0f);
    const std::vector<float> y(x.rbegin(), x.rend());
    for (const TwinCase& tc : kTwins) {
        SCOPED_TRACE(tc.name);
        for (size_t i = 0; i < x.size(); i += 8) {
            float r8[8], r4[8];
            tc.eight(x.data() + i, y.data() + i, r8);
            tc.four(x.data() + i, y.data() + i, r4);
            tc.four(x.data() + i + 4, y.data() + i + 4, r4 + 4);
            ASSERT_EQ(std::memcmp(r8, r4, sizeof r8), 0) << "near x = " << x[i] << ", y = " << y[i];
        }
    }
}

// The sixteen-lane twins against four lanes, over the same sweep as the eight-lane ones.
#define LOOM_TWIN16(NAME, EXPR16)                                                                  \
    {                                                                                              \
        NAME, [](const float* xp, const float* yp, float* out)                                     \
                  __attribute__((target("avx512f,avx512dq"))) {                                    \
            const __m512 x = _mm512_loadu_ps(xp), y = _mm512_loadu_ps(yp);                         \
            (void)y;                                                                               \
            _mm512_storeu_ps(out, EXPR16);                                                         \
        }                                                                                          \
    }

__attribute__((target("avx512f,avx512dq"))) __m512 sinOf16(__m512 x) {
    __m512 s, c;
    sinCosPs16(x, &s, &c);
    return s;
}
__attribute__((target("avx512f,avx512dq"))) __m512 cosOf16(__m512 x) {
    __m512 s, c;
    sinCosPs16(x, &s, &c);
    return c;
}

struct Twin16Case {
    const char* name;
    void (*sixteen)(const float*, const float*, float*);
};
const Twin16Case kTwins16[] = {
    LOOM_TWIN16("exp", expPs16(x)),        LOOM_TWIN16("tanh", tanhPs16(x)),
    LOOM_TWIN16("log", logPs16(x)),        LOOM_TWIN16("atan", atanPs16(x)),
    LOOM_TWIN16("atan2", atan2Ps16(y, x)), LOOM_TWIN16("sin", sinOf16(x)),
    LOOM_TWIN16("cos", cosOf16(x)),
};

TEST(VectorMath, SixteenLaneTwinsMatchFourLanesBitForBit) {
    if (cpuSimdLevel() < SimdLevel::Avx512) GTEST_SKIP() << "no AVX-512 on this CPU";
    std::mt19937 rng(124);
    std::vector<float> x = sweep(rng, -120.0f, 120.0f, false, 40000);
    const std::vector<float> more = sweep(rng, -1e30f, 1e30f, true, 40000);
    x.insert(x.end(), more.begin(), more.end());
    const std::vector<float> denormal = sweep(rng, 1e-44f, 1e-37f, true, 2000);
    x.insert(x.end(), denormal.begin(), denormal.end());
    for (float v : {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 0.625f, -0.625f, 88.7f, -103.9f, 8192.0f,
                    8193.0f, -9000.5f, 1e9f, 2.4142137f, 0.41421357f, 1.0f})
        x.push_back(v);
    while (x.size() % 16) x.push_back(1.0f);
    const std::vector<float> y(x.rbegin(), x.rend());
    // Same names in the same order as the eight-lane table: its four-lane forms are the truth.
    for (size_t t = 0; t < std::size(kTwins16); ++t) {
        const Twin16Case& tc = kTwins16[t];
        ASSERT_STREQ(tc.name, kTwins[t].name);
        SCOPED_TRACE(tc.name);
        for (size_t i = 0; i < x.size(); i += 16) {
            float r16[16], r4[16];
            tc.sixteen(x.data() + i, y.data() + i, r16);
            for (int q = 0; q < 16; q += 4)
                kTwins[t].four(x.data() + i + q, y.data() + i + q, r4 + q);
            ASSERT_EQ(std::memcmp(r16, r4, sizeof r16), 0)
                << "near x = " << x[i] << ", y = " << y[i];
        }
    }
}

} // namespace
