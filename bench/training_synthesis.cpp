// Alignment training and spectral synthesis on three-minute tracks.
//   bench_training_synthesis [--benchmark_filter=...]
// Reports frames/s and the real-time factor (seconds of audio per second of wall time) of
// synthesizeSpectral sequentially and on two threads, with vectorised (eight and four lanes)
// and libm per-bin math, all in one run so the ratios are comparable on a noisy machine.
#include <benchmark/benchmark.h>

#include <memory>

#include "../tests/render/synthesis_music.h"
#include "neural/neural_aligner.h"
#include "neural/training.h"
#include "plugin/plugin_instance.h"
#include "render/synthesis.h"
#include "reference/simd_cap.h"
#include "reference/synthesis_libm.h"

using namespace loom;

namespace {

constexpr double kSeconds = 180.0;
constexpr int kRate = 44100;

struct Fixture {
    std::unique_ptr<PluginInstance, void (*)(PluginInstance*)> inst{createInstance(nullptr),
                                                                    destroyInstance};
    AudioTrack a = loomtest::makeSong(kSeconds, kRate, 122.0, 110.0, 1);
    AudioTrack b = loomtest::makeSong(kSeconds, kRate, 122.0, 146.83, 2);
    NeuralAligner aligner;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_TrainAligner400(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        NeuralAligner al;
        trainAligner(*f.inst, al, f.a, f.b, 400, nullptr);
        benchmark::DoNotOptimize(al.binGain.data());
    }
}
BENCHMARK(BM_TrainAligner400)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SynthesizeSpectral(benchmark::State& state) {
    Fixture& f = fixture();
    const int threads = static_cast<int>(state.range(0));
    const bool libm = state.range(1) == 1;
    const bool fourLanes = state.range(1) == 2;
    const size_t n = f.a.left.size();
    const double frames = static_cast<double>((n - 2048) / 512 + 1);
    AudioTrack out;
    // Four lanes: the width capped for this benchmark only.
    const SimdLevel capBefore = capSimdLevel(fourLanes ? SimdLevel::Sse2 : simdCap());
    for (auto _ : state) {
        if (libm)
            loomref::synthesizeSpectralLibm(*f.inst, f.aligner, f.a, f.b, 0.5f, true, out, nullptr,
                                            threads);
        else
            synthesizeSpectral(*f.inst, f.aligner, f.a, f.b, 0.5f, true, out, nullptr, threads);
        benchmark::DoNotOptimize(out.left.data());
    }
    capSimdLevel(capBefore);
    state.counters["frames/s"] = benchmark::Counter(
        frames * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["realtime_x"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(threads == 1 ? "sequential" : "two threads") +
                   (libm        ? ", libm"
                    : fourLanes ? ", vector math, four lanes"
                                : ", vector math"));
}
BENCHMARK(BM_SynthesizeSpectral)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 2})
    ->Args({2, 2})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The relay's steps before its synthesis, and the whole relay, on the same two tracks.
void BM_RelayOwnershipCurves(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto curves = relayOwnershipCurves(2, f.a.left.size(), kRate);
        benchmark::DoNotOptimize(curves.data());
    }
}
BENCHMARK(BM_RelayOwnershipCurves)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayMixes(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<AudioTrack> tracks{f.a, f.b};
    for (auto _ : state) {
        AudioTrack lead, partner;
        relayMixes(tracks, lead, partner);
        benchmark::DoNotOptimize(lead.left.data());
    }
}
BENCHMARK(BM_RelayMixes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SynthesizeRelay(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<AudioTrack> tracks{f.a, f.b};
    for (auto _ : state) {
        AudioTrack out;
        synthesizeRelay(*f.inst, f.aligner, tracks, 0.5f, true, out, nullptr, 2);
        benchmark::DoNotOptimize(out.left.data());
    }
    state.counters["realtime_x"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SynthesizeRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
