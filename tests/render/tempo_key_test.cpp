/*
 * Checks analyzeTempoAndKey on synthetic tracks whose tempo or pitch is known in advance. Each
 * test creates a plug-in instance, lends its FFT to the analysis and passes a track built from
 * tones, click bursts or zeros. Results come back through two reference arguments, and those a
 * test checks are preset to a value it does not expect, so a result left unwritten fails. Click
 * tempos are compared with whole lags of 512-sample frames, not with the nominal BPM.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"
#include "plugin/plugin_instance.h"
#include "render/tempo_key.h"

using namespace loom;

namespace {

// Ties the instance to the test's scope, so it is destroyed even when a fatal assertion leaves the
// test early.
struct Instance {
    PluginInstance* p = createInstance(nullptr);
    ~Instance() { destroyInstance(p); }
};

AudioTrack sine(double hz, size_t n, int rate) {
    AudioTrack t;
    t.sampleRate = rate;
    for (size_t i = 0; i < n; ++i) {
        // The phase comes from the sample index in double precision, so rounding does not build up
        // over a 100 s tone.
        const float v = float(0.5 * std::sin(2.0 * M_PI * hz * double(i) / rate));
        t.left.push_back(v);
        t.right.push_back(v);
    }
    return t;
}

// Clicks: 10 ms bursts of decaying noise at exact beat positions.
AudioTrack clicks(double bpm, double seconds, int rate) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const size_t n = size_t(seconds * rate);
    AudioTrack t;
    t.sampleRate = rate;
    t.left.assign(n, 0.0f);
    t.right.assign(n, 0.0f);
    // The period stays fractional and each click is rounded on its own, so the error never exceeds
    // half a sample: 128 BPM at 44100 Hz is 20671.875 samples.
    const double period = 60.0 * rate / bpm;
    for (double pos = 0.0; pos < double(n); pos += period) {
        const size_t start = size_t(std::llround(pos));
        // The second condition cuts off a burst that would run past the end, including one whose
        // rounded start equals n.
        for (size_t i = 0; i < size_t(rate / 100) && start + i < n; ++i) {
            // The integer division gives a decay constant of 110 samples at 44100 Hz, so the
            // 441-sample burst has fallen to about e^-4 when it stops.
            const float v = 0.8f * u(rng) * std::exp(-float(i) / float(rate / 400));
            t.left[start + i] = v;
            t.right[start + i] = v;
        }
    }
    return t;
}

std::string oneDecimal(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", double(v));
    return buf;
}

} // namespace

TEST(AnalyzeTempoAndKey, ClickTrackAt120GivesAFrameQuantisedTempo) {
    Instance inst;
    float tempo = 0.0f;
    int32_t key = -1;
    analyzeTempoAndKey(inst.p->fft, clicks(120.0, 60.0, 44100), tempo, key);
    // 60 * 44100 / 512 is about 5168; divided by lag 43 it gives 120.19 and by lag 44 it gives
    // 117.45, hence the two accepted strings.
    const std::string shown = oneDecimal(tempo);
    // The true lag of 43.07 frames lies between lags 43 and 44.
    EXPECT_TRUE(shown == "120.2" || shown == "117.5") << tempo;
}

TEST(AnalyzeTempoAndKey, ClickTracksLandOnANeighbouringLag) {
    Instance inst;
    for (const int rate : {44100, 48000})
        for (const double bpm : {90.0, 100.0, 128.0, 140.0}) {
            float tempo = 0.0f;
            int32_t key = 0;
            analyzeTempoAndKey(inst.p->fft, clicks(bpm, 40.0, rate), tempo, key);
            const double r60 = 60.0 * rate / 512.0;
            const double lag = r60 / bpm;
            // At 48000 Hz and 100 BPM the lag is 56.25, so 5625 / 57 = 98.68 and 5625 / 56 =
            // 100.45 both pass. Half or double the tempo does not.
            const double slow = r60 / std::ceil(lag), fast = r60 / std::floor(lag);
            EXPECT_TRUE(std::fabs(tempo - slow) < 0.01 || std::fabs(tempo - fast) < 0.01)
                << rate << " Hz, " << bpm << " BPM gave " << tempo;
        }
}

TEST(AnalyzeTempoAndKey, SineGivesItsPitchClass) {
    Instance inst;
    struct Case {
        double hz;
        // Semitones above C, so 9 is A and 11 is B.
        int32_t key;
    };
    // Tones high enough for 21.5 Hz bins to resolve their semitone.
    const Case cases[] = {{440.0, 9}, {261.63, 0}, {392.0, 7}, {622.25, 3}, {987.77, 11}};
    for (const int rate : {44100, 48000})
        for (const Case& c : cases) {
            float tempo = 0.0f;
            int32_t key = -1;
            analyzeTempoAndKey(inst.p->fft, sine(c.hz, size_t(rate) * 5, rate), tempo, key);
            EXPECT_EQ(key, c.key) << c.hz << " Hz at " << rate;
        }
}

TEST(AnalyzeTempoAndKey, TooShortTracksKeepTheDefaults) {
    Instance inst;
    struct Case {
        size_t n;
        float tempo;
        int32_t key;
    };
    const Case cases[] = {
        {0, 120.0f, 9},
        {8191, 120.0f, 9},  // below 8192 samples
        {9727, 120.0f, 9},  // 15 frames
        {22050, 165.0f, 0}, // 40 frames: no lag fits, lagMin 31 wins, limited to 165
    };
    for (const Case& c : cases) {
        AudioTrack t;
        t.left.assign(c.n, 0.0f);
        t.right.assign(c.n, 0.0f);
        // Neither start value is a default, so the call itself has to write 120 and 9. In the
        // 40-frame case lag 31 means 166.7 BPM at 44100 Hz, which is why the limit of 165 applies.
        float tempo = 1.0f;
        int32_t key = -1;
        analyzeTempoAndKey(inst.p->fft, t, tempo, key);
        EXPECT_EQ(tempo, c.tempo) << c.n;
        EXPECT_EQ(key, c.key) << c.n;
    }
    // Unequal channels: the shorter one decides.
    AudioTrack t = sine(440.0, 44100, 44100);
    // The left channel alone is long enough to analyse; 5000 samples on the right fall below the
    // 8192 minimum.
    t.right.resize(5000);
    float tempo = 0.0f;
    int32_t key = 0;
    analyzeTempoAndKey(inst.p->fft, t, tempo, key);
    EXPECT_EQ(tempo, 120.0f);
    EXPECT_EQ(key, 9);
}

TEST(AnalyzeTempoAndKey, SilenceGivesTheFastestTempoAndC) {
    Instance inst;
    AudioTrack t;
    t.left.assign(44100 * 20, 0.0f);
    t.right = t.left;
    float tempo = 0.0f;
    int32_t key = -1;
    analyzeTempoAndKey(inst.p->fft, t, tempo, key);
    EXPECT_EQ(tempo, 165.0f);
    // Key 0 instead of the default 9 shows that silence of this length goes through the analysis
    // and not the short-track exit.
    EXPECT_EQ(key, 0);
}

TEST(AnalyzeTempoAndKey, LongTracksAreAnalysedAThirdOfTheWayIn) {
    // 100 s: the 45 s from (100 − 45) / 3 = 18.33 s on are in A; everything else is in C.
    Instance inst;
    const int rate = 44100;
    const size_t n = size_t(rate) * 100, from = (n - size_t(rate) * 45) / 3;
    AudioTrack c = sine(261.63, n, rate);
    const AudioTrack a = sine(440.0, n, rate);
    // Both tones span the whole track and are copied index for index, so the A section runs from
    // sample 808500 for 45 s. Tempo goes unchecked because steady tones carry no beat.
    for (size_t i = from; i < from + size_t(rate) * 45; ++i) {
        c.left[i] = a.left[i];
        c.right[i] = a.right[i];
    }
    float tempo = 0.0f;
    int32_t key = -1;
    analyzeTempoAndKey(inst.p->fft, c, tempo, key);
    EXPECT_EQ(key, 9);
}
