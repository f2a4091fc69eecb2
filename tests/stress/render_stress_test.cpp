// The offline renderer on awkward inputs: empty and tiny files, lengths around one frame,
// mono and 6-channel files, 8 kHz and 192 kHz files, silent tracks, with and without Track C,
// and (long variant) inputs past the 360 s cap. Whatever comes in, the job returns, clears
// renderRunning, and what it writes and publishes is finite and within full scale.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_io/audio_decode.h"
#include "dsp/block_processor.h"
#include "platform/process.h"
#include "render/render_job.h"
#include "stress_util.h"

using namespace loom;
using namespace stress;

namespace {

// A non-negative frames wins over seconds, and -1 means "not set". The defaults describe 3 s at
// 44100 Hz in stereo, which is 132300 frames.
struct TrackSpec {
    double seconds = 3.0; // used when frames < 0
    long frames = -1;
    int channels = 2;
    int rate = 44100;
    bool silent = false;
    // The product is truncated: sec(0.5) at 44100 gives 22050 frames. A result of 0 is valid and
    // stands for an empty file, which the test treats apart from a silent one.
    size_t frameCount() const {
        return frames >= 0 ? static_cast<size_t>(frames) : static_cast<size_t>(seconds * rate);
    }
};

// One row of the table below. The spec c is read only when withC is true, so rows without a Track
// C carry sec(0) there as a filler.
struct RenderCase {
    const char* name;
    TrackSpec a, b;
    bool withC = false;
    TrackSpec c;
    bool long_ = false; // named Long*: only the long variant runs it
};

// Each of these helpers changes one field and leaves the rest at the defaults, so a table row
// shows just what is unusual about its track.
TrackSpec sec(double s) {
    TrackSpec t;
    t.seconds = s;
    return t;
}
TrackSpec frames(long n) {
    TrackSpec t;
    t.frames = n;
    return t;
}
TrackSpec chans(int c) {
    TrackSpec t;
    t.channels = c;
    return t;
}
// The length stays 3 s, so the frame count follows the rate: 24000 frames at 8000 Hz and 576000 at
// 192000 Hz.
TrackSpec rateOf(int r) {
    TrackSpec t;
    t.rate = r;
    return t;
}
// Full length with every sample zero, unlike sec(0), which has no samples at all.
TrackSpec silent() {
    TrackSpec t;
    t.silent = true;
    return t;
}

// Columns are name, A, B, withC, C, long_. The name becomes part of the gtest name, so it must be
// unique and hold only letters, digits and underscores. The rows with 2047, 2048 and 2049 frames
// sit just below, on and just above 2048.
const RenderCase kCases[] = {
    {"EmptyA", sec(0), sec(3), false, sec(0), false},
    {"EmptyB", sec(3), sec(0), false, sec(0), false},
    {"BothEmpty", sec(0), sec(0), false, sec(0), false},
    {"HalfSecond", sec(0.5), sec(0.5), false, sec(0), false},
    {"Frames2047", frames(2047), frames(2047), false, sec(0), false},
    {"Frames2048", frames(2048), frames(2048), false, sec(0), false},
    {"Frames2049", frames(2049), frames(2049), false, sec(0), false},
    {"OneFrame", frames(1), sec(3), false, sec(0), false},
    {"MonoBoth", chans(1), chans(1), false, sec(0), false},
    {"SixChannels", chans(6), chans(6), false, sec(0), false},
    {"Rate8k", rateOf(8000), rateOf(8000), false, sec(0), false},
    {"Rate192k", rateOf(192000), rateOf(192000), false, sec(0), false},
    {"SilentA", silent(), sec(3), false, sec(0), false},
    {"SilentB", sec(3), silent(), false, sec(0), false},
    {"BothSilent", silent(), silent(), false, sec(0), false},
    {"WithTrackC", sec(3), sec(3), true, sec(3), false},
    {"SilentTrackC", sec(3), sec(3), true, silent(), false},
    {"EmptyTrackC", sec(3), sec(3), true, sec(0), false},
    {"MonoTrackC8k", sec(3), sec(3), true,
     [] {
         // Combines two oddities that the one-field helpers cannot express together: mono and 8
         // kHz, 24000 frames in all.
         TrackSpec t = chans(1);
         t.rate = 8000;
         return t;
     }(),
     false},
    {"Long360s", sec(360), sec(360), false, sec(0), true},
    {"Long500sWithC", sec(500), sec(500), true, sec(500), true},
};

// Lasts for one scope: the constructor overwrites any value already in the environment and the
// destructor removes the variable. Create it before the render starts.
struct NoCompanion {
    NoCompanion() { ::setenv("LOOMSMITH_COMPANION_SCRIPT", "/nonexistent/companion.py", 1); }
    ~NoCompanion() { ::unsetenv("LOOMSMITH_COMPANION_SCRIPT"); }
};

// Returns the path even when writing fails. The failure is recorded by EXPECT_TRUE, which does not
// stop the caller, so the test goes on and later checks may fail as well.
std::string writeTrack(const TempDir& dir, const char* name, const TrackSpec& t, uint64_t seed,
                       double bpm, double root) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(writeWavChannels(
        path, makeSongInterleaved(t.frameCount(), t.channels, t.rate, bpm, root, seed, t.silent),
        t.channels, t.rate))
        << path;
    return path;
}

// The isfinite test is needed beside the bound, because a NaN compares false with everything and
// would slip past the > check. An empty vector passes, and why is written only on failure, naming
// the first bad sample.
bool finiteWithin(const std::vector<float>& x, float bound, std::string& why) {
    for (size_t i = 0; i < x.size(); ++i)
        if (!std::isfinite(x[i]) || std::fabs(x[i]) > bound) {
            why = "sample " + std::to_string(i) + " is " + std::to_string(x[i]);
            return false;
        }
    return true;
}

// The master file: a 24-bit stereo WAV whose samples are finite and within full scale.
void checkMasterFile(const std::string& path) {
    // libsndfile wants the format field zero when a file is opened for reading, hence the zeroed
    // struct. The ASSERT below returns from this function only, not from the test that called it.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(info.channels, 2);
    // The mask keeps the sample encoding and drops the container bits, so this line checks for
    // 24-bit PCM only.
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    std::vector<float> x(static_cast<size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_float(f, x.data(), info.frames), info.frames);
    sf_close(f);
    // A file with a header and no samples would pass the finite check below, so the length is
    // checked on its own.
    EXPECT_GT(info.frames, 0);
    std::string why;
    EXPECT_TRUE(finiteWithin(x, 1.0f, why)) << why;
}

class RenderInputs : public ::testing::TestWithParam<RenderCase> {};

// Writes the tracks, runs the job on this thread, then checks three things in turn: how the job
// ended, what it wrote and published, and how the published audio plays through the callback.
TEST_P(RenderInputs, FinishesCleanlyOrDeclinesCleanly) {
    const RenderCase& c = GetParam();
    NoCompanion noCompanion;
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The salt holds the case's name, so each case draws its own seed, and the same run seed draws
    // it again.
    const uint64_t seed = rngFor(currentTestName())();
    InstancePtr inst = makeInstance(44100);
    inst->epochs = 10;
    // A, B and C differ in seed, tempo and root pitch, so the renderer never gets the same
    // material twice.
    inst->trackPathA = writeTrack(dir, "a.wav", c.a, seed, 120, 220);
    inst->trackPathB = writeTrack(dir, "b.wav", c.b, seed + 1, 96, 330);
    if (c.withC) inst->trackPathC = writeTrack(dir, "c.wav", c.c, seed + 2, 128, 262);
    inst->trackPathWideA = utf8ToWide(inst->trackPathA);
    inst->trackPathWideB = utf8ToWide(inst->trackPathB);
    inst->trackPathWideC = utf8ToWide(inst->trackPathC);
    std::vector<std::string> lines;
    // The listener holds a reference to lines, which is declared after inst and so destroyed
    // before it. That is why it is taken off again as soon as the job returns.
    inst->statusListener = [&lines](const std::string& l) { lines.push_back(l); };

    RenderOptions options;
    options.outputPath = dir.file("master.wav");
    inst->renderRunning = true; // as the editor's render command leaves it
    const RenderJob job = snapshotRenderJob(*inst);
    const RenderResult result = runRenderJob(*inst, job, options);
    inst->statusListener = nullptr;

    std::string log;
    for (const auto& l : lines) log += "  " + l + "\n";
    EXPECT_FALSE(inst->renderRunning.load());
    EXPECT_NE(result.end, RenderEnd::Failed) << "the job failed:\n" << log;
    EXPECT_NE(result.end, RenderEnd::MissingPath);
    // Only an empty A or B lets the job end in something other than Finished. EmptyA may decline,
    // while EmptyTrackC and the silent cases must still finish.
    const bool emptyInput = c.a.frameCount() == 0 || c.b.frameCount() == 0;
    if (!emptyInput) {
        EXPECT_EQ(result.end, RenderEnd::Finished) << log;
    }
    if (result.end == RenderEnd::Finished) {
        EXPECT_TRUE(result.masterWritten) << log;
        if (result.masterWritten) checkMasterFile(options.outputPath);
    }
    std::string why;
    {
        // The inner scope matters: the callback below takes audioMutex too, and a std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(inst->audioMutex);
        EXPECT_TRUE(finiteWithin(inst->resultLeft, 1.0f, why)) << "published master: " << why;
        EXPECT_TRUE(finiteWithin(inst->resultRight, 1.0f, why)) << "published master: " << why;
        // Track B gets a far looser bound than the master: 1e3 catches runaway values and does not
        // judge level.
        EXPECT_TRUE(finiteWithin(inst->trackBLeft, 1e3f, why)) << "published Track B: " << why;
        EXPECT_TRUE(finiteWithin(inst->trackBRight, 1e3f, why)) << "published Track B: " << why;
    }
    // What was published plays cleanly through the audio callback, fused or auditioned.
    std::vector<float> l(512, 0.2f), r(512, -0.2f), outL(512), outR(512);
    OutputScan scan;
    // Blocks 0 to 11 run with auditionResult as the job left it. It is cleared after block 11, so
    // blocks 12 to 23 take the fused path, and one scan covers both halves.
    for (int b = 0; b < 24; ++b) {
        processInProcess(*inst, l.data(), r.data(), outL.data(), outR.data(), 512);
        scanInto(scan, outL.data(), 512);
        scanInto(scan, outR.data(), 512);
        if (b == 11) inst->auditionResult = false; // then the fused path with Track B
    }
    EXPECT_TRUE(scan.clean()) << describe(scan);
    EXPECT_LE(scan.peak, 1.0f);
}

// The generator puts the row's name in the test name, as in
// Awkward/RenderInputs.FinishesCleanlyOrDeclinesCleanly/EmptyA, so a filter can pick a single
// case.
INSTANTIATE_TEST_SUITE_P(Awkward, RenderInputs, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same job through the command line: exit 0 with a master, or one clear line and non-zero.
TEST(RenderCli, TinyAndOddInputs) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const struct {
        const char* name;
        TrackSpec a, b;
        bool ok;
    } cases[] = {
        {"half second, mono and 6 channels",
         [] {
             TrackSpec t = chans(1);
             t.seconds = 0.5;
             return t;
         }(),
         [] {
             TrackSpec t = chans(6);
             t.seconds = 0.5;
             return t;
         }(),
         true},
        {"2049 frames at 192 kHz",
         [] {
             // 2049 frames at 192000 Hz last about 10.7 ms, paired with a 3 s Track B at 8000 Hz.
             TrackSpec t = frames(2049);
             t.rate = 192000;
             return t;
         }(),
         rateOf(8000), true},
    };
    // Numbers the files of each case. It is advanced in the line that builds the output name, the
    // last to use it, so a0, b0 and m0 belong together.
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a =
            writeTrack(dir, ("a" + std::to_string(k) + ".wav").c_str(), c.a, k, 120, 220);
        const std::string b =
            writeTrack(dir, ("b" + std::to_string(k) + ".wav").c_str(), c.b, k, 100, 330);
        const std::string out = dir.file("m" + std::to_string(k++) + ".wav");
        ChildOptions options;
        options.captureOutput = true;
        // Passed to the child alone, so this process's own environment stays as it was.
        options.extraEnv = {"LOOMSMITH_COMPANION_SCRIPT=/nonexistent/companion.py"};
        ChildProcess child;
        ASSERT_TRUE(spawnChild({LOOMSMITH_CLI_PATH, "render", "--track-a", a, "--track-b", b,
                                "--out", out, "--epochs", "10"},
                               options, child));
        std::string text;
        runChildReadingLines(
            child, [&](const std::string& line) { text += line + "\n"; }, [] { return false; });
        // The collected output is attached, so a wrong exit code shows what the command printed.
        EXPECT_EQ(child.exitCode == 0, c.ok) << text;
        if (c.ok) checkMasterFile(out);
    }
}

} // namespace
