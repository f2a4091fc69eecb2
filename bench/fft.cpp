// fft2048: the frozen first (literal scalar) version against the shipped forms, in one run.
// Report: ns per transform; compare the rows of one run (the machines are noisy).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "dsp/fft.h"

using namespace loom;

namespace {

// Frozen copy of the first version, so that later edits to the library cannot move the
// baseline.
void fftFrozenLiteral(const int32_t* bitReverse, const float* cosTable, const float* sinTable,
                      float* re, float* im, bool inverse) {
    for (int i = 0; i < 2048; ++i) {
        const int j = bitReverse[i];
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= 2048; len <<= 1) {
        const int half = len / 2;
        const int step = 2048 / len;
        for (int s = 0; s < 2048; s += len) {
            for (int j = 0; j < half; ++j) {
                const float c = cosTable[j * step];
                const float sn = sinTable[j * step];
                const float vr = re[s + j + half], vi = im[s + j + half];
                float tr, ti;
                if (!inverse) {
                    tr = c * vr - sn * vi;
                    ti = c * vi + sn * vr;
                } else {
                    tr = c * vr + sn * vi;
                    ti = c * vi - sn * vr;
                }
                const float ur = re[s + j], ui = im[s + j];
                re[s + j + half] = ur - tr;
                im[s + j + half] = ui - ti;
                re[s + j] = ur + tr;
                im[s + j] = ui + ti;
            }
        }
    }
    if (inverse)
        for (int i = 0; i < 2048; ++i) {
            re[i] *= 0.00048828125f;
            im[i] *= 0.00048828125f;
        }
}

struct Fixture {
    int32_t rev[kFftSize];
    float c[kFftHalf], s[kFftHalf];
    std::vector<float> re, im;
    Fixture() : re(kFftSize), im(kFftSize) {
        buildFftTables(rev, c, s);
        std::mt19937 rng(1);
        std::normal_distribution<float> d(0, 1);
        for (int i = 0; i < kFftSize; ++i) {
            re[i] = d(rng);
            im[i] = d(rng);
        }
    }
};

using FftFn = void (*)(const int32_t*, const float*, const float*, float*, float*, bool);

// Forward then inverse per iteration keeps the data bounded; time is per transform.
void runPair(benchmark::State& state, FftFn fn) {
    Fixture f;
    for (auto _ : state) {
        fn(f.rev, f.c, f.s, f.re.data(), f.im.data(), false);
        fn(f.rev, f.c, f.s, f.re.data(), f.im.data(), true);
        benchmark::DoNotOptimize(f.re.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["ns_per_transform"] = benchmark::Counter(
        state.iterations() * 2.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
}

void BM_FftFrozenLiteral(benchmark::State& s) {
    runPair(s, fftFrozenLiteral);
}
void BM_FftReference(benchmark::State& s) {
    runPair(s, fft2048Reference);
}
void BM_FftSse2(benchmark::State& s) {
    runPair(s, fft2048Sse2);
}
void BM_FftAvx(benchmark::State& s) {
    if (!fft2048AvxAvailable()) return s.SkipWithError("no AVX on this CPU");
    runPair(s, fft2048Avx);
}
void BM_FftAvx512(benchmark::State& s) {
    if (!fft2048Avx512Available()) return s.SkipWithError("no AVX-512 on this CPU");
    runPair(s, fft2048Avx512);
}
void BM_Fft2048(benchmark::State& s) {
    runPair(s, static_cast<FftFn>(fft2048));
}

BENCHMARK(BM_FftFrozenLiteral);
BENCHMARK(BM_FftReference);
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
