// One FusionKernel call (the cost of one channel of a real-time hop): the literal reference
// against the vector forms and the dispatched kernel (BM_KernelFast), in one run, plus the
// aligner's forward pass on its own.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "dsp/cpu_features.h"
#include "dsp/fusion_kernel.h"
#include "reference/fusion_kernel_reference.h"

using namespace loom;

namespace {

// One set of kernel inputs, built before the timed loop. The fixed seed gives each benchmark the
// same spectra, so the rows differ by kernel and not by data.
struct Inputs {
    NeuralAligner al;
    std::vector<float> a, b, m, out;
    float hidden[kHidden];
    Inputs() : a(kBins), b(kBins), m(kBins), out(kBins) {
        std::mt19937 rng(4);
        std::uniform_real_distribution<float> d(0, 1);
        // Spectrum-like: falling with frequency, with some structure.
        for (int k = 0; k < kBins; ++k) {
            // The divisor grows with the bin: at k = 100 a is divided by 2 and b by 3, so b falls
            // off faster.
            a[k] = d(rng) / (1.0f + 0.01f * k);
            b[k] = d(rng) / (1.0f + 0.02f * k);
            // With a = 0.5 and b = 0.25 the blend is 0.3 + 0.1 = 0.4.
            m[k] = 0.6f * a[k] + 0.4f * b[k];
        }
    }
};

using KernelFn = void (*)(const NeuralAligner&, float*, const float*, const float*, const float*,
                          float*, int32_t, float);

// Times any kernel of the common signature through a function pointer, so the rows that use it pay
// the same indirect call.
void runKernel(benchmark::State& state, KernelFn fn) {
    Inputs in;
    int32_t frame = 1;
    for (auto _ : state) {
        // The frame number rises by one per call while the spectra stay fixed, and hidden is the
        // same buffer throughout.
        fn(in.al, in.hidden, in.a.data(), in.b.data(), in.m.data(), in.out.data(), frame++, 0.78f);
        benchmark::DoNotOptimize(in.out.data());
        // Makes the compiler assume that memory is read here, so the stores to the output can't be
        // dropped.
        benchmark::ClobberMemory();
    }
}

void BM_KernelReference(benchmark::State& s) { runKernel(s, fusionKernelReference); }
void BM_KernelSse2(benchmark::State& s) { runKernel(s, fusionKernelAt<SimdLevel::Sse2>); }
void BM_KernelAvx2(benchmark::State& s) {
    // The check has to come before the call: running AVX2 instructions on a CPU that lacks them
    // stops the process.
    if (cpuSimdLevel() < SimdLevel::Avx2) return s.SkipWithError("no AVX2 on this CPU");
    runKernel(s, fusionKernelAt<SimdLevel::Avx2>);
}
void BM_KernelAvx512(benchmark::State& s) {
    if (cpuSimdLevel() < SimdLevel::Avx512) return s.SkipWithError("no AVX-512 on this CPU");
    runKernel(s, fusionKernelAt<SimdLevel::Avx512>);
}
// The real-time form: weight-only values from a cache kept across frames.
void BM_KernelCached(benchmark::State& state) {
    Inputs in;
    // Created outside the loop, so values filled in by one call are there for the next. Moving it
    // inside would time a cold cache.
    auto cache = std::make_unique<KernelCache>();
    int32_t frame = 1;
    for (auto _ : state) {
        fusionKernelCached(in.al, *cache, in.hidden, in.a.data(), in.b.data(), in.m.data(),
                           in.out.data(), frame++, 0.78f);
        benchmark::DoNotOptimize(in.out.data());
        benchmark::ClobberMemory();
    }
}
void BM_KernelFast(benchmark::State& s) { runKernel(s, fusionKernelWithHidden); }

void BM_AlignerForward(benchmark::State& state) {
    Inputs in;
    for (auto _ : state) {
        // Uses the same a and b as the kernel rows, so its time can be read against theirs.
        forwardInto(in.al, in.a.data(), in.b.data(), in.hidden);
        benchmark::DoNotOptimize(in.hidden);
    }
}

BENCHMARK(BM_KernelReference);
BENCHMARK(BM_KernelSse2);
BENCHMARK(BM_KernelAvx2);
BENCHMARK(BM_KernelAvx512);
BENCHMARK(BM_KernelCached);
BENCHMARK(BM_KernelFast);
BENCHMARK(BM_AlignerForward);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Picks out two rows by name while the normal table still prints. The strings in ReportRuns
    // must match the registered function names, and zero means that the row has not run.
    struct Ratio : benchmark::ConsoleReporter {
        double ref = 0, fast = 0;
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& r : runs) {
                if (r.benchmark_name() == "BM_KernelReference") ref = r.GetAdjustedCPUTime();
                if (r.benchmark_name() == "BM_KernelFast") fast = r.GetAdjustedCPUTime();
            }
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both rows are needed, which also rules out a division by zero. No benchmark here sets a
    // unit, so the times are in nanoseconds: 9000 against 1500 prints 6.00x.
    if (reporter.ref > 0 && reporter.fast > 0)
        std::printf("FusionKernel: %.0f ns per call, literal reference %.0f ns, speed-up %.2fx\n",
                    reporter.fast, reporter.ref, reporter.ref / reporter.fast);
    benchmark::Shutdown();
    return 0;
}
