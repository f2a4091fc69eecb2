/*
 * Checks lockDownbeatPhase on synthetic kick tracks, where the right shift is known because the
 * test itself made the delay. A reference is built, a copy is delayed by a known number of
 * samples, and the call rotates that copy in place and returns the signed shift, negative for an
 * advance. Shifts come in steps of 220 samples, so the expected values are multiples of that
 * rather than the exact delay. A status listener records the report line, which the tests expect
 * when the track moves and expect to be absent when it does not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"
#include "plugin/plugin_instance.h"
#include "render/downbeat.h"

using namespace loom;

namespace {

struct Instance {
    PluginInstance* p = createInstance(nullptr);
    std::vector<std::string> lines;
    // The listener captures this, so an Instance must stay where it was built: a copy would share
    // p and destroy it twice. The destructor body runs before lines is destroyed, so the
    // listener's target outlives p.
    Instance() {
        p->statusListener = [this](const std::string& line) { lines.push_back(line); };
    }
    ~Instance() { destroyInstance(p); }
};

// Kick-like low thumps at 120 BPM with uneven accents, over quiet noise.
AudioTrack kicks(double seconds, int rate) {
    // The fixed seed makes equal calls give equal samples.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const size_t n = size_t(seconds * rate);
    AudioTrack t;
    t.sampleRate = rate;
    t.left.resize(n);
    for (size_t i = 0; i < n; ++i) t.left[i] = 0.01f * u(rng);
    const size_t beat = size_t(rate / 2);
    for (size_t b = 0; b * beat < n; ++b) {
        // 7919 % 5 is 4, so the accents run 0.4, 0.9, 0.775, 0.65, 0.525 and then repeat; equal
        // kicks would look the same one beat later.
        const float accent = 0.4f + 0.5f * float((b * 7919) % 5) / 4.0f;
        for (size_t i = 0; i < size_t(rate / 8) && b * beat + i < n; ++i)
            t.left[b * beat + i] += accent * std::exp(-float(i) / float(rate / 40)) *
                                    float(std::sin(2.0 * M_PI * 55.0 * double(i) / rate));
    }
    t.right = t.left;
    return t;
}

AudioTrack delayed(const AudioTrack& x, size_t by) {
    AudioTrack y = x;
    for (auto* ch : {&y.left, &y.right}) {
        // Zeros go in front and the resize drops the tail, so the length stays that of x.left.
        ch->insert(ch->begin(), by, 0.0f);
        ch->resize(x.left.size());
    }
    return y;
}

} // namespace

TEST(LockDownbeatPhase, AdvancesADelayedTrackByWholeFrames) {
    Instance inst;
    const AudioTrack ref = kicks(12.0, 44100);
    AudioTrack moved = delayed(ref, 2000);
    const AudioTrack before = moved;
    // 2000 samples hold nine whole frames of 220, hence 1980 (44.9 ms at 44100 Hz); 20 samples of
    // delay remain.
    EXPECT_EQ(lockDownbeatPhase(*inst.p, ref, moved, 120.0f), -1980);
    ASSERT_EQ(inst.lines.size(), 1u);
    EXPECT_EQ(inst.lines[0], "[*] \xF0\x9F\x8E\xAF Sub-Millisecond Downbeat Phase Lock: Track 2 "
                             "aligned by -44.9 ms to primary grid.");
    ASSERT_EQ(moved.left.size(), before.left.size());
    const size_t n = before.left.size();
    for (size_t j = 0; j < n; ++j) {
        ASSERT_EQ(moved.left[j], before.left[(j + 1980) % n]) << j; // rotated, wrapping round
        ASSERT_EQ(moved.right[j], before.right[(j + 1980) % n]) << j;
    }
}

TEST(LockDownbeatPhase, SmallOffsetsAndIdenticalTracksAreLeftAlone) {
    const AudioTrack ref = kicks(12.0, 44100);
    // No delay, exactly one frame, and just under two frames.
    for (size_t by : {size_t(0), size_t(220), size_t(400)}) {
        Instance inst;
        AudioTrack moved = delayed(ref, by);
        const AudioTrack before = moved;
        EXPECT_EQ(lockDownbeatPhase(*inst.p, ref, moved, 120.0f), 0) << by;
        EXPECT_TRUE(inst.lines.empty()) << by;
        EXPECT_EQ(moved.left, before.left) << by;
        EXPECT_EQ(moved.right, before.right) << by;
    }
}

TEST(LockDownbeatPhase, SilentTrackMovesByTheWholeSearchRange) {
    // All scores are 0, so the most negative offset, one beat, wins: the range shows directly.
    struct Case {
        float bpm;
        int64_t shift;
        const char* ms;
    };
    // D is the beat in frames, rounded down: 60 / 195 * 44100 / 220 = 61.7 gives 61, and 61 * 220
    // = 13420.
    const Case cases[] = {
        {120.0f, -22000, "-498.9"}, // D = 100 frames
        {200.0f, -13420, "-304.3"}, // limited to 195 BPM: D = 61
        {60.0f, -40700, "-922.9"},  // limited to 65 BPM: D = 185
    };
    const AudioTrack ref = kicks(6.0, 44100);
    for (const Case& c : cases) {
        Instance inst;
        AudioTrack silent;
        silent.sampleRate = 44100;
        silent.left.assign(ref.left.size(), 0.0f);
        silent.right = silent.left;
        EXPECT_EQ(lockDownbeatPhase(*inst.p, ref, silent, c.bpm), c.shift) << c.bpm;
        ASSERT_EQ(inst.lines.size(), 1u);
        EXPECT_NE(inst.lines[0].find(std::string("aligned by ") + c.ms + " ms"), std::string::npos)
            << inst.lines[0];
    }
}

TEST(LockDownbeatPhase, ShortTracksAreUntouched) {
    Instance inst;
    const AudioTrack ref = kicks(1.9, 44100);
    // 5000 samples is well past the 2000 corrected above, so the zero comes from the short length.
    AudioTrack moved = delayed(ref, 5000);
    const AudioTrack before = moved;
    EXPECT_EQ(lockDownbeatPhase(*inst.p, ref, moved, 120.0f), 0);
    EXPECT_EQ(moved.left, before.left);
    EXPECT_TRUE(inst.lines.empty());
}

TEST(LockDownbeatPhase, ALongerChannelIsCutWhenRotated) {
    Instance inst;
    const AudioTrack ref = kicks(8.0, 48000);
    AudioTrack moved = delayed(ref, 4400);
    moved.left.resize(moved.left.size() + 1000, 0.5f);
    // 4400 is exactly 20 frames of 220, so the frame stays 220 samples at 48000 Hz too.
    EXPECT_EQ(lockDownbeatPhase(*inst.p, ref, moved, 120.0f), -4400);
    EXPECT_EQ(moved.left.size(), ref.left.size());
    EXPECT_EQ(moved.right.size(), ref.right.size());
}
