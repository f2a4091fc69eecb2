#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

#include "audio_io/wav_io.h"
#include "audio_test_util.h"
#include "signals.h"

namespace {

using namespace audiotest;
using Floats = std::vector<float>;

uint32_t le32At(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
uint16_t le16At(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// ---- 24-bit writer: exact bytes ------------------------------------------------------------

struct SampleBytes {
    float value;
    uint8_t b0, b1, b2;
};

TEST(WriteWav24, ExactSampleBytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const SampleBytes cases[] = {
        {1.5f, 0x3A, 0xDF, 0x7F},  // clamped to 0.999: 8380218 = 0x7FDF3A
        {-2.0f, 0xC6, 0x20, 0x80}, // -8380218
        {0.0f, 0x00, 0x00, 0x00},  {0.999f, 0x3A, 0xDF, 0x7F}, {-0.999f, 0xC6, 0x20, 0x80},
        {0.5f, 0xFF, 0xFF, 0x3F},  // 4194303.5 truncates toward zero
        {-0.5f, 0x01, 0x00, 0xC0}, // -4194303.5 truncates toward zero
        {nan, 0x3A, 0xDF, 0x7F},   // not a number becomes +0.999
        {inf, 0x3A, 0xDF, 0x7F},   {-inf, 0xC6, 0x20, 0x80},   {1e-9f, 0x00, 0x00, 0x00},
    };
    loom::AudioTrack t;
    t.sampleRate = 48000;
    for (const auto& c : cases) {
        t.left.push_back(c.value);
        t.right.push_back(-0.25f);
    }
    TempDir dir;
    const std::string path = dir.file("out.wav");
    ASSERT_TRUE(loom::writeWav24(path, t));
    const Bytes b = readBytes(path);
    ASSERT_EQ(b.size(), 44 + 6 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const size_t at = 44 + 6 * i;
        EXPECT_EQ(b[at], cases[i].b0) << "sample " << i << " value " << cases[i].value;
        EXPECT_EQ(b[at + 1], cases[i].b1) << "sample " << i;
        EXPECT_EQ(b[at + 2], cases[i].b2) << "sample " << i;
        // -0.25 * 8388607 = -2097151.75 -> -2097151 = 0xE00001
        EXPECT_EQ(b[at + 3], 0x01);
        EXPECT_EQ(b[at + 4], 0x00);
        EXPECT_EQ(b[at + 5], 0xE0);
    }
}

TEST(WriteWav24, HeaderFieldsAndShorterChannel) {
    struct Case {
        size_t left, right;
        uint32_t rate;
    };
    const Case cases[] = {{5, 3, 44100}, {2, 7, 96000}, {0, 4, 22050}, {0, 0, 44100}};
    TempDir dir;
    for (const auto& c : cases) {
        loom::AudioTrack t;
        t.left.assign(c.left, 0.25f);
        t.right.assign(c.right, -0.25f);
        t.sampleRate = int(c.rate);
        const std::string path = dir.file("h.wav");
        ASSERT_TRUE(loom::writeWav24(path, t));
        const Bytes b = readBytes(path);
        const uint32_t frames = uint32_t(std::min(c.left, c.right));
        ASSERT_EQ(b.size(), 44 + 6 * frames);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        EXPECT_EQ(le32At(b, 4), 6 * frames + 36);
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le32At(b, 16), 16u);
        EXPECT_EQ(le16At(b, 20), 1);
        EXPECT_EQ(le16At(b, 22), 2);
        EXPECT_EQ(le32At(b, 24), c.rate);
        EXPECT_EQ(le32At(b, 28), c.rate * 6);
        EXPECT_EQ(le16At(b, 32), 6);
        EXPECT_EQ(le16At(b, 34), 24);
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(le32At(b, 40), 6 * frames);
    }
}

TEST(WriteWav24, ReadsBackAsTruncatedTwentyFourBit) {
    const loom::AudioTrack t = testsupport::noiseTrack(4096, 1.2f, 20261216);
    TempDir dir;
    ASSERT_TRUE(loom::writeWav24(dir.file("r.wav"), t));
    loom::AudioTrack back;
    ASSERT_TRUE(loom::readWavFile({}, dir.file("r.wav"), back, 44100));
    ASSERT_EQ(back.left.size(), t.left.size());
    auto expect = [](float v) {
        const float c = std::max(-0.999f, std::min(0.999f, v));
        return float(int32_t(c * 8388607.0f)) / 8388608.0f;
    };
    for (size_t i = 0; i < t.left.size(); ++i) {
        ASSERT_EQ(back.left[i], expect(t.left[i])) << i;
        ASSERT_EQ(back.right[i], expect(t.right[i])) << i;
    }
}

TEST(WriteWav, RefusesWhatCannotBeWritten) {
    TempDir dir;
    loom::AudioTrack t;
    t.left = {0.1f};
    t.right = {0.2f};
    const std::string noFolder = dir.file("missing/out.wav");
    EXPECT_FALSE(loom::writeWav24(noFolder, t));
    EXPECT_FALSE(loom::writeWavFloat32(noFolder, t));
    EXPECT_FALSE(loom::writeWav24(dir.path(), t)); // a folder
}

// The largest 24-bit stereo track whose RIFF size (data + 36) still fits 32 bits.
TEST(WriteWav24, SizeFieldLimit) {
    const uint64_t maxFrames = (0xFFFFFFFFull - 36) / 6; // 715827876
    struct Case {
        uint64_t frames;
        uint32_t bytesPerFrame;
        bool fits;
    };
    const Case cases[] = {
        {0, 6, true},
        {maxFrames, 6, true},
        {maxFrames + 1, 6, false},
        {uint64_t(1) << 40, 6, false},
        {(0xFFFFFFFFull - 36) / 8, 8, true},
        {(0xFFFFFFFFull - 36) / 8 + 1, 8, false},
    };
    for (const auto& c : cases) {
        uint32_t bytes = 0;
        EXPECT_EQ(loom::wavDataSizeFits(c.frames, c.bytesPerFrame, bytes), c.fits) << c.frames;
        if (c.fits) {
            EXPECT_EQ(bytes, c.frames * c.bytesPerFrame);
            EXPECT_LE(uint64_t(bytes) + 36, 0xFFFFFFFFull);
        }
    }
}

// ---- float writer ----------------------------------------------------------------------------

TEST(WriteWavFloat32, LosslessRoundTrip) {
    loom::AudioTrack t;
    t.sampleRate = 48000;
    t.left = {0.0f, 1.5f, -2.25f, 1e-30f, 0.333333f};
    t.right = {-1.0f, 0.5f, 7.0f, -1e-30f, -0.333333f, 99.0f}; // longer: cut to the left's length
    TempDir dir;
    const std::string path = dir.file("f.wav");
    ASSERT_TRUE(loom::writeWavFloat32(path, t));
    loom::AudioTrack back;
    ASSERT_TRUE(loom::readWavFile({}, path, back, 48000));
    EXPECT_EQ(back.left, t.left);
    EXPECT_EQ(back.right, Floats(t.right.begin(), t.right.begin() + 5));
}

// ---- rate conversion ---------------------------------------------------------------------

TEST(ResampleLinear, SameRateIsSampleForSample) {
    Floats l = {0.1f, -0.2f, 0.3f}, r = {1.0f, 2.0f, 3.0f};
    loom::AudioTrack t;
    t.sampleRate = 777;
    loom::resampleLinear(l, r, 44100, 44100, t);
    EXPECT_EQ(t.left, l);
    EXPECT_EQ(t.right, r);
    EXPECT_EQ(t.sampleRate, 777); // sets nothing else
}

TEST(ResampleLinear, DoublingRuleFrom22050) {
    std::mt19937 rng(4242);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Floats l(1001), r(1001);
    for (auto& v : l) v = dist(rng);
    for (auto& v : r) v = dist(rng);
    loom::AudioTrack t;
    loom::resampleLinear(l, r, 22050, 44100, t);
    ASSERT_EQ(t.left.size(), 2 * l.size());
    ASSERT_EQ(t.right.size(), 2 * r.size());
    for (size_t i = 0; i < l.size(); ++i) {
        EXPECT_EQ(t.left[2 * i], l[i]);
        EXPECT_EQ(t.right[2 * i], r[i]);
        const size_t next = std::min(i + 1, l.size() - 1);
        EXPECT_EQ(t.left[2 * i + 1], 0.5f * l[i] + 0.5f * l[next]) << i;
        EXPECT_EQ(t.right[2 * i + 1], 0.5f * r[i] + 0.5f * r[next]) << i;
    }
    EXPECT_EQ(t.left.back(), l.back());
}

TEST(ResampleLinear, LengthsFollowTheRatioTruncated) {
    struct Case {
        size_t frames;
        uint32_t from, to;
        size_t expect;
    };
    const Case cases[] = {
        {44100, 44100, 48000, 48000}, {48000, 48000, 44100, 44100}, {10, 48000, 44100, 9},
        {1, 8000, 44100, 5},          {3, 44100, 22050, 1},         {1, 44100, 8000, 0},
    };
    for (const auto& c : cases) {
        loom::AudioTrack t;
        loom::resampleLinear(Floats(c.frames, 0.5f), Floats(c.frames, -0.5f), c.from, c.to, t);
        EXPECT_EQ(t.left.size(), c.expect) << c.frames << " " << c.from << "->" << c.to;
        EXPECT_EQ(t.right.size(), c.expect);
        for (float v : t.left) EXPECT_EQ(v, 0.5f);
    }
}

} // namespace
