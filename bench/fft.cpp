// fft2048: the frozen first (literal scalar) version against the shipped forms, in one run.
// Report: ns per transform; compare the rows of one run (the machines are noisy).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "dsp/cpu_features.h"
#include "dsp/fft.h"
#include "reference/fft_reference.h"

using namespace loom;

namespace {

struct Fixture {
    FftTables t;
    std::vector<float> re, im;
    Fixture() : re(kFftSize), im(kFftSize) {
        buildFftTables(t);
        std::mt19937 rng(1);
        std::normal_distribution<float> d(0, 1);
        for (int i = 0; i < kFftSize; ++i) {
            re[i] = d(rng);
            im[i] = d(rng);
        }
    }
};

// Forward then inverse per iteration keeps the data bounded; time is per transform. A level
// below zero runs the literal loop, else the shipped transform capped at that width.
void runPair(benchmark::State& state, int level) {
    if (level > static_cast<int>(cpuSimdLevel())) return state.SkipWithError("not on this CPU");
    auto f = std::make_unique<Fixture>();
    const SimdLevel before = capSimdLevel(static_cast<SimdLevel>(level < 0 ? 2 : level));
    for (auto _ : state) {
        for (const bool inverse : {false, true}) {
            if (level < 0)
                fft2048Reference(f->t.bitReverse, f->t.cos, f->t.sin, f->re.data(), f->im.data(),
                                 inverse);
            else
                fft2048(f->t, f->re.data(), f->im.data(), inverse);
        }
        benchmark::DoNotOptimize(f->re.data());
        benchmark::ClobberMemory();
    }
    capSimdLevel(before);
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["ns_per_transform"] = benchmark::Counter(
        state.iterations() * 2.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
}

// The literal first version, kept unchanged in tests/reference as the baseline.
void BM_FftFrozenLiteral(benchmark::State& s) { runPair(s, -1); }
void BM_FftSse2(benchmark::State& s) { runPair(s, static_cast<int>(SimdLevel::Sse2)); }
void BM_FftAvx(benchmark::State& s) { runPair(s, static_cast<int>(SimdLevel::Avx2)); }
void BM_FftAvx512(benchmark::State& s) { runPair(s, static_cast<int>(SimdLevel::Avx512)); }
// The widest form this CPU runs, as the engine calls it.
void BM_Fft2048(benchmark::State& s) { runPair(s, static_cast<int>(cpuSimdLevel())); }

BENCHMARK(BM_FftFrozenLiteral);
BENCHMARK(BM_FftSse2);
BENCHMARK(BM_FftAvx);
BENCHMARK(BM_FftAvx512);
BENCHMARK(BM_Fft2048);

} // namespace

// Prints the speed-up of the shipped transform over the frozen literal one after the table.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    struct Ratio : benchmark::ConsoleReporter {
        double literal = 0, shipped = 0;
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& r : runs) {
                const double ns = r.GetAdjustedCPUTime() / 2.0; // two transforms per iteration
                if (r.benchmark_name() == "BM_FftFrozenLiteral") literal = ns;
                if (r.benchmark_name() == "BM_Fft2048") shipped = ns;
            }
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.literal > 0 && reporter.shipped > 0)
        std::printf("fft2048: %.0f ns per transform, frozen literal %.0f ns, speed-up %.2fx\n",
                    reporter.shipped, reporter.literal, reporter.literal / reporter.shipped);
    benchmark::Shutdown();
    return 0;
}
