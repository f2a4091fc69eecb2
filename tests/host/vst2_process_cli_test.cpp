// `loomsmith demo-tracks` and `loomsmith process --host vst2`, run as programs on real files:
// the files they write are read back with libsndfile, and process must give exactly what the
// engine's VST2 routine gives in-process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_io/audio_decode.h"
#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "dsp/publish.h"
#include "child_program.h"
#include "plugin/plugin_instance.h"

namespace {

// The exit code stays -1 when a pipe cannot be made or the child does not end through a normal
// exit, so death by a signal cannot pass for success.
struct RunResult {
    int exitCode = -1;
    std::string out, err;
};

// stdout and stderr through pipes of their own, so they stay apart.
RunResult runCli(const std::vector<std::string>& args, const std::string& cwd = "") {
    RunResult r;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original descriptors from living on in the child's program. A stray
    // write end held open there would hold back end of file for the reader.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return r;
    }
    // The program path goes first because it becomes the child's own argument zero; the caller
    // passes just the words after it.
    std::vector<std::string> full = {LOOMSMITH_CLI_PATH};
    full.insert(full.end(), args.begin(), args.end());
    testsupport::SpawnOptions options;
    options.outFd = outPipe[1];
    options.errFd = errPipe[1];
    // The working folder is changed in the child only, so tests never depend on the test
    // runner's folder.
    options.workingDir = cwd;
    const pid_t pid = testsupport::spawnProgram(full, options);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Both write ends are closed in the parent by now. With one still open, a read up to end of
    // file would wait on the parent's own copy, even after the child had gone.
    r.out = testsupport::drain(outPipe[0]);
    r.err = testsupport::drain(errPipe[0]);
    const int status = testsupport::waitStatus(pid);
    if (status >= 0 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
}

struct Wav {
    // libsndfile requires the format field to be zero before a file is opened for reading; the
    // empty braces see to that.
    SF_INFO info{};
    std::vector<float> frames; // interleaved
};

bool readWav(const std::string& path, Wav& w) {
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.info);
    if (!f) return false;
    // sf_readf_float counts frames but fills frames times channels floats, so 1000 stereo frames
    // need room for 2000. Integer samples arrive scaled to the range -1 to 1. A short read makes
    // the function return false.
    w.frames.resize(size_t(w.info.frames) * size_t(w.info.channels));
    const sf_count_t got = sf_readf_float(f, w.frames.data(), w.info.frames);
    sf_close(f);
    return got == w.info.frames;
}

// The songs are written once for the whole suite and then only read, so the tests share one folder
// and give their own outputs other names. The folder is static because the suite-level setup and
// teardown are static too.
class ProcessCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/loomsmith-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const RunResult r = runCli({"demo-tracks", dir + "/songs"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite() {
        const std::vector<std::string> rm = {"rm", "-rf", dir};
        // The pointers refer to the strings in rm, which must stay alive and unchanged until the
        // spawn. The list ends with a null pointer, as posix_spawnp needs, and no shell splits or
        // expands the folder name.
        std::vector<char*> argv;
        for (auto& a : rm) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, "rm", nullptr, nullptr, argv.data(), environ) == 0)
            waitpid(pid, nullptr, 0);
    }
    static std::string songA() { return dir + "/songs/demo_song_a.wav"; }
    static std::string songB() { return dir + "/songs/demo_song_b.wav"; }
    static std::string dir;
};
std::string ProcessCli::dir;

TEST_F(ProcessCli, DemoTracksAreTwoDifferentSongs) {
    Wav a, b;
    ASSERT_TRUE(readWav(songA(), a));
    ASSERT_TRUE(readWav(songB(), b));
    for (const Wav* w : {&a, &b}) {
        EXPECT_EQ(w->info.channels, 2);
        EXPECT_EQ(w->info.samplerate, 44100);
        // The mask strips the container type and leaves the sample encoding.
        EXPECT_EQ(w->info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
        // At 44100 Hz the limits are 882000 and 1323000 frames, or 20 to 30 seconds.
        EXPECT_GE(w->info.frames, 20 * 44100);
        EXPECT_LE(w->info.frames, 30 * 44100);
        float peak = 0;
        double energy = 0;
        for (float v : w->frames) {
            peak = std::max(peak, std::fabs(v));
            energy += double(v) * v;
        }
        EXPECT_GT(peak, 0.5f);
        EXPECT_LT(peak, 1.0f);
        // This is the mean square over both channels; 1e-3 is an RMS level of about 0.032, or -30
        // dB relative to full scale.
        EXPECT_GT(energy / double(w->frames.size()), 1e-3) << "a song, not near-silence";
    }
    EXPECT_NE(a.info.frames, b.info.frames);
    // Deterministic: writing again gives the same bytes.
    const RunResult r = runCli({"demo-tracks", dir + "/again"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Wav again;
    ASSERT_TRUE(readWav(dir + "/again/demo_song_a.wav", again));
    EXPECT_EQ(again.frames, a.frames);
}

TEST_F(ProcessCli, Vst2ProcessEqualsTheEngineInProcess) {
    const std::string out = dir + "/fused.wav";
    // The two --set spellings, with a separate word and with an equals sign, are both exercised.
    // The values and the block size must match the in-process run below, or the exact comparison
    // fails.
    const RunResult r = runCli({"process", songA(), out, "--track-b", songB(), "--block", "300",
                                "--set", "TrivaneBlend=0.25", "--set=MasterCore=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Wav w;
    ASSERT_TRUE(readWav(out, w));
    EXPECT_EQ(w.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    EXPECT_EQ(w.info.channels, 2);

    loom::AudioTrack a, b;
    ASSERT_TRUE(loom::loadAudioFileUtf8(songA(), a, 44100));
    ASSERT_TRUE(loom::loadAudioFileUtf8(songB(), b, 44100));
    // The output is as long as track A, whatever the length of track B.
    ASSERT_EQ(size_t(w.info.frames), a.left.size());
    loom::PluginInstance* inst = loom::createInstance(nullptr);
    inst->params[loom::TrivaneBlend] = 0.25f;
    inst->params[loom::MasterCore] = 1.0f;
    loom::publishTrackB(*inst, std::move(b.left), std::move(b.right), 44100);
    std::vector<float> ol(a.left.size()), orr(a.left.size());
    // The loop cuts the input as --block 300 does, with a shorter last block: 1000 frames would go
    // through as 300, 300, 300 and 100.
    for (size_t i = 0; i < a.left.size(); i += 300) {
        const size_t n = std::min<size_t>(300, a.left.size() - i);
        loom::DenormalGuard denormals;
        loom::processVst(*inst, a.left.data() + i, a.right.data() + i, ol.data() + i,
                         orr.data() + i, int32_t(n));
    }
    loom::destroyInstance(inst);
    for (size_t i = 0; i < ol.size(); ++i) {
        // The file interleaves the channels while the engine writes them apart, so frame i sits at
        // 2i and 2i + 1. Float output allows exact equality, with no rounding to an integer
        // format.
        ASSERT_EQ(w.frames[2 * i], ol[i]) << i;
        ASSERT_EQ(w.frames[2 * i + 1], orr[i]) << i;
    }
}

TEST_F(ProcessCli, BypassWritesTheInput2048SamplesLate) {
    // As a VST2 host gets it: the input bit for bit, as late as the reported latency; OUT keeps
    // the length of IN.
    for (const char* block : {"1", "4096"}) {
        // Both passes use one path, so the second run must replace the first file. Block sizes 1
        // and 4096 lie on either side of the 2048-sample delay.
        const std::string out = dir + "/bypass.wav";
        const RunResult r =
            runCli({"process", songA(), out, "--set", "Bypass=1", "--block", block});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Wav in, w;
        ASSERT_TRUE(readWav(songA(), in));
        ASSERT_TRUE(readWav(out, w));
        ASSERT_EQ(w.frames.size(), in.frames.size());
        const size_t lateBy = 2 * 2048; // interleaved stereo
        for (size_t i = 0; i < lateBy; ++i) ASSERT_EQ(w.frames[i], 0.0f) << block << " " << i;
        // Since the output is no longer than the input, the last 2048 input frames have no place
        // in it and are left out of the comparison.
        EXPECT_TRUE(
            std::equal(in.frames.begin(), in.frames.end() - lateBy, w.frames.begin() + lateBy))
            << block;
    }
}

TEST_F(ProcessCli, DemoLeavesAFusedWav) {
    const RunResult r = runCli({"demo", "--dir", dir + "/demo"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("demo_fused.wav"), std::string::npos) << r.out;
    Wav w;
    ASSERT_TRUE(readWav(dir + "/demo/demo_fused.wav", w));
    float peak = 0;
    for (float v : w.frames) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1f);
    EXPECT_LE(peak, 0.92f);
}

TEST_F(ProcessCli, BadInputFailsWithOneLine) {
    // No other test writes this name, so finding the file after a case means that a failed command
    // left output behind.
    const std::string out = dir + "/never.wav";
    const std::vector<std::vector<std::string>> cases = {
        {"process", dir + "/missing.wav", out},
        {"process", songA()},
        {"process", songA(), out, "--block", "0"},
        {"process", songA(), out, "--block", "12x"},
        {"process", songA(), out, "--set", "Nope=0.5"},
        {"process", songA(), out, "--set", "TrivaneBlend=1.5"},
        {"process", songA(), out, "--set", "TrivaneBlend"},
        {"process", songA(), out, "--host", "au"},
        {"process", songA(), out, "--channels", "6"},
        {"process", songA(), out, "--track-b", dir + "/missing.wav"},
        {"process", songA(), out, "--bogus", "1"},
        {"process", dir, out},
        {"demo-tracks"},
    };
    for (const auto& args : cases) {
        const RunResult r = runCli(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_NE(r.exitCode, 0) << joined;
        // Exactly one newline means one complete message line: silence fails the check, and so
        // does a usage text of several lines.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << joined << ": " << r.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "nothing written for " << joined;
    }
    for (const char* cmd : {"process", "demo-tracks", "demo"}) {
        // Help that was asked for is a success and goes to stdout, unlike the errors above, which
        // go to stderr.
        const RunResult r = runCli({cmd, "--help"});
        EXPECT_EQ(r.exitCode, 0) << cmd;
        EXPECT_NE(r.out.find("usage"), std::string::npos) << cmd;
    }
}

} // namespace
