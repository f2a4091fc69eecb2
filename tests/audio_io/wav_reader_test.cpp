#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <limits>

#include "audio_io/audio_decode.h"
#include "audio_io/wav_io.h"
#include "audio_test_util.h"

namespace {

using namespace audiotest;
using Floats = std::vector<float>;

// ---- hand-built byte fixtures -------------------------------------------------------------

struct ReadCase {
    const char* name;
    Bytes file;
    Floats left, right; // expected at the file's own rate (read with targetRate = that rate)
    int32_t rate;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReadCase> readCases() {
    std::vector<ReadCase> c;
    c.push_back({"Int16Stereo",
                 riff({fmtChunk(1, 2, 44100, 16), {"data", pcm16({1000, -32768, 32767, 0})}}),
                 {1000.0f / 32768, 32767.0f / 32768},
                 {-1.0f, 0.0f},
                 44100});
    // The 24-bit edge cases: 00 00 80 is -1, FF FF 7F is 8388607/8388608.
    c.push_back({"Int24EdgesMono",
                 riff({fmtChunk(1, 1, 48000, 24),
                       {"data", {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00}}}),
                 {-1.0f, 8388607.0f / 8388608, 1.0f / 8388608},
                 {-1.0f, 8388607.0f / 8388608, 1.0f / 8388608},
                 48000});
    {
        Bytes d;
        put32(d, 0x80000000u);
        put32(d, 0x40000000u);
        put32(d, 0x7FFFFFFFu);
        put32(d, 0xFFFFFFFFu);
        c.push_back({"Int32Stereo",
                     riff({fmtChunk(1, 2, 44100, 32), {"data", d}}),
                     {-1.0f, float(2147483647.0 / 2147483648.0)},
                     {0.5f, -1.0f / 2147483648.0f},
                     44100});
    }
    // Float keeps values beyond full scale: no clipping on reading.
    c.push_back({"FloatBeyondFullScale",
                 riff({fmtChunk(3, 2, 44100, 32), {"data", floats({1.5f, -2.25f, 0.25f, 0.0f})}}),
                 {1.5f, 0.25f},
                 {-2.25f, 0.0f},
                 44100});
    {
        Bytes d = {0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0xC0};
        c.push_back({"ExtensibleInt24",
                     riff({extensibleFmt(2, 44100, 24, 1), {"data", d}}),
                     {-1.0f, 8388607.0f / 8388608},
                     {0.5f, -0.5f},
                     44100});
    }
    // Extensible with the float sub-format: float values, not integers.
    c.push_back(
        {"ExtensibleFloat",
         riff({extensibleFmt(2, 44100, 32, 3), {"data", floats({1.5f, -0.75f, 0.125f, -1.0f})}}),
         {1.5f, 0.125f},
         {-0.75f, -1.0f},
         44100});
    // 8-bit unsigned: (byte - 128) / 128.
    c.push_back({"Unsigned8Mono",
                 riff({fmtChunk(1, 1, 8000, 8), {"data", {0, 128, 255, 64}}}),
                 {-1.0f, 0.0f, 127.0f / 128, -0.5f},
                 {-1.0f, 0.0f, 127.0f / 128, -0.5f},
                 8000});
    // 20-bit samples in 3-byte containers read as 24-bit.
    c.push_back(
        {"TwentyBitIn3Bytes",
         riff({fmtChunk(1, 2, 96000, 20, 3), {"data", {0x00, 0x00, 0x40, 0x00, 0x10, 0xC0}}}),
         {0.5f},
         {-0.5f + 16.0f / 8388608 * 256},
         96000});
    {
        // Six channels: only the first two survive; the position still advances a full frame.
        Bytes d = pcm16({100, 200, 300, 400, 500, 600, -100, -200, -300, -400, -500, -600});
        c.push_back({"SixChannels",
                     riff({fmtChunk(1, 6, 44100, 16), {"data", d}}),
                     {100.0f / 32768, -100.0f / 32768},
                     {200.0f / 32768, -200.0f / 32768},
                     44100});
    }
    // "data" before "fmt ": the defaults (16-bit stereo integer, 44100 Hz) apply.
    c.push_back({"DataBeforeFmt",
                 riff({{"data", pcm16({16384, -16384})}, fmtChunk(3, 1, 22050, 32)}),
                 {0.5f},
                 {-0.5f},
                 44100});
    // An odd-sized LIST chunk and its pad byte before the data.
    c.push_back(
        {"OddListChunk",
         riff({fmtChunk(1, 1, 44100, 16), {"LIST", {'a', 'b', 'c'}}, {"data", pcm16({8192})}}),
         {0.25f},
         {0.25f},
         44100});
    // A "fmt " chunk with more than 16 bytes (extension skipped unread).
    {
        Chunk f = fmtChunk(1, 1, 44100, 16);
        put16(f.body, 0);
        f.body.push_back(0x77); // odd size: padded
        c.push_back(
            {"LongFmtOddSize", riff({f, {"data", pcm16({-8192})}}), {-0.25f}, {-0.25f}, 44100});
    }
    // Declared data larger than the file holds (even 4 GiB): what is there is read.
    c.push_back({"ShortDataChunk",
                 riff({fmtChunk(1, 2, 44100, 16), {"data", pcm16({1, 2, 3, 4}), 1000}}),
                 {1.0f / 32768, 3.0f / 32768},
                 {2.0f / 32768, 4.0f / 32768},
                 44100});
    c.push_back({"DataDeclares4GiB",
                 riff({fmtChunk(1, 1, 44100, 16), {"data", pcm16({-16384, 16384}), 0xFFFFFFFFll}}),
                 {-0.5f, 0.5f},
                 {-0.5f, 0.5f},
                 44100});
    // A remainder smaller than one frame is dropped.
    {
        Bytes d = pcm16({4096, 8192});
        d.push_back(0x55);
        c.push_back({"PartialFrameDropped",
                     riff({fmtChunk(1, 2, 44100, 16), {"data", d}}),
                     {0.125f},
                     {0.25f},
                     44100});
    }
    // The old 14-byte "fmt " has no width field: the block alignment gives it (per channel).
    c.push_back({"OldFmtInt16Stereo",
                 riff({oldFmtChunk(1, 2, 44100, 4), {"data", pcm16({1000, -32768, 32767, 0})}}),
                 {1000.0f / 32768, 32767.0f / 32768},
                 {-1.0f, 0.0f},
                 44100});
    c.push_back(
        {"OldFmtInt24Mono",
         riff({oldFmtChunk(1, 1, 48000, 3), {"data", {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}}}),
         {-1.0f, 8388607.0f / 8388608},
         {-1.0f, 8388607.0f / 8388608},
         48000});
    c.push_back(
        {"OldFmtFloatStereo",
         riff({oldFmtChunk(3, 2, 44100, 8), {"data", floats({1.5f, -0.75f, 0.125f, -1.0f})}}),
         {1.5f, 0.125f},
         {-0.75f, -1.0f},
         44100});
    // 15 bytes (odd, so padded): still the old form; the half field is no width.
    c.push_back(
        {"OldFmtFifteenBytes",
         riff({oldFmtChunk(1, 2, 22050, 4, true), {"LIST", {'a'}}, {"data", pcm16({8192, -8192})}}),
         {0.25f},
         {-0.25f},
         22050});
    // Widths without a conversion (here 64-bit float) read as silence of the right length.
    c.push_back({"SixtyFourBitIsSilence",
                 riff({fmtChunk(3, 1, 44100, 64), {"data", Bytes(24, 0x3F)}}),
                 {0.0f, 0.0f, 0.0f},
                 {0.0f, 0.0f, 0.0f},
                 44100});
    return c;
}

class WavReadBytes : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WavReadBytes, ReadsTheExpectedSamples) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.wav");
    writeBytes(path, c.file);
    loom::AudioTrack t;
    ASSERT_TRUE(loom::readWavFile({}, path, t, c.rate));
    EXPECT_EQ(t.sampleRate, c.rate);
    EXPECT_EQ(t.left, c.left);
    EXPECT_EQ(t.right, c.right);

    // The in-memory stream form reads the same.
    std::FILE* mem = testsupport::memoryStream(c.file.data(), c.file.size());
    ASSERT_NE(mem, nullptr);
    loom::AudioTrack m;
    EXPECT_TRUE(loom::readWavStream(mem, m, 0));
    std::fclose(mem);
    EXPECT_EQ(m.left, c.left);
    EXPECT_EQ(m.sampleRate, c.rate);

    // A stream that cannot seek (a pipe) takes the other path and reads the same; on Windows
    // a failed seek there once threw away the buffered bytes after the "fmt " chunk.
    std::FILE* pipeIn = testsupport::pipeStream(c.file.data(), c.file.size());
    ASSERT_NE(pipeIn, nullptr);
    loom::AudioTrack p;
    EXPECT_TRUE(loom::readWavStream(pipeIn, p, c.rate));
    std::fclose(pipeIn);
    EXPECT_EQ(p.left, c.left);
    EXPECT_EQ(p.right, c.right);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WavReadBytes, ::testing::ValuesIn(readCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    Bytes file;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

std::vector<BadCase> badCases() {
    const Bytes ok = pcm16({1, 2});
    Bytes notWave = riff({fmtChunk(1, 2, 44100, 16), {"data", ok}}, "AVI ");
    Bytes notRiff = riff({fmtChunk(1, 2, 44100, 16), {"data", ok}});
    notRiff[0] = 'X';
    Bytes cutHeader = riff({fmtChunk(1, 2, 44100, 16)});
    cutHeader.insert(cutHeader.end(), {'d', 'a', 't', 'a', 0x10, 0x00}); // size field cut short
    Chunk thirteen = oldFmtChunk(1, 2, 44100, 4);
    thirteen.body.pop_back();
    return {
        {"EmptyFile", {}},
        {"NotRiff", notRiff},
        {"NotWave", notWave},
        {"NoDataChunk", riff({fmtChunk(1, 2, 44100, 16), {"LIST", {1, 2, 3, 4}}})},
        {"EmptyData", riff({fmtChunk(1, 2, 44100, 16), {"data", {}}})},
        {"ZeroChannels", riff({fmtChunk(1, 0, 44100, 16), {"data", ok}})},
        {"FourBits", riff({fmtChunk(1, 2, 44100, 4), {"data", ok}})},
        {"LessThanOneFrame", riff({fmtChunk(1, 2, 44100, 24), {"data", {1, 2, 3, 4, 5}}})},
        {"ZeroSampleRate", riff({fmtChunk(1, 2, 0, 16), {"data", ok}})},
        {"TruncatedChunkHeader", cutHeader},
        // A "fmt " shorter than the old form cannot say what its samples are.
        {"FmtOfThirteenBytes", riff({thirteen, {"data", ok}})},
        {"OldFmtZeroChannels", riff({oldFmtChunk(1, 0, 44100, 4), {"data", ok}})},
        {"OldFmtBlockAlignBelowOneByte", riff({oldFmtChunk(1, 2, 44100, 1), {"data", ok}})},
        // Widths beyond any sample format are refused, not turned into a huge stride.
        {"WidthAbove64Bits", riff({fmtChunk(1, 2, 44100, 4096), {"data", Bytes(2048, 1)}})},
        {"RateAboveInt32", riff({fmtChunk(1, 2, 0x80000000u, 16), {"data", ok}})},
        {"FmtCutShort", Bytes{'R', 'I', 'F', 'F', 0,   0,  0, 0, 'W', 'A', 'V',
                              'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,   1,   0}},
    };
}

class WavReadBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(WavReadBad, FailsAndLeavesTheTrackAsItWas) {
    TempDir dir;
    const std::string path = dir.file("bad.wav");
    writeBytes(path, GetParam().file);
    loom::AudioTrack t;
    t.left = {0.125f};
    t.right = {-0.125f};
    t.sampleRate = 12345;
    EXPECT_FALSE(loom::readWavFile({}, path, t, 44100));
    EXPECT_EQ(t.left, Floats{0.125f});
    EXPECT_EQ(t.right, Floats{-0.125f});
    EXPECT_EQ(t.sampleRate, 12345);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WavReadBad, ::testing::ValuesIn(badCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WavReadPaths, WidePathFirstThenEightBitPath) {
    TempDir dir;
    const std::string path = dir.file("p.wav");
    writeBytes(path, riff({fmtChunk(1, 1, 44100, 16), {"data", pcm16({16384})}}));
    struct Case {
        std::u16string wide;
        std::string narrow;
        bool ok;
    };
    const Case cases[] = {
        {loom::utf8ToWide(path), "", true},
        {u"", path, true},
        {loom::utf8ToWide(dir.file("missing.wav")), path, true}, // wide fails, 8-bit serves
        {loom::utf8ToWide(dir.file("missing.wav")), "", false},
        {u"", "", false},
        {loom::utf8ToWide(dir.path()), "", false}, // a folder is no WAV
    };
    for (const auto& c : cases) {
        loom::AudioTrack t;
        EXPECT_EQ(loom::readWavFile(c.wide, c.narrow, t, 44100), c.ok) << c.narrow;
        if (c.ok) {
            EXPECT_EQ(t.left, Floats{0.5f});
        }
    }
    loom::AudioTrack t;
    EXPECT_FALSE(loom::readWavFile({}, path, t, 0)); // no rate to convert to
}

} // namespace
