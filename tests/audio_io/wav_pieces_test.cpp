// Reading a WAV piece by piece and writing a float WAV from two channel producers: the same
// samples as decoding the whole file, the same bytes as writing the whole track.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "audio_io/audio_decode.h"
#include "audio_io/wav_io.h"
#include "audio_test_util.h"

namespace {

using namespace audiotest;
using Floats = std::vector<float>;

struct PieceCase {
    const char* name;
    Bytes file;
    bool accepted; // false: left to the full decoders
};
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

std::vector<PieceCase> pieceCases() {
    std::vector<PieceCase> c;
    c.push_back({"Int16Stereo",
                 riff({fmtChunk(1, 2, 44100, 16), {"data", pcm16({1000, -32768, 32767, 0})}}),
                 true});
    c.push_back({"Int24Mono",
                 riff({fmtChunk(1, 1, 48000, 24),
                       {"data", {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00}}}),
                 true});
    c.push_back({"FloatWithNonFinite",
                 riff({fmtChunk(3, 2, 44100, 32),
                       {"data", floats({1.5f, std::numeric_limits<float>::quiet_NaN(),
                                        -std::numeric_limits<float>::infinity(), -0.25f})}}),
                 true});
    c.push_back({"SixChannels",
                 riff({fmtChunk(1, 6, 44100, 16),
                       {"data", pcm16({100, 200, 300, 400, 500, 600, -100, -200, -300, -400, -500,
                                       -600})}}),
                 true});
    c.push_back(
        {"OddListBeforeData",
         riff({fmtChunk(1, 1, 44100, 16), {"LIST", {'a', 'b', 'c'}}, {"data", pcm16({8192, -3})}}),
         true});
    c.push_back(
        {"ChunkAfterData",
         riff({fmtChunk(1, 2, 22050, 16), {"data", pcm16({5, 6, 7, 8})}, {"LIST", {'x', 'y'}}}),
         true});
    {
        Bytes d = pcm16({4096, 8192});
        d.push_back(0x55);
        c.push_back({"PartialFrameDropped", riff({fmtChunk(1, 2, 44100, 16), {"data", d}}), true});
    }
    {
        Chunk f = fmtChunk(1, 2, 44100, 16);
        put16(f.body, 0);
        c.push_back({"LongFmt", riff({f, {"data", pcm16({-8192, 77})}}), true});
    }
    // The old 14-byte "fmt " (no width field) is read as the whole-file reader reads it.
    c.push_back({"OldFmtInt16Stereo",
                 riff({oldFmtChunk(1, 2, 44100, 4), {"data", pcm16({1000, -32768, 32767, 0})}}),
                 true});
    c.push_back({"OldFmtFloatFifteenBytes",
                 riff({oldFmtChunk(3, 1, 44100, 4, true), {"data", floats({0.5f, -1.25f})}}),
                 true});
    // Declined: left to libsndfile and the full reader.
    c.push_back({"ShortDataChunk",
                 riff({fmtChunk(1, 2, 44100, 16), {"data", pcm16({1, 2, 3, 4}), 1000}}), false});
    c.push_back({"DataBeforeFmt",
                 riff({{"data", pcm16({16384, -16384})}, fmtChunk(1, 1, 22050, 16)}), false});
    c.push_back({"Unsigned8", riff({fmtChunk(1, 1, 8000, 8), {"data", {0, 128, 255, 64}}}), false});
    c.push_back({"Int32", riff({fmtChunk(1, 1, 44100, 32), {"data", pcm16({0, 16384})}}), false});
    c.push_back(
        {"TwentyBitIn3Bytes",
         riff({fmtChunk(1, 2, 96000, 20, 3), {"data", {0x00, 0x00, 0x40, 0x00, 0x10, 0xC0}}}),
         false});
    c.push_back(
        {"Extensible", riff({extensibleFmt(2, 44100, 16, 1), {"data", pcm16({1, 2})}}), false});
    c.push_back({"BlockAlignDisagrees",
                 riff({fmtChunk(1, 2, 44100, 16, 4), {"data", pcm16({1, 2, 3, 4})}}), false});
    c.push_back({"EmptyData", riff({fmtChunk(1, 2, 44100, 16), {"data", {}}}), false});
    c.push_back({"NoFmt", riff({{"data", pcm16({1, 2})}}), false});
    c.push_back(
        {"TwoFmtChunks",
         riff({fmtChunk(1, 2, 44100, 16), fmtChunk(1, 1, 44100, 16), {"data", pcm16({1, 2})}}),
         false});
    c.push_back({"OldFmtInt8", riff({oldFmtChunk(1, 1, 8000, 1), {"data", {0, 128}}}), false});
    {
        Bytes notRiff = riff({fmtChunk(1, 2, 44100, 16), {"data", pcm16({1, 2})}});
        notRiff[0] = 'X';
        c.push_back({"NotRiff", notRiff, false});
    }
    c.push_back({"EmptyFile", {}, false});
    return c;
}

class WavPieces : public ::testing::TestWithParam<PieceCase> {};

// Whatever the piece reader takes, it gives exactly what decoding the whole file gives at the
// file's own rate, in any pieces.
TEST_P(WavPieces, AcceptedFilesGiveTheDecodedSamples) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.wav");
    writeBytes(path, c.file);
    loom::WavPieceReader reader;
    ASSERT_EQ(reader.open(path), c.accepted);
    if (!c.accepted) {
        EXPECT_EQ(reader.descriptor(), -1);
        return;
    }
    loom::AudioTrack decoded;
#ifdef _WIN32
    // Windows decodes through Media Foundation first, and Wine's, fed these hand-made files,
    // now and then aborts the process inside its GStreamer parser: the WAV reader that
    // decoding falls through to is the reference there.
    ASSERT_TRUE(loom::readWavFile({}, path, decoded, reader.sampleRate()));
    for (Floats* ch : {&decoded.left, &decoded.right})
        for (float& v : *ch)
            if (!std::isfinite(v)) v = 0.0f; // as decoding does after every decoder
#else
    ASSERT_TRUE(loom::loadAudioFileUtf8(path, decoded, reader.sampleRate()));
#endif
    ASSERT_EQ(reader.frames(), decoded.left.size());
    for (int ch = 0; ch < 2; ++ch) {
        const Floats& want = ch == 0 ? decoded.left : decoded.right;
        for (size_t piece : {size_t(1), size_t(3), want.size()}) {
            Floats got(want.size());
            for (size_t at = 0; at < got.size(); at += piece)
                ASSERT_TRUE(reader.read(ch, at, got.data() + at, std::min(piece, got.size() - at)));
            EXPECT_TRUE(sameBits(got, want)) << "channel " << ch << ", pieces of " << piece;
        }
    }
    float sink[4];
    EXPECT_FALSE(reader.read(0, reader.frames(), sink, 1));
    EXPECT_FALSE(reader.read(0, reader.frames() - 1, sink, 2));
    EXPECT_FALSE(reader.read(2, 0, sink, 1));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WavPieces, ::testing::ValuesIn(pieceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

loom::AudioTrack randomTrack(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    loom::AudioTrack t;
    t.sampleRate = 48000;
    for (size_t i = 0; i < n; ++i) {
        t.left.push_back(u(rng));
        t.right.push_back(u(rng));
    }
    return t;
}

// Feeds one channel in pieces of the given sizes, cycling; a slow feeder pauses now and then.
bool feed(loom::StereoFloatWavWriter& w, int ch, const Floats& v, std::vector<size_t> sizes,
          bool slow = false) {
    size_t k = 0;
    for (size_t at = 0; at < v.size();) {
        const size_t n = std::min(sizes[k++ % sizes.size()], v.size() - at);
        if (!w.put(ch, v.data() + at, n)) return false;
        at += n;
        if (slow && k % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(StereoFloatWavWriter, SameBytesAsWritingTheWholeTrack) {
    TempDir dir;
    struct Case {
        const char* what;
        size_t frames;
        bool sideBySide; // false: all of the left channel first
        bool slowRight = false;
    };
    const Case cases[] = {
        {"several pieces and a partial one, two threads", 32768 * 3 + 1234, true},
        {"the right channel slowed: the left one runs ahead and waits", 8192 * 40 + 17, true, true},
        {"one channel entirely first", 32768 * 10 + 5, false},
        {"less than one piece", 100, true},
        {"whole pieces only", 32768, true},
        {"empty", 0, true},
    };
    for (const Case& c : cases) {
        const loom::AudioTrack t = randomTrack(c.frames, unsigned(c.frames));
        const std::string whole = dir.file("whole.wav"), streamed = dir.file("streamed.wav");
        ASSERT_TRUE(loom::writeWavFloat32(whole, t));
        loom::StereoFloatWavWriter w;
        ASSERT_TRUE(w.open(streamed, c.frames, t.sampleRate));
        bool leftOk = false, rightOk = false;
        if (c.sideBySide) {
            std::thread left([&] { leftOk = feed(w, 0, t.left, {512, 700, 1}); });
            rightOk = feed(w, 1, t.right, {4096, 33000}, c.slowRight);
            left.join();
        } else {
            leftOk = feed(w, 0, t.left, {1024});
            rightOk = feed(w, 1, t.right, {999});
        }
        EXPECT_TRUE(leftOk && rightOk) << c.what;
        ASSERT_TRUE(w.close()) << c.what;
        EXPECT_EQ(readBytes(streamed), readBytes(whole)) << c.what;
    }
}

TEST(StereoFloatWavWriter, IncompleteOrExcessInputRemovesTheFile) {
    TempDir dir;
    const loom::AudioTrack t = randomTrack(50000, 7);
    const std::string path = dir.file("out.wav");
    {
        loom::StereoFloatWavWriter w;
        ASSERT_TRUE(w.open(path, 50000, 44100));
        EXPECT_TRUE(feed(w, 0, t.left, {5000}));
        EXPECT_TRUE(w.put(1, t.right.data(), 49999)); // one sample short
        EXPECT_FALSE(w.close());
        EXPECT_FALSE(testsupport::exists(path));
    }
    {
        loom::StereoFloatWavWriter w;
        ASSERT_TRUE(w.open(path, 40000, 44100));
        EXPECT_FALSE(w.put(0, t.left.data(), 40001)); // more than announced
        EXPECT_FALSE(w.put(1, t.right.data(), 10));   // and nothing after a failure
        EXPECT_FALSE(w.close());
        EXPECT_FALSE(testsupport::exists(path));
    }
    {
        loom::StereoFloatWavWriter w; // never closed: the destructor removes the file
        ASSERT_TRUE(w.open(path, 10, 44100));
        EXPECT_TRUE(w.put(0, t.left.data(), 10));
    }
    EXPECT_FALSE(testsupport::exists(path));
    loom::StereoFloatWavWriter w;
    EXPECT_FALSE(w.open(dir.file("missing/out.wav"), 10, 44100));
    EXPECT_FALSE(w.open(path, uint64_t(1) << 32, 44100)); // size fields would overflow
    EXPECT_FALSE(testsupport::exists(path));
}

} // namespace
