// The loudness meter against signals whose loudness follows from the K-weighting and the
// gates, the true-peak detector against sines whose peak falls between samples, and the
// target stage on signals that need no limiting, some, and more than a ceiling allows.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "render/loudness.h"

namespace {

using loom::AudioTrack;

double db(double linear) { return 20.0 * std::log10(linear); }

// A stereo sine, both channels alike, appended to t.
void appendSine(AudioTrack& t, double seconds, double hz, double amplitude, double phase = 0.0) {
    const size_t n = static_cast<size_t>(seconds * t.sampleRate);
    const size_t at = t.left.size();
    for (size_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(
            amplitude * std::sin(2.0 * M_PI * hz * double(at + i) / t.sampleRate + phase));
        t.left.push_back(v);
        t.right.push_back(v);
    }
}

AudioTrack sine(int rate, double seconds, double hz, double dbfs, double phase = 0.0) {
    AudioTrack t;
    t.sampleRate = rate;
    appendSine(t, seconds, hz, std::pow(10.0, dbfs / 20.0), phase);
    return t;
}

// 50 ms raised-cosine fades: a tone that starts on a crest overshoots it when reconstructed,
// as it should, and these tests are about the crests in the middle.
AudioTrack faded(AudioTrack t) {
    const size_t n = t.left.size(), f = static_cast<size_t>(0.05 * t.sampleRate);
    for (size_t i = 0; i < f && i < n; ++i) {
        const float g = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * double(i) / double(f)));
        for (auto* ch : {&t.left, &t.right}) {
            (*ch)[i] *= g;
            (*ch)[n - 1 - i] *= g;
        }
    }
    return t;
}

// Kicks, a clipped square lead and noise: peaks far above the loudness, content up to Nyquist.
AudioTrack busyMix(int rate, double seconds, double scale, unsigned seed) {
    AudioTrack t;
    t.sampleRate = rate;
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const size_t n = static_cast<size_t>(seconds * rate);
    for (size_t i = 0; i < n; ++i) {
        const double s = double(i) / rate;
        const double pb = std::fmod(s, 0.5);
        const double kick =
            std::sin(2 * M_PI * (45 + 90 * std::exp(-pb * 25)) * pb) * std::exp(-pb * 9);
        const double lead = std::sin(2 * M_PI * 440 * s) > 0 ? 0.3 : -0.3;
        const double hiss = 0.05 * noise(rng);
        t.left.push_back(static_cast<float>(scale * (0.9 * kick + lead + hiss)));
        t.right.push_back(static_cast<float>(scale * (0.9 * kick - 0.7 * lead + hiss)));
    }
    return t;
}

// A 1 kHz stereo tone reads its level in dBFS: the K-weighting adds +0.691 dB at 997 Hz,
// which the -0.691 offset takes back. Blocks below -70 LUFS and below the relative gate
// (10 LU under the mean of the rest) do not count.
TEST(LoudnessMeter, TonesAndGates) {
    struct Case {
        const char* name;
        AudioTrack track;
        double lufs;
    };
    std::vector<Case> cases;
    for (int rate : {44100, 48000, 96000}) {
        cases.push_back({"tone -23 dBFS", sine(rate, 20, 1000, -23), -23.0});
    }
    {
        // Silence after the tone is below the -70 gate; the three blocks across the end hold
        // 3/4, 2/4 and 1/4 of a block's energy and pass the relative gate: 98.5 of 100.
        AudioTrack t = sine(48000, 10, 1000, -20);
        t.left.resize(t.left.size() * 2, 0.0f);
        t.right.resize(t.right.size() * 2, 0.0f);
        cases.push_back({"tone then silence", t, -20.0 + 10.0 * std::log10(0.985)});
    }
    {
        AudioTrack t;
        t.sampleRate = 48000; // the quiet parts are 13 LU down: under the relative gate
        appendSine(t, 10, 1000, std::pow(10.0, -36 / 20.0));
        appendSine(t, 60, 1000, std::pow(10.0, -23 / 20.0));
        appendSine(t, 10, 1000, std::pow(10.0, -36 / 20.0));
        cases.push_back({"relative gate", t, -23.0});
    }
    {
        AudioTrack t; // 6 LU down: above the relative gate, so they count
        t.sampleRate = 48000;
        appendSine(t, 20, 1000, std::pow(10.0, -26 / 20.0));
        appendSine(t, 20, 1000, std::pow(10.0, -20 / 20.0));
        const double expect = 10.0 * std::log10((std::pow(10.0, -2.6) + std::pow(10.0, -2.0)) / 2);
        cases.push_back({"both above the gate", t, expect});
    }
    for (const Case& c : cases)
        EXPECT_NEAR(loom::integratedLoudness(c.track), c.lufs, 0.05)
            << c.name << " at " << c.track.sampleRate;
}

TEST(LoudnessMeter, NothingToMeasureIsMinusInfinity) {
    const double quiet = loom::integratedLoudness(sine(48000, 5, 1000, -75));
    const double tooShort = loom::integratedLoudness(sine(48000, 0.35, 1000, -10));
    AudioTrack empty;
    EXPECT_TRUE(std::isinf(quiet) && quiet < 0);
    EXPECT_TRUE(std::isinf(tooShort) && tooShort < 0);
    EXPECT_TRUE(std::isinf(loom::integratedLoudness(empty)));
}

// A gain of g dB moves the loudness by g exactly, gates included (they move with it).
TEST(LoudnessMeter, FollowsAGainExactly) {
    AudioTrack t = busyMix(44100, 8, 0.5, 3);
    const double before = loom::integratedLoudness(t);
    for (float& v : t.left) v *= 0.25f;
    for (float& v : t.right) v *= 0.25f;
    EXPECT_NEAR(loom::integratedLoudness(t), before + db(0.25), 1e-6);
}

// A sine whose crests fall between samples: the samples alone read low by up to
// 1 - cos(pi f / fs); eight points a sample leave at most 1 - cos(pi f / 8 fs), plus the
// interpolator's own ripple (under 0.01 dB in its pass band).
TEST(TruePeak, FindsCrestsBetweenSamples) {
    const int rate = 44100;
    for (double hz : {997.0, 5512.5, 11025.0, 15000.0, 19000.0}) {
        for (double phase : {0.0, 0.3, M_PI / 4, 1.1}) {
            const AudioTrack t = faded(sine(rate, 1, hz, -6, phase));
            const double amp = std::pow(10.0, -6 / 20.0);
            const double got = db(loom::truePeak(t) / amp);
            const double gridMiss = db(std::cos(M_PI * hz / (8.0 * rate)));
            EXPECT_LE(got, 0.01) << hz << " Hz, phase " << phase;
            EXPECT_GE(got, gridMiss - 0.01) << hz << " Hz, phase " << phase;
        }
    }
    // Quarter-rate sine at 45 degrees: every sample at 0.707 of the crest.
    const AudioTrack quarter = faded(sine(rate, 1, rate / 4.0, 0.0, M_PI / 4));
    float samplePeak = 0.0f;
    for (float v : quarter.left) samplePeak = std::max(samplePeak, std::fabs(v));
    EXPECT_NEAR(samplePeak, std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(loom::truePeak(quarter), 1.0, 0.01);
}

struct TargetCase {
    const char* name;
    AudioTrack track;
    double lufs, ceilingDb;
};

// Whatever the input, the result is within 0.5 LU of the target (the stage aims at 0.05) and
// its true peak at or under the ceiling.
TEST(LoudnessTarget, ReachesTheTargetUnderTheCeiling) {
    std::vector<TargetCase> cases = {
        {"quiet tone, gain only", sine(44100, 6, 440, -40), -14.0, -1.0},
        {"busy mix, hard limiting", busyMix(44100, 8, 0.9, 1), -7.0, -1.0},
        {"busy mix, low ceiling", busyMix(48000, 8, 0.2, 2), -12.0, -4.0},
        {"loud mix brought down", busyMix(44100, 8, 1.4, 4), -23.0, -1.0},
        {"high tone near the ceiling", sine(44100, 6, 15000, -3, 0.4), -9.0, -2.0},
    };
    for (TargetCase& c : cases) {
        loom::LoudnessTarget target{true, c.lufs, c.ceilingDb};
        const loom::LoudnessReport r = loom::applyLoudnessTarget(c.track, target);
        EXPECT_TRUE(r.measurable && r.reached) << c.name;
        EXPECT_NEAR(loom::integratedLoudness(c.track), c.lufs, 0.5) << c.name;
        EXPECT_NEAR(r.lufsAfter, loom::integratedLoudness(c.track), 1e-9) << c.name;
        EXPECT_LE(db(loom::truePeak(c.track)), c.ceilingDb) << c.name;
    }
}

// Below the ceiling the stage is a plain gain: every sample scaled by the same factor, the
// shape untouched.
TEST(LoudnessTarget, WithHeadroomItIsOnlyAGain) {
    const AudioTrack in = busyMix(44100, 6, 0.05, 5);
    AudioTrack out = in;
    const loom::LoudnessReport r = loom::applyLoudnessTarget(out, {true, -20.0, -1.0});
    ASSERT_TRUE(r.reached);
    EXPECT_EQ(r.passes, 1);
    EXPECT_EQ(r.limitedDb, 0.0);
    const double g = std::pow(10.0, r.gainDb / 20.0);
    for (size_t i = 0; i < in.left.size(); i += 97) {
        EXPECT_FLOAT_EQ(out.left[i], static_cast<float>(in.left[i] * g)) << i;
        EXPECT_FLOAT_EQ(out.right[i], static_cast<float>(in.right[i] * g)) << i;
    }
}

// A target a ceiling cannot allow (louder than a square wave at the ceiling) is reported as
// not reached, and the ceiling still holds.
TEST(LoudnessTarget, AnImpossibleTargetIsToldAndTheCeilingHolds) {
    AudioTrack t = busyMix(44100, 6, 0.5, 6);
    const loom::LoudnessTarget target{true, -1.0, -9.0};
    const loom::LoudnessReport r = loom::applyLoudnessTarget(t, target);
    EXPECT_TRUE(r.measurable);
    EXPECT_FALSE(r.reached);
    EXPECT_LE(db(loom::truePeak(t)), -9.0);
    const auto lines = loom::loudnessStatusLines(r, target);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("[!] Loudness target not reached: ", 0), 0u) << lines[1];
}

// Silence has no loudness to scale: left as it is, and the lines say why.
TEST(LoudnessTarget, SilenceIsLeftAlone) {
    AudioTrack t;
    t.sampleRate = 44100;
    t.left.assign(44100 * 3, 0.0f);
    t.right = t.left;
    const loom::LoudnessTarget target{true, -14.0, -1.0};
    const loom::LoudnessReport r = loom::applyLoudnessTarget(t, target);
    EXPECT_FALSE(r.measurable);
    for (float v : t.left) ASSERT_EQ(v, 0.0f);
    const auto lines = loom::loudnessStatusLines(r, target);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[*] Loudness target -14.0 LUFS, true peak at most -1.0 dBTP | "
                        "mastered: silence, true peak -inf dBTP");
    EXPECT_EQ(lines[1].rfind("[!]", 0), 0u);
    AudioTrack empty;
    EXPECT_FALSE(loom::applyLoudnessTarget(empty, target).measurable);
}

} // namespace
