// Real-time engine cost: processVst with Track B published at 44.1 and 48 kHz and blocks of 64,
// 512 and 4096 (real-time factor = audio seconds per CPU second, one instance, one core), the
// split of one hop between transforms, kernel and per-bin shaping, the frozen literal frame
// fusion against the current one, and the worst 64-sample callback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <time.h>
#include <vector>

#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "dsp/fft.h"
#include "dsp/frame_fusion.h"
#include "dsp/fusion_kernel.h"
#include "dsp/publish.h"
#include "plugin/plugin_instance.h"
#include "signals.h"
#include "reference/frame_fusion_reference.h"

using namespace loom;

namespace {

using testsupport::noise;

// An instance with Track B published, plus one second of input noise and output buffers of the
// same length. At 48 kHz that is 192,000 samples of Track B and 48,000 of input. Rig owns the
// instance, so it must not be copied: both copies would destroy it.
struct Rig {
    PluginInstance* inst;
    std::vector<float> l, r, ol, orr;
    explicit Rig(float rate) : inst(createInstance(nullptr)) {
        // The rate is set before Track B is published at that same rate.
        setSampleRate(*inst, rate);
        publishTrackB(*inst, noise(size_t(rate) * 4, 0.4f, 1), noise(size_t(rate) * 4, 0.4f, 2),
                      int32_t(rate));
        l = noise(size_t(rate), 0.4f, 3);
        r = noise(size_t(rate), 0.4f, 4);
        // Matching lengths let one position index both input and output.
        ol.resize(l.size());
        orr.resize(r.size());
    }
    ~Rig() { destroyInstance(inst); }
};

// Counts only the calling thread's CPU time, so time spent preempted, or work done on another
// thread, does not show.
double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

void BM_ProcessVst(benchmark::State& state) {
    const float rate = float(state.range(0));
    const size_t block = size_t(state.range(1));
    Rig rig(rate);
    size_t pos = 0;
    for (auto _ : state) {
        // Starts again when a whole block no longer fits. At 44.1 kHz with blocks of 4096, ten
        // blocks end at 40,960 and the eleventh would end at 45,056, past the 44,100 samples held.
        if (pos + block > rig.l.size()) pos = 0;
        // Made anew for each block, so its construction and destruction are part of the measured
        // callback.
        DenormalGuard denormals;
        processVst(*rig.inst, rig.l.data() + pos, rig.r.data() + pos, rig.ol.data() + pos,
                   rig.orr.data() + pos, int32_t(block));
        pos += block;
    }
    // Audio seconds per CPU second.
    state.counters["realtime_x"] = benchmark::Counter(
        double(state.iterations()) * double(block) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessVst)
    ->ArgsProduct({{44100, 48000}, {64, 512, 4096}})
    ->ArgNames({"rate", "block"});

// One hop of frame fusion on filled rings.
template <bool kLiteral> void BM_FuseFrame(benchmark::State& state) {
    Rig rig(48000.0f);
    // Runs 8192 samples through the engine first, so that the fusion below works on signal and not
    // on a fresh instance's rings.
    processVst(*rig.inst, rig.l.data(), rig.r.data(), rig.ol.data(), rig.orr.data(), 8192);
    int32_t w = 0;
    for (auto _ : state) {
        // Moves the position on by one hop and masks it back into the ring, so successive passes
        // fuse different stretches.
        w = (w + kHopSize) & kRingMask;
        DenormalGuard denormals;
        if (kLiteral)
            fuseFrameReference(*rig.inst, w);
        else
            fuseFrame(*rig.inst, w);
    }
}
BENCHMARK_TEMPLATE(BM_FuseFrame, true)->Name("BM_FuseFrame/literal");
BENCHMARK_TEMPLATE(BM_FuseFrame, false)->Name("BM_FuseFrame/fast");

// The six transforms of one hop.
void BM_HopTransforms(benchmark::State& state) {
    Rig rig(48000.0f);
    std::vector<float> re = noise(kFftSize, 1.0f, 5), im(kFftSize, 0.0f);
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) fft2048(rig.inst->fft, re.data(), im.data(), false);
        for (int i = 0; i < 2; ++i) fft2048(rig.inst->fft, re.data(), im.data(), true);
        benchmark::DoNotOptimize(re.data());
    }
}
BENCHMARK(BM_HopTransforms);

// The two kernel calls of one hop, in the real-time form (weight-only values cached).
void BM_HopKernel(benchmark::State& state) {
    Rig rig(48000.0f);
    // The instance's own cache and aligner are used, and they outlive the loop, so later passes
    // find the cache already filled.
    KernelCache& cache = rig.inst->scratch.kernelCache;
    NeuralAligner& al = rig.inst->aligner;
    std::vector<float> a = noise(kBins, 1.0f, 6), b = noise(kBins, 1.0f, 7), m(kBins), out(kBins);
    // The noise is signed, while the kernel takes magnitudes, which can't be negative.
    for (auto& x : a) x = std::fabs(x);
    for (auto& x : b) x = std::fabs(x);
    for (int k = 0; k < kBins; ++k) m[k] = 0.5f * (a[k] + b[k]);
    int32_t n = 0;
    for (auto _ : state) {
        // The counter rises once per channel: the first pass uses 1 and 2, the next 3 and 4. Both
        // channels share one hidden buffer.
        for (int ch = 0; ch < 2; ++ch)
            fusionKernelCached(al, cache, al.hidden, a.data(), b.data(), m.data(), out.data(), ++n,
                               0.78f);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_HopKernel);

// Per-call CPU time of a stretch of 64-sample callbacks at 48 kHz; the worst one carries a
// whole frame fusion.
void worstCallback() {
    Rig rig(48000.0f);
    // 48000 * 20 / 64 = 15,000 calls. The one-second input holds exactly 750 blocks, so it is
    // played 20 times.
    const size_t block = 64, calls = 48000 * 20 / block; // 20 s of audio
    // Sized up front, so storing a time doesn't allocate between callbacks.
    std::vector<double> t(calls);
    size_t pos = 0;
    for (size_t i = 0; i < calls; ++i) {
        if (pos + block > rig.l.size()) pos = 0;
        const double t0 = threadCpuSeconds();
        {
            DenormalGuard denormals;
            processVst(*rig.inst, rig.l.data() + pos, rig.r.data() + pos, rig.ol.data() + pos,
                       rig.orr.data() + pos, int32_t(block));
        }
        // The guard's scope has closed by now, so its teardown is counted too.
        t[i] = threadCpuSeconds() - t0;
        pos += block;
    }
    std::vector<double> sorted = t;
    std::sort(sorted.begin(), sorted.end());
    // 64 / 48000 s is about 1333 us, so a worst callback of 200 us would print as 15 % of the
    // deadline.
    const double deadline = double(block) / 48000.0;
    std::printf("\n64-sample callbacks at 48 kHz (%zu calls, deadline %.0f us):\n", calls,
                deadline * 1e6);
    std::printf("  median %.1f us, 99th %.1f us, 99.9th %.1f us, worst %.1f us (%.1f %% of "
                "the deadline)\n",
                sorted[calls / 2] * 1e6, sorted[calls * 99 / 100] * 1e6,
                sorted[calls * 999 / 1000] * 1e6, sorted.back() * 1e6,
                100.0 * sorted.back() / deadline);
}

// CPU time of one hop and its parts, averaged over many hops, printed as one split.
void hopSplit() {
    Rig rig(48000.0f);
    processVst(*rig.inst, rig.l.data(), rig.r.data(), rig.ol.data(), rig.orr.data(), 8192);
    const int hops = 400;
    // Runs the body once untimed, then 400 times between two clock reads, which spreads the cost
    // of reading the clock. A total of 0.02 s gives 50 us per hop.
    auto perHop = [&](auto&& body) {
        body(); // warm
        const double t0 = threadCpuSeconds();
        for (int i = 0; i < hops; ++i) body();
        return (threadCpuSeconds() - t0) / hops * 1e6;
    };
    // One guard covers all the measurements below, so its cost is in none of them.
    DenormalGuard denormals;
    int32_t w = 0;
    const double literal =
        perHop([&] { fuseFrameReference(*rig.inst, w = (w + kHopSize) & kRingMask); });
    // w carries on from where the literal run left it.
    const double fast = perHop([&] { fuseFrame(*rig.inst, w = (w + kHopSize) & kRingMask); });
    std::vector<float> re = noise(kFftSize, 1.0f, 5), im(kFftSize, 0.0f);
    const double transforms = perHop([&] {
        for (int i = 0; i < 4; ++i) fft2048(rig.inst->fft, re.data(), im.data(), false);
        for (int i = 0; i < 2; ++i) fft2048(rig.inst->fft, re.data(), im.data(), true);
    });
    // Must stay after the fuseFrame measurement, since the kernel is timed on the spectra left in
    // this scratch.
    RealtimeScratch& s = rig.inst->scratch; // holds the last hop's spectra
    int32_t n = 0;
    NeuralAligner& al = rig.inst->aligner;
    const double kernel = perHop([&] {
        for (int ch = 0; ch < 2; ++ch)
            fusionKernelCached(al, s.kernelCache, al.hidden, s.normA, s.normB, s.blendSpectrum,
                               s.kernelOut, ++n, 0.78f);
    });
    // The last figure is a remainder, not a measurement: 50 us for the hop, 20 for transforms and
    // 15 for the kernel leave 15. Noise in any of the three lands in it.
    std::printf("\nOne hop at 48 kHz (CPU us): literal %.1f, fast %.1f (%.2fx); of the fast hop: "
                "transforms %.1f, kernel %.1f, per-bin shaping and the rest %.1f\n",
                literal, fast, literal / fast, transforms, kernel, fast - transforms - kernel);
    // Load is seconds per hop times hops per second. With a 512-sample hop there are 93.75 hops a
    // second, so 50 us each is 0.47 % of a core, or 213 times real time.
    std::printf("Fusion alone at 48 kHz: %.2f %% of a core (%.0fx real time)\n",
                fast * 1e-6 * 48000.0 / kHopSize * 100.0, 1.0 / (fast * 1e-6 * 48000.0 / kHopSize));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // These two print their own reports outside the benchmark library, so a benchmark filter does
    // not turn them off.
    hopSplit();
    worstCallback();
    return 0;
}
