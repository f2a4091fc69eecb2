/*
 * Tests the band split, the trim gain, the band level matching and the mastering on synthetic
 * sines and noise. Two kinds of check work together: frozen scalar versions of the split, trim and
 * mastering demand identical results, while other tests compare against filter theory, target
 * levels and limits. The split is also run at each vector width the CPU offers. The frozen
 * mastering calls the frozen split, so a change to that one moves the expected values of both.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"
#include "dsp/biquad.h"
#include "dsp/cpu_features.h"
#include "reference/simd_cap.h"
#include "render/bands_mastering.h"
#include "test_support.h"

using namespace loom;

namespace {

// A rightSign of -1 puts the channels in opposite phase, so their mono sum is zero and the whole
// signal lies in the side.
AudioTrack sineTrack(double hz, double amp, int rate, size_t n, double rightSign = 1.0) {
    AudioTrack t;
    t.sampleRate = rate;
    t.left.resize(n);
    t.right.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * i / rate));
        t.left[i] = v;
        t.right[i] = static_cast<float>(rightSign) * v;
    }
    return t;
}

// Left and right draw in turn from one generator, so the seed fixes both channels, and a longer
// track begins with the same samples as a shorter one.
AudioTrack noiseTrack(double amp, int rate, size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    AudioTrack t;
    t.sampleRate = rate;
    for (size_t i = 0; i < n; ++i) {
        t.left.push_back(static_cast<float>(amp) * u(rng));
        t.right.push_back(static_cast<float>(amp) * u(rng));
    }
    return t;
}

// Squared magnitude of a bilinear fourth-order Butterworth run forward and backward.
double lowpassPowerGain(double f, double fc, double rate) {
    // The tangents account for the bilinear transform's frequency warping. Filtering twice
    // multiplies the magnitude by itself, so this squared response is the amplitude gain to
    // expect: 0.5 at the cut-off, about 0.996 at half of it.
    const double r = std::tan(M_PI * f / rate) / std::tan(M_PI * fc / rate);
    return 1.0 / (1.0 + std::pow(r, 8));
}
double highpassPowerGain(double f, double fc, double rate) {
    // The ratio is turned over compared with the low-pass, so an octave below the cut-off leaves
    // roughly 1/257 of the amplitude.
    const double r = std::tan(M_PI * fc / rate) / std::tan(M_PI * f / rate);
    return 1.0 / (1.0 + std::pow(r, 8));
}

// Largest |band[i] − g·x[i]| over the middle half (away from the filter's start-up at both ends).
double maxDeviation(const std::vector<float>& band, const std::vector<float>& x, double g) {
    double worst = 0.0;
    for (size_t i = x.size() / 4; i < 3 * x.size() / 4; ++i)
        worst = std::max(worst, std::fabs(band[i] - g * x[i]));
    return worst;
}

using TempDir = testsupport::TempFolder;

} // namespace

TEST(SplitThreeBands, BandsAddBackToTheInput) {
    struct Case {
        const char* what;
        AudioTrack track;
    };
    std::vector<Case> cases = {
        {"noise 44.1k", noiseTrack(0.8, 44100, 50000, 1)},
        {"noise 48k", noiseTrack(0.8, 48000, 50000, 2)},
        {"noise 8k", noiseTrack(0.8, 8000, 20000, 3)},
        {"bass sine", sineTrack(55.0, 0.9, 44100, 30000)},
        {"treble sine", sineTrack(9000.0, 0.9, 44100, 30000, -1.0)},
        {"single sample", noiseTrack(0.5, 44100, 1, 4)},
    };
    for (const Case& c : cases) {
        AudioTrack low, mid, high;
        splitThreeBands(c.track, low, mid, high);
        ASSERT_EQ(low.left.size(), c.track.left.size()) << c.what;
        ASSERT_EQ(high.right.size(), c.track.right.size()) << c.what;
        EXPECT_EQ(mid.sampleRate, c.track.sampleRate) << c.what;
        double worst = 0.0;
        for (size_t i = 0; i < c.track.left.size(); ++i) {
            worst = std::max(worst, std::fabs(double(low.left[i]) + mid.left[i] + high.left[i] -
                                              c.track.left[i]));
            worst = std::max(worst, std::fabs(double(low.right[i]) + mid.right[i] + high.right[i] -
                                              c.track.right[i]));
        }
        // mid is x − low − high in float: two roundings of values below ~2.
        EXPECT_LE(worst, 4.0 * 2.4e-7) << c.what;
    }
}

// The split as it was first written: one scalar biquad at a time, low and high filtered into
// their arrays, then run backward in place, then mid = x − low − high. The render's version
// must give these bits.
void frozenSplitThreeBands(const AudioTrack& in, AudioTrack& low, AudioTrack& mid,
                           AudioTrack& high) {
    // The shorter channel sets the length of all six output arrays.
    const size_t n = std::min(in.left.size(), in.right.size());
    Biquad la, lb, ha, hb;
    // The two Q values are those of the second-order sections of a fourth-order Butterworth
    // filter, 1 / (2 cos(π/8)) and 1 / (2 cos(3π/8)). Both sections need the same cut-off.
    designLowpass(la, 140.0, in.sampleRate, 0.5411961);
    designLowpass(lb, 140.0, in.sampleRate, 1.30656296);
    designHighpass(ha, 4200.0, in.sampleRate, 0.5411961);
    designHighpass(hb, 4200.0, in.sampleRate, 1.30656296);
    for (AudioTrack* t : {&low, &mid, &high}) {
        t->sampleRate = in.sampleRate;
        t->left.assign(n, 0.0f);
        t->right.assign(n, 0.0f);
    }
    // The filters come in by value, so each pass starts from the designed state. Taken by
    // reference, the backward pass would begin with what the forward pass left behind.
    auto cascade = [](Biquad a, Biquad b, std::vector<float>& v, bool backward) {
        const size_t m = v.size();
        for (size_t k = 0; k < m; ++k) {
            // Running from the last sample to the first cancels the phase shift of the forward
            // pass, which is why the bands line up with the input.
            const size_t i = backward ? m - 1 - k : k;
            const float y1 = float(biquadProcess(a, v[i]));
            v[i] = float(biquadProcess(b, y1));
        }
    };
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<float>& x = ch == 0 ? in.left : in.right;
        std::vector<float>& lo = ch == 0 ? low.left : low.right;
        std::vector<float>& hi = ch == 0 ? high.left : high.right;
        std::vector<float>& mi = ch == 0 ? mid.left : mid.right;
        std::copy(x.begin(), x.begin() + long(n), lo.begin());
        std::copy(x.begin(), x.begin() + long(n), hi.begin());
        cascade(la, lb, lo, false);
        cascade(la, lb, lo, true);
        cascade(ha, hb, hi, false);
        cascade(ha, hb, hi, true);
        // Subtract in this order: x - (lo + hi) can round differently and would break the bit
        // comparison.
        for (size_t i = 0; i < n; ++i) mi[i] = x[i] - lo[i] - hi[i];
    }
}

TEST(SplitThreeBands, SameBitsAsTheScalarFilters) {
    // Needs at least 9001 samples per channel. Spikes at neighbouring indices, and at the same
    // index with different values, show whether one channel's reset leaks into the other.
    auto withSpikes = [](AudioTrack t) {
        // Non-finite samples reset a filter's state: each lane on its own.
        t.left[300] = std::numeric_limits<float>::infinity();
        t.right[301] = std::numeric_limits<float>::quiet_NaN();
        t.left[9000] = -std::numeric_limits<float>::infinity();
        t.right[9000] = 3.0e38f;
        return t;
    };
    struct Case {
        const char* what;
        AudioTrack track;
    };
    std::vector<Case> cases = {
        {"noise 44.1k", noiseTrack(0.8, 44100, 120000, 11)},
        {"noise 96k", noiseTrack(0.3, 96000, 50000, 12)},
        {"noise 8k", noiseTrack(0.9, 8000, 20000, 13)},
        {"loud bass", sineTrack(40.0, 30.0, 48000, 40000, -1.0)},
        {"non-finite samples", withSpikes(noiseTrack(0.5, 44100, 20000, 14))},
        {"one sample", noiseTrack(0.5, 22050, 1, 15)},
    };
    // Here the left channel is the shorter one, by a single sample, so the common length is 2999.
    AudioTrack uneven = noiseTrack(0.5, 44100, 3000, 16);
    uneven.left.resize(2999);
    cases.push_back({"unequal channels", uneven});
    // Every form at every width the CPU runs.
    std::vector<std::pair<Case*, SimdLevel>> runs;
    // The runs hold pointers into cases, so nothing may be added to cases from here on: growing
    // the vector could move its elements.
    for (Case& c : cases)
        for (int level = 0; level < simdLevelCount(); ++level)
            runs.push_back({&c, static_cast<SimdLevel>(level)});
    for (auto [cp, level] : runs) {
        const Case& c = *cp;
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(simdLevelName(level));
        AudioTrack wl, wm, wh, gl, gm, gh;
        frozenSplitThreeBands(c.track, wl, wm, wh);
        // im and pm start as copies of the input because their functions take the input there and
        // leave the mid band in its place.
        AudioTrack tl, th, im = c.track, il, ih;
        AudioTrack pm = c.track, pl, ph, ql, qh;
        // The second track's output arrays arrive longer than needed and hold stale values.
        ql.left.assign(c.track.left.size() + 5, 7.0f);
        qh.right.assign(3, 7.0f);
        // Only the tested splits run under the width cap; the wanted bands were computed before
        // it.
        atSimdLevel(level, [&] {
            splitThreeBands(c.track, gl, gm, gh);
            // The two-band form and the in-place one (mid written over the input) give the
            // same.
            splitLowAndHigh(c.track, tl, th);
            splitThreeBandsInPlace(im, il, ih);
            // Both at once (each track's channels on one core where the CPU has AVX2).
            splitBandMixInputs(pm, pl, ph, c.track, ql, qh);
        });
        for (auto [got, want] : {std::pair{&gl, &wl},
                                 {&gm, &wm},
                                 {&gh, &wh},
                                 {&tl, &wl},
                                 {&th, &wh},
                                 {&im, &wm},
                                 {&il, &wl},
                                 {&ih, &wh},
                                 {&pm, &wm},
                                 {&pl, &wl},
                                 {&ph, &wh},
                                 {&ql, &wl},
                                 {&qh, &wh}}) {
            EXPECT_EQ(got->sampleRate, want->sampleRate);
            ASSERT_EQ(got->left.size(), want->left.size());
            ASSERT_EQ(got->right.size(), want->right.size());
            // Compares bytes, not values: NaN never equals itself, and 0 equals -0, so a float
            // comparison would fail on matching NaNs and miss a changed sign of zero.
            EXPECT_EQ(0, std::memcmp(got->left.data(), want->left.data(),
                                     want->left.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(got->right.data(), want->right.data(),
                                     want->right.size() * sizeof(float)));
        }
    }
}

TEST(SplitThreeBands, ZeroPhaseBandsFollowTheSquaredButterworthResponse) {
    struct Case {
        int rate;
        double hz;
        int band; // 0 low, 2 high
        double fc;
    };
    const Case cases[] = {
        {44100, 140.0, 0, 140.0},
        {44100, 70.0, 0, 140.0},
        {44100, 280.0, 0, 140.0},
        {44100, 4200.0, 2, 4200.0},
        {44100, 8400.0, 2, 4200.0},
        {44100, 2100.0, 2, 4200.0},
        {48000, 140.0, 0, 140.0},
        // At 8 kHz the high-pass cut-off is clamped to 0.45 × 8000 = 3600 Hz.
        {8000, 3600.0, 2, 3600.0},
        {8000, 140.0, 0, 140.0},
    };
    for (const Case& c : cases) {
        // Two seconds of signal, of which maxDeviation looks at the middle one. The slow 140 Hz
        // filter has half a second to settle at either end.
        const AudioTrack x = sineTrack(c.hz, 0.5, c.rate, static_cast<size_t>(c.rate) * 2);
        AudioTrack low, mid, high;
        splitThreeBands(x, low, mid, high);
        // For example, 280 Hz against the 140 Hz low-pass gives a gain near 0.004, and 70 Hz gives
        // nearly 1.
        const double g = c.band == 0 ? lowpassPowerGain(c.hz, c.fc, c.rate)
                                     : highpassPowerGain(c.hz, c.fc, c.rate);
        const AudioTrack& band = c.band == 0 ? low : high;
        // Sample by sample, not only in level: a phase shift would show up here.
        EXPECT_LE(maxDeviation(band.left, x.left, g), 0.004) << c.rate << " Hz, " << c.hz;
        EXPECT_LE(maxDeviation(band.right, x.right, g), 0.004) << c.rate << " Hz, " << c.hz;
    }
}

TEST(SplitThreeBands, ConstantSignalGoesToTheLowBand) {
    AudioTrack dc;
    dc.sampleRate = 44100;
    dc.left.assign(44100 * 3, 0.5f);
    dc.right.assign(44100 * 3, -0.25f);
    AudioTrack low, mid, high;
    splitThreeBands(dc, low, mid, high);
    // A constant has frequency zero, where the low-pass gain is 1 and the high-pass gain is 0.
    // With g = 0 the second check is simply the largest sample left in the high band.
    EXPECT_LE(maxDeviation(low.left, dc.left, 1.0), 1e-4);
    EXPECT_LE(maxDeviation(high.right, dc.right, 0.0), 1e-6);
}

TEST(SplitThreeBands, EmptyAndUnequalInputs) {
    AudioTrack empty;
    empty.sampleRate = 22050;
    // The outputs arrive holding ten samples at another rate, so the test shows that old contents
    // and rate are replaced, not kept.
    AudioTrack low = noiseTrack(1, 44100, 10, 5), mid = low, high = low;
    splitThreeBands(empty, low, mid, high);
    EXPECT_TRUE(low.left.empty() && mid.right.empty() && high.left.empty());
    EXPECT_EQ(high.sampleRate, 22050);

    AudioTrack uneven = noiseTrack(0.5, 44100, 1000, 6);
    uneven.right.resize(700);
    splitThreeBands(uneven, low, mid, high);
    EXPECT_EQ(low.left.size(), 700u);
    EXPECT_EQ(mid.right.size(), 700u);
}

// The trim as first written (one pass per gain) must give the same bits.
void frozenApplyTrimGain(bool autoRms, AudioTrack& track, float trimDb) {
    const size_t n = std::min(track.left.size(), track.right.size());
    if (n == 0) return;
    const float* l = track.left.data();
    const float* r = track.right.data();
    if (autoRms) {
        // The quartile is estimated from evenly spaced samples: 50000 samples give a step of 6.
        // Short tracks use a step of 1, since the division then yields 0.
        const size_t step = std::max<size_t>(n / 8192, 1);
        std::vector<float> sampled;
        sampled.reserve(n / step + 1);
        for (size_t i = 0; i < n; i += step) sampled.push_back(std::fabs((l[i] + r[i]) * 0.5f));
        // Lower quartile by selection: at most ~8193 values, no full sort needed.
        const size_t rank = sampled.size() / 4;
        std::nth_element(sampled.begin(), sampled.begin() + rank, sampled.end());
        // The small margin works with the strict comparison below: samples at the quartile value
        // itself stay out, and in a silent track nothing passes.
        const float gate = sampled[rank] + 1e-6f;

        double sum = 0.0;
        uint64_t count = 0;
        for (size_t i = 0; i < n; ++i) {
            // Measures the mono sum, so parts where the channels cancel count as quiet even if
            // each channel is loud.
            const float m = (l[i] + r[i]) * 0.5f;
            if (std::fabs(m) > gate) {
                sum += static_cast<double>(m) * m;
                ++count;
            }
        }
        // With nothing above the gate the assumed level is 0.12, which makes the gain about 1.33
        // and avoids dividing zero by zero.
        const float rms =
            count > 0 ? std::sqrt(static_cast<float>(sum / static_cast<double>(count))) : 0.12f;
        const float g = 0.16f / (rms + 1e-6f);
        // The gain covers each channel's full length, including a longer channel's tail that the
        // measurement left out.
        for (float& v : track.left) v *= g;
        for (float& v : track.right) v *= g;
    }
    // Decibels to amplitude: -6 dB gives about 0.501 and 0 dB gives exactly 1. This is a second
    // multiplication after the automatic gain; folding both into one factor could round
    // differently.
    const float g = std::pow(10.0f, trimDb / 20.0f);
    for (float& v : track.left) v *= g;
    for (float& v : track.right) v *= g;
}

TEST(ApplyTrimGain, SameBitsAsTheFirstForm) {
    // The tail of 2000 left samples has no partner, so it shows whether the gain reaches beyond
    // the common length.
    AudioTrack uneven = noiseTrack(0.3, 44100, 9000, 31);
    uneven.right.resize(7000);
    const struct {
        bool autoRms;
        float trimDb;
        AudioTrack track;
    } cases[] = {
        {true, 0.0f, noiseTrack(0.7, 44100, 50000, 32)},
        {true, -7.5f, sineTrack(220.0, 0.05, 48000, 30000)},
        {false, 3.3f, noiseTrack(0.7, 44100, 20000, 33)},
        {true, 2.0f, uneven},
    };
    for (const auto& c : cases) {
        AudioTrack want = c.track, got = c.track;
        frozenApplyTrimGain(c.autoRms, want, c.trimDb);
        applyTrimGain(c.autoRms, got, c.trimDb);
        EXPECT_EQ(got.left, want.left) << c.autoRms << " " << c.trimDb;
        EXPECT_EQ(got.right, want.right) << c.autoRms << " " << c.trimDb;
    }
}

TEST(ApplyTrimGain, SwitchOffAppliesOnlyTheTrim) {
    const AudioTrack x = noiseTrack(0.7, 44100, 5000, 7);
    struct Case {
        float db;
        float factor;
    };
    // Each factor is 10^(dB / 20), rounded to float precision: -12 dB gives 0.2511886.
    for (const Case c : {Case{0.0f, 1.0f}, Case{-12.0f, 0.2511886f}, Case{6.0f, 1.9952623f}}) {
        AudioTrack t = x;
        applyTrimGain(false, t, c.db);
        for (size_t i = 0; i < x.left.size(); ++i) {
            if (c.db == 0.0f) {
                ASSERT_EQ(t.left[i], x.left[i]); // bit for bit
                ASSERT_EQ(t.right[i], x.right[i]);
            } else {
                ASSERT_NEAR(t.left[i], x.left[i] * c.factor, 1e-6) << c.db;
            }
        }
    }
}

TEST(ApplyTrimGain, AutoRmsIgnoresPassagesBelowTheLowerQuartile) {
    // 30 % of the track sits at a constant 0.001 (a quiet intro), the rest is a loud sine.
    const size_t n = 200000, quiet = 60000;
    AudioTrack t = sineTrack(220.0, 0.5, 44100, n);
    // 30 % is more than a quarter, so the quartile falls among the 0.001 samples. The gate then
    // sits just above 0.001 and shuts them out of the RMS.
    for (size_t i = 0; i < quiet; ++i) t.left[i] = t.right[i] = 0.001f;
    applyTrimGain(true, t, 0.0f);
    double sum = 0.0;
    // Sums the loud part alone; including the quiet 30 % would pull the RMS below the target.
    for (size_t i = quiet; i < n; ++i) sum += double(t.left[i]) * t.left[i];
    // The loud part alone reaches 0.16 RMS (only its zero crossings fall under the gate).
    EXPECT_NEAR(std::sqrt(sum / double(n - quiet)), 0.16, 0.16 * 0.005);

    // A plain sine: its gated RMS (samples above the lower quartile of |x|, found here by a
    // full sort) becomes 0.16 before the −6 dB trim.
    AudioTrack louder = sineTrack(220.0, 0.5, 44100, n);
    applyTrimGain(true, louder, -6.0f);
    std::vector<float> mags;
    for (size_t i = 0; i < n; ++i) mags.push_back(std::fabs(louder.left[i]));
    std::vector<float> sorted = mags;
    std::sort(sorted.begin(), sorted.end());
    // The gate is found again on the processed samples. One common gain doesn't change their
    // order, so the quartile picks out practically the same samples as before it.
    const float gate = sorted[sorted.size() / 4];
    double s2 = 0.0;
    size_t count = 0;
    for (float v : mags)
        if (v > gate) {
            s2 += double(v) * v;
            ++count;
        }
    // 0.5011872 is -6 dB as a factor, so the expected RMS is about 0.0802, within half a percent.
    EXPECT_NEAR(std::sqrt(s2 / double(count)), 0.16 * 0.5011872, 0.16 * 0.5 * 0.005);
}

TEST(ApplyTrimGain, SilentAndEmptyTracksStayAsTheyAre) {
    AudioTrack silent;
    silent.left.assign(20000, 0.0f);
    silent.right.assign(20000, 0.0f);
    // Nothing passes the gate here, so the gain has to stay finite: an infinite one times zero
    // would give NaN.
    applyTrimGain(true, silent, 12.0f);
    for (size_t i = 0; i < silent.left.size(); ++i) ASSERT_EQ(silent.left[i], 0.0f);
    AudioTrack empty;
    applyTrimGain(true, empty, 3.0f);
    EXPECT_TRUE(empty.left.empty());
}

TEST(MatchBandRms, MovesHalfwayWithinTheClamp) {
    struct Case {
        double ampA, ampB, gA, gB;
    };
    const Case cases[] = {
        {1.0, 0.1, 0.55, 1.65}, // ten times louder: 5.5 clamped
        {0.2, 0.1, 0.75, 1.5},  // halfway: mean 0.15 of the RMS
        {0.3, 0.3, 1.0, 1.0},
        {0.05, 0.5, 1.65, 0.55},
    };
    // Both tracks are scaled copies of one noise signal, so their RMS ratio is the ratio of the
    // amplitudes. For 0.2 and 0.1 the mean is 0.15, hence gains of 0.75 and 1.5.
    const AudioTrack unit = noiseTrack(1.0, 44100, 40000, 8);
    for (const Case& c : cases) {
        AudioTrack a = unit, b = unit;
        for (auto* ch : {&a.left, &a.right})
            for (float& v : *ch) v *= float(c.ampA);
        for (auto* ch : {&b.left, &b.right})
            for (float& v : *ch) v *= float(c.ampB);
        const AudioTrack a0 = a, b0 = b;
        matchBandRms(a, b);
        for (size_t i = 0; i < 1000; ++i) {
            // The tolerance grows with the sample, and the small constant covers samples close to
            // zero.
            ASSERT_NEAR(a.left[i], a0.left[i] * c.gA, 1e-5 * std::fabs(a0.left[i]) + 1e-9);
            ASSERT_NEAR(b.right[i], b0.right[i] * c.gB, 1e-5 * std::fabs(b0.right[i]) + 1e-9);
        }
    }
}

TEST(MatchBandRms, OnlyTheCommonLengthChanges) {
    // The levels differ tenfold so that the gain is clearly not 1; otherwise sample 599 could stay
    // equal and the length check would prove nothing.
    AudioTrack a = noiseTrack(1.0, 44100, 1000, 9), b = noiseTrack(0.1, 44100, 600, 10);
    const AudioTrack a0 = a;
    matchBandRms(a, b);
    EXPECT_NE(a.left[599], a0.left[599]);
    for (size_t i = 600; i < 1000; ++i) ASSERT_EQ(a.left[i], a0.left[i]);
    AudioTrack empty;
    matchBandRms(a, empty); // nothing to match against
    EXPECT_EQ(a.left.size(), 1000u);
}

// Mastering as it was first written (three band arrays, one channel after the other), file
// writing left out: the render's version must give these bits.
void frozenMasterInPlace(AudioTrack& master, int32_t presetIndex) {
    const size_t n = std::min(master.left.size(), master.right.size());
    // Leaves an empty master untouched before the divisions by n.
    if (n == 0) return;
    // A longer channel's tail would otherwise leave unlimited: the master is n samples long.
    master.left.resize(n);
    master.right.resize(n);

    for (std::vector<float>* ch : {&master.left, &master.right}) {
        double sum = 0.0;
        for (float& v : *ch) {
            // Has to happen before summing: a single NaN would make the mean NaN, and subtracting
            // it would spread NaN over the whole channel.
            if (!std::isfinite(v)) v = 0.0f;
            sum += v;
        }
        const float mean = static_cast<float>(sum / static_cast<double>(n));
        for (float& v : *ch) v -= mean;
    }

    // The profile supplies the band gains, the side width and the target RMS used below.
    const MasteringProfile& prof = masteringProfileFor(presetIndex);
    AudioTrack low, mid, high;
    frozenSplitThreeBands(master, low, mid, high);

    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const float cL = prof.midBandGain * mid.left[i] + prof.highBandGain * high.left[i];
        const float cR = prof.highBandGain * high.right[i] + prof.midBandGain * mid.right[i];
        // Splits mid and high bands into mono and side. With sideWidth 1, m + s gives back cL and
        // m - s gives cR; a larger value widens the image. The low band is added as a mono sum, so
        // it has no side part.
        const float m = (cL + cR) * 0.5f;
        const float s = (cL - cR) * 0.5f * prof.sideWidth;
        const float lo = (low.left[i] + low.right[i]) * 0.5f * prof.lowBandGain;
        const float left = s + m + lo;
        const float right = m - s + lo;
        master.left[i] = left;
        master.right[i] = right;
        // Adds up the mean of the two channels' squares, so the RMS below is that of the stereo
        // signal before gain and limiting.
        sum += (static_cast<double>(left) * left + static_cast<double>(right) * right) * 0.5;
    }
    low = AudioTrack();
    mid = AudioTrack();
    high = AudioTrack();

    const float rms = std::sqrt(static_cast<float>(sum / static_cast<double>(n)));
    // The cap keeps a quiet master from being raised by more than 1.85, and the 1e-9 keeps silence
    // from dividing by zero.
    const float gain = std::min(prof.targetRms / (rms + 1e-9f), 1.85f);
    constexpr float kKnee = 0.78f;
    constexpr float kRange = 0.14000005f; // knee to ceiling
    for (std::vector<float>* ch : {&master.left, &master.right}) {
        for (float& v : *ch) {
            float x = gain * v;
            const float a = std::fabs(x);
            // Samples up to the knee pass unchanged. Above it tanh starts with slope 1, so the
            // curve has no kink: a level of 0.92 becomes 0.78 + 0.14 × tanh(1), about 0.887.
            if (a > kKnee) {
                const float sign = x >= 0.0f ? 1.0f : -1.0f;
                x = sign * (kKnee + kRange * std::tanh((a - kKnee) / kRange));
            }
            // kRange is a hair over 0.14, so the curve could end just past 0.92; the clamp makes
            // the ceiling exact.
            v = std::clamp(x, -0.92f, 0.92f);
        }
    }
}

TEST(MasterAndWrite, SameBitsAsTheFirstForm) {
    AudioTrack spiky = noiseTrack(0.4, 44100, 30000, 21);
    spiky.left[10] = std::numeric_limits<float>::quiet_NaN();
    spiky.right[20000] = -std::numeric_limits<float>::infinity();
    AudioTrack offset = sineTrack(3000.0, 2.5, 48000, 40000, -1.0); // limiter and clamp at work
    // The offset is on the left channel only, so the mean has to be removed per channel.
    for (float& v : offset.left) v += 0.3f;
    AudioTrack uneven = noiseTrack(0.2, 44100, 5000, 22);
    uneven.left.resize(4000);
    const struct {
        const char* what;
        AudioTrack track;
        int32_t preset;
    } cases[] = {
        {"noise with non-finite samples", spiky, 0},
        {"loud treble with DC", offset, 13},
        {"unequal channels", uneven, 99},
        {"one sample", noiseTrack(0.5, 44100, 1, 23), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AudioTrack want = c.track, got = c.track;
        frozenMasterInPlace(want, c.preset);
        // With an empty path the call returns false but still masters the track in place, which is
        // what the comparison needs.
        EXPECT_FALSE(masterAndWrite(got, "", c.preset));
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.right, want.right);
    }
}

TEST(MasterAndWrite, NeverBeyondTheCeilingAndNonFiniteRemoved) {
    // Goes one step past 0 to 13 at each end, so out-of-range presets meet the ceiling too. The
    // seed moves with the preset, giving each its own noise.
    for (int preset = -1; preset <= 14; ++preset) {
        AudioTrack m = noiseTrack(3.0, 44100, 30000, 11 + preset);
        m.left[100] = std::nanf("");
        m.right[200] = INFINITY;
        m.left[300] = -INFINITY;
        EXPECT_FALSE(masterAndWrite(m, "", preset)); // no path: mastered, nothing written
        ASSERT_EQ(m.left.size(), 30000u);
        for (size_t i = 0; i < m.left.size(); ++i) {
            ASSERT_TRUE(std::isfinite(m.left[i]) && std::isfinite(m.right[i])) << i;
            ASSERT_LE(std::fabs(m.left[i]), 0.92f) << preset;
            ASSERT_LE(std::fabs(m.right[i]), 0.92f) << preset;
        }
    }
}

TEST(MasterAndWrite, ReachesEachPresetsTargetBelowTheKnee) {
    // A mono 1 kHz sine lives in the mid band only: out ≈ gain × midBandGain × x.
    for (int preset = 0; preset < 14; ++preset) {
        const MasteringProfile& p = masteringProfileFor(preset);
        AudioTrack m = sineTrack(1000.0, 0.4, 44100, 88200);
        masterAndWrite(m, "", preset);
        double sum = 0.0;
        // The middle second holds 1000 whole cycles of the sine, so no part cycle disturbs the
        // RMS, and the filters' start-up at both ends stays outside.
        for (size_t i = 22050; i < 66150; ++i) sum += double(m.left[i]) * m.left[i];
        EXPECT_NEAR(std::sqrt(sum / 44100.0), p.targetRms, p.targetRms * 0.01) << preset;
    }
    // Quiet master: the gain stops at 1.85 and the samples pass the limiter unchanged.
    AudioTrack quiet = sineTrack(1000.0, 0.05 * std::sqrt(2.0), 44100, 88200);
    masterAndWrite(quiet, "", 0);
    float peak = 0.0f;
    for (size_t i = 22050; i < 66150; ++i) peak = std::max(peak, std::fabs(quiet.left[i]));
    // The expected peak is about 0.147, well under the knee at 0.78, so the limiter plays no part.
    EXPECT_NEAR(peak, 1.85 * 1.12 * 0.05 * std::sqrt(2.0), 0.002);
}

TEST(MasterAndWrite, PresetsNineTenAndOutOfRangeAgree) {
    const AudioTrack x = noiseTrack(0.6, 44100, 20000, 12);
    AudioTrack ref = x;
    masterAndWrite(ref, "", 9);
    for (int preset : {10, -1, 14, 99, -2147483647}) {
        AudioTrack m = x;
        masterAndWrite(m, "", preset);
        ASSERT_EQ(m.left, ref.left) << preset;
        ASSERT_EQ(m.right, ref.right) << preset;
    }
    // A different preset has to change the result; otherwise the equalities above would hold even
    // if presets were ignored.
    AudioTrack other = x;
    masterAndWrite(other, "", 0);
    EXPECT_NE(other.left, ref.left);
}

TEST(MasterAndWrite, SilentMasterStaysSilent) {
    AudioTrack m;
    m.left.assign(5000, 0.0f);
    m.right.assign(5000, 0.0f);
    // The RMS is 0 here, so the gain sits at its cap, and zero times a finite gain stays zero.
    masterAndWrite(m, "", 3);
    for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(m.left[i], 0.0f);
}

TEST(MasterAndWrite, WritesA24BitStereoFileAndReportsFailure) {
    TempDir dir;
    const std::string path = dir / "m.wav";
    AudioTrack m = noiseTrack(0.5, 48000, 12345, 13);
    m.sampleRate = 48000;
    ASSERT_TRUE(masterAndWrite(m, path, 2));

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.frames, 12345);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    // Frames are interleaved, left then right, so frame i is at 2i and 2i + 1.
    std::vector<int> data(static_cast<size_t>(info.frames) * 2);
    // libsndfile puts 24-bit samples in the upper bits of a 32-bit int, so the checks shift right
    // by 8 to get the stored value.
    ASSERT_EQ(sf_readf_int(f, data.data(), info.frames), info.frames);
    sf_close(f);
    for (size_t i = 0; i < 12345; i += 97) {
        // Scaled by 8388607 and truncated, no dither.
        ASSERT_EQ(data[2 * i] >> 8, static_cast<int>(m.left[i] * 8388607.0f)) << i;
        ASSERT_EQ(data[2 * i + 1] >> 8, static_cast<int>(m.right[i] * 8388607.0f)) << i;
    }

    AudioTrack again = noiseTrack(0.5, 44100, 1000, 14);
    // The parent folders don't exist, so the file can't be opened and the call has to report it.
    EXPECT_FALSE(masterAndWrite(again, dir / "missing/folder/m.wav", 0));
    AudioTrack empty;
    EXPECT_FALSE(masterAndWrite(empty, dir / "empty.wav", 0));
    // access returns nonzero for a missing file: an empty master must not leave even a bare header
    // behind.
    EXPECT_NE(access((dir / "empty.wav").c_str(), F_OK), 0);
}
