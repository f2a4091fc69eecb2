/*
 * Supplies the seeds, test signals, output checks and audio files that the stress tests share.
 * Randomness flows from one process-wide seed: it is chosen once, mixed with a test's name and
 * handed out as a separate generator, so tests do not disturb each other's numbers. Signals are
 * written into the caller's buffers, and their position and generator belong to the caller. Output
 * statistics likewise build up in a struct the caller keeps across blocks. The file helpers
 * generate interleaved samples and write them as float WAV for the renderer to read.
 */
#include "stress_util.h"

#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "dsp/publish.h"

namespace stress {

using namespace loom;
using namespace loom::fmodabi;

namespace {
// The environment value counts only if it is a decimal number from start to end: "12" is used,
// while "12x" falls through to a random seed as if nothing were set.
uint64_t chooseSeed() {
    if (const char* s = std::getenv("LOOMSMITH_STRESS_SEED")) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(s, &end, 10);
        if (end && end != s && *end == 0) return v;
    }
    std::random_device rd;
    // random_device yields 32 bits a call, so two draws fill the 64-bit seed.
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// Spreads a small change in the input over all 64 bits, so related seeds and salts start unrelated
// generators.
uint64_t mix(uint64_t x) { // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
} // namespace

// The static is initialised once, even with several threads calling, so a later change to the
// environment variable has no effect.
uint64_t runSeed() {
    static const uint64_t seed = chooseSeed();
    return seed;
}

// The same salt gives the same sequence on every call, so two threads of one test need different
// salts. std::hash differs between standard libraries, so a seed repeats a run only with the same
// one.
std::mt19937_64 rngFor(const std::string& salt) {
    return std::mt19937_64(mix(runSeed() ^ std::hash<std::string>{}(salt)));
}

// Outside a running test gtest has no current test, and the name is then "none".
std::string currentTestName() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return t ? std::string(t->test_suite_name()) + "." + t->name() : std::string("none");
}

bool scaleIsLong() {
    const char* s = std::getenv("LOOMSMITH_STRESS_LONG");
    return s && std::strcmp(s, "1") == 0;
}

// ---- in-process --------------------------------------------------------------------------------
void processInProcess(PluginInstance& inst, const float* inL, const float* inR, float* outL,
                      float* outR, int32_t frames) {
    DenormalGuard guard;
    processVst(inst, inL, inR, outL, outR, frames);
}

// Left and right take alternate draws from one generator, so the channels differ but both follow
// from the seed.
void publishNoiseTrackB(PluginInstance& inst, double seconds, int rate, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<float> l(n), r(n);
    for (size_t i = 0; i < n; ++i) {
        l[i] = u(rng);
        r[i] = u(rng);
    }
    publishTrackB(inst, std::move(l), std::move(r), rate);
}

// ---- signals
// -------------------------------------------------------------------------------------
const char* signalName(Signal s) {
    // With no default label, compilers can warn when a new Signal is not handled here.
    switch (s) {
    case Signal::Noise:
        return "noise";
    case Signal::Silence:
        return "silence";
    case Signal::Square:
        return "square";
    case Signal::Dc:
        return "dc";
    }
    return "?";
}

// Only Square reads pos, but it advances for each signal. At 44100 Hz the period is 441 samples,
// 220 high and 221 low. The rate must be at least 100, or the period is 0 and the modulo divides
// by zero.
void fillSignal(Signal s, float* out, size_t n, int rate, uint64_t& pos, std::mt19937_64& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const uint64_t period = static_cast<uint64_t>(rate / 100); // 100 Hz square
    for (size_t i = 0; i < n; ++i, ++pos) {
        switch (s) {
        case Signal::Noise:
            out[i] = u(rng);
            break;
        case Signal::Silence:
            out[i] = 0.0f;
            break;
        case Signal::Square:
            out[i] = (pos % period) < period / 2 ? 1.0f : -1.0f;
            break;
        case Signal::Dc:
            out[i] = 1.0f;
            break;
        }
    }
}

// Adds to what scan already holds. NaN, infinite and subnormal samples are counted but left out of
// peak, so a peak check means little without clean() beside it.
void scanInto(OutputScan& scan, const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        switch (std::fpclassify(x[i])) {
        case FP_NAN:
            ++scan.nan;
            break;
        case FP_INFINITE:
            ++scan.inf;
            break;
        case FP_SUBNORMAL:
            ++scan.denormal;
            break;
        default:
            scan.peak = std::max(scan.peak, std::fabs(x[i]));
            break;
        }
    }
}

std::string describe(const OutputScan& s) {
    return "nan " + std::to_string(s.nan) + ", inf " + std::to_string(s.inf) + ", denormal " +
           std::to_string(s.denormal) + ", peak " + std::to_string(s.peak);
}

int bestLag(const std::vector<float>& in, const std::vector<float>& out, size_t from, int maxLag) {
    const size_t n = std::min(in.size(), out.size());
    // With from at least maxLag, in[i - lag] below never reaches before the start of the vector.
    if (from < static_cast<size_t>(maxLag) || from >= n) return -1;
    double eo = 0;
    for (size_t i = from; i < n; ++i) eo += double(out[i]) * out[i];
    if (eo <= 0) return -1;
    int best = -1;
    double bestScore = 0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        // The input energy is summed again for each lag because the window over in moves, while
        // the output window and eo stay fixed.
        double c = 0, ei = 0;
        for (size_t i = from; i < n; ++i) {
            const double x = in[i - lag];
            c += x * out[i];
            ei += x * x;
        }
        if (ei <= 0) continue;
        // The absolute value lets a polarity-inverted copy match too. The strict comparison below
        // keeps the smallest lag on a tie.
        const double score = std::fabs(c) / std::sqrt(ei * eo);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    // A best score of 0.2 or less is treated as no match, so unrelated signals give -1 instead of
    // a chance lag.
    return bestScore > 0.2 ? best : -1;
}

// ---- files -------------------------------------------------------------------------------------
bool writeWavChannels(const std::string& path, const std::vector<float>& interleaved, int channels,
                      int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / channels);
    // Zero frames count as success and leave a WAV with only a header, which the empty-track cases
    // need.
    const bool ok = frames == 0 || sf_writef_float(f, interleaved.data(), frames) == frames;
    // sf_close stands first so that it runs even after a short write; the other order would skip
    // it and leak the handle.
    return sf_close(f) == 0 && ok;
}

std::vector<float> makeSongInterleaved(size_t frames, int channels, int rate, double bpm,
                                       double rootHz, uint64_t seed, bool silent) {
    std::vector<float> x(frames * static_cast<size_t>(channels), 0.0f);
    if (silent) return x;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    // One noise draw per frame is shared by all channels. The channels differ only in pad gain,
    // 1.0 for channel 0 and 0.05 less for each next one, so 0.75 for the sixth.
    for (size_t i = 0; i < frames; ++i) {
        const double s = static_cast<double>(i) / rate;
        const testsupport::SongMoment m = testsupport::songMoment(s, bpm, rootHz, noise(rng));
        for (int c = 0; c < channels; ++c)
            x[i * channels + c] =
                static_cast<float>(0.5 * m.kick + (1.0 - 0.05 * c) * m.pad + m.hat);
    }
    return x;
}

} // namespace stress
