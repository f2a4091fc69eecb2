// --loudness and --true-peak as a user runs them, checked by a meter that is not ours:
// ffmpeg's ebur128 filter with its true-peak measurement, run as a child program.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio_io/wav_io.h"
#include "cli_test_util.h"

namespace {

using namespace clitest;

// ok stays false unless ffmpeg exited with 0 and its summary held both figures; until then the
// zeros are not a reading.
struct Meter {
    bool ok = false;
    double lufs = 0.0, truePeakDb = 0.0;
};

// strtod skips the blanks after the key and stops at the unit, so "I:   -14.0 LUFS" gives -14.0. A
// missing key clears ok and gives 0.0; ok is never set to true here, so one flag can serve several
// calls.
double numberAfter(const std::string& text, const std::string& key, size_t from, bool& ok) {
    const size_t at = text.find(key, from);
    if (at == std::string::npos) {
        ok = false;
        return 0.0;
    }
    return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// ffmpeg prints a summary at the end: "I: -14.0 LUFS" ... "Peak: -1.2 dBFS".
Meter ffmpegMeter(const TempDir& logs, const std::string& file) {
    const std::string err = logs.file("ebur128.txt");
    // peak=true adds the Peak line to the summary; without it the reading would fail. The null
    // muxer discards the audio, as only the report is wanted.
    const pid_t pid = spawnProgram({"ffmpeg", "-hide_banner", "-nostats", "-i", file, "-af",
                                    "ebur128=peak=true", "-f", "null", "-"},
                                   "/dev/null", err, plainEnvironment());
    int status = 0;
    Meter m;
    // The order matters: waitpid on 0 or -1 would wait for some other child, and WEXITSTATUS means
    // something only once WIFEXITED holds.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return m;
    const std::string text = readFile(err);
    // The filter also logs running values under the same I: label, so the search for the final
    // figures starts at the last summary.
    const size_t summary = text.rfind("Summary:");
    if (summary == std::string::npos) return m;
    m.ok = true;
    m.lufs = numberAfter(text, "I:", summary, m.ok);
    m.truePeakDb = numberAfter(text, "Peak:", summary, m.ok);
    return m;
}

std::string writeInput(const TempDir& dir, const std::string& name, const loom::AudioTrack& t) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(loom::writeWav24(path, t)) << path;
    return path;
}

// Sparse kicks and clicks: a crest factor of 20 dB and more.
loom::AudioTrack drums(int rate, double seconds) {
    loom::AudioTrack t;
    t.sampleRate = rate;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (size_t i = 0; i < size_t(seconds * rate); ++i) {
        // Time since the last kick and the last snap, half a period apart: at s = 0.375, pb is
        // 0.375 and ph is 0. The kick's envelope is then down to exp(-4.5), about 0.011, so the
        // hits hardly add up and the sum stays below full scale.
        const double s = double(i) / rate, pb = std::fmod(s, 0.75), ph = std::fmod(s + 0.375, 0.75);
        const double kick =
            0.8 * std::sin(2 * M_PI * (50 + 100 * std::exp(-pb * 30)) * pb) * std::exp(-pb * 12);
        const double snap = 0.5 * noise(rng) * std::exp(-ph * 60);
        t.left.push_back(float(kick + snap));
        t.right.push_back(float(kick + 0.6 * snap));
    }
    return t;
}

// White noise through a one-pole low-pass: a dense, steady spectrum tilted down.
loom::AudioTrack noiseBed(int rate, double seconds) {
    loom::AudioTrack t;
    t.sampleRate = rate;
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    float l = 0, r = 0;
    for (size_t i = 0; i < size_t(seconds * rate); ++i) {
        // Each step keeps 0.8 of the old value and adds 0.2 of a new draw, which lowers the
        // deviation from 0.2 to about 0.067.
        l += 0.2f * (noise(rng) - l);
        r += 0.2f * (noise(rng) - r);
        t.left.push_back(l);
        t.right.push_back(r);
    }
    return t;
}

// A quiet 3 kHz square wave: odd harmonics up to Nyquist, crests between the samples.
loom::AudioTrack squareLead(int rate, double seconds) {
    loom::AudioTrack t;
    t.sampleRate = rate;
    for (size_t i = 0; i < size_t(seconds * rate); ++i) {
        // At 44100 Hz a period lasts about 14.7 samples, so the edges keep shifting against the
        // sample grid. The level of 0.02 is about -34 dBFS, far below the target.
        const float v = std::sin(2 * M_PI * 2997.0 * double(i) / rate) >= 0 ? 0.02f : -0.02f;
        t.left.push_back(v);
        t.right.push_back(-v);
    }
    return t;
}

class LoudnessCli : public ::testing::Test {
  protected:
    TempDir dir, logs;
};

// Five different masters, each brought to its target: within 0.5 LU of it and with a true
// peak at or under the ceiling, as ffmpeg measures them. The status lines give the loudness
// before and after.
TEST_F(LoudnessCli, MastersReachTheTargetByAnIndependentMeter) {
    const std::string songA =
        rendertest::writeSong(dir.file("song_a.wav"), 12, 124, 220.0, 22050, 1);
    const std::string songB =
        rendertest::writeSong(dir.file("song_b.wav"), 12, 96, 196.0, 22050, 2);
    struct Case {
        const char* name;
        std::vector<std::string> args; // without --out
        double lufs, ceilingDb;
    };
    // The writeInput calls run while this list is built, so their files exist before the first
    // command starts. The first case gives no --true-peak and is still held to -1 dBTP.
    const std::vector<Case> cases = {
        {"render of two songs",
         {"render", "--track-a", songA, "--track-b", songB, "--epochs", "3", "--loudness", "-14"},
         -14.0,
         -1.0},
        {"song, loud target",
         {"stage", "master", songA, "--preset", "ulvaren", "--loudness", "-8", "--true-peak", "-1"},
         -8.0,
         -1.0},
        {"drums",
         {"stage", "master", writeInput(dir, "drums.wav", drums(44100, 10)), "--preset", "3",
          "--loudness", "-12", "--true-peak", "-1.5"},
         -12.0,
         -1.5},
        {"noise bed at 48 kHz",
         {"stage", "master", writeInput(dir, "noise.wav", noiseBed(48000, 10)), "--preset", "7",
          "--rate", "48000", "--loudness", "-10", "--true-peak", "-2"},
         -10.0,
         -2.0},
        {"quiet square lead",
         {"stage", "master", writeInput(dir, "square.wav", squareLead(44100, 10)), "--preset", "0",
          "--loudness", "-10", "--true-peak", "-1"},
         -10.0,
         -1.0},
    };
    int serial = 0;
    for (const Case& c : cases) {
        const std::string out = dir.file("master" + std::to_string(++serial) + ".wav");
        std::vector<std::string> args = c.args;
        if (args[0] == "render") {
            args.push_back("--out");
            args.push_back(out);
        } else {
            // stage master takes its output as the fourth argument, right after the input, where
            // render takes it through --out.
            args.insert(args.begin() + 3, out);
        }
        const CliRun run = runCli(logs, args);
        ASSERT_TRUE(run.exitedWith(0)) << c.name << "\n" << run.out << run.err;
        const std::string lines = run.out + run.err;
        EXPECT_NE(lines.find("[*] Loudness target "), std::string::npos) << c.name << lines;
        EXPECT_NE(lines.find("[*] Loudness now: "), std::string::npos) << c.name << lines;
        const Meter m = ffmpegMeter(logs, out);
        ASSERT_TRUE(m.ok) << c.name;
        // The loudness may miss on either side, so a target of -14 accepts -14.5 to -13.5. The
        // peak has only an upper limit and no tolerance.
        EXPECT_NEAR(m.lufs, c.lufs, 0.5) << c.name;
        EXPECT_LE(m.truePeakDb, c.ceilingDb) << c.name;
        std::printf("  %-22s target %6.1f LUFS %5.1f dBTP | ffmpeg %6.1f LUFS %5.1f dBTP\n", c.name,
                    c.lufs, c.ceilingDb, m.lufs, m.truePeakDb);
    }
}

// Both commands refuse --true-peak without --loudness. nan has its own case because strtod-style
// parsing takes it as a number and every ordering comparison with it is false, so a plain range
// check can let it through.
TEST_F(LoudnessCli, BadValuesAreRefusedBeforeAnythingRuns) {
    const std::string song = rendertest::writeSong(dir.file("song.wav"), 3, 120, 220.0);
    const std::string out = dir.file("m.wav");
    const std::vector<std::vector<std::string>> cases = {
        {"stage", "master", song, out, "--preset", "0", "--true-peak", "-1"},
        {"stage", "master", song, out, "--preset", "0", "--loudness", "3"},
        {"stage", "master", song, out, "--preset", "0", "--loudness", "loud"},
        {"stage", "master", song, out, "--preset", "0", "--loudness", "-14", "--true-peak", "2"},
        {"render", "--track-a", song, "--track-b", song, "--out", out, "--loudness", "nan"},
        {"render", "--track-a", song, "--track-b", song, "--out", out, "--true-peak", "-1"},
    };
    for (const auto& args : cases) {
        const CliRun run = runCli(logs, args);
        EXPECT_TRUE(run.exitedWith(2)) << joined(args) << run.err;
        EXPECT_EQ(run.errLines(), 1) << joined(args) << run.err;
        EXPECT_FALSE(exists(out)) << joined(args);
    }
}

} // namespace
