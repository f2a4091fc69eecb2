#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/cpu_features.h"
#include "audio_io/audio_track.h"
#include "dsp/vector_math.h"
#include "plugin/plugin_instance.h"
#include "render/conform.h"

using namespace loom;

namespace {

struct Instance {
    PluginInstance* p = createInstance(nullptr);
    ~Instance() { destroyInstance(p); }
};

// The plain whole-track method: every analysis frame kept, the whole stretched output
// accumulated, then normalised, resampled and fitted, one bin at a time with the fmod wrap as
// written (the same atan2 and sin/cos lane functions as the stage). The streaming stage must
// match it bit for bit.
std::vector<float> wholeTrackChannel(const PluginInstance& inst, const std::vector<float>& x,
                                     uint64_t n, float t, int32_t e, int32_t rate, uint64_t N) {
    const float kPi = 3.14159265358979323846f, kTwoPi = 6.28318530717958647692f;
    auto wrap = [&](float v) {
        float w = std::fmod(v + kPi, kTwoPi);
        if (w < 0.0f) w += kTwoPi;
        return w - kPi;
    };
    const float p = static_cast<float>(std::pow(2.0, e / 12.0));
    std::vector<float> processed;
    const uint64_t K = (n - 2048) / 512 + 1;
    if ((std::fabs(t - 1.0f) <= 0.02f && e == 0) || K < 2) {
        processed.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
        const float R = t / p;
        uint64_t G = K;
        if (std::fabs(R - 1.0f) > 0.01f)
            G = std::max<uint64_t>(2, static_cast<uint64_t>(std::round(float(K) / R)));
        const uint64_t L = (G + 3) * 512;
        std::vector<float> mag(K * 1025), ph(K * 1025);
        float re[2048], im[2048];
        for (uint64_t k = 0; k < K; ++k) {
            for (int i = 0; i < 2048; ++i) {
                re[i] = x[512 * k + i] * inst.fft.hann[i];
                im[i] = 0.0f;
            }
            fft2048(inst.fft, re, im, false);
            for (int b = 0; b < 1025; ++b)
                mag[k * 1025 + b] = std::sqrt(re[b] * re[b] + im[b] * im[b]);
            vecAtan2(im, re, &ph[k * 1025], 1025);
        }
        std::vector<float> acc(ph.begin(), ph.begin() + 1025), out(L, 0.0f), wsum(L, 0.0f);
        for (uint64_t j = 0; j < G; ++j) {
            const float pos = float(K - 2) * float(j) / float(G - 1);
            int64_t i = static_cast<int64_t>(pos);
            i = std::max<int64_t>(0, std::min<int64_t>(i, int64_t(K) - 2));
            const float f = pos - float(i);
            for (int b = 0; b < 1025; ++b) {
                const float M = (1.0f - f) * mag[i * 1025 + b] + f * mag[(i + 1) * 1025 + b];
                if (j > 0) {
                    // δ in double with ω reduced modulo 2π; the accumulator kept wrapped.
                    const double omegaMod = (b % 4) * (M_PI / 2.0);
                    const double delta =
                        double(ph[(i + 1) * 1025 + b]) - double(ph[i * 1025 + b]) - omegaMod;
                    double wd = std::fmod(delta + M_PI, 2.0 * M_PI);
                    if (wd < 0.0) wd += 2.0 * M_PI;
                    const float w = float(wd - M_PI);
                    acc[b] = wrap(acc[b] + (w + float(omegaMod)));
                }
                float sn, cs;
                vecSinCos(&acc[b], &sn, &cs, 1);
                re[b] = M * cs;
                im[b] = M * sn;
            }
            for (int b = 1; b < 1024; ++b) {
                re[2048 - b] = re[b];
                im[2048 - b] = -im[b];
            }
            im[0] = im[1024] = 0.0f;
            fft2048(inst.fft, re, im, true);
            for (int u = 0; u < 2048; ++u) {
                out[512 * j + u] += inst.fft.hann[u] * re[u];
                wsum[512 * j + u] += inst.fft.hann[u] * inst.fft.hann[u];
            }
        }
        for (uint64_t u = 0; u < L; ++u)
            if (wsum[u] > 0.00001f) out[u] /= std::max(wsum[u], 0.5f);
        if (e == 0) {
            processed = out;
        } else {
            const uint64_t M = std::max<uint64_t>(1, uint64_t(std::round(double(L) / double(p))));
            const uint64_t D = std::max<uint64_t>(M - 1, 1);
            processed.resize(M);
            for (uint64_t k = 0; k < M; ++k) {
                const double P = double(k * (L - 1)) / double(D);
                const uint64_t i = uint64_t(std::floor(P));
                const uint64_t i1 = std::min(i + 1, L - 1);
                const float phi = float(P - double(i));
                processed[k] = (1.0f - phi) * out[i] + phi * out[i1];
            }
        }
    }
    const uint64_t m = processed.size();
    const uint64_t c = std::min<uint64_t>(m / 8, uint64_t(rate) / 12);
    std::vector<float> y(N);
    // Copies of the material every m − c samples, each overlapping the previous one's last c
    // samples with a linear crossfade; the first copy plays from its start.
    const uint64_t period = m < N ? m - c : m;
    for (uint64_t l = 0; l < N; ++l) {
        const uint64_t k = l / period, u = l % period;
        float v = processed[u];
        if (k >= 1 && u < c) {
            const float tau = float(u) / float(c);
            v = (1.0f - tau) * processed[u + period] + tau * processed[u];
        }
        y[l] = v;
    }
    return y;
}

// A stereo test piece: a gliding tone, a second partial and noise, different per channel.
AudioTrack musicLike(size_t n, int rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    AudioTrack t;
    t.sampleRate = rate;
    t.left.resize(n);
    t.right.resize(n);
    double phase1 = 0.0, phase2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double sec = double(i) / rate;
        phase1 += 2.0 * M_PI * (220.0 + 200.0 * std::sin(0.3 * sec)) / rate;
        phase2 += 2.0 * M_PI * 3150.0 / rate;
        t.left[i] = float(0.4 * std::sin(phase1) + 0.1 * std::sin(phase2)) + noise(rng);
        t.right[i] =
            float(0.3 * std::sin(phase1 + 0.5) + 0.15 * std::sin(1.5 * phase2)) + noise(rng);
    }
    return t;
}

} // namespace

TEST(ConformPlan, PitchShiftTable) {
    const int32_t expected[12] = {0, 1, 2, 0, 1, 0, 2, 0, -1, 0, -2, -1};
    for (int32_t key = 0; key < 12; ++key)
        for (int32_t d = 0; d < 12; ++d) {
            const int32_t target = (key + d) % 12;
            EXPECT_EQ(conformPitchShift(key, target, true), expected[d]) << key << "->" << target;
            EXPECT_EQ(conformPitchShift(key, target, false), 0);
        }
    EXPECT_EQ(conformPitchShift(2, 0, true), -2); // D to C: lowered two semitones
    EXPECT_EQ(conformPitchShift(0, 9, true), 0);  // C to A: a minor third
}

TEST(ConformPlan, TempoFactorIsFoldedAndLimited) {
    struct Case {
        float tempo, center, t;
    };
    const Case cases[] = {
        {100, 120, 1.18f}, // 1.2 limited to +18 %
        {60, 120, 1.0f},   // double the tempo counts as in tempo
        {240, 120, 1.0f},  // half as well
        {119, 120, 120.0f / 119.000001f},
        {130, 100, 0.84f}, // 0.769 limited to −16 %
        {87.5f, 100, 100.0f / 87.500001f},
        {100, 140, 0.84f}, // 1.4 > 1.35 is halved to 0.7, then limited
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(conformTempoFactor(c.tempo, c.center), c.t) << c.tempo << " " << c.center;
    }
}

TEST(ConformFit, LoopWithCrossfade) {
    std::vector<float> x(1000);
    for (size_t u = 0; u < x.size(); ++u) x[u] = float(u) + 1.0f;
    std::vector<float> y(2500, -7.0f);
    conformFitToLength(x.data(), 1000, 44100, y.data(), 2500);
    const uint64_t c = 125, period = 875; // c = min(1000 / 8, 44100 / 12)
    for (uint64_t l = 0; l < 2500; ++l) {
        const uint64_t u = l % period;
        if (l >= period && u < c) {
            const float tau = float(u) / float(c);
            ASSERT_EQ(y[l], (1.0f - tau) * x[u + period] + tau * x[u]) << l;
        } else {
            ASSERT_EQ(y[l], x[u]) << l;
        }
    }
    EXPECT_EQ(y[874], x[874]);  // the material plays on into its tail...
    EXPECT_EQ(y[875], x[875]);  // ...which fades out while the start fades in
    EXPECT_EQ(y[1000], x[125]); // plain again once the tail has gone
    EXPECT_EQ(y[2499], x[2499 - 2 * period]);
    // No jump at any seam: neighbouring samples of the ramp differ by at most what the
    // material's own neighbours and the fade step give.
    for (uint64_t l = 1; l < 2500; ++l) ASSERT_LE(std::fabs(y[l] - y[l - 1]), 8.0f) << l;

    // In place (the stage fits its own output) gives the same.
    std::vector<float> z(2500, 0.0f);
    std::copy(x.begin(), x.end(), z.begin());
    conformFitToLength(z.data(), 1000, 44100, z.data(), 2500);
    EXPECT_EQ(z, y);

    // Longer material is cut, without any fade.
    std::vector<float> cut(600);
    conformFitToLength(x.data(), 1000, 44100, cut.data(), 600);
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), x.begin()));
}

TEST(ConformTrack, ShortInputOrZeroLengthGivesSilence) {
    Instance inst;
    struct Case {
        size_t n;
        uint64_t N;
    };
    for (const Case c : {Case{2047, 5000}, Case{0, 100}, Case{100000, 0}}) {
        AudioTrack in = musicLike(c.n, 48000, 1);
        AudioTrack out;
        EXPECT_TRUE(conformTrack(*inst.p, in, 100, 0, 118, 0, c.N, true, out));
        EXPECT_EQ(out.sampleRate, 48000);
        ASSERT_EQ(out.left.size(), c.N);
        ASSERT_EQ(out.right.size(), c.N);
        for (uint64_t i = 0; i < c.N; ++i) ASSERT_EQ(out.left[i], 0.0f);
    }
}

TEST(ConformTrack, InTempoAndKeyPassesThrough) {
    Instance inst;
    const AudioTrack in = musicLike(30000, 44100, 2);
    struct Case {
        float tempo, center;
        int32_t key, target;
        bool allow;
    };
    const Case cases[] = {
        {60, 120, 0, 0, true},   // folded to 1.0
        {119, 120, 3, 3, true},  // within 2 %
        {120, 120, 2, 0, false}, // pitch not allowed
        {120, 120, 0, 7, true},  // a fifth: e = 0
    };
    for (const Case& c : cases) {
        for (uint64_t N : {uint64_t(20000), uint64_t(70000)}) {
            AudioTrack out;
            conformTrack(*inst.p, in, c.tempo, c.key, c.center, c.target, N, c.allow, out);
            std::vector<float> expect(N);
            conformFitToLength(in.left.data(), in.left.size(), 44100, expect.data(), N);
            ASSERT_EQ(out.left, expect) << c.tempo << " " << N;
        }
    }
}

TEST(ConformTrack, StreamingMatchesTheWholeTrackMethodBitForBit) {
    Instance inst;
    const int rate = 44100;
    // 20 s: over 1700 frames, so the ring and the frame cache wrap hundreds of times.
    const AudioTrack in = musicLike(size_t(rate) * 20, rate, 3);
    struct Case {
        const char* what;
        float tempo, center;
        int32_t key, target;
        double lengthFactor; // N relative to the input length
    };
    const Case cases[] = {
        {"+18 % tempo, cut", 100, 118, 0, 0, 0.7},
        {"+18 % tempo, looped", 100, 118, 0, 0, 1.3},
        {"-16 % tempo, looped", 119, 100, 5, 5, 1.5},
        {"-2 semitones", 120, 120, 2, 0, 1.0},
        {"+1 semitone and +6 % tempo (G = K)", 100, 106, 0, 1, 1.2},
        {"-1 semitone and -10 % tempo", 120, 108, 1, 0, 0.9},
    };
    // Every lane width this machine has: four always, eight with AVX2, sixteen with AVX-512.
    std::vector<int> widths;
    for (int level = 0; level <= static_cast<int>(cpuSimdLevel()); ++level)
        widths.push_back(simdLanes(static_cast<SimdLevel>(level)));
    const SimdLevel capBefore = simdCap();
    for (const Case& c : cases) {
        const uint64_t N = uint64_t(c.lengthFactor * double(in.left.size()));
        const float t = conformTempoFactor(c.tempo, c.center);
        const int32_t e = conformPitchShift(c.key, c.target, true);
        const std::vector<float> refL =
            wholeTrackChannel(*inst.p, in.left, in.left.size(), t, e, rate, N);
        const std::vector<float> refR =
            wholeTrackChannel(*inst.p, in.right, in.right.size(), t, e, rate, N);
        for (const int lanes : widths) {
            capSimdLevel(lanes > 8   ? SimdLevel::Avx512
                         : lanes > 4 ? SimdLevel::Avx2
                                     : SimdLevel::Sse2);
            AudioTrack out;
            ASSERT_TRUE(
                conformTrack(*inst.p, in, c.tempo, c.key, c.center, c.target, N, true, out));
            ASSERT_EQ(out.left.size(), N) << c.what;
            size_t diffs = 0;
            for (uint64_t i = 0; i < N; ++i) {
                diffs += std::memcmp(&out.left[i], &refL[i], sizeof(float)) != 0;
                diffs += std::memcmp(&out.right[i], &refR[i], sizeof(float)) != 0;
            }
            EXPECT_EQ(diffs, 0u) << c.what << ", " << lanes << " lanes";
        }
    }
    capSimdLevel(capBefore);
}

TEST(ConformTrack, StretchesByTheTempoFactorAndShiftsThePitch) {
    Instance inst;
    const int rate = 44100;
    AudioTrack in;
    in.sampleRate = rate;
    const size_t n = size_t(rate) * 10;
    for (size_t i = 0; i < n; ++i) {
        const float v = float(0.5 * std::sin(2.0 * M_PI * 440.0 * i / rate));
        in.left.push_back(v);
        in.right.push_back(v);
    }
    // Zero crossings per second over the middle of the output give the frequency.
    auto frequency = [&](const std::vector<float>& y, size_t from, size_t to) {
        size_t crossings = 0;
        for (size_t i = from + 1; i < to; ++i) crossings += (y[i - 1] < 0) != (y[i] < 0);
        return crossings * 0.5 * rate / double(to - from);
    };
    struct Case {
        float tempo, center;
        int32_t key, target;
        double hz;
    };
    const Case cases[] = {
        {100, 118, 0, 0, 440.0},              // tempo only: the pitch stays
        {120, 120, 2, 0, 440.0 * 0.8908987},  // D to C: two semitones down
        {120, 120, 11, 0, 440.0 * 1.0594631}, // B to C: one up
        {100, 118, 2, 0, 440.0 * 0.8908987},  // both at once
    };
    for (const Case& c : cases) {
        AudioTrack out;
        conformTrack(*inst.p, in, c.tempo, c.key, c.center, c.target, n * 2, true, out);
        EXPECT_NEAR(frequency(out.left, rate * 2, rate * 6), c.hz, c.hz * 0.003) << c.key;
    }
}

TEST(ConformTrack, TrebleSineKeepsALowNoiseFloorLateInTheTrack) {
    // A float phase accumulator left to grow loses the phase of high bins within a minute;
    // kept wrapped, a 15 kHz sine stretched by 1.1 stays clean after 90 s.
    Instance inst;
    const int rate = 44100;
    const size_t n = size_t(rate) * 104;
    AudioTrack in;
    in.sampleRate = rate;
    in.left.resize(n);
    for (size_t i = 0; i < n; ++i)
        in.left[i] = float(0.5 * std::sin(2.0 * M_PI * 15000.0 * double(i) / rate));
    in.right = in.left;
    const uint64_t N = uint64_t(rate) * 93;
    AudioTrack out;
    conformTrack(*inst.p, in, 100, 0, 110, 0, N, true, out); // t = 1.1
    // Blackman-Harris window (side lobes below −92 dB) on 16384 samples from 90 s on.
    const size_t W = 16384, start = size_t(rate) * 90;
    std::vector<double> w(W);
    for (size_t i = 0; i < W; ++i) {
        const double a = 2.0 * M_PI * double(i) / double(W - 1);
        w[i] =
            0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    }
    const double binHz = double(rate) / double(W);
    double peak = 0.0, floorLevel = 0.0;
    for (int k = int(13000 / binHz); k <= int(17000 / binHz); ++k) {
        std::complex<double> sum = 0.0;
        const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * k / double(W));
        std::complex<double> rot = 1.0;
        for (size_t i = 0; i < W; ++i) {
            sum += rot * (w[i] * out.left[start + i]);
            rot *= step;
        }
        const double mag = std::abs(sum);
        if (std::fabs(k * binHz - 15000.0) < 60.0)
            peak = std::max(peak, mag);
        else
            floorLevel = std::max(floorLevel, mag);
    }
    const double db = 20.0 * std::log10(floorLevel / peak);
    EXPECT_LT(db, -90.0) << "noise around the partial at 90 s: " << db << " dB";
}

TEST(ConformTrack, StopCheckAbandonsWithSilence) {
    Instance inst;
    const AudioTrack in = musicLike(44100 * 5, 44100, 4);
    int calls = 0;
    AudioTrack out;
    const bool done = conformTrack(*inst.p, in, 100, 0, 118, 0, 44100 * 5, true, out,
                                   [&] { return ++calls > 10; });
    EXPECT_FALSE(done);
    ASSERT_EQ(out.left.size(), 44100u * 5);
    for (float v : out.right) ASSERT_EQ(v, 0.0f);

    // A check that never fires changes nothing.
    AudioTrack a, b;
    conformTrack(*inst.p, in, 100, 2, 118, 0, 44100 * 6, true, a, [] { return false; });
    conformTrack(*inst.p, in, 100, 2, 118, 0, 44100 * 6, true, b);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}
