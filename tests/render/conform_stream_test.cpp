// conformStream against conformTrack: the same samples, whatever pieces the reader is asked
// for and the writer is handed, and clean failure when the reader, writer or stop check
// gives up.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "dsp/cpu_features.h"
#include "audio_io/audio_track.h"
#include "plugin/plugin_instance.h"
#include "render/conform.h"
#include "signals.h"

using namespace loom;

namespace {

// Owns the instance for one test. A failed ASSERT returns from the test early, and the destructor
// still frees the instance then. A copy would free it twice.
struct Instance {
    PluginInstance* p = createInstance(nullptr);
    ~Instance() { destroyInstance(p); }
};

// The channels get different tones and their own noise samples, so swapped or mixed-up channels
// cannot pass a comparison. The caller's seed picks the noise sequence.
AudioTrack noiseAndTones(size_t n, int rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    AudioTrack t;
    t.sampleRate = rate;
    t.left.resize(n);
    t.right.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double s = double(i) / rate;
        t.left[i] = float(0.4 * std::sin(2.0 * M_PI * 330.0 * s)) + noise(rng);
        t.right[i] = float(0.3 * std::sin(2.0 * M_PI * 2210.0 * s + 0.3)) + noise(rng);
    }
    return t;
}

// Collects what the writer is handed, per channel, and checks the reads keep moving forward.
struct Streamed {
    // One is made for each conformStream call. nextRead holds the position just after the last
    // read of each channel, and the mutex guards all fields because the callbacks may come from
    // more than one thread.
    std::vector<float> out[2];
    uint64_t nextRead[2] = {0, 0};
    bool readsBackwards = false;
    size_t reads = 0;
    std::mutex mutex;
};

using testsupport::sameBits;

} // namespace

TEST(ConformStream, MatchesConformTrackBitForBit) {
    Instance inst;
    const int rate = 44100;
    // 6 * 44100 + 777 = 265377 samples, an odd count, so the end of the input does not fall on a
    // round block boundary.
    const AudioTrack in = noiseAndTones(size_t(rate) * 6 + 777, rate, 9);
    const uint64_t n = in.left.size();
    struct Case {
        const char* what;
        float tempo, center;
        int32_t key, target;
        bool allowPitch;
        uint64_t length;
        uint64_t inputLength; // 0: all of it
    };
    // The lengths are chosen against the processed length. +18 % tempo turns 265377 samples into
    // about 224896: n * 7 / 10 = 185763 is a cut, and n * 3 = 796131 takes about three and a half
    // passes. 119 to 100 stretches to about 315799, so n * 3 / 2 = 398065 loops once. 2047 and
    // 2048 lie on either side of one frame.
    const Case cases[] = {
        {"+18 % tempo, cut", 100, 118, 0, 0, true, n * 7 / 10, 0},
        {"+18 % tempo, looped several times", 100, 118, 0, 0, true, n * 3, 0},
        {"-16 % tempo, looped once", 119, 100, 5, 5, true, n * 3 / 2, 0},
        {"-2 semitones, just past the processed length", 120, 120, 2, 0, true, n, 0},
        {"+1 semitone and +6 % tempo", 100, 106, 0, 1, true, n + 5000, 0},
        {"-2 semitones not allowed: tempo only", 100, 118, 2, 0, false, n, 0},
        {"in tempo and key: cut", 120, 120, 3, 3, true, n / 2, 0},
        {"in tempo and key: looped", 120, 120, 3, 3, true, n * 2 + 3, 0},
        {"shorter than one frame: silence", 100, 118, 0, 0, true, 5000, 2047},
        {"exactly one frame: looped as it is", 100, 118, 0, 0, true, 5000, 2048},
        {"zero length", 100, 118, 0, 0, true, 0, 0},
    };
    // Every lane width this machine has: four always, eight with AVX2, sixteen with AVX-512.
    std::vector<int> widths;
    // Walks the levels by number, which relies on the enum counting up from 0 without gaps to the
    // level this machine reports.
    for (int level = 0; level <= static_cast<int>(cpuSimdLevel()); ++level)
        widths.push_back(simdLanes(static_cast<SimdLevel>(level)));
    // The SIMD cap and the analysis switch outlast a single call, so their values are kept here
    // and put back after the loop for the tests that follow.
    const SimdLevel capBefore = simdCap();
    const bool pipelinedBefore = conformPipelinesAnalysis();
    for (const Case& c : cases) {
        // A fresh copy for each case, because some cases shorten it.
        AudioTrack src = in;
        if (c.inputLength) {
            src.left.resize(c.inputLength);
            src.right.resize(c.inputLength);
        }
        for (const int lanes : widths) {
            // The analysis inline and on threads of its own.
            for (const bool pipelined : {false, true}) {
                // Turns the lane count back into a level: 16 gives Avx512, 8 gives Avx2 and 4
                // gives Sse2.
                capSimdLevel(lanes > 8   ? SimdLevel::Avx512
                             : lanes > 4 ? SimdLevel::Avx2
                                         : SimdLevel::Sse2);
                conformPipelineAnalysis(pipelined);
                AudioTrack whole;
                // The expected track is computed again under each setting, so the test compares
                // streamed with whole at the same lane width and does not claim that different
                // widths agree.
                ASSERT_TRUE(conformTrack(*inst.p, src, c.tempo, c.key, c.center, c.target, c.length,
                                         c.allowPitch, whole));
                Streamed s;
                const ConformReader read = [&](int ch, uint64_t from, float* dst, size_t count) {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    const std::vector<float>& x = ch == 0 ? src.left : src.right;
                    // Gaps between reads are fine, but a read that starts before the end of the
                    // last one on its channel, or runs past the source, sets the flag. Looped
                    // cases must pass too, so the repeats cannot come from reading the input
                    // again.
                    if (from < s.nextRead[ch] || from + count > x.size()) s.readsBackwards = true;
                    s.nextRead[ch] = from + count;
                    ++s.reads;
                    std::memcpy(dst, x.data() + from, count * sizeof(float));
                    return true;
                };
                const ConformWriter write = [&](int ch, const float* v, size_t count) {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    // Pieces are joined in order of arrival, so each channel has to be written
                    // front to back, while the two channels may interleave freely.
                    s.out[ch].insert(s.out[ch].end(), v, v + count);
                    return true;
                };
                // The instance's own tables on four lanes, the standalone ones on eight.
                const FftTables& tables = lanes > 4 ? conformStandaloneTables() : inst.p->fft;
                ASSERT_TRUE(conformStream(tables, src.left.size(), rate, read, c.tempo, c.key,
                                          c.center, c.target, c.length, c.allowPitch, write))
                    << c.what;
                EXPECT_FALSE(s.readsBackwards) << c.what;
                const char* how = pipelined ? " (analysis ahead)" : "";
                EXPECT_TRUE(sameBits(s.out[0], whole.left))
                    << c.what << ", " << lanes << " lanes" << how;
                EXPECT_TRUE(sameBits(s.out[1], whole.right))
                    << c.what << ", " << lanes << " lanes" << how;
            }
        }
    }
    capSimdLevel(capBefore);
    conformPipelineAnalysis(pipelinedBefore);
}

// Each case breaks one callback part way through and expects false, with the analysis inline and
// on its own threads.
TEST(ConformStream, ReaderWriterOrStopFailureEndsWithFalse) {
    Instance inst;
    const int rate = 44100;
    const AudioTrack in = noiseAndTones(size_t(rate) * 4, rate, 4);
    struct Case {
        const char* what;
        int failingReadChannel;  // -1: none
        int failingWriteChannel; // -1: none
        bool stop;
        float center; // 118: vocoder; 120 (= tempo, same key): looped input only
    };
    // Tempo is 120 throughout: a centre of 118 needs the vocoder, while 120 in the same key takes
    // the path that only loops, which has its own reads and writes to fail.
    const Case cases[] = {
        {"left read fails", 0, -1, false, 118},
        {"right read fails", 1, -1, false, 118},
        {"left write fails", -1, 0, false, 118},
        {"right write fails", -1, 1, false, 118},
        {"stop check", -1, -1, true, 118},
        {"read fails without the vocoder", 1, -1, false, 120},
        {"write fails without the vocoder", -1, 0, false, 120},
    };
    const bool pipelinedBefore = conformPipelinesAnalysis();
    for (const Case& c : cases)
        for (const bool pipelined : {false, true}) {
            conformPipelineAnalysis(pipelined);
            // Atomic because the callbacks may run on different threads.
            std::atomic<int> reads{0}, writes{0};
            const ConformReader read = [&](int ch, uint64_t from, float* dst, size_t count) {
                // Counts reads of the failing channel only. The first three succeed and the fourth
                // fails, so the failure arrives once work is under way; the other channel keeps
                // getting data.
                if (ch == c.failingReadChannel && ++reads > 3) return false;
                const std::vector<float>& x = ch == 0 ? in.left : in.right;
                std::memcpy(dst, x.data() + from, count * sizeof(float));
                return true;
            };
            const ConformWriter write = [&](int ch, const float*, size_t) {
                // Same pattern for writes: five pieces are accepted and the sixth is refused.
                return !(ch == c.failingWriteChannel && ++writes > 5);
            };
            std::atomic<int> polls{0};
            // Says stop from the 21st poll on. In the other cases c.stop is false, so polls stays
            // at 0 and the stop check has no part in the failure.
            const StopCheck stop = [&] { return c.stop && ++polls > 20; };
            // Twice the input length, 352800 samples, is more than one pass gives on either path,
            // so looping is part of the job that gets broken off.
            EXPECT_FALSE(conformStream(*inst.p, in.left.size(), rate, read, 120, 0, c.center, 0,
                                       in.left.size() * 2, true, write, stop))
                << c.what << (pipelined ? " (analysis ahead)" : "");
        }
    conformPipelineAnalysis(pipelinedBefore);
}

TEST(ConformStream, StandaloneTablesEqualAnInstancesBitForBit) {
    Instance inst;
    const FftTables &a = conformStandaloneTables(), &b = inst.p->fft;
    EXPECT_EQ(&conformStandaloneTables(), &conformStandaloneTables()); // built once
    // Compares raw bytes, which only works while the tables keep their values inside the struct: a
    // pointer member would compare addresses and differ between the two.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(FftTables)), 0);
}
