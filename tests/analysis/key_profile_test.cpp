// The profile analysis on synthetic music with a known key, tuning and tempo, and the
// octave and naming rules the render and the tool build on it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "render/key_profile.h"

namespace {

using loom::KeyGuess;
using loom::ProfileAnalysis;

constexpr double kTwoPi = 6.283185307179586;

// Cadences in a key: I-IV-V-I (minor: i-iv-V-i with the leading tone), one chord a second,
// each note five harmonics falling as 1/h (so every note's 3rd and 5th harmonic sound a
// fifth and a third above it), a bass on the root, all `cents` off A = 440 Hz.
loom::AudioTrack cadences(int tonic, bool minor, double cents, double seconds = 16.0,
                          int rate = 22050) {
    loom::AudioTrack t;
    t.sampleRate = rate;
    const size_t n = size_t(seconds * rate);
    t.left.assign(n, 0.0f);
    t.right.assign(n, 0.0f);
    const int third = minor ? 3 : 4;
    // Chord tones in semitones above the tonic; V is major in both modes.
    const std::vector<std::vector<int>> chords = {
        {0, third, 7}, {5, 5 + third, 12}, {7, 11, 14}, {0, third, 7}};
    auto hz = [&](double midi) {
        return 440.0 * std::pow(2.0, (midi - 69.0 + cents / 100.0) / 12.0);
    };
    for (size_t i = 0; i < n; ++i) {
        const double s = double(i) / rate;
        const auto& chord = chords[size_t(s) % chords.size()];
        const double inChord = s - std::floor(s);
        const double env = std::min(1.0, inChord * 50.0) * std::exp(-inChord * 1.5);
        double v = 0.0;
        for (int note : chord)
            for (int h = 1; h <= 5; ++h) v += std::sin(kTwoPi * h * hz(60 + tonic + note) * s) / h;
        v += 1.5 * std::sin(kTwoPi * hz(36 + tonic + chord[0]) * s);
        t.left[i] = t.right[i] = float(0.08 * env * v);
    }
    return t;
}

// Kick on every beat, snare on 2 and 4, a softer hat on the off-beats.
loom::AudioTrack drums(double bpm, double seconds = 24.0, int rate = 22050) {
    loom::AudioTrack t;
    t.sampleRate = rate;
    const size_t n = size_t(seconds * rate);
    t.left.assign(n, 0.0f);
    t.right.assign(n, 0.0f);
    std::mt19937 rng(7);
    const double beat = 60.0 / bpm;
    for (size_t i = 0; i < n; ++i) {
        const double s = double(i) / rate;
        const long beatIndex = long(s / beat);
        const double pb = s - beatIndex * beat;
        const double kick =
            std::sin(kTwoPi * (50.0 + 90.0 * std::exp(-pb * 30.0)) * pb) * std::exp(-pb * 9.0);
        const double noise = double(rng()) / 4294967295.0 * 2.0 - 1.0;
        const double snare = beatIndex % 2 == 1 ? 0.3 * noise * std::exp(-pb * 25.0) : 0.0;
        const double ph = std::fmod(s + beat / 2, beat);
        const double hat = 0.04 * noise * std::exp(-ph * 60.0);
        t.left[i] = t.right[i] = float(0.5 * kick + snare + hat);
    }
    return t;
}

struct KeyCase {
    int tonic;
    bool minor;
    double cents;
};

class KeyCases : public ::testing::TestWithParam<KeyCase> {};

// The right key and mode, and the tuning measured to a few cents, however far the track is
// off A = 440 Hz (up to a quarter tone either way).
TEST_P(KeyCases, FindsKeyModeAndTuning) {
    const KeyCase c = GetParam();
    ProfileAnalysis p;
    loom::analyzeProfile(cadences(c.tonic, c.minor, c.cents), p);
    EXPECT_EQ(p.key.tonic, c.tonic) << loom::keyDisplayName(p.key);
    EXPECT_EQ(p.key.minor, c.minor) << loom::keyDisplayName(p.key);
    EXPECT_NEAR(p.tuningCents, c.cents, 4.0);
    EXPECT_GT(p.confidence, 0.0f);
    EXPECT_LE(p.confidence, 1.0f);
    EXPECT_FALSE(p.second.tonic == p.key.tonic && p.second.minor == p.key.minor);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyCases,
                         ::testing::Values(KeyCase{0, false, 0.0}, KeyCase{9, true, 0.0},
                                           KeyCase{6, false, 45.0}, KeyCase{3, true, -45.0},
                                           KeyCase{10, false, -30.0}, KeyCase{4, true, 20.0},
                                           KeyCase{1, false, 12.0}, KeyCase{11, true, -8.0}));

class TempoCases : public ::testing::TestWithParam<double> {};

// A plain beat at slow, middle and fast tempos: within 2 % of the written tempo, no octave
// error (the classic analysis clamps to 75..165 and misses the ends).
TEST_P(TempoCases, NamesTheBeat) {
    const double bpm = GetParam();
    ProfileAnalysis p;
    loom::analyzeProfile(drums(bpm), p);
    EXPECT_NEAR(p.tempo / bpm, 1.0, 0.02) << p.tempo;
}

INSTANTIATE_TEST_SUITE_P(Tempos, TempoCases, ::testing::Values(72.0, 96.0, 128.0, 150.0, 178.0));

// Nothing to measure: silence, a track shorter than one key frame, NaN samples, no samples,
// a rate of 0. The defaults stay (120 BPM, A minor, confidence 0) and nothing is NaN.
TEST(ProfileAnalysis, KeepsDefaultsWithoutMusic) {
    std::vector<loom::AudioTrack> tracks(5);
    tracks[0].sampleRate = 44100;
    tracks[0].left.assign(441000, 0.0f);
    tracks[0].right.assign(441000, 0.0f);
    tracks[1] = cadences(0, false, 0.0, 0.2);
    tracks[2].sampleRate = 44100;
    tracks[2].left.assign(200000, std::numeric_limits<float>::quiet_NaN());
    tracks[2].right = tracks[2].left;
    tracks[4] = cadences(0, false, 0.0, 2.0);
    tracks[4].sampleRate = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        ProfileAnalysis p;
        p.tempo = 1.0f; // the call sets every field
        loom::analyzeProfile(tracks[i], p);
        EXPECT_EQ(p.tempo, 120.0f) << i;
        EXPECT_EQ(p.key.tonic, 9) << i;
        EXPECT_TRUE(p.key.minor) << i;
        EXPECT_EQ(p.confidence, 0.0f) << i;
    }
}

// Only one channel sounding still counts (the two are averaged), and a NaN burst inside
// real music does not hide the music.
TEST(ProfileAnalysis, OneChannelAndNanBurst) {
    loom::AudioTrack t = cadences(2, false, 0.0);
    std::fill(t.right.begin(), t.right.end(), 0.0f);
    for (size_t i = 1000; i < 3000; ++i) t.left[i] = std::numeric_limits<float>::quiet_NaN();
    ProfileAnalysis p;
    loom::analyzeProfile(t, p);
    EXPECT_EQ(p.key.tonic, 2);
    EXPECT_FALSE(p.key.minor);
    EXPECT_TRUE(std::isfinite(p.tempo));
}

TEST(ProfileNames, KeysAndScaleRoots) {
    struct Case {
        KeyGuess key;
        const char* name;
        int scaleRoot;
    };
    const Case cases[] = {{{9, true, 0}, "A minor", 0},   {{1, false, 0}, "Db major", 1},
                          {{1, true, 0}, "C# minor", 4},  {{6, false, 0}, "F# major", 6},
                          {{8, true, 0}, "G# minor", 11}, {{10, false, 0}, "Bb major", 10},
                          {{3, true, 0}, "Eb minor", 6},  {{0, false, 0}, "C major", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(loom::keyDisplayName(c.key), c.name);
        EXPECT_EQ(loom::scaleRootOf(c.key), c.scaleRoot) << c.name;
    }
}

// The octave pair that leaves the smallest stretch; on a tie the mean nearest 120 BPM.
TEST(TempoOctaves, SmallestStretchBetweenPartners) {
    struct Case {
        float a, b, factorA, factorB;
    };
    const Case cases[] = {
        {120, 60, 1, 2},    // B doubled: no stretch left
        {100, 140, 1, 1},   // 1.4 apart: halving B would leave 1.43
        {90, 180, 1, 0.5f}, // 90 + 90 is nearer 120 than 180 + 180
        {170, 60, 0.5f, 2}, // 85 vs 120 (1.41) beats 170 vs 120 and 85 vs 60 (1.42)
        {60, 60, 2, 2},     // equal: both doubled, centre 120
        {128, 126, 1, 1},
    };
    for (const Case& c : cases) {
        const loom::TempoOctaves o = loom::chooseTempoOctaves(c.a, c.b);
        EXPECT_EQ(o.factorA, c.factorA) << c.a << " " << c.b;
        EXPECT_EQ(o.factorB, c.factorB) << c.a << " " << c.b;
    }
    const loom::TempoOctaves none = loom::chooseTempoOctaves(0.0f, 120.0f);
    EXPECT_EQ(none.factorA, 1.0f);
    EXPECT_EQ(none.factorB, 1.0f);
}

TEST(TempoOctaves, LockAndFurtherTrack) {
    ProfileAnalysis a, b;
    a.tempo = 64.0f;
    a.key = {9, true, 0.9f};
    b.tempo = 124.0f;
    b.key = {0, false, 0.8f};
    const loom::ProfileLock lock = loom::profileLockFor(a, b);
    // 64 x2 = 128 against 124 leaves the least stretch and a centre near 120.
    EXPECT_EQ(lock.tempoA, 128.0f);
    EXPECT_EQ(lock.tempoB, 124.0f);
    EXPECT_EQ(lock.centerBpm, 126.0f);
    EXPECT_EQ(lock.keyA, lock.keyB); // A minor and C major share their notes
    const std::string line = loom::profileLockLine(a, b, lock, 44100 * 30, 44100);
    EXPECT_NE(line.find("Track A: 64.0 BPM x2 (A minor"), std::string::npos) << line;
    EXPECT_NE(line.find("Track B: 124.0 BPM (C major"), std::string::npos) << line;
    EXPECT_NE(line.find("UNIFIED CENTER: 126.0 BPM (30 s)"), std::string::npos) << line;

    EXPECT_EQ(loom::tempoTowards(60.0f, 126.0f), 120.0f);
    EXPECT_EQ(loom::tempoTowards(240.0f, 126.0f), 120.0f);
    EXPECT_EQ(loom::tempoTowards(150.0f, 126.0f), 150.0f);
    EXPECT_EQ(loom::tempoTowards(0.0f, 126.0f), 0.0f);
}

} // namespace
