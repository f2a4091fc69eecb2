// The WAV writers checked from outside: libsndfile and sox read what they write, and a write
// cut short by the OS is reported (Linux: the reference tools, fork and file-size limits).
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio_io/wav_io.h"
#include "audio_test_util.h"
#include "sndfile_reference.h"
#include "signals.h"

namespace {

using namespace audiotest;
using Floats = std::vector<float>;

TEST(WriteWav24, LibsndfileReadsWhatWeRead) {
    const loom::AudioTrack t = testsupport::noiseTrack(4096, 1.2f, 20261216);
    TempDir dir;
    ASSERT_TRUE(loom::writeWav24(dir.file("r.wav"), t));
    loom::AudioTrack back;
    ASSERT_TRUE(loom::readWavFile({}, dir.file("r.wav"), back, 44100));
    const Reference ref = sndfileRead(dir.file("r.wav"));
    EXPECT_EQ(ref.left, back.left);
    EXPECT_EQ(ref.right, back.right);
}

TEST(WriteWavFloat32, ReadableElsewhere) {
    loom::AudioTrack t;
    t.sampleRate = 48000;
    t.left = {0.0f, 1.5f, -2.25f, 1e-30f, 0.333333f};
    t.right = {-1.0f, 0.5f, 7.0f, -1e-30f, -0.333333f, 99.0f};
    TempDir dir;
    const std::string path = dir.file("f.wav");
    ASSERT_TRUE(loom::writeWavFloat32(path, t));
    loom::AudioTrack back;
    ASSERT_TRUE(loom::readWavFile({}, path, back, 48000));
    const Reference ref = sndfileRead(path);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.rate, 48000);
    EXPECT_EQ(ref.left, back.left);
    EXPECT_EQ(ref.right, back.right);
    // sox accepts the header without complaint.
    const auto r = runTool({"sox", path, "-n", "stat"});
    EXPECT_EQ(r.exitCode, 0);
    for (const auto& l : r.lines) EXPECT_EQ(l.find("header"), std::string::npos) << l;
}

// A write that fails part-way (here: a file-size limit, as a full disk would) is reported,
// and the cut-off file is removed instead of passing for a finished master.
TEST(WriteWav, FailedWriteIsReportedAndRemoved) {
    TempDir dir;
    loom::AudioTrack t;
    t.left.assign(1 << 16, 0.1f);
    t.right.assign(1 << 16, 0.1f);
    struct Case {
        const char* name;
        bool (*write)(const std::string&, const loom::AudioTrack&);
    };
    const Case cases[] = {{"w24.wav", loom::writeWav24}, {"f32.wav", loom::writeWavFloat32}};
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::signal(SIGXFSZ, SIG_IGN); // the write then fails with EFBIG
            struct rlimit lim = {4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            ::_exit(c.write(path, t) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": a failed write was reported as success";
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
}

TEST(ReadWav, RateConversionThroughTheReader) {
    // A real 22050 Hz file read at 44100: exactly twice as many frames, the doubling rule.
    TempDir dir;
    const std::string path = dir.file("low.wav");
    make({"sox", "-q", "-D", "-n", "-b", "16", "-r", "22050", "-c", "2", "-t", "wavpcm", path,
          "synth", "0.1", "sine", "300", "sine", "500"});
    loom::AudioTrack native, doubled;
    ASSERT_TRUE(loom::readWavFile({}, path, native, 22050));
    ASSERT_TRUE(loom::readWavFile({}, path, doubled, 44100));
    EXPECT_EQ(doubled.sampleRate, 44100);
    ASSERT_EQ(doubled.left.size(), 2 * native.left.size());
    const size_t n = native.left.size();
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(doubled.left[2 * i], native.left[i]);
        ASSERT_EQ(doubled.right[2 * i + 1],
                  0.5f * native.right[i] + 0.5f * native.right[std::min(i + 1, n - 1)]);
    }
}

} // namespace
