/*
 * Checks the spectral fusion of two tracks and the relay built on it, which hands the lead from
 * track to track every ten seconds. Most checks compare two runs bit for bit: calm against plain,
 * one thread against two, wide vectors against four lanes, watched against unwatched. The relay is
 * also compared with a plain version of its curves and mixes written out in this file. Inputs are
 * cut from two songs that are built once and shared, while aligners are local to each test because
 * a synthesis writes to their hidden values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "neural/neural_aligner.h"
#include "neural/training.h"
#include "plugin/plugin_instance.h"
#include "render/synthesis.h"
#include "reference/simd_cap.h"
#include "reference/synthesis_libm.h"
#include "synthesis_music.h"
#include "instance.h"
#include "signals.h"

using namespace loom;
using loomtest::makeSong;

namespace {

using testsupport::InstancePtr;
using testsupport::makeInstance;

// Works on a copy, so the shared songs stay as they are. The sample rate is kept, and an n beyond
// the end of the track would pad it with zeros.
AudioTrack cut(const AudioTrack& t, size_t n) {
    AudioTrack r = t;
    r.left.resize(n);
    r.right.resize(n);
    return r;
}

AudioTrack silence(size_t n, int rate = 44100) {
    AudioTrack t;
    t.sampleRate = rate;
    t.left.assign(n, 0.0f);
    t.right.assign(n, 0.0f);
    return t;
}

bool bitEqual(const std::vector<float>& a, const std::vector<float>& b) {
    return testsupport::sameBits(a, b);
}
// The rate counts as well, so a result with the right samples under the wrong rate is not equal.
bool bitEqual(const AudioTrack& a, const AudioTrack& b) {
    return a.sampleRate == b.sampleRate && bitEqual(a.left, b.left) && bitEqual(a.right, b.right);
}

// Covers [from, to), where to may not exceed the size, and gives 0 for an empty range. A NaN never
// wins the comparison and is passed over, which is why finiteness has its own check in allFinite.
float peakAbs(const std::vector<float>& v, size_t from, size_t to) {
    float p = 0.0f;
    for (size_t i = from; i < to; ++i) p = std::max(p, std::fabs(v[i]));
    return p;
}

bool allFinite(const AudioTrack& t) {
    auto ok = [](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    };
    return ok(t.left) && ok(t.right);
}

// Songs are slow to make; build each once.
const AudioTrack& songA() {
    // Made on the first call and then shared by reference for the rest of the run. Both songs have
    // the same tempo, but their roots lie a fourth apart and their noise differs, so a fusion has
    // two distinct inputs.
    static const AudioTrack t = makeSong(12.0, 44100, 122.0, 110.0, 1);
    return t;
}
const AudioTrack& songB() {
    static const AudioTrack t = makeSong(12.0, 44100, 122.0, 146.83, 2);
    return t;
}

} // namespace

// ---- lengths and grid ---------------------------------------------------------------------

TEST(SynthesizeSpectral, OutputLengthRateAndFrameGrid) {
    // A frame is 2048 samples long and starts every 512, and only whole frames count. With 2559
    // samples just one fits and sound ends at 2048; one sample more lets a second frame end at
    // 2560. The last case has 7468 samples: 11 frames reach 7168, and the remaining 300 samples
    // stay zero.
    struct Case {
        size_t n;
        bool anySound;     // at least one frame fits
        size_t silentFrom; // samples from here on stay exactly 0
    } cases[] = {
        {2047, false, 0},
        {2048, true, 2048},
        {2559, true, 2048},
        {2560, true, 2560},
        {2048 + 10 * 512 + 300, true, 2048 + 10 * 512},
    };
    auto inst = makeInstance();
    for (const Case& c : cases) {
        AudioTrack x = cut(songA(), c.n + 50), y = cut(songB(), c.n);
        // The two inputs disagree on the rate, so the check below shows that the output takes the
        // rate of the first.
        x.sampleRate = 48000;
        x.right.resize(c.n + 7); // the shortest of the four channels decides
        y.sampleRate = 22050;
        NeuralAligner al;
        AudioTrack out;
        out.left.assign(5, 1.0f); // replaced, not appended to
        ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, 0.5f, false, out));
        EXPECT_EQ(out.sampleRate, 48000);
        ASSERT_EQ(out.left.size(), c.n);
        ASSERT_EQ(out.right.size(), c.n);
        // With 2047 samples silentFrom is 0, so this range is empty and its peak 0. The two checks
        // after these then require the whole output to be exactly zero.
        EXPECT_EQ(peakAbs(out.left, 0, c.silentFrom) > 0.0f, c.anySound) << c.n;
        EXPECT_EQ(peakAbs(out.right, 0, c.silentFrom) > 0.0f, c.anySound) << c.n;
        EXPECT_EQ(peakAbs(out.left, c.silentFrom, c.n), 0.0f) << c.n;
        EXPECT_EQ(peakAbs(out.right, c.silentFrom, c.n), 0.0f) << c.n;
        EXPECT_TRUE(allFinite(out));
    }
}

TEST(SynthesizeSpectral, OutputMayBeOneOfTheInputs) {
    auto inst = makeInstance();
    const AudioTrack x0 = cut(songA(), 20000), y0 = cut(songB(), 20000);
    // One aligner serves all three runs, so equal results also require that the hidden values left
    // by one run do not influence the next.
    NeuralAligner al;
    AudioTrack want;
    ASSERT_TRUE(synthesizeSpectral(*inst, al, x0, y0, 0.5f, false, want));
    AudioTrack x = x0, y = y0;
    // The output is the first input itself, so the synthesis must be done with its samples before
    // it resizes or clears the output. The next call starts from x0 again, because x now holds the
    // result.
    ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, 0.5f, false, x));
    EXPECT_TRUE(bitEqual(x, want));
    ASSERT_TRUE(synthesizeSpectral(*inst, al, x0, y, 0.5f, false, y));
    EXPECT_TRUE(bitEqual(y, want));
}

TEST(SynthesizeSpectral, SilentInputsGiveFiniteOutput) {
    auto inst = makeInstance();
    // 40000 samples give 75 frames, above the 60 that the calm intro has to exceed.
    const size_t n = 40000; // long enough for the calm intro to run
    const AudioTrack quiet = silence(n);
    const AudioTrack music = cut(songA(), n);
    struct Case {
        const AudioTrack *x, *y;
        bool calm;
    } cases[] = {{&quiet, &quiet, false},
                 {&quiet, &quiet, true},
                 {&quiet, &music, true},
                 {&music, &quiet, false}};
    for (const Case& c : cases) {
        NeuralAligner al;
        AudioTrack out;
        ASSERT_TRUE(synthesizeSpectral(*inst, al, *c.x, *c.y, 0.5f, c.calm, out));
        EXPECT_TRUE(allFinite(out));
        // The run writes the hidden values too, so a NaN that settled there without reaching the
        // audio is caught here.
        EXPECT_TRUE(
            std::all_of(al.hidden, al.hidden + kHidden, [](float h) { return std::isfinite(h); }));
        AudioTrack relay;
        // 40000 samples are less than one ten-second segment, so this relay has no switch: the
        // first track leads throughout and the second is its partner.
        ASSERT_TRUE(synthesizeRelay(*inst, al, {*c.x, *c.y}, 0.5f, c.calm, relay));
        EXPECT_TRUE(allFinite(relay));
    }
}

// ---- parameters ---------------------------------------------------------------------------

TEST(SynthesizeSpectral, CalmIntroNeedsMoreThanSixtyFramesAndTwoIntroFrames) {
    // D > 60 means n >= 2048 + 60·512 = 32768. introFrames = min(D/2, floor(rate·14/512)):
    // at 73 Hz that is 1, which disables the intro however long the track is.
    struct Case {
        // 32767 samples hold 60 frames and 32768 hold 61, which tests the first limit from both
        // sides. The 60000-sample cases hold 114 frames, so half of that is 57 and the rate alone
        // sets the intro length: 73·14/512 is 1.996 and rounds down to 1.
        size_t n;
        int rate;
        bool calmChangesOutput;
    } cases[] = {
        {32767, 44100, false},
        {32768, 44100, true},
        {60000, 73, false},
        {60000, 74, true}, // floor(74·14/512) = 2
    };
    auto inst = makeInstance();
    for (const Case& c : cases) {
        AudioTrack x = cut(songA(), c.n), y = cut(songB(), c.n);
        // Only the first track gets the new rate. The second stays at 44100, so an intro length
        // taken from it would change the output at 73 Hz and fail that case.
        x.sampleRate = c.rate;
        NeuralAligner al;
        AudioTrack calm, plain;
        ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, 0.5f, true, calm));
        ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, 0.5f, false, plain));
        EXPECT_EQ(!bitEqual(calm, plain), c.calmChangesOutput) << c.n << " at " << c.rate << " Hz";
    }
}

TEST(SynthesizeSpectral, WeightIsClampedToPointOneToPointNine) {
    auto inst = makeInstance();
    const AudioTrack x = cut(songA(), 20000), y = cut(songB(), 20000);
    struct Case {
        // Each weight outside the range must give the same bits as the limit it is clamped to:
        // 0.95 and 5.0 both act as 0.9, and 0.05 and -1.0 both act as 0.1.
        float alpha, same;
    } cases[] = {{0.95f, 0.9f}, {5.0f, 0.9f}, {0.05f, 0.1f}, {-1.0f, 0.1f}};
    for (const Case& c : cases) {
        NeuralAligner al;
        AudioTrack a, b;
        ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, c.alpha, false, a));
        ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, c.same, false, b));
        EXPECT_TRUE(bitEqual(a, b)) << c.alpha;
    }
    NeuralAligner al;
    AudioTrack a, b;
    // Two weights inside the range must differ. Without this, a synthesis that ignored the weight
    // would pass the loop above.
    ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, 0.3f, false, a));
    ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, 0.7f, false, b));
    EXPECT_FALSE(bitEqual(a, b));
}

// ---- the ends of a synthesis --------------------------------------------------------------

TEST(SynthesizeSpectral, EndsAreNotBoostedAboveTheBody) {
    // Only one frame covers the first and last 512 samples; dividing by its tiny squared
    // window there would blow them far above the rest of the music.
    auto inst = makeInstance();
    struct Case {
        size_t n;
        float alpha;
    } cases[] = {{songA().left.size(), 0.5f}, {44100 * 7 + 333, 0.8f}, {44100 * 5 + 1000, 0.2f}};
    for (const Case& c : cases) {
        const AudioTrack x = cut(songA(), c.n), y = cut(songB(), c.n);
        NeuralAligner al;
        AudioTrack out;
        ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, c.alpha, false, out));
        for (const auto* ch : {&out.left, &out.right}) {
            const float body = peakAbs(*ch, 512, c.n - 512);
            // The body has to contain sound, or the comparisons with the two ends would hold for a
            // silent output as well.
            ASSERT_GT(body, 0.0f);
            EXPECT_LE(peakAbs(*ch, 0, 512), body) << c.n;
            // None of these lengths ends on the frame grid. With 309033 samples the last frame
            // ends at 308736, so this stretch holds the last 215 samples of that frame and then
            // 297 zeros.
            EXPECT_LE(peakAbs(*ch, c.n - 512, c.n), body) << c.n;
        }
    }
}

// ---- threads and math ---------------------------------------------------------------------

TEST(SynthesizeSpectral, TwoThreadsMatchTheSequentialOrderBitForBit) {
    auto inst = makeInstance();
    const AudioTrack x = cut(songA(), 44100 * 4), y = cut(songB(), 44100 * 4);
    // The widest vector form, four lanes and the libm reference, each run sequentially and
    // on two threads.
    using Synthesis = std::function<bool(NeuralAligner&, int threads, bool calm, AudioTrack&)>;
    // Each form runs the same inputs and weight and differs only in the math behind it. The thread
    // count and the calm flag are left to the loop below, so a form is only ever compared with
    // itself.
    const Synthesis forms[] = {
        [&](NeuralAligner& al, int threads, bool calm, AudioTrack& out) {
            return synthesizeSpectral(*inst, al, x, y, 0.6f, calm, out, nullptr, threads);
        },
        [&](NeuralAligner& al, int threads, bool calm, AudioTrack& out) {
            return atSimdLevel(SimdLevel::Sse2, [&] {
                return synthesizeSpectral(*inst, al, x, y, 0.6f, calm, out, nullptr, threads);
            });
        },
        [&](NeuralAligner& al, int threads, bool calm, AudioTrack& out) {
            return loomref::synthesizeSpectralLibm(*inst, al, x, y, 0.6f, calm, out, nullptr,
                                                   threads);
        },
    };
    for (const Synthesis& run : forms) {
        for (bool calm : {false, true}) {
            // Each run gets an aligner of its own, so the hidden values compared at the end come
            // from that run alone. They are compared as raw bytes, which also tells -0 from +0.
            NeuralAligner seqAl, parAl;
            AudioTrack seq, par;
            ASSERT_TRUE(run(seqAl, 1, calm, seq));
            ASSERT_TRUE(run(parAl, 2, calm, par));
            EXPECT_TRUE(bitEqual(seq, par));
            EXPECT_EQ(std::memcmp(seqAl.hidden, parAl.hidden, sizeof seqAl.hidden), 0);
        }
    }
}

// Equality has to be exact, so the lanes may not change the order of operations or rounding
// anywhere. A shortcut that only the wide forms take, such as a fused multiply-add, would show up
// here as a differing bit.
TEST(SynthesizeSpectral, EveryWidthMatchesFourLanesBitForBit) {
    // The synthesis runs the widest lanes the level allows (sixteen with AVX-512, eight with
    // AVX2); each must give the four-lane result exactly.
    auto inst = makeInstance();
    const AudioTrack x = cut(songA(), 44100 * 3), y = cut(songB(), 44100 * 3);
    for (bool calm : {false, true}) {
        NeuralAligner al4;
        AudioTrack narrow;
        ASSERT_TRUE(atSimdLevel(SimdLevel::Sse2, [&] {
            return synthesizeSpectral(*inst, al4, x, y, 0.45f, calm, narrow, nullptr, 2);
        }));
        // The four-lane result is the reference, so the loop starts at level 1. Where
        // simdLevelCount() is 1 it has no turns, and nothing is compared.
        for (int level = 1; level < simdLevelCount(); ++level) {
            const SimdLevel at = static_cast<SimdLevel>(level);
            NeuralAligner al;
            AudioTrack wide;
            ASSERT_TRUE(atSimdLevel(at, [&] {
                return synthesizeSpectral(*inst, al, x, y, 0.45f, calm, wide, nullptr, 2);
            }));
            EXPECT_TRUE(bitEqual(wide, narrow)) << simdLevelName(at);
            EXPECT_EQ(std::memcmp(al.hidden, al4.hidden, sizeof al.hidden), 0) << simdLevelName(at);
        }
    }
}

// The two versions use different math functions, so this test sets limits on the error instead of
// asking for equal bits. The calm intro is on, which brings its code into the comparison too.
TEST(SynthesizeSpectral, VectorMathStaysCloseToTheLibmReference) {
    auto inst = makeInstance();
    const AudioTrack x = cut(songA(), 44100 * 6), y = cut(songB(), 44100 * 6);
    NeuralAligner al;
    AudioTrack fast, ref;
    ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, 0.5f, true, fast, nullptr, 2));
    ASSERT_TRUE(loomref::synthesizeSpectralLibm(*inst, al, x, y, 0.5f, true, ref));
    for (int ch = 0; ch < 2; ++ch) {
        const auto& f = ch ? fast.right : fast.left;
        const auto& r = ch ? ref.right : ref.left;
        const float peak = peakAbs(r, 0, r.size());
        double err2 = 0.0, sig2 = 0.0;
        float maxErr = 0.0f;
        for (size_t i = 0; i < r.size(); ++i) {
            const double d = double(f[i]) - r[i];
            err2 += d * d;
            sig2 += double(r[i]) * r[i];
            maxErr = std::max(maxErr, static_cast<float>(std::fabs(d)));
        }
        // The tiny constant keeps the logarithm finite when the two results are identical: the
        // line then prints -3000 dB instead of minus infinity.
        std::printf("channel %d: max error %.3g of peak %.3g, error/signal %.3g dB\n", ch, maxErr,
                    peak, 10.0 * std::log10(err2 / sig2 + 1e-300));
        // The first limit puts the worst sample 60 dB below the peak, and the second puts the
        // summed error 80 dB below the signal. Both are strict, so a silent reference, with peak
        // and energy 0, fails instead of passing.
        EXPECT_LT(maxErr, 1e-3f * peak);
        EXPECT_LT(err2, 1e-8 * sig2);
    }
}

TEST(SynthesizeSpectral, FmodExactMatchesLibmBitForBit) {
    std::mt19937 rng(20261216u);
    std::printf("seed 20261216\n");
    // With these ranges the quotient reaches about 35500 in size, so the remainder is what is left
    // after taking away a large multiple. An error in the rounded quotient would show directly in
    // the result. The seed is fixed and the pairs are the same on each run with the same library.
    std::uniform_real_distribution<float> theta(-3.2f, 3.2f), modulus(9.0e-5f, 1.9e-4f);
    std::vector<float> xs(2000000), ys(xs.size()), wide(xs.size());
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = theta(rng), ys[i] = modulus(rng);
    // One bad lane sends its whole vector through libm.
    xs[13] = 1e30f;
    // The one-at-a-time form is checked first, over the full array. The array form then has to
    // give the same bits at each vector level.
    for (size_t i = 0; i < xs.size(); ++i) {
        const float want = std::fmod(xs[i], ys[i]), got = fmodExact(xs[i], ys[i]);
        ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << xs[i] << " mod " << ys[i];
    }
    // Leaving off 15 elements makes the count 1999985, which is 1 more than a multiple of 4, 8 and
    // 16. At each of these widths exactly one element is left for the tail.
    for (int level = 0; level < simdLevelCount(); ++level) {
        const SimdLevel at = static_cast<SimdLevel>(level);
        // One element past whole vectors of every width: the tail goes one at a time.
        atSimdLevel(at, [&] { fmodExactArray(xs.data(), ys.data(), wide.data(), xs.size() - 15); });
        for (size_t i = 0; i < xs.size() - 15; ++i) {
            const float want = std::fmod(xs[i], ys[i]);
            ASSERT_EQ(std::memcmp(&want, &wide[i], sizeof want), 0)
                << xs[i] << " mod " << ys[i] << " (array, " << simdLevelName(at) << ")";
        }
    }
    const float inf = std::numeric_limits<float>::infinity();
    // These pairs cover signed zeros, exact multiples, a negative modulus, a huge quotient, a zero
    // modulus, infinities, NaN and subnormal numbers. The result takes the sign of the first
    // operand, so -7.5 mod 2.5 is -0, and the byte comparison below would reject +0. The last pair
    // would fail if subnormals were flushed to zero.
    const float edge[][2] = {{0.0f, 1e-4f},
                             {-0.0f, 1e-4f},
                             {3e-4f, 1e-4f},
                             {-3e-4f, 1e-4f},
                             {1e-4f, 1e-4f},
                             {5.0f, -0.25f},
                             {-7.5f, 2.5f},
                             {1e30f, 3e-7f},
                             {1.0f, 0.0f},
                             {inf, 1.0f},
                             {1.0f, inf},
                             {NAN, 1.0f},
                             {3.1415927f, 9.015394e-5f + 1e-7f},
                             {1e-40f, 3e-41f}};
    for (const auto& e : edge) {
        const float want = std::fmod(e[0], e[1]), got = fmodExact(e[0], e[1]);
        // The edge case in every lane of a sixteen-lane vector.
        const std::vector<float> ex(16, e[0]), ey(16, e[1]);
        std::vector<float> eo(16);
        fmodExactArray(ex.data(), ey.data(), eo.data(), 16);
        // A NaN can have many bit patterns, so where libm gives one, only being NaN is asked for.
        // The other results must match in each bit.
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << e[0] << " mod " << e[1];
            EXPECT_TRUE(std::isnan(eo[15])) << e[0] << " mod " << e[1];
        } else {
            EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << e[0] << " mod " << e[1];
            EXPECT_EQ(std::memcmp(&want, &eo[15], sizeof want), 0) << e[0] << " mod " << e[1];
        }
    }
}

// ---- the aligner used ---------------------------------------------------------------------

TEST(SynthesizeSpectral, UsesTheGivenAlignerAndItsTrainedValues) {
    auto inst = makeInstance();
    const AudioTrack x = cut(songA(), 44100 * 3), y = cut(songB(), 44100 * 3);
    // A copy taken before any training or synthesis, to compare with at the end. Both calls
    // receive the instance as well as an aligner, so they could reach the instance's own one by
    // mistake.
    const NeuralAligner instanceBefore = inst->aligner;

    // Nothing is loaded into builtIn. Its match with the restored aligner below therefore also
    // shows that a new aligner starts out with the built-in weights.
    NeuralAligner builtIn, trained;
    ASSERT_TRUE(trainAligner(*inst, trained, x, y, 400, nullptr));
    AudioTrack withBuiltIn, withTrained, restored;
    ASSERT_TRUE(synthesizeSpectral(*inst, builtIn, x, y, 0.5f, false, withBuiltIn));
    ASSERT_TRUE(synthesizeSpectral(*inst, trained, x, y, 0.5f, false, withTrained));
    EXPECT_FALSE(bitEqual(withBuiltIn, withTrained));

    // Puts the built-in weights back over the trained ones. If some trained value survived this
    // and mattered to the synthesis, the restored output would differ from the first.
    loadBuiltInWeights(trained);
    ASSERT_TRUE(synthesizeSpectral(*inst, trained, x, y, 0.5f, false, restored));
    EXPECT_TRUE(bitEqual(withBuiltIn, restored));

    // Only `hidden` of the given aligner changes; the instance's own aligner is untouched.
    EXPECT_EQ(trained.binGain, builtIn.binGain);
    EXPECT_EQ(trained.readout, builtIn.readout);
    EXPECT_EQ(
        std::memcmp(inst->aligner.hidden, instanceBefore.hidden, sizeof instanceBefore.hidden), 0);
}

TEST(SynthesizeSpectral, ProgressReportsFramesAndCanStop) {
    auto inst = makeInstance();
    const size_t n = 2048 + 99 * 512; // 100 frames
    const AudioTrack x = cut(songA(), n), y = cut(songB(), n);
    for (int threads : {1, 2}) {
        std::vector<int> seen;
        // The list has no lock, so the reports may not overlap, even with two threads at work. The
        // tenth report is the first to return false.
        ProgressFn stopAt10 = [&](int done, int total) {
            EXPECT_EQ(total, 100);
            seen.push_back(done);
            return done < 10;
        };
        NeuralAligner al;
        AudioTrack out;
        EXPECT_FALSE(synthesizeSpectral(*inst, al, x, y, 0.5f, false, out, &stopAt10, threads));
        // Reports 1 to 10 arrive and nothing after the refusal. The output keeps its full length
        // but is silent, so a stopped run does not leave half a mix behind.
        EXPECT_EQ(seen.size(), 10u);
        EXPECT_EQ(out.left.size(), n);
        EXPECT_EQ(peakAbs(out.left, 0, n) + peakAbs(out.right, 0, n), 0.0f);

        // A report that throws leaves no thread running behind it.
        ProgressFn throwing = [](int done, int) -> bool {
            if (done == 3) throw std::runtime_error("stop");
            return true;
        };
        // The exception must reach the caller. The same aligner is used again just below, so a
        // worker still running after the throw would be writing to it during the next synthesis.
        EXPECT_THROW(synthesizeSpectral(*inst, al, x, y, 0.5f, false, out, &throwing, threads),
                     std::runtime_error);

        ProgressFn keepGoing = [](int, int) { return true; };
        AudioTrack watched, quiet;
        ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, 0.5f, false, watched, &keepGoing, threads));
        ASSERT_TRUE(synthesizeSpectral(*inst, al, x, y, 0.5f, false, quiet, nullptr, threads));
        // Watching may not change the result: the run with reports has to give the same bits as
        // the one without.
        EXPECT_TRUE(bitEqual(watched, quiet));
    }
}

// ---- relay --------------------------------------------------------------------------------

TEST(SynthesizeRelay, OwnershipCurvesSumToOneAndCrossFadeAroundEachSwitch) {
    // The lengths set the number of switches. 30 s ends exactly on a segment boundary and so has
    // two, not three. 35 s with three tracks has a fourth segment that goes back to the first
    // track. 1000 samples never leave the first segment.
    struct Case {
        int tracks;
        int rate;
        size_t n;
    } cases[] = {{2, 44100, 44100 * 30},
                 {3, 44100, 44100 * 35},
                 {3, 8000, 8000 * 25 + 17},
                 {2, 44100, 1000}};
    for (const Case& c : cases) {
        const auto curves = relayOwnershipCurves(c.tracks, c.n, c.rate);
        ASSERT_EQ(curves.size(), static_cast<size_t>(c.tracks));
        const size_t seg = static_cast<size_t>(c.rate) * 10;
        const size_t reach = 2 * static_cast<size_t>(c.rate * 3 / 2 / 2); // two passes of ±h
        for (size_t i = 0; i < c.n; ++i) {
            float sum = 0.0f;
            for (const auto& g : curves) {
                ASSERT_GE(g[i], 0.0f);
                sum += g[i];
            }
            ASSERT_NEAR(sum, 1.0f, 2e-6f) << i;
            // Away from the switches the segment's owner holds everything.
            const size_t j = i / seg, inSeg = i - j * seg;
            // Two averaging passes let a sample see up to `reach` samples to either side. A switch
            // is the first sample of the new segment, so the sample exactly `reach` before it
            // still sees it, while the one exactly `reach` after it no longer sees the old
            // segment. That is why one test uses < and the other <=. The start and the end of the
            // track are not switches.
            const bool nearStart = j > 0 && inSeg < reach;
            const bool nearEnd = (j + 1) * seg < c.n && seg - inSeg <= reach;
            if (!nearStart && !nearEnd) {
                ASSERT_EQ(curves[j % c.tracks][i], 1.0f) << i;
            }
        }
        // Half way at each switch: the outgoing and incoming owners share equally.
        for (size_t j = 1; j * seg < c.n && j * seg + reach < c.n; ++j) {
            // The incoming curve lies a touch above one half here, because the switch sample
            // already belongs to it. At 8000 Hz it is 6001/12001, about 0.50004, well within the
            // tolerance. The loop condition leaves out a switch whose fade would be cut off by the
            // end of the track.
            const size_t at = j * seg;
            EXPECT_NEAR(curves[(j - 1) % c.tracks][at], 0.5f, 2e-3f);
            EXPECT_NEAR(curves[j % c.tracks][at], 0.5f, 2e-3f);
            // About three seconds wide: still moving 1.2 s to either side.
            EXPECT_GT(curves[j % c.tracks][at + c.rate * 6 / 5], 0.9f);
            // The fade ends 1.5 s after the switch. At 1.2 s the incoming curve is at about 0.98,
            // so it lies between both limits.
            EXPECT_LT(curves[j % c.tracks][at + c.rate * 6 / 5], 1.0f);
        }
    }
    // Rates whose fade is 16 samples or less switch hard.
    const auto hard = relayOwnershipCurves(2, 300, 10);
    // At rate 10 a segment has 100 samples and the fade 15, so the owners are 0, 1, 0 over the 300
    // samples with no value in between.
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(hard[(i / 100) % 2][i], 1.0f) << i;
}

namespace {

// The relay's curves and mixes written plainly, one sample after another on one thread.
std::vector<std::vector<float>> literalCurves(int K, size_t n, int sr) {
    std::vector<std::vector<float>> curves(K, std::vector<float>(n, 0.0f));
    // This version has no branch for the hard switch, so it can only be compared with
    // relayOwnershipCurves at rates whose fade is longer than 16 samples. The test below uses
    // 8000, where the fade is 12000.
    const size_t segLen = static_cast<size_t>(sr) * 10;
    const int64_t fade = static_cast<int64_t>(std::floor(static_cast<double>(sr) * 1.5));
    for (size_t j = 0; j * segLen < n; ++j)
        for (size_t i = j * segLen; i < std::min((j + 1) * segLen, n); ++i) curves[j % K][i] = 1.0f;
    const size_t h = static_cast<size_t>(fade / 2);
    // A centred moving average with a running sum: [lo, hi) is the window already added up. Near
    // the ends the window is shorter and the sum is divided by the samples really in it. With h =
    // 6000 that is 6001 samples at i = 0 and 12001 in the middle. Input and output must be
    // different vectors, since old inputs are read again when they leave the window.
    auto smooth = [n, h](const std::vector<float>& in, std::vector<float>& out) {
        double sum = 0.0;
        size_t lo = 0, hi = 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t wantLo = i >= h ? i - h : 0, wantHi = std::min(i + h, n - 1) + 1;
            while (hi < wantHi) sum += in[hi++];
            while (lo < wantLo) sum -= in[lo++];
            out[i] = static_cast<float>(sum / static_cast<double>(wantHi - wantLo));
        }
    };
    std::vector<float> tmp(n);
    // The first pass turns each hard step into a straight ramp and the second rounds its corners.
    // After the two passes the result is back in c.
    for (auto& c : curves) {
        smooth(c, tmp);
        smooth(tmp, c);
    }
    // Scales the curves so that they add up to 1 at each sample. The small constant guards the
    // division, and it is lost in rounding when added to 1, so a curve that is alone at 1 stays
    // exactly 1.
    for (size_t i = 0; i < n; ++i) {
        float s = 0.0f;
        for (const auto& c : curves) s += c[i];
        for (auto& c : curves) c[i] /= 1e-8f + s;
    }
    return curves;
}

} // namespace

// Long enough for the work to be shared between the two cores.
TEST(SynthesizeRelay, CurvesAndMixesMatchThePlainOneThreadForm) {
    const int rate = 8000;
    for (int K : {2, 3}) {
        std::vector<AudioTrack> tracks;
        std::mt19937 rng(K);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int k = 0; k < K; ++k) {
            // Each later track is 311 samples longer, so the first is the shortest and sets the
            // length of the mix. 47 s make five segments, so the owners wrap around for two tracks
            // as well as for three.
            AudioTrack t = silence(static_cast<size_t>(rate) * 47 + 311 * k, rate);
            for (size_t i = 0; i < t.left.size(); ++i) t.left[i] = u(rng), t.right[i] = u(rng);
            tracks.push_back(t);
        }
        const size_t n = tracks[0].left.size();
        const auto want = literalCurves(K, n, rate);
        const auto got = relayOwnershipCurves(K, n, rate);
        ASSERT_EQ(got.size(), want.size());
        for (int k = 0; k < K; ++k)
            ASSERT_TRUE(bitEqual(got[k], want[k])) << "K " << K << " curve " << k;

        AudioTrack lead, partner;
        lead.left.assign(5, 9.0f); // stale contents must not survive
        relayMixes(tracks, lead, partner);
        ASSERT_EQ(lead.left.size(), n);
        for (size_t i = 0; i < n; ++i) {
            // The lead swells and falls with a period of about 1.11 s, between roughly 0.957 and
            // 1.003. The samples are compared exactly below, so this has to stay in float and in
            // this order of operations.
            const float pulse =
                0.84f + 0.16280103f * (0.72f + 0.28f *
                                                   (std::cos(6.2831855f *
                                                             (static_cast<float>(i) / rate + 1.0f) /
                                                             1.1111112f) +
                                                    1.0f) *
                                                   0.5f);
            float pl = 0.0f, pr = 0.0f, ql = 0.0f, qr = 0.0f;
            // One curve serves both mixes: the gain of track k also applies to the track after it,
            // with the last wrapping round to the first. The partner therefore fades at the same
            // moments as the lead, but it gets no pulse.
            for (int k = 0; k < K; ++k) {
                const float g = want[k][i];
                pl += g * tracks[k].left[i] * pulse;
                pr += g * tracks[k].right[i] * pulse;
                ql += g * tracks[(k + 1) % K].left[i];
                qr += g * tracks[(k + 1) % K].right[i];
            }
            ASSERT_EQ(lead.left[i], pl) << i;
            ASSERT_EQ(lead.right[i], pr) << i;
            ASSERT_EQ(partner.left[i], ql) << i;
            ASSERT_EQ(partner.right[i], qr) << i;
        }
    }
}

TEST(SynthesizeRelay, EachSegmentPairsItsOwnerWithTheNextTrack) {
    const int rate = 2000; // segments of 20000 samples, fades of 3000
    for (int K : {2, 3}) {
        std::vector<AudioTrack> tracks;
        for (int k = 0; k < K; ++k) {
            AudioTrack t = silence(static_cast<size_t>(rate) * 41 + 100 * k, rate);
            // Each track holds a constant level of its own, with another sign and size on the
            // right, so a sample value tells which track and which channel it came from.
            std::fill(t.left.begin(), t.left.end(), 0.1f * (k + 1));
            std::fill(t.right.begin(), t.right.end(), -0.2f * (k + 1));
            tracks.push_back(t);
        }
        AudioTrack lead, partner;
        relayMixes(tracks, lead, partner);
        ASSERT_EQ(lead.left.size(), static_cast<size_t>(rate) * 41);
        EXPECT_EQ(lead.sampleRate, rate);
        for (int j = 0; j < 4; ++j) {
            // The middle of a segment is 5 s from the nearest switch, far outside the 1.5 s reach
            // of a fade, so the owner's gain is exactly 1. With three tracks the owners are 0, 1,
            // 2, 0 and the partners 1, 2, 0, 1.
            const size_t mid = static_cast<size_t>(j) * 10 * rate + 5 * rate;
            const int owner = j % K, next = (j + 1) % K;
            const float pulse =
                0.84f +
                0.16280103f *
                    (0.72f + 0.28f *
                                 (std::cos(6.2831855f * (static_cast<float>(mid) / rate + 1.0f) /
                                           1.1111112f) +
                                  1.0f) *
                                 0.5f);
            // The lead is a product of several factors, so a few units in the last place are
            // allowed. The partner is multiplied only by gains of 1 and 0 and has to match
            // exactly.
            EXPECT_FLOAT_EQ(lead.left[mid], 0.1f * (owner + 1) * pulse)
                << "K " << K << " segment " << j;
            EXPECT_FLOAT_EQ(lead.right[mid], -0.2f * (owner + 1) * pulse);
            EXPECT_EQ(partner.left[mid], 0.1f * (next + 1)) << "K " << K << " segment " << j;
            EXPECT_EQ(partner.right[mid], -0.2f * (next + 1));
        }
    }
}

TEST(SynthesizeRelay, FusesLeadAndPartnerAndKeepsHalfTheLead) {
    auto inst = makeInstance();
    // Three seconds are less than one segment, so there are no switches to fuse separately. That
    // is what lets a single synthesis of the two mixes predict the whole relay.
    const size_t n = 44100 * 3;
    const std::vector<AudioTrack> tracks = {cut(songA(), n), cut(songB(), n + 1000)};
    for (float alpha : {0.3f, 0.75f}) {
        NeuralAligner al;
        AudioTrack relay;
        ASSERT_TRUE(synthesizeRelay(*inst, al, tracks, alpha, true, relay));
        AudioTrack lead, partner, fused;
        relayMixes(tracks, lead, partner);
        // The relay raises the weight to at least 0.62: 0.3 becomes 0.62, while 0.75 stays as it
        // is. The two values in the loop cover both sides.
        ASSERT_TRUE(
            synthesizeSpectral(*inst, al, lead, partner, std::max(alpha, 0.62f), true, fused));
        ASSERT_EQ(relay.left.size(), n);
        EXPECT_EQ(relay.sampleRate, 44100);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(relay.left[i], 0.52f * fused.left[i] + 0.48f * lead.left[i]) << i;
            ASSERT_EQ(relay.right[i], 0.52f * fused.right[i] + 0.48f * lead.right[i]) << i;
        }
    }
    // Fewer than two tracks: nothing happens.
    NeuralAligner al;
    AudioTrack untouched = silence(7);
    // A single track counts as success, not as an error, and the output keeps the 7 samples it
    // came with.
    ASSERT_TRUE(synthesizeRelay(*inst, al, {tracks[0]}, 0.5f, false, untouched));
    EXPECT_EQ(untouched.left.size(), 7u);
}

// The relay's switches are fused after the whole synthesis; a stop asked for then still stops
// it (a long render has a switch every 10 s), with silence out, as any stop gives.
TEST(SynthesizeRelay, StopAfterTheFramesStopsBeforeTheSwitches) {
    auto inst = makeInstance();
    const int rate = 22050;
    const size_t n = size_t(rate) * 12; // one switch, at 10 s
    const std::vector<AudioTrack> tracks = {loomtest::makeSong(12.0, rate, 120.0, 220.0, 3),
                                            loomtest::makeSong(12.0, rate, 100.0, 262.0, 8)};
    // The whole synthesis reports its last frame once; the switch asks again: stop then.
    int endReports = 0;
    // The first report with done equal to total makes the count 1 and lets the run go on. The
    // second, which comes from the switch, makes it 2 and returns false. Stopping at the first one
    // would never reach the switch.
    ProgressFn stopAtTheSwitch = [&](int done, int total) {
        if (done == total) ++endReports;
        return endReports < 2;
    };
    NeuralAligner al;
    AudioTrack relay;
    EXPECT_FALSE(synthesizeRelay(*inst, al, tracks, 0.5f, false, relay, &stopAtTheSwitch));
    // Exactly two: the switch did ask, and after the refusal no further end report came.
    EXPECT_EQ(endReports, 2);
    ASSERT_EQ(relay.left.size(), n);
    EXPECT_EQ(peakAbs(relay.left, 0, n) + peakAbs(relay.right, 0, n), 0.0f);

    // Left to run, a watched relay gives the same bits as an unwatched one.
    ProgressFn keepGoing = [](int, int) { return true; };
    AudioTrack watched, quiet;
    // Separate aligners keep the two runs independent, so only the reports differ between them.
    NeuralAligner a1, a2;
    ASSERT_TRUE(synthesizeRelay(*inst, a1, tracks, 0.5f, false, watched, &keepGoing));
    ASSERT_TRUE(synthesizeRelay(*inst, a2, tracks, 0.5f, false, quiet));
    EXPECT_TRUE(bitEqual(watched, quiet));
}
