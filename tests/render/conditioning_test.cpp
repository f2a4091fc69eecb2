#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "audio_io/audio_track.h"
#include "render/bands_mastering.h"
#include "render/conditioning.h"
#include "render/conform.h"

using namespace loom;

namespace {

AudioTrack noise(size_t n, int rate, float amp, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    AudioTrack t;
    t.sampleRate = rate;
    t.left.resize(n);
    t.right.resize(n);
    for (size_t i = 0; i < n; ++i) {
        t.left[i] = amp * u(rng);
        t.right[i] = amp * u(rng);
    }
    return t;
}

double rmsOf(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0.0;
    for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(to - from));
}

} // namespace

TEST(StripCenterVocals, ShapesOnlyTheMidBand) {
    struct Case {
        double hz;
        double rightSign; // +1 centre, −1 hard side
        double gainLeft;  // expected output level / input level
    };
    const Case cases[] = {
        {1000.0, 1.0, 0.18},  // centre vocal range: 18 % remain
        {1000.0, -1.0, 1.25}, // side-panned instruments: lifted by 25 %
        {40.0, 1.0, 1.0},     // bass passes
        {12000.0, 1.0, 1.0},  // air passes
    };
    const int rate = 44100;
    const size_t n = rate * 2;
    for (const Case& c : cases) {
        AudioTrack t;
        t.sampleRate = rate;
        for (size_t i = 0; i < n; ++i) {
            const float v = float(0.5 * std::sin(2.0 * M_PI * c.hz * double(i) / rate));
            t.left.push_back(v);
            t.right.push_back(float(c.rightSign) * v);
        }
        const AudioTrack in = t;
        stripCenterVocals(true, t);
        const double ratio = rmsOf(t.left, n / 4, 3 * n / 4) / rmsOf(in.left, n / 4, 3 * n / 4);
        EXPECT_NEAR(ratio, c.gainLeft, 0.01) << c.hz << " Hz, sign " << c.rightSign;
    }
}

TEST(StripCenterVocals, OffOrEmptyChangesNothing) {
    AudioTrack t = noise(3000, 44100, 0.5f, 1);
    const AudioTrack before = t;
    stripCenterVocals(false, t);
    EXPECT_EQ(t.left, before.left);
    EXPECT_EQ(t.right, before.right);
    t.right.clear();
    stripCenterVocals(true, t);
    EXPECT_EQ(t.left, before.left);
}

TEST(SelectRenderWindow, FullTrackStartsJustBeforeTheFirstSound) {
    const int s = 44100;
    struct Case {
        const char* what;
        size_t silence;  // leading samples at or below the threshold
        float leadLevel; // level of those samples
        size_t expectStart;
    };
    const Case cases[] = {
        {"1 s of silence", size_t(s), 0.0f, size_t(s) - 6615},
        {"quiet 3 s", size_t(s) * 3 + 500, 0.002f, 0}, // nothing above 0.002 in the first 3 s
        {"sound within the pre-roll", 6000, 0.0f, 0},
        {"no silence", 0, 0.0f, 0},
    };
    for (const Case& c : cases) {
        AudioTrack in = noise(size_t(s) * 6, s, 0.5f, 2);
        for (size_t i = 0; i < c.silence; ++i) in.left[i] = in.right[i] = c.leadLevel;
        // Make the first loud sample unambiguous.
        in.left[c.silence] = in.right[c.silence] = 0.9f;
        AudioTrack out;
        selectRenderWindow(0, s, in, out);
        ASSERT_EQ(out.left.size(), in.left.size() - c.expectStart) << c.what;
        EXPECT_EQ(out.left[0], in.left[c.expectStart]) << c.what;
        EXPECT_EQ(out.right.back(), in.right.back()) << c.what;
        EXPECT_EQ(out.sampleRate, s);
    }
}

TEST(SelectRenderWindow, FullTrackIsCutAt360Seconds) {
    const int s = 8000;
    AudioTrack in = noise(size_t(s) * 600, s, 0.3f, 3); // 10 minutes
    for (size_t i = 0; i < size_t(s); ++i) in.left[i] = in.right[i] = 0.0f;
    AudioTrack out;
    selectRenderWindow(0, s, in, out);
    const size_t start = size_t(s) - 1200; // 150 ms before the first sound
    ASSERT_EQ(out.left.size(), size_t(s) * 360);
    ASSERT_EQ(out.right.size(), size_t(s) * 360);
    EXPECT_EQ(out.left[0], in.left[start]);
    EXPECT_EQ(out.left.back(), in.left[start + size_t(s) * 360 - 1]);
}

TEST(SelectRenderWindow, ShortTrackIsLoopedToTheWindowWithoutItsClosingSilence) {
    const int s = 8000;
    struct Case {
        const char* what;
        size_t sound, silence; // samples of noise, then of digital silence
        int32_t window;
        size_t expectLength, expectMaterial;
    } cases[] = {
        {"all sound", size_t(s) * 20, 0, 30, size_t(s) * 30, size_t(s) * 20},
        // The closing 3 s of silence would be a hole at every repeat; 50 ms of it stay.
        {"closing silence", size_t(s) * 20, size_t(s) * 3, 30, size_t(s) * 30,
         size_t(s) * 20 + size_t(s) / 20},
        // 900 s typed for a 25 s song: never more than a 360 s render can read.
        {"window far longer than any render", size_t(s) * 25, 0, 900, size_t(s) * 432,
         size_t(s) * 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioTrack in = noise(c.sound, s, 0.3f, 4);
        in.left.resize(c.sound + c.silence, 0.0f);
        in.right.resize(c.sound + c.silence, 0.0f);
        AudioTrack out;
        selectRenderWindow(c.window, s, in, out);
        ASSERT_EQ(out.left.size(), c.expectLength);
        ASSERT_EQ(out.right.size(), c.expectLength);
        std::vector<float> expectL(c.expectLength), expectR(c.expectLength);
        conformFitToLength(in.left.data(), c.expectMaterial, s, expectL.data(), c.expectLength);
        conformFitToLength(in.right.data(), c.expectMaterial, s, expectR.data(), c.expectLength);
        EXPECT_EQ(out.left, expectL);
        EXPECT_EQ(out.right, expectR);
        // No 400 ms stretch of the loop is silent.
        for (size_t i = 0; i + s * 2 / 5 <= c.expectLength; i += s / 5)
            ASSERT_GT(rmsOf(out.left, i, i + s * 2 / 5), 0.05) << i;
    }
}

TEST(AudibleLength, EndsWhereTheTrackFallsSilent) {
    const int s = 44100;
    struct Case {
        const char* what;
        float tailGain; // level of the last 2 s against the first 10 s
        size_t expect;  // 0: the whole track
    } cases[] = {
        {"no quiet end", 1.0f, 0},
        {"a tail 30 dB down is music", 0.0316f, 0},
        {"a tail 40 dB down is cut", 0.01f, size_t(s) * 10 + size_t(s) / 20},
        {"digital silence is cut", 0.0f, size_t(s) * 10 + size_t(s) / 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioTrack t = noise(size_t(s) * 12, s, 0.4f, 9);
        for (size_t i = size_t(s) * 10; i < t.left.size(); ++i) {
            t.left[i] *= c.tailGain;
            t.right[i] *= c.tailGain;
        }
        const size_t n = t.left.size();
        EXPECT_EQ(audibleLength(t.left.data(), t.right.data(), n, s), c.expect ? c.expect : n);
    }
    // A silent track and one too short for a 10 ms block are left whole; a lone click keeps
    // its 10 ms block and the 50 ms after it.
    std::vector<float> zeros(5000, 0.0f), tiny(50, 0.5f);
    EXPECT_EQ(audibleLength(zeros.data(), zeros.data(), zeros.size(), s), zeros.size());
    EXPECT_EQ(audibleLength(tiny.data(), tiny.data(), tiny.size(), s), tiny.size());
    std::vector<float> blip(s, 0.0f);
    blip[0] = 0.9f;
    EXPECT_EQ(audibleLength(blip.data(), blip.data(), blip.size(), s), 441u + 2205u);
    EXPECT_EQ(audibleLength(blip.data(), blip.data(), blip.size(), 8000), 2048u); // one frame
}

TEST(SelectRenderWindow, PicksTheLoudestOfEighteenCandidates) {
    // 30 s of a 200 s track at 44.1 kHz: skip 10 s, then a start every 415 058.8 samples.
    const int s = 44100;
    const size_t n = size_t(s) * 200, w = size_t(s) * 30;
    for (const size_t k : {size_t(0), size_t(6), size_t(17)}) {
        const size_t pos = 441000 + k * 7056000 / 17;
        AudioTrack in;
        in.sampleRate = s;
        in.left.assign(n, 0.0f);
        in.right.assign(n, 0.0f);
        const AudioTrack loud = noise(w, s, 0.5f, unsigned(10 + k));
        std::copy(loud.left.begin(), loud.left.end(), in.left.begin() + std::ptrdiff_t(pos));
        std::copy(loud.right.begin(), loud.right.end(), in.right.begin() + std::ptrdiff_t(pos));
        AudioTrack out;
        selectRenderWindow(30, s, in, out);
        ASSERT_EQ(out.left.size(), w);
        EXPECT_EQ(out.left, loud.left) << "candidate " << k;
        EXPECT_EQ(out.right, loud.right) << "candidate " << k;
    }
    EXPECT_EQ(441000 + 17 * 7056000 / 17 + w, n); // the last candidate ends at the end
}

TEST(SelectRenderWindow, SkipIsFifteenPercentOfTheSlackAndTiesKeepTheEarliest) {
    // 60 s track, 30 s window: slack 30 s, skip 4.5 s (below the 10 s cap).
    const int s = 8000;
    const size_t n = size_t(s) * 60, w = size_t(s) * 30, skip = 36000;
    std::mt19937 rng(5);
    AudioTrack in;
    in.sampleRate = s;
    // Every |sample| is 0.3 (random signs): all 18 candidates score the same, the first wins.
    for (size_t i = 0; i < n; ++i) {
        in.left.push_back(rng() & 1 ? 0.3f : -0.3f);
        in.right.push_back(rng() & 1 ? 0.3f : -0.3f);
    }
    AudioTrack out;
    selectRenderWindow(30, s, in, out);
    ASSERT_EQ(out.left.size(), w);
    EXPECT_TRUE(std::equal(out.left.begin(), out.left.end(), in.left.begin() + skip));

    // Loud material exactly on the first candidate: it wins outright.
    for (size_t i = 0; i < n; ++i) in.left[i] = in.right[i] = 0.0f;
    const AudioTrack loud = noise(w, s, 0.5f, 6);
    std::copy(loud.left.begin(), loud.left.end(), in.left.begin() + skip);
    std::copy(loud.right.begin(), loud.right.end(), in.right.begin() + skip);
    selectRenderWindow(30, s, in, out);
    EXPECT_EQ(out.left, loud.left);
}

TEST(SelectRenderWindow, EmptyInputLeavesTheOutputAlone) {
    AudioTrack in, out;
    out.sampleRate = 12345;
    out.left = {1.0f};
    selectRenderWindow(10, 44100, in, out);
    EXPECT_EQ(out.sampleRate, 12345);
    EXPECT_EQ(out.left.size(), 1u);
}

// The render makes the section from the decoded track itself: same samples as the copy.
TEST(SelectRenderWindow, InPlaceFormGivesTheSameSection) {
    const int s = 1000;
    struct Case {
        const char* what;
        int32_t window;
        size_t n, rightExtra, silentLead;
    } cases[] = {
        {"whole track after a silent start", 0, 50 * s, 0, 2 * s},
        {"whole track, longer right channel", 0, 40 * s, 777, 0},
        {"whole track capped at 360 s", 0, 400 * s, 0, 0},
        {"loudest of 18 long windows", 30, 50 * s, 5, 0},
        {"short window from a long track", 10, 100 * s, 0, 0},
        {"track looped up to the window", 30, 12 * s + 3, 0, 0},
    };
    for (const Case& c : cases) {
        AudioTrack in = noise(c.n, s, 0.4f, 11);
        in.right.resize(c.n + c.rightExtra, 0.25f);
        std::fill(in.left.begin(), in.left.begin() + c.silentLead, 0.0f);
        std::fill(in.right.begin(), in.right.begin() + c.silentLead, 0.0f);
        // A loud stretch so that the window search has a clear winner.
        for (size_t i = c.n / 2; i < c.n / 2 + c.n / 8; ++i) in.left[i] *= 2.0f;
        AudioTrack want;
        selectRenderWindow(c.window, s, in, want);
        AudioTrack got = in;
        got.sampleRate = 7;
        selectRenderWindowInPlace(c.window, s, got);
        EXPECT_EQ(got.sampleRate, s) << c.what;
        EXPECT_EQ(got.left, want.left) << c.what;
        EXPECT_EQ(got.right, want.right) << c.what;
        if (c.window == 0 && c.silentLead > 0) {
            EXPECT_LT(got.left.size(), c.n) << c.what;
        }
    }
    AudioTrack empty;
    empty.left = {1.0f}; // no right channel: nothing usable
    selectRenderWindowInPlace(0, s, empty);
    EXPECT_TRUE(empty.left.empty() && empty.right.empty());
}

TEST(StripCenterVocals, SameBitsAsTheThreeArrayForm) {
    // As first written: three band arrays, the track rewritten over the bands' length.
    auto frozen = [](AudioTrack& track) {
        AudioTrack low, mid, high;
        splitThreeBands(track, low, mid, high);
        for (size_t i = 0; i < low.left.size(); ++i) {
            const float mL = mid.left[i], mR = mid.right[i];
            const float centre = 0.09f * (mL + mR);
            const float side = 0.625f * (mL - mR);
            track.left[i] = low.left[i] + high.left[i] + centre + side;
            track.right[i] = low.right[i] + high.right[i] + centre - side;
        }
    };
    AudioTrack longerRight = noise(6000, 44100, 0.5f, 51);
    longerRight.left.resize(5000);
    for (const AudioTrack& in :
         {noise(30000, 44100, 0.5f, 52), noise(9000, 48000, 0.9f, 53), longerRight}) {
        AudioTrack want = in, got = in;
        frozen(want);
        stripCenterVocals(true, got);
        EXPECT_EQ(got.left, want.left) << in.left.size() << " " << in.right.size();
        EXPECT_EQ(got.right, want.right) << in.left.size() << " " << in.right.size();
    }
}
