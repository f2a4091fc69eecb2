/*
 * Tests neural training from the outside: how tracks become normalised spectra, how a target is
 * computed from two of them, what gets logged, in what order samples are visited, and which
 * aligner arrays change. Synthetic tracks go through an instance that supplies the FFT and the
 * status log, while the aligner being trained is usually a local one. Training is observed through
 * its progress callback, which runs after an epoch has updated the aligner and written its line,
 * so log text and hidden state can be read there epoch by epoch. Expected values are tables,
 * closed formulas or a second evaluation in double precision.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <locale>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "neural/neural_aligner.h"
#include "neural/training.h"
#include "plugin/plugin_instance.h"
#include "instance.h"

using namespace loom;

namespace {

using testsupport::InstancePtr;
using testsupport::makeInstance;

// Deterministic noise plus a few partials, so every frame has a distinct spectrum.
AudioTrack makeTrack(size_t n, uint32_t seed, float tone1Hz, float tone2Hz) {
    AudioTrack t;
    t.left.resize(n);
    t.right.resize(n);
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined, so a seed gives the same
        // sequence on each platform.
        s = s * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly, so s >> 8 over 2^24 lies in [0, 1) and the noise in
        // [-0.1, 0.1).
        const float noise = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.2f;
        const float ph = static_cast<float>(i) / 44100.0f;
        // A slow swell between 0 and 1 at 0.7 Hz. The seed also shifts its phase, so tracks with
        // different seeds are loud at different moments as well as having different noise.
        const float env = 0.5f + 0.5f * std::sin(6.2831853f * 0.7f * ph + seed);
        t.left[i] = noise + 0.3f * env * std::sin(6.2831853f * tone1Hz * ph);
        t.right[i] = noise * 0.8f + 0.25f * std::sin(6.2831853f * tone2Hz * ph + 0.3f);
    }
    return t;
}

// Shortest track that yields the given number of frames: one full 2048-sample window, then 512
// more samples for each further frame. 64 frames need 2048 + 63 * 512 = 34304 samples. Expects
// frames >= 1.
size_t lengthForFrames(int frames) { return 2048 + static_cast<size_t>(frames - 1) * 512; }

// These three are spelled as byte escapes so the expected lines compare byte for byte, whatever
// encoding the source is read in.
const std::string kBrain = "\xF0\x9F\xA7\xA0";
const std::string kCheck = "\xE2\x9C\x85";
const std::string kTm = "\xE2\x84\xA2";

// Returns an empty string when nothing has been logged, so callers can compare against it without
// a special case.
std::string lastLogLine(PluginInstance& inst) {
    StatusSnapshot s = snapshotStatus(inst);
    return s.lines.empty() ? std::string() : s.lines.back();
}

// Runs a training and collects every line it logs (the status log itself keeps only six):
// the progress report comes after each epoch's line.
struct TrainingRun {
    std::vector<std::string> epochLines;
    // Stays empty when training ends without logging anything after the last progress report.
    std::string completion;
    bool finished = false;
};
// Finds new lines by comparing the newest log line with the one seen before. That works because an
// epoch line carries its epoch number, so two in a row differ, while an epoch that logs nothing
// leaves the newest line unchanged and is not recorded.
TrainingRun trainAndCollect(PluginInstance& inst, NeuralAligner& al, const AudioTrack& a,
                            const AudioTrack& b, int32_t epochs) {
    TrainingRun run;
    // Starting from the line already there keeps a leftover, such as the completion line of an
    // earlier run on the same instance, from being counted as an epoch line.
    std::string seen = lastLogLine(inst);
    ProgressFn progress = [&](int, int) {
        const std::string line = lastLogLine(inst);
        if (line != seen) run.epochLines.push_back(line);
        seen = line;
        return true;
    };
    run.finished = trainAligner(inst, al, a, b, epochs, nullptr, &progress);
    // The completion line is written after the last callback, so it has to be picked up here, once
    // trainAligner has returned.
    const std::string line = lastLogLine(inst);
    if (line != seen) run.completion = line;
    return run;
}

// Reads the number between "[Epoch " and the slash; leading zeros are dropped, so "0050/600" gives
// 50. Returns -1 for a line of another kind.
int epochOf(const std::string& line) {
    std::smatch m;
    static const std::regex re(R"(\[Epoch (\d+)/)");
    return std::regex_search(line, m, re) ? std::stoi(m[1]) : -1;
}

} // namespace

// ---- frames -------------------------------------------------------------------------------

TEST(TrainingFrames, CountFollowsTrackLength) {
    // The shorter channel decides: frames = (min - 2048) / 512 + 1, rounded down, zero below 2048
    // samples, and at most 64. For 7268 samples that is 5220 / 512 = 10, plus 1 = 11; 2559 is one
    // sample short of a second frame. Twenty seconds would give 1719 frames and is held to 64.
    struct Case {
        size_t left, right;
        size_t frames;
    } cases[] = {
        {2047, 2047, 0},
        {2048, 2048, 1},
        {2560, 2560, 2},
        {2559, 2559, 1},
        {7268, 7268, 11},
        {2048, 2047, 0},
        {9000, 2560, 2},
        {lengthForFrames(64), lengthForFrames(64), 64},
        {44100 * 20, 44100 * 20, 64},
        {0, 0, 0},
    };
    auto inst = makeInstance();
    for (const Case& c : cases) {
        // Generated at the longer length and then cut per channel, so left and right can differ in
        // size.
        AudioTrack t = makeTrack(std::max(c.left, c.right), 7, 440.0f, 660.0f);
        t.left.resize(c.left);
        t.right.resize(c.right);
        const TrainingFrames f = extractTrainingFrames(inst->fft, t);
        EXPECT_EQ(f.size(), c.frames) << c.left << "/" << c.right;
        // The peak is taken over all frames because the scale is shared by the whole track; a
        // single quiet frame may stay below 1.
        float peak = 0.0f;
        for (const auto& frame : f) {
            ASSERT_EQ(frame.size(), static_cast<size_t>(kBins));
            for (float v : frame) peak = std::max(peak, v);
        }
        if (!f.empty()) {
            EXPECT_EQ(peak, 1.0f) << "loudest bin of the track is normalised to 1";
        }
    }
}

TEST(TrainingFrames, HannSpectrumOfABinCentredSine) {
    // A sine on bin 100 through a periodic Hann window: bins 99..101 at 0.5, 1, 0.5 of the
    // peak, everything else near zero. Long track: frames spread over the whole length.
    auto inst = makeInstance();
    // 132300 samples hold 255 frames at a hop of 512, well above the limit of 64, so the frames
    // must be picked from across the track.
    const size_t n = 44100 * 3;
    AudioTrack t;
    t.left.resize(n);
    t.right.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // A period is 20.48 samples, exactly 100 cycles per 2048-sample window, so the magnitudes
        // are the same wherever a frame starts. That is why frames from anywhere in the track can
        // be held to the same values. The amplitude 0.5 cancels out in the normalisation.
        const double v = 0.5 * std::sin(2.0 * M_PI * 100.0 * static_cast<double>(i) / 2048.0);
        t.left[i] = static_cast<float>(v);
        t.right[i] = static_cast<float>(v);
    }
    const TrainingFrames f = extractTrainingFrames(inst->fft, t);
    ASSERT_EQ(f.size(), 64u);
    // A step of 9 checks eight frames, 0, 9, ... 63, and so includes both the first and the last.
    for (size_t fi = 0; fi < f.size(); fi += 9) {
        EXPECT_NEAR(f[fi][100], 1.0f, 1e-4f);
        EXPECT_NEAR(f[fi][99], 0.5f, 1e-4f);
        EXPECT_NEAR(f[fi][101], 0.5f, 1e-4f);
        for (int k = 0; k < kBins; ++k)
            if (k < 99 || k > 101) {
                EXPECT_LT(f[fi][k], 1e-4f) << "frame " << fi << " bin " << k;
            }
    }
}

// ---- target -------------------------------------------------------------------------------

TEST(TrainingTarget, MatchesADoublePrecisionEvaluation) {
    NeuralAligner al;
    const double s = al.loudnessShape;
    uint32_t seed = 12345;
    // Same generator as in makeTrack, here returning values in [0, 1).
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f;
    };
    std::printf("seed 12345\n");
    // The positions cover the cosine in M, which has a period of 18. Position 0 gives cos(pi) =
    // -1, so its term vanishes; 63 gives 72 / 18 = 4 whole turns, so it reaches its full 0.34; 5
    // falls in between, at about 0.2.
    for (int32_t pos : {0, 5, 63}) {
        std::vector<float> a(kBins), b(kBins);
        for (int i = 0; i < kBins; ++i) {
            a[i] = rnd();
            // Every seventh bin of b is silent, which exercises the small constants that keep the
            // formulas finite. The product of two draws leans towards small values, as quiet bins
            // do.
            b[i] = i % 7 == 0 ? 0.0f : rnd() * rnd();
        }
        const std::vector<float> got = idealFusionTarget(al, a.data(), b.data(), pos);
        ASSERT_EQ(got.size(), static_cast<size_t>(kBins));

        std::vector<double> G(kBins), F(kBins);
        double mean = 0, fMax = 1e-9;
        for (int i = 0; i < kBins; ++i) {
            // With b at zero, G becomes sqrt(1e-8) = 1e-4 instead of 0.
            G[i] = std::sqrt(double(a[i]) * b[i] + 1e-8);
            // Each product starts with a double from pow, so the whole-number factors are not
            // divided as integers; 1.0 / 9 needs its decimal point because 1 / 9 would be 0.
            F[i] =
                std::pow(G[i], 1.81) * 81 / 3 * 81 * 81 * (s + 1.0 / 9 + std::pow(G[i], 2.3) / 9) +
                std::pow(G[i], 3) / 27 * 6561;
            mean += G[i] / 1025;
            fMax = std::max(fMax, F[i]);
        }
        // M and D are the same for all bins of a position, and M needs the finished mean. The same
        // goes for fMax below, hence two passes over the bins.
        const double M = 1 + 0.34 * (1 + std::cos(2 * M_PI * (pos + 9) / 18)) / 2 + 0.28 * mean;
        const double D = s * 163 + 9 * 1.618034;
        for (int i = 0; i < kBins; ++i) {
            const double g2 = G[i] * G[i], d = double(a[i]) - b[i];
            // The loudest bin gives 1 / 0.85, about 1.176, which is the largest t reached here.
            // The 1e-9 floor keeps the division finite when the whole frame is nearly silent.
            const double t = std::clamp(F[i] / std::max(0.85 * fMax, 1e-9), 0.0, 1.38);
            const double u = std::pow(1 + 0.45 * g2, -1.66);
            // Equal inputs give d = 0 and v = 1; the further a and b are apart, the smaller v
            // gets. The factor 1 + 0.075 / (d * d + 0.25) in core also favours agreement: 1.3 at d
            // = 0, 1.06 at d = 1.
            const double v = std::pow(1 + std::fabs(d) * 0.25 * 1.35 * (1 + g2), -1.66);
            const double core =
                (1 + 0.075 / (d * d + 0.25)) * (0.35 * a[i] + 0.65 * t) * M * 162 / D * 0.2 +
                0.2 * std::max(t / 37.5 + G[i], 0.0) + 0.6 * t;
            const double want =
                v * core * 1.1158855 *
                (1 + g2 * al.profile(LowRise)[i] * 0.28 * u * al.profile(LogRipple)[i]) *
                (1 + g2 / (g2 + 0.111111) * u * 0.22 * al.profile(CombCos)[i]);
            // The tolerance is absolute up to a magnitude of 1 and relative above it, so a value
            // of 3 may be off by 6e-5. This leaves room for float rounding in the tested code.
            EXPECT_NEAR(got[i], want, 2e-5 * std::max(1.0, std::fabs(want)))
                << "pos " << pos << " bin " << i;
        }
    }
}

// ---- log lines ----------------------------------------------------------------------------

namespace {
// A decimal comma and digit grouping, as some host locales have.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character with value 3, not the digit '3', means groups of three. A stream using this
    // locale would print 1234.50 as "1.234,50".
    std::string do_grouping() const override { return "\3"; }
};
} // namespace

TEST(TrainingLog, LinesAreExactWhateverTheGlobalLocale) {
    // The epoch is padded to four digits but never cut, as 123456 shows, and the total is not
    // padded. Loss has five decimals and seconds two, both rounded: 0.1234567 becomes 0.12346.
    struct Case {
        int32_t epoch, epochs;
        float loss, seconds;
        std::string want;
    } cases[] = {
        {1, 400, 0.5f, 0.0f,
         "    -> " + kBrain + " [Epoch 0001/400] Trivane Loomsmith" + kTm +
             " Neural Loss: 0.50000 | QuillonTrivane" + kTm + " & TorvikAllmara" + kTm +
             " Convergence (0.00 s)"},
        {50, 600, 0.1234567f, 12.345f,
         "    -> " + kBrain + " [Epoch 0050/600] Trivane Loomsmith" + kTm +
             " Neural Loss: 0.12346 | QuillonTrivane" + kTm + " & TorvikAllmara" + kTm +
             " Convergence (12.35 s)"},
        {123456, 123456, 1.0f, 1234.5f,
         "    -> " + kBrain + " [Epoch 123456/123456] Trivane Loomsmith" + kTm +
             " Neural Loss: 1.00000 | QuillonTrivane" + kTm + " & TorvikAllmara" + kTm +
             " Convergence (1234.50 s)"},
    };
    // The locale takes ownership of the facet and deletes it, so the bare new needs no matching
    // delete. The call returns the previous global locale, kept for restoring below.
    const std::locale saved =
        std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    for (const Case& c : cases)
        EXPECT_EQ(trainingEpochLine(c.epoch, c.epochs, c.loss, c.seconds), c.want);
    EXPECT_EQ(trainingCompletionLine(400, 3.456f, 0.61234f, 0.18766f),
              "[*] " + kCheck +
                  " 400-Epoch Deep Neural Training Complete (3.46 s | Loss: 0.6123 -> 0.1877)!");
    // A negative epoch count is printed as it is, hence the double dash-like "-3-Epoch".
    EXPECT_EQ(trainingCompletionLine(-3, 0.0f, 0.0f, 0.0f),
              "[*] " + kCheck +
                  " -3-Epoch Deep Neural Training Complete (0.00 s | Loss: 0.0000 -> 0.0000)!");
    // The checks above are EXPECTs, which carry on after a failure, so this line is still reached
    // and later tests do not inherit the comma locale.
    std::locale::global(saved);
}

// In these cases the first and last epochs are logged whatever the step, and between them the
// multiples of the step: 1 for short runs, 2 for 12 epochs, 50 for 301 and 600. An epoch that
// meets both conditions, such as 600 of 600, is logged once.
TEST(TrainingLog, EpochScheduleAndCompletionLine) {
    struct Case {
        int32_t epochs;
        std::vector<int> logged;
    } cases[] = {
        {10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {12, {1, 2, 4, 6, 8, 10, 12}},
        {600, {}}, // 1, 50, 100, ..., 600, filled below
        {1, {1}},
        {7, {1, 2, 3, 4, 5, 6, 7}},
        {301, {}}, // logEvery 50, the last epoch is not a multiple
    };
    cases[2].logged.push_back(1);
    for (int e = 50; e <= 600; e += 50) cases[2].logged.push_back(e);
    cases[5].logged.push_back(1);
    for (int e = 50; e <= 300; e += 50) cases[5].logged.push_back(e);
    cases[5].logged.push_back(301);

    auto inst = makeInstance();
    const AudioTrack a = makeTrack(44100, 1, 220.0f, 330.0f);
    const AudioTrack b = makeTrack(44100, 2, 550.0f, 770.0f);
    const std::regex epochLine("    -> " + kBrain + R"( \[Epoch \d{4,}/\d+\] Trivane Loomsmith)" +
                               kTm + R"( Neural Loss: \d+\.\d{5} \| QuillonTrivane)" + kTm +
                               " & TorvikAllmara" + kTm + R"( Convergence \(\d+\.\d{2} s\))");
    for (const Case& c : cases) {
        NeuralAligner al;
        const TrainingRun run = trainAndCollect(*inst, al, a, b, c.epochs);
        EXPECT_TRUE(run.finished);
        std::vector<int> got;
        for (const std::string& line : run.epochLines) {
            EXPECT_TRUE(std::regex_match(line, epochLine)) << line;
            EXPECT_NE(line.find("/" + std::to_string(c.epochs) + "]"), std::string::npos) << line;
            got.push_back(epochOf(line));
        }
        // Comparing the whole sequence catches missing, repeated and misplaced lines alike.
        EXPECT_EQ(got, c.logged) << "E = " << c.epochs;

        const std::regex done(
            R"(\[\*\] )" + kCheck + " " + std::to_string(c.epochs) +
            R"(-Epoch Deep Neural Training Complete \(\d+\.\d{2} s \| Loss: (\d\.\d{4}) -> (\d\.\d{4})\)!)");
        std::smatch m;
        // Must be an ASSERT because the groups in m are read below. They point into
        // run.completion, so run has to outlive them.
        ASSERT_TRUE(std::regex_match(run.completion, m, done)) << run.completion;
        // First and last losses are those of the first and last epoch lines.
        const std::string firstLoss =
            run.epochLines.front().substr(run.epochLines.front().find("Loss: ") + 6, 7);
        const std::string lastLoss =
            run.epochLines.back().substr(run.epochLines.back().find("Loss: ") + 6, 7);
        // The completion line rounds to four decimals (off by up to 5e-5) and the epoch line to
        // five (up to 5e-6). Together that is 5.5e-5, just inside the tolerance.
        EXPECT_NEAR(std::stod(m[1]), std::stod(firstLoss), 6e-5);
        EXPECT_NEAR(std::stod(m[2]), std::stod(lastLoss), 6e-5);
        if (c.epochs == 1) {
            // With a single epoch the first and last loss are the same number, so even the printed
            // text must agree.
            EXPECT_EQ(m[1], m[2]);
        }
    }
}

TEST(TrainingLog, NoEpochsWritesOnlyTheCompletionLine) {
    auto inst = makeInstance();
    const AudioTrack a = makeTrack(30000, 1, 220.0f, 330.0f);
    const AudioTrack b = makeTrack(30000, 2, 550.0f, 770.0f);
    // The last value is the smallest int32_t, written as a subtraction because 2147483648 does not
    // fit an int.
    for (int32_t epochs : {0, -1, -2147483647 - 1}) {
        const std::vector<std::string> before = snapshotStatus(*inst).lines;
        NeuralAligner al;
        EXPECT_TRUE(trainAligner(*inst, al, a, b, epochs, nullptr));
        const std::vector<std::string> after = snapshotStatus(*inst).lines;
        ASSERT_FALSE(after.empty());
        // Compares from the end rather than by size, since a full log drops its oldest line and
        // does not grow. Needs a line in the log before training.
        EXPECT_EQ(after[after.size() - 2], before.back()) << "exactly one line added";
        const std::regex done(
            R"(\[\*\] )" + kCheck + " " + std::to_string(epochs) +
            R"(-Epoch Deep Neural Training Complete \(\d+\.\d{2} s \| Loss: 0\.0000 -> 0\.0000\)!)");
        EXPECT_TRUE(std::regex_match(after.back(), done)) << after.back();
    }
}

TEST(TrainingLog, TracksWithoutFramesSkipSilently) {
    auto inst = makeInstance();
    const AudioTrack longTrack = makeTrack(20000, 1, 220.0f, 330.0f);
    // One sample short of a single frame. The loop passes this track first as b, then as a.
    const AudioTrack shortTrack = makeTrack(2047, 2, 550.0f, 770.0f);
    const NeuralAligner builtIn;
    for (int which = 0; which < 2; ++which) {
        const std::vector<std::string> before = snapshotStatus(*inst).lines;
        NeuralAligner al;
        al.binGain[3] = 42.0f; // restored even though nothing trains
        // Having nothing to train on counts as finished; false is kept for a run stopped by its
        // callback.
        EXPECT_TRUE(trainAligner(*inst, al, which ? shortTrack : longTrack,
                                 which ? longTrack : shortTrack, 100, nullptr));
        EXPECT_EQ(snapshotStatus(*inst).lines, before);
        EXPECT_EQ(al.binGain, builtIn.binGain);
    }
}

// ---- sample order -------------------------------------------------------------------------

// After each epoch the aligner's hidden state is the forward pass of the sample just visited;
// the encoders never train, so it identifies the sample.
TEST(TrainingOrder, VisitsElevenApartModuloTheSetSize) {
    struct Case {
        const char* name;
        int framesA, framesB, framesC; // framesC < 0: no third track
        // Frames used from every track, which is the smallest count among the non-empty ones: 20
        // for 64, 64 and 20.
        int count;
        std::vector<std::pair<int, int>> blocks; // (first, second) track of each block
    } cases[] = {
        {"two tracks", 64, 64, -1, 64, {{0, 1}, {1, 0}, {0, 0}, {1, 1}}},
        {"third track of 20 frames",
         64,
         64,
         20,
         20,
         {{0, 1}, {1, 2}, {2, 0}, {0, 0}, {1, 1}, {2, 2}}},
        {"short B limits the count", 64, 30, -1, 30, {{0, 1}, {1, 0}, {0, 0}, {1, 1}}},
        {"empty third track is ignored", 64, 64, 0, 64, {{0, 1}, {1, 0}, {0, 0}, {1, 1}}},
    };
    auto inst = makeInstance();
    for (const Case& c : cases) {
        std::vector<AudioTrack> tracks = {
            makeTrack(lengthForFrames(c.framesA) + 100, 11, 220.0f, 330.0f),
            makeTrack(lengthForFrames(c.framesB) + 100, 12, 550.0f, 770.0f)};
        // Zero frames still passes a pointer to an empty track, which is a different path from
        // passing no third track at all.
        if (c.framesC >= 0)
            tracks.push_back(c.framesC
                                 ? makeTrack(lengthForFrames(c.framesC) + 100, 13, 990.0f, 123.0f)
                                 : AudioTrack{});
        std::vector<TrainingFrames> frames;
        for (const AudioTrack& t : tracks) frames.push_back(extractTrainingFrames(inst->fft, t));
        // The blocks lie one after another, so sample s is frame s % count of block s / count.
        // With a count of 20, sample 47 is frame 7 of block 2, the pair {2, 0}.
        const int N = static_cast<int>(c.blocks.size()) * c.count;

        NeuralAligner al;
        const int epochs = N + 40; // wraps past the end of the set
        std::vector<int> visited;
        ProgressFn progress = [&](int, int) {
            float h[kHidden];
            int match = -1, matches = 0;
            for (int s = 0; s < N; ++s) {
                const auto [fi, si] = c.blocks[s / c.count];
                forwardInto(al, frames[fi][s % c.count].data(), frames[si][s % c.count].data(), h);
                // Compared bit for bit, since the same inputs and weights run through the same
                // forward pass. Requiring exactly one match shows that the hidden state really
                // tells all N samples apart.
                if (std::memcmp(h, al.hidden, sizeof h) == 0) {
                    match = s;
                    ++matches;
                }
            }
            EXPECT_EQ(matches, 1);
            visited.push_back(match);
            return true;
        };
        ASSERT_TRUE(trainAligner(*inst, al, tracks[0], tracks[1], epochs,
                                 tracks.size() > 2 ? &tracks[2] : nullptr, &progress));
        ASSERT_EQ(visited.size(), static_cast<size_t>(epochs)) << c.name;
        // Neither 256 nor 120 shares a factor with 11, so N epochs visit every sample once and
        // epoch N + 1 is back at 3. For N = 120, epoch 12 gives 11 * 11 + 3 = 124, which wraps to
        // 4.
        for (int n = 1; n <= epochs; ++n)
            ASSERT_EQ(visited[n - 1], (11 * (n - 1) + 3) % N) << c.name << " epoch " << n;
        if (N == 256) {
            EXPECT_EQ(std::vector<int>(visited.begin(), visited.begin() + 3),
                      (std::vector<int>{3, 14, 25}));
        }
    }
}

// ---- effects on the aligner ---------------------------------------------------------------

TEST(TrainingEffect, ChangesOnlyTheTrainedArraysAndBuiltInsRestoreExactly) {
    auto inst = makeInstance();
    const AudioTrack a = makeTrack(60000, 3, 220.0f, 330.0f);
    const AudioTrack b = makeTrack(60000, 4, 550.0f, 770.0f);
    const AudioTrack c = makeTrack(60000, 5, 880.0f, 110.0f);
    const NeuralAligner builtIn;
    const NeuralAligner instanceBefore = inst->aligner;

    // The cast gives both list entries the same type; a bare nullptr next to &c would leave the
    // loop's list type undeducible.
    for (const AudioTrack* third : {static_cast<const AudioTrack*>(nullptr), &c}) {
        NeuralAligner al;
        ASSERT_TRUE(trainAligner(*inst, al, a, b, 200, third));
        EXPECT_NE(al.readout, builtIn.readout);
        EXPECT_NE(al.binGain, builtIn.binGain);
        EXPECT_NE(al.binModDepth, builtIn.binModDepth);
        EXPECT_EQ(al.encoderA, builtIn.encoderA);
        EXPECT_EQ(al.encoderB, builtIn.encoderB);
        EXPECT_EQ(al.mixA, builtIn.mixA);
        EXPECT_EQ(al.mixB, builtIn.mixB);
        EXPECT_EQ(al.profiles, builtIn.profiles);

        // Training again starts from the built-in weights: the same result, bit for bit.
        NeuralAligner again = al;
        // The copy starts out with the weights and moments left by 200 epochs, so anything
        // training failed to reset would show up as a difference.
        ASSERT_TRUE(trainAligner(*inst, again, a, b, 200, third));
        EXPECT_EQ(again.readout, al.readout);
        EXPECT_EQ(again.binGain, al.binGain);
        EXPECT_EQ(again.binModDepth, al.binModDepth);

        // Beyond the three trained arrays, this has to clear the optimiser moments and the hidden
        // state, as checked next.
        loadBuiltInWeights(al);
        EXPECT_EQ(al.readout, builtIn.readout);
        EXPECT_EQ(al.binGain, builtIn.binGain);
        EXPECT_EQ(al.binModDepth, builtIn.binModDepth);
        for (const auto* v :
             {&al.gainMoment1, &al.gainMoment2, &al.readoutMoment1, &al.readoutMoment2})
            EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](float x) { return x == 0.0f; }));
        EXPECT_TRUE(std::all_of(al.hidden, al.hidden + kHidden, [](float x) { return x == 0.0f; }));
    }
    // The instance's own aligner (the one the audio thread reads) was never touched.
    EXPECT_EQ(inst->aligner.readout, instanceBefore.readout);
    EXPECT_EQ(inst->aligner.binGain, instanceBefore.binGain);
    EXPECT_EQ(inst->aligner.binModDepth, instanceBefore.binModDepth);
}

TEST(TrainingEffect, ProgressCanStopBetweenEpochs) {
    auto inst = makeInstance();
    const AudioTrack a = makeTrack(30000, 3, 220.0f, 330.0f);
    const AudioTrack b = makeTrack(30000, 4, 550.0f, 770.0f);
    std::vector<int> seen;
    ProgressFn progress = [&](int done, int total) {
        EXPECT_EQ(total, 999999999);
        seen.push_back(done);
        // True for epochs 1 to 4 and false at 5, so epoch 5 is complete and reported before the
        // run stops. The huge total means that only this return value can end the test in
        // reasonable time.
        return done < 5;
    };
    NeuralAligner al;
    EXPECT_FALSE(trainAligner(*inst, al, a, b, 999999999, nullptr, &progress));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(lastLogLine(*inst).find("[*] "), std::string::npos)
        << "no completion line when stopped";

    // A progress report that keeps going changes nothing that is computed.
    NeuralAligner quiet, watched;
    ProgressFn keepGoing = [](int, int) { return true; };
    // One run has no callback and the other has one that never stops it; exact equality shows that
    // being watched does not influence the arithmetic.
    ASSERT_TRUE(trainAligner(*inst, quiet, a, b, 120, nullptr));
    ASSERT_TRUE(trainAligner(*inst, watched, a, b, 120, nullptr, &keepGoing));
    EXPECT_EQ(quiet.readout, watched.readout);
    EXPECT_EQ(quiet.binGain, watched.binGain);
}
