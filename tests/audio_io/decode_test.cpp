#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <limits>
#include <unistd.h>

#include "audio_io/audio_decode.h"
#include "audio_io/wav_io.h"
#include "audio_test_util.h"
#include "sndfile_reference.h"

namespace {

using namespace audiotest;
namespace fs = std::filesystem;

// Frequency of a steady sine from its zero crossings, in Hz at `rate`.
double crossingsHz(const std::vector<float>& x, int rate) {
    // Skip encoder start-up and padding at both ends.
    const size_t a = x.size() / 10, b = x.size() - x.size() / 10;
    size_t first = 0, last = 0, count = 0;
    for (size_t i = a + 1; i < b; ++i)
        if ((x[i - 1] < 0) != (x[i] < 0)) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    if (count < 3) return 0;
    return double(count - 1) / 2.0 / (double(last - first) / rate);
}

// A 1-second 441 Hz stereo tone at 44100 Hz in the given container, made by ffmpeg.
void makeTone(const std::string& path, const std::vector<std::string>& codec, int channels = 2) {
    std::vector<std::string> argv = {"ffmpeg", "-v",
                                     "error",  "-y",
                                     "-f",     "lavfi",
                                     "-i",     "sine=f=441:r=44100:d=1",
                                     "-ac",    std::to_string(channels)};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(path);
    make(argv);
}

struct FormatCase {
    const char* name;
    const char* ext;
    std::vector<std::string> codec;
    bool viaFfmpeg; // no in-process decoder reads it
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class DecodeFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DecodeFormats, ComesBackAtTheRequestedRate) {
    const auto& c = GetParam();
    TempDir dir, tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::string path = dir.file(std::string("tone.") + c.ext);
    makeTone(path, c.codec);

    for (int rate : {48000, 22050}) {
        loom::AudioTrack t;
        ASSERT_TRUE(loom::loadAudioFileUtf8(path, t, rate)) << rate;
        EXPECT_EQ(t.sampleRate, rate);
        ASSERT_EQ(t.left.size(), t.right.size());
        // About one second at the new rate (encoders add a little padding).
        EXPECT_NEAR(double(t.left.size()), rate, rate * 0.06) << rate;
        EXPECT_NEAR(crossingsHz(t.left, rate), 441.0, 3.0) << rate;
        EXPECT_EQ(entriesIn(tmp.path()), 0u) << "temporary files left behind";
    }

    loom::AudioTrack probe;
    EXPECT_EQ(loom::decodeInProcess(path, probe, 48000), !c.viaFfmpeg);
    if (c.viaFfmpeg) {
        // Nothing in-process reads it, so loadAudioFile's success came from the ffmpeg step.
        EXPECT_FALSE(loom::readWavFile({}, path, probe, 48000));
        EXPECT_TRUE(probe.left.empty());
        loom::AudioTrack viaTool;
        EXPECT_TRUE(loom::decodeWithFfmpeg(path, viaTool, 48000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, DecodeFormats,
    ::testing::Values(FormatCase{"Mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, false},
                      FormatCase{"Flac", "flac", {"-c:a", "flac"}, false},
                      FormatCase{"OggVorbis", "ogg", {"-c:a", "libvorbis"}, false},
                      FormatCase{"M4aAac", "m4a", {"-c:a", "aac", "-b:a", "128k"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, MissingFfmpegGivesFalseAndLeavesNoTemporaryFile) {
    TempDir dir, tmp, emptyBin;
    const std::string m4a = dir.file("a.m4a");
    makeTone(m4a, {"-c:a", "aac"});
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    ScopedEnv path("PATH", emptyBin.path());
    ASSERT_FALSE(loom::findOnPath("ffmpeg"));
    loom::AudioTrack t;
    t.left = {0.5f};
    t.right = {0.5f};
    EXPECT_FALSE(loom::loadAudioFileUtf8(m4a, t, 44100));
    EXPECT_EQ(t.left, std::vector<float>{0.5f}); // untouched
    EXPECT_EQ(entriesIn(tmp.path()), 0u);
}

TEST(Decode, UndecodableFilesFailCleanly) {
    TempDir dir, tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    std::vector<uint8_t> junk(4096);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 7919u >> 3);
    writeBytes(dir.file("junk.mp3"), junk);
    writeBytes(dir.file("empty.wav"), {});
    const std::string cases[] = {dir.file("junk.mp3"), dir.file("empty.wav"),
                                 dir.file("nothing.flac"), dir.path()};
    for (const auto& p : cases) {
        loom::AudioTrack t;
        EXPECT_FALSE(loom::loadAudioFileUtf8(p, t, 44100)) << p;
        EXPECT_TRUE(t.left.empty());
    }
    loom::AudioTrack t;
    EXPECT_FALSE(loom::loadAudioFile(u"", "", t, 44100));
    EXPECT_FALSE(loom::loadAudioFileUtf8(dir.file("junk.mp3"), t, 0));
    EXPECT_EQ(entriesIn(tmp.path()), 0u);
}

// Names a shell or a converter could misread: spaces, both quote kinds, a leading dash,
// a protocol-like prefix; relative and absolute.
TEST(Decode, AwkwardPathsDecode) {
    TempDir dir, tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::string folder = dir.file("my \"songs\" & 'mixes' $(x)");
    fs::create_directories(folder);
    const std::vector<std::string> names = {"-lead dash.m4a", "it's \"quoted\".m4a",
                                            "pipe:evil.m4a", "-y.flac", "-i spaced.mp3"};
    const std::string src = dir.file("src.m4a");
    makeTone(src, {"-c:a", "aac"});
    const std::string srcFlac = dir.file("src.flac");
    makeTone(srcFlac, {"-c:a", "flac"});
    const std::string srcMp3 = dir.file("src.mp3");
    makeTone(srcMp3, {"-c:a", "libmp3lame"});
    for (const auto& n : names) {
        const std::string ext = fs::path(n).extension().string();
        fs::copy_file(ext == ".m4a" ? src : ext == ".flac" ? srcFlac : srcMp3, folder + "/" + n);
    }
    const std::string cwd = fs::current_path().string();
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    for (const auto& n : names) {
        for (const std::string& p : {folder + "/" + n, n}) {
            loom::AudioTrack t;
            EXPECT_TRUE(loom::loadAudioFileUtf8(p, t, 44100)) << p;
            EXPECT_NEAR(double(t.left.size()), 44100, 44100 * 0.06) << p;
        }
    }
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(entriesIn(tmp.path()), 0u);
}

// A file name that is not UTF-8 (Latin-1 bytes) is still found by every decoder.
TEST(Decode, NonUtf8FileName) {
    TempDir dir;
    const std::string name = dir.file("caf\xE9.flac");
    makeTone(name, {"-c:a", "flac"});
    loom::AudioTrack t;
    EXPECT_TRUE(loom::loadAudioFileUtf8(name, t, 44100));
    const std::string m4a = dir.file("caf\xE9.m4a");
    makeTone(m4a, {"-c:a", "aac"});
    loom::AudioTrack m;
    EXPECT_TRUE(loom::loadAudioFileUtf8(m4a, m, 44100));
}

TEST(Decode, NonFiniteSamplesComeBackAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Bytes data;
    for (float v : {nan, 1.5f, inf, -0.25f, -inf, nan, 0.75f, -3.0f}) putF32(data, v);
    TempDir dir;
    const std::string path = dir.file("nan.wav");
    writeBytes(path, riff({fmtChunk(3, 2, 44100, 32), {"data", data}}));
    loom::AudioTrack t;
    ASSERT_TRUE(loom::loadAudioFileUtf8(path, t, 44100));
    EXPECT_EQ(t.left, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.75f}));
    EXPECT_EQ(t.right, (std::vector<float>{1.5f, -0.25f, 0.0f, -3.0f})); // beyond ±1 stays
}

TEST(Decode, MonoSourcesGiveEqualChannels) {
    TempDir dir, tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    for (const std::string ext : {"flac", "m4a", "wav"}) {
        const std::string path = dir.file("mono." + ext);
        makeTone(path,
                 ext == "m4a"    ? std::vector<std::string>{"-c:a", "aac"}
                 : ext == "flac" ? std::vector<std::string>{"-c:a", "flac"}
                                 : std::vector<std::string>{"-c:a", "pcm_s16le"},
                 1);
        loom::AudioTrack t;
        ASSERT_TRUE(loom::loadAudioFileUtf8(path, t, 44100)) << ext;
        EXPECT_EQ(t.left, t.right) << ext;
    }
}

// A stand-in ffmpeg records exactly what it was given; the real converter is not needed.
TEST(Decode, FfmpegArgumentVector) {
    TempDir dir, bin, tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::string wav = dir.file("canned.wav");
    writeBytes(wav, riff({fmtChunk(1, 2, 32000, 16), {"data", {0, 0x40, 0, 0xC0}}}));
    const std::string log = dir.file("args.txt");
    {
        std::ofstream s(bin.file("ffmpeg"));
        s << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << log << "'\n"
          << "readlink /proc/$$/fd/0 >> '" << log << "'\n"
          << "readlink /proc/$$/fd/3 >> '" << log << "'\n"
          << "test -e /proc/$$/fd/4 && echo open >> '" << log << "' || echo closed >> '" << log
          << "'\n"
          << "ls -A \"$TMPDIR\" | wc -l >> '" << log << "'\n"
          << "for last; do :; done\ncp '" << wav << "' \"$last\"\n";
    }
    fs::permissions(bin.file("ffmpeg"), fs::perms::owner_all);
    ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    const std::string input = dir.file("-odd name.xyz");
    writeBytes(input, {1, 2, 3});
    loom::AudioTrack t;
    ASSERT_TRUE(loom::decodeWithFfmpeg(input, t, 32000));
    EXPECT_EQ(t.left, std::vector<float>{0.5f});
    EXPECT_EQ(t.right, std::vector<float>{-0.5f});
    std::ifstream f(log);
    std::vector<std::string> args;
    for (std::string l; std::getline(f, l);) args.push_back(l);
    ASSERT_GE(args.size(), 11u);
    const std::vector<std::string> head(args.begin(), args.begin() + 11);
    EXPECT_EQ(head, (std::vector<std::string>{"-y", "-i", "file:" + input, "-ar", "32000", "-ac",
                                              "2", "-sample_fmt", "s16", "-f", "wav"}));
    // The output is a file without a name, handed over as descriptor 3: nothing in TMPDIR even
    // while the converter runs, so no way of ending this process can leave a copy behind.
    EXPECT_EQ(args[11], "/proc/self/fd/3");
    EXPECT_EQ(args[12], "/dev/null"); // never the user's terminal
    ASSERT_EQ(args.size(), 16u);
    const std::string deleted = " (deleted)";
    EXPECT_EQ(args[13].rfind(tmp.path() + "/", 0), 0u) << args[13];
    EXPECT_EQ(args[13].substr(args[13].size() - deleted.size()), deleted) << args[13];
    EXPECT_EQ(args[14], "closed"); // nothing else inherited
    EXPECT_EQ(args[15], "0");
    EXPECT_EQ(entriesIn(tmp.path()), 0u);
}

// A converter that overruns its time (and ignores SIGTERM) is stopped with everything it
// started, reaped, and what it wrote so far is read; nothing stays in the temp folder.
TEST(Decode, SlowFfmpegIsStoppedAndCleanedUp) {
    TempDir dir, bin, tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::string wav = dir.file("partial.wav");
    writeBytes(wav, riff({fmtChunk(1, 2, 8000, 16), {"data", {0, 0x20, 0, 0xE0}}}));
    struct Case {
        const char* name;
        bool writesFirst;
    };
    for (const Case c : {Case{"writes then hangs", true}, Case{"hangs silently", false}}) {
        const std::string pidFile = dir.file("grandchild.pid");
        {
            std::ofstream s(bin.file("ffmpeg"));
            s << "#!/bin/sh\ntrap '' TERM\nfor last; do :; done\n";
            if (c.writesFirst) s << "cp '" << wav << "' \"$last\"\n";
            s << "sleep 120 &\necho $! > '" << pidFile << "'\nwhile :; do sleep 1; done\n";
        }
        fs::permissions(bin.file("ffmpeg"), fs::perms::owner_all);
        ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
        const std::string input = dir.file("in.xyz");
        writeBytes(input, {1});
        loom::AudioTrack t;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(loom::decodeWithFfmpeg(input, t, 8000, std::chrono::milliseconds(500)),
                  c.writesFirst)
            << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15)) << c.name;
        if (c.writesFirst) {
            EXPECT_EQ(t.left, std::vector<float>{0.25f});
            EXPECT_EQ(t.right, std::vector<float>{-0.25f});
        }
        std::ifstream pf(pidFile);
        pid_t grandchild = 0;
        pf >> grandchild;
        ASSERT_GT(grandchild, 0) << c.name;
        // Gone, or at most a zombie waiting for its new parent to collect it.
        bool running = true;
        for (int i = 0; i < 100 && running; ++i) {
            std::ifstream st("/proc/" + std::to_string(grandchild) + "/stat");
            std::string line;
            running = std::getline(st, line) && line.find(") Z") == std::string::npos;
            if (running) ::usleep(20000);
        }
        EXPECT_FALSE(running) << c.name << ": the converter's own child survived";
        EXPECT_EQ(entriesIn(tmp.path()), 0u) << c.name;
        fs::remove(pidFile);
    }
}

// ---- UTF-8 and UTF-16 ------------------------------------------------------------------------

TEST(Utf, ConversionTable) {
    struct Case {
        std::string utf8;
        std::u16string wide;
        bool roundTrips;
    };
    const Case cases[] = {
        {"", u"", true},
        {"plain/path.wav", u"plain/path.wav", true},
        {"caf\xC3\xA9", u"caf\u00E9", true},
        {"\xE2\x82\xAC", u"\u20AC", true},
        {"\xF0\x9F\x98\x80", u"\U0001F600", true}, // surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
        // Not UTF-8: byte-wise, ASCII unchanged, higher bytes to U+DC80..U+DCFF.
        {"caf\xE9", std::u16string(u"caf") + char16_t(0xDCE9), false},
        {"\xC0\xAF", std::u16string{char16_t(0xDCC0), char16_t(0xDCAF)}, false}, // overlong
        {"\xED\xA0\x80", std::u16string{char16_t(0xDCED), char16_t(0xDCA0), char16_t(0xDC80)},
         false},
        {"a\xE2\x82", std::u16string{u'a', char16_t(0xDCE2), char16_t(0xDC82)}, false}, // cut short
        {"\xF4\x90\x80\x80",
         std::u16string{char16_t(0xDCF4), char16_t(0xDC90), char16_t(0xDC80), char16_t(0xDC80)},
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loom::utf8ToWide(c.utf8), c.wide) << c.utf8;
        if (c.roundTrips) {
            EXPECT_EQ(loom::wideToUtf8(c.wide), c.utf8) << c.utf8;
        } else {
            EXPECT_EQ(loom::wideToUtf8(c.wide), "") << c.utf8; // lone surrogates do not convert
        }
    }
    EXPECT_EQ(loom::wideToUtf8(std::u16string{char16_t(0xD83D)}), "");
    EXPECT_EQ(loom::wideToUtf8(std::u16string{char16_t(0xD83D), u'x'}), "");
}

} // namespace

// Every kind of value at every position of the vector steps and the tail: finite values
// (negative zero, denormals, the largest float) keep their bits, the rest become +0.
TEST(Decode, NonFiniteCheckKeepsEveryFiniteBitPattern) {
    const float special[] = {
        std::numeric_limits<float>::quiet_NaN(),     std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),     -0.0f,
        std::numeric_limits<float>::denorm_min(),    -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::max(),           0.5f,
        -std::numeric_limits<float>::signaling_NaN()};
    Bytes data;
    std::vector<float> wantL, wantR;
    for (int i = 0; i < 41; ++i) { // 41 frames: ten four-sample steps and one left over
        const float l = special[size_t(i) % 9], r = special[size_t(i * 5 + 2) % 9];
        putF32(data, l);
        putF32(data, r);
        wantL.push_back(std::isfinite(l) ? l : 0.0f);
        wantR.push_back(std::isfinite(r) ? r : 0.0f);
    }
    TempDir dir;
    const std::string path = dir.file("mixed.wav");
    writeBytes(path, riff({fmtChunk(3, 2, 44100, 32), {"data", data}}));
    loom::AudioTrack t;
    ASSERT_TRUE(loom::loadAudioFileUtf8(path, t, 44100));
    ASSERT_EQ(t.left.size(), wantL.size());
    EXPECT_EQ(std::memcmp(t.left.data(), wantL.data(), wantL.size() * 4), 0);
    EXPECT_EQ(std::memcmp(t.right.data(), wantR.data(), wantR.size() * 4), 0);
}

// Longer than the room the decoder sets aside up front for compressed files (three minutes),
// in uncompressed and compressed form and with more than two channels: every sample arrives.
TEST(Decode, LongFilesComeBackWhole) {
    TempDir dir;
    struct Made {
        const char* name;
        const char* channels;
    };
    for (const Made& m : {Made{"long.wav", "2"}, Made{"long.flac", "2"}, Made{"three.wav", "3"}}) {
        const std::string path = dir.file(m.name);
        make({"sox", "-q", "-D", "-n", "-b", "16", "-r", "8000", "-c", m.channels, path, "synth",
              "200", "sine", "300", "pinknoise", "vol", "0.5"});
        const Reference ref = sndfileRead(path);
        ASSERT_TRUE(ref.ok) << m.name;
        ASSERT_GT(ref.left.size(), size_t(8000) * 180) << m.name;
        loom::AudioTrack t;
        ASSERT_TRUE(loom::loadAudioFileUtf8(path, t, 8000)) << m.name;
        EXPECT_EQ(t.left, ref.left) << m.name;
        EXPECT_EQ(t.right, ref.right) << m.name;
    }
}
