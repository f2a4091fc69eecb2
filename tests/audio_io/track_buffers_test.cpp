#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "audio_io/track_buffers.h"

using namespace loom;

namespace {

constexpr size_t kBig = size_t(1) << 18; // the smallest array worth keeping

std::vector<float> filled(size_t n, float v) { return std::vector<float>(n, v); }

struct EmptyPool {
    EmptyPool() { dropRecycledTracks(); }
    ~EmptyPool() { dropRecycledTracks(); }
};

} // namespace

TEST(TrackRecycling, KeptArraysComeBackZeroedOrEmptyAndTheSmallestFitWins) {
    EmptyPool scope;
    std::vector<float> small = filled(kBig * 2, 1.0f), large = filled(kBig * 4, 2.0f);
    const float* smallData = small.data();
    const float* largeData = large.data();
    recycleTrackChannel(large);
    recycleTrackChannel(small);
    EXPECT_TRUE(large.empty() && small.empty());
    EXPECT_EQ(recycledTrackArrays(), 2u);

    // Each taker gets the smallest kept array with room, its old values gone.
    struct Case {
        const char* what;
        size_t n;
        const float* expectData;
    } cases[] = {{"fits the smaller one", kBig + 5, smallData},
                 {"only the larger one fits", kBig * 3, largeData}};
    std::vector<float> got[2];
    assignTrackChannel(got[0], cases[0].n);
    reserveTrackChannel(got[1], cases[1].n);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(got[i].data(), cases[i].expectData) << cases[i].what;
    EXPECT_EQ(got[0].size(), kBig + 5);
    EXPECT_TRUE(std::all_of(got[0].begin(), got[0].end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(recycledTrackArrays(), 0u);

    // Nothing kept fits: a new array, still zeros.
    std::vector<float> src = filled(kBig * 8, 3.0f);
    std::vector<float> copy;
    assignTrackChannel(copy, src.data(), src.size());
    EXPECT_EQ(copy, src);
}

TEST(TrackRecycling, SmallArraysAreFreedAndThePoolIsBounded) {
    EmptyPool scope;
    std::vector<float> tiny = filled(1000, 1.0f);
    recycleTrackChannel(tiny);
    EXPECT_TRUE(tiny.empty());
    EXPECT_EQ(recycledTrackArrays(), 0u);

    for (int i = 0; i < 20; ++i) {
        AudioTrack t;
        t.sampleRate = 44100;
        t.left = filled(kBig, 0.5f);
        t.right = filled(kBig, 0.5f);
        recycleTrack(t);
        EXPECT_TRUE(t.left.empty() && t.right.empty());
    }
    EXPECT_EQ(recycledTrackArrays(), 16u);
    dropRecycledTracks();
    EXPECT_EQ(recycledTrackArrays(), 0u);
}

// sizeTrack and assignTrack take kept arrays too, and give exactly what they promise.
TEST(TrackRecycling, TrackSizingTakesKeptArrays) {
    EmptyPool scope;
    for (int i = 0; i < 4; ++i) {
        std::vector<float> v = filled(kBig * 2, 9.0f);
        recycleTrackChannel(v);
    }
    AudioTrack a, b;
    assignTrack(a, kBig * 2, 48000);
    sizeTrack(b, kBig + 1, 22050);
    EXPECT_EQ(recycledTrackArrays(), 0u);
    EXPECT_EQ(a.sampleRate, 48000);
    EXPECT_EQ(b.sampleRate, 22050);
    for (const auto* ch : {&a.left, &a.right}) {
        ASSERT_EQ(ch->size(), kBig * 2);
        EXPECT_TRUE(std::all_of(ch->begin(), ch->end(), [](float v) { return v == 0.0f; }));
    }
    EXPECT_EQ(b.left.size(), kBig + 1);
    EXPECT_EQ(b.right.size(), kBig + 1);
}
