// WAV reading of real files made with sox and ffmpeg, compared against libsndfile and the
// decoder (Linux: the tools and the reference reader are Linux programs).
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <ostream>

#include "audio_io/audio_decode.h"
#include "audio_io/wav_io.h"
#include "audio_test_util.h"
#include "sndfile_reference.h"

namespace {

using namespace audiotest;
using Floats = std::vector<float>;

// ---- real files made with sox and ffmpeg, compared against libsndfile -----------------------

struct ToolCase {
    const char* name;
    std::vector<std::string> args; // the output path follows, then `tail`
    std::vector<std::string> tail;
    int channels;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class WavReadRealFiles : public ::testing::TestWithParam<ToolCase> {};

TEST_P(WavReadRealFiles, MatchesLibsndfileSampleForSample) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("real.wav");
    auto argv = c.args;
    argv.push_back(path);
    argv.insert(argv.end(), c.tail.begin(), c.tail.end());
    make(argv);
    const Reference ref = sndfileRead(path);
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(ref.channels, c.channels);
    loom::AudioTrack t;
    ASSERT_TRUE(loom::readWavFile({}, path, t, ref.rate));
    EXPECT_EQ(t.sampleRate, ref.rate);
    ASSERT_EQ(t.left.size(), ref.left.size());
    EXPECT_EQ(t.left, ref.left);
    EXPECT_EQ(t.right, ref.right);
    if (c.channels == 1) {
        EXPECT_EQ(t.left, t.right);
    }
}

// sox: -D (no dither) so that both readers see the very bits sox computed.
std::vector<std::string> soxArgs(const char* bits, const char* rate, const char* channels,
                                 const char* type) {
    return {"sox", "-q", "-D", "-n", "-b", bits, "-r", rate, "-c", channels, "-t", type};
}
const std::vector<std::string> kSoxTone = {"synth", "0.2", "sine", "440", "sine", "660"};
std::vector<std::string> ffmpegArgs(const char* source, const char* codec) {
    return {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:a", codec};
}

INSTANTIATE_TEST_SUITE_P(
    Tools, WavReadRealFiles,
    ::testing::Values(
        ToolCase{"SoxInt16Stereo", soxArgs("16", "44100", "2", "wavpcm"), kSoxTone, 2},
        ToolCase{"SoxInt24Mono", soxArgs("24", "48000", "1", "wavpcm"), kSoxTone, 1},
        ToolCase{"SoxInt32Extensible", soxArgs("32", "44100", "2", "wav"), kSoxTone, 2},
        ToolCase{"SoxInt24Extensible", soxArgs("24", "44100", "2", "wav"), kSoxTone, 2},
        ToolCase{"SoxInt16SixChannels", soxArgs("16", "44100", "6", "wav"), kSoxTone, 6},
        ToolCase{"FfmpegFloatBeyondFullScale",
                 ffmpegArgs("aevalsrc=1.5*sin(2*PI*440*t)|-2*sin(2*PI*220*t):s=44100:d=0.2",
                            "pcm_f32le"),
                 {},
                 2},
        ToolCase{"FfmpegFloatSixChannelsExtensible",
                 ffmpegArgs("aevalsrc=1.25*sin(2*PI*440*t)|0.5|0.1|0.2|0.3|0.4:s=48000:d=0.2",
                            "pcm_f32le"),
                 {},
                 6},
        ToolCase{"FfmpegUnsigned8Mono", ffmpegArgs("sine=f=440:r=22050:d=0.2", "pcm_u8"), {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WavReadRealFiles, FloatBeyondFullScaleKeepsItsValues) {
    TempDir dir;
    const std::string path = dir.file("loud.wav");
    make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
          "aevalsrc=1.5*sin(2*PI*441*t):s=44100:d=0.1", "-c:a", "pcm_f32le", path});
    loom::AudioTrack t;
    ASSERT_TRUE(loom::readWavFile({}, path, t, 44100));
    float peak = 0;
    for (float s : t.left) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 1.49f);
    EXPECT_LE(peak, 1.5f);
}

// A real 16-bit song header rewritten in the old 14-byte form: every decoder path gives the
// song itself (it once came back as 8-bit noise from the ffmpeg fallback).
TEST(WavReadRealFiles, OldFmtFormDecodesAsTheSong) {
    TempDir dir;
    const std::string path = dir.file("src.wav");
    make({"sox", "-q", "-D", "-n", "-b", "16", "-r", "44100", "-c", "2", "-t", "wavpcm", path,
          "synth", "0.3", "sine", "440", "sine", "660"});
    const Bytes src = readBytes(path);
    ASSERT_GE(src.size(), 44u);
    ASSERT_EQ(std::string(src.begin() + 36, src.begin() + 40), "data"); // canonical layout
    const Bytes data(src.begin() + 44, src.end());
    const std::string old = dir.file("old.wav");
    writeBytes(old, riff({oldFmtChunk(1, 2, 44100, 4), {"data", data}}));

    loom::AudioTrack expected, direct, decoded;
    ASSERT_TRUE(loom::readWavFile({}, path, expected, 44100));
    ASSERT_TRUE(loom::readWavFile({}, old, direct, 44100));
    ASSERT_TRUE(loom::loadAudioFileUtf8(old, decoded, 44100));
    EXPECT_EQ(direct.left, expected.left);
    EXPECT_EQ(direct.right, expected.right);
    EXPECT_EQ(decoded.left, expected.left);
    EXPECT_EQ(decoded.right, expected.right);
}

// Real sox content rearranged: "data" moved before "fmt ", and an odd LIST chunk inserted.
TEST(WavReadRealFiles, RearrangedChunksOfARealFile) {
    TempDir dir;
    const std::string path = dir.file("src.wav");
    make({"sox", "-q", "-n", "-b", "16", "-r", "44100", "-c", "2", "-t", "wavpcm", path, "synth",
          "0.05", "sine", "440", "sine", "660"});
    const Bytes src = readBytes(path);
    ASSERT_GE(src.size(), 44u);
    // Find the fmt and data bodies of the real file.
    Bytes fmtBody, dataBody;
    for (size_t p = 12; p + 8 <= src.size();) {
        const uint32_t sz = uint32_t(src[p + 4]) | uint32_t(src[p + 5]) << 8 |
                            uint32_t(src[p + 6]) << 16 | uint32_t(src[p + 7]) << 24;
        const std::string id(src.begin() + long(p), src.begin() + long(p) + 4);
        Bytes body(src.begin() + long(p) + 8,
                   src.begin() + long(std::min<size_t>(p + 8 + sz, src.size())));
        if (id == "fmt ") fmtBody = body;
        if (id == "data") dataBody = body;
        p += 8 + sz + (sz & 1);
    }
    ASSERT_FALSE(dataBody.empty());
    loom::AudioTrack expected;
    ASSERT_TRUE(loom::readWavFile({}, path, expected, 44100));

    const Bytes listFirst =
        riff({{"LIST", {'I', 'N', 'F', 'O', 'x'}}, {"fmt ", fmtBody}, {"data", dataBody}});
    const Bytes dataFirst = riff({{"data", dataBody}, {"fmt ", fmtBody}});
    for (const Bytes* b : {&listFirst, &dataFirst}) {
        writeBytes(dir.file("re.wav"), *b);
        loom::AudioTrack t;
        ASSERT_TRUE(loom::readWavFile({}, dir.file("re.wav"), t, 44100));
        // 16-bit stereo 44100 is also the default, so both arrangements read the same.
        EXPECT_EQ(t.left, expected.left);
        EXPECT_EQ(t.right, expected.right);
    }
}

TEST(WavPieces, RealFilesFromSoxMatchTheDecoder) {
    TempDir dir;
    struct Made {
        const char* bits;
        const char* channels;
        const char* encoding;
    };
    for (const Made& m : {Made{"16", "2", "signed-integer"}, Made{"24", "1", "signed-integer"},
                          Made{"32", "2", "floating-point"}}) {
        const std::string path = dir.file(std::string("s") + m.bits + m.channels + ".wav");
        make({"sox",      "-q",    "-D",    "-n",   "-b",       m.bits,     "-e",
              m.encoding, "-r",    "44100", "-c",   m.channels, "-t",       "wavpcm",
              path,       "synth", "1.3",   "sine", "440",      "pinknoise"});
        loom::WavPieceReader reader;
        ASSERT_TRUE(reader.open(path)) << path;
        loom::AudioTrack decoded;
        ASSERT_TRUE(loom::loadAudioFileUtf8(path, decoded, 44100));
        ASSERT_EQ(reader.frames(), decoded.left.size());
        Floats l(decoded.left.size()), r(decoded.right.size());
        // Larger than the reader's own read size, so one call spans several reads.
        ASSERT_TRUE(reader.read(0, 0, l.data(), l.size()));
        for (size_t at = 0; at < r.size(); at += 5000)
            ASSERT_TRUE(reader.read(1, at, r.data() + at, std::min<size_t>(5000, r.size() - at)));
        EXPECT_TRUE(sameBits(l, decoded.left)) << path;
        EXPECT_TRUE(sameBits(r, decoded.right)) << path;
    }
}

} // namespace
