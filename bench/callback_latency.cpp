// Per-callback latency of the audio path with Track B fused: 32- and 64-sample host blocks at
// 44.1 and 48 kHz, every callback timed on its own. Reports p50, p99, p99.9 and max in
// microseconds and p99.9 and max as a fraction of the block's real-time budget (block / rate).
// A hop's frame fusion lands in one callback out of every 512/block, so p99 and above are the
// hop callbacks. Thread CPU time is reported beside the wall clock: on a shared machine the
// wall-clock maximum includes preemption.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <time.h>
#include <vector>

#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "dsp/publish.h"
#include "plugin/plugin_instance.h"
#include "signals.h"

using namespace loom;

namespace {

using testsupport::noise;

double threadCpuUs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return 1e6 * double(ts.tv_sec) + 1e-3 * double(ts.tv_nsec);
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0.0;
    const size_t i =
        std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1) + 0.5));
    return sorted[i];
}

// Percentiles of one run's callbacks (wall and thread CPU time) against the block's budget.
void report(benchmark::State& state, std::vector<double>& us, std::vector<double>& cpu,
            double budgetUs) {
    std::sort(us.begin(), us.end());
    std::sort(cpu.begin(), cpu.end());
    const double p50 = percentile(us, 0.50), p99 = percentile(us, 0.99),
                 p999 = percentile(us, 0.999), mx = us.empty() ? 0.0 : us.back();
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["p99.9_us"] = p999;
    state.counters["max_us"] = mx;
    state.counters["p99.9_of_budget"] = p999 / budgetUs;
    state.counters["max_of_budget"] = mx / budgetUs;
    // On a loaded machine the wall-clock max includes preemption; CPU time does not.
    state.counters["cpu_p99.9_us"] = percentile(cpu, 0.999);
    state.counters["cpu_max_us"] = cpu.empty() ? 0.0 : cpu.back();
    state.counters["callbacks"] = static_cast<double>(us.size());
    // How rare the slow ones are: callbacks over 10 % of the budget, by wall and by CPU time,
    // and the slowest hundredth of a percent.
    auto over = [budgetUs](const std::vector<double>& sorted) {
        return static_cast<double>(sorted.end() -
                                   std::upper_bound(sorted.begin(), sorted.end(), 0.1 * budgetUs));
    };
    state.counters["over_10pct"] = over(us);
    state.counters["cpu_over_10pct"] = over(cpu);
    state.counters["p99.99_us"] = percentile(us, 0.9999);
}

void BM_CallbackLatency(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    PluginInstance* inst = createInstance(nullptr);
    setSampleRate(*inst, static_cast<float>(rate));
    publishTrackB(*inst, noise(size_t(rate) * 4, 0.4f, 1), noise(size_t(rate) * 4, 0.4f, 2), rate);
    const std::vector<float> l = noise(size_t(rate) * 2, 0.4f, 3),
                             r = noise(size_t(rate) * 2, 0.4f, 4);
    std::vector<float> ol(block), orr(block);
    // Past the first 2048 samples, so every callback is on the fused path.
    size_t pos = 0;
    for (int i = 0; i < 8192 / block; ++i, pos += block) {
        DenormalGuard g;
        processVst(*inst, l.data() + pos, r.data() + pos, ol.data(), orr.data(), block);
    }
    std::vector<double> us, cpu;
    us.reserve(1 << 20);
    cpu.reserve(1 << 20);
    for (auto _ : state) {
        if (pos + block > l.size()) pos = 0;
        const double c0 = threadCpuUs();
        const auto t0 = std::chrono::steady_clock::now();
        {
            DenormalGuard g;
            processVst(*inst, l.data() + pos, r.data() + pos, ol.data(), orr.data(), block);
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = threadCpuUs();
        benchmark::DoNotOptimize(ol.data());
        if (us.size() < us.capacity()) {
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            cpu.push_back(c1 - c0);
        }
        pos += block;
    }
    destroyInstance(inst);
    report(state, us, cpu, 1e6 * block / rate);
}

// The same timing of a fixed piece of arithmetic that takes about as long as a hop, once every
// 512 / block calls (the others return at once): its tail is the machine's own (timer ticks,
// the hypervisor), since the work never changes. Read the fused rows beside it.
void BM_FixedWorkControl(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    const int every = 512 / block;
    std::vector<float> work(4096, 1.0f);
    std::vector<double> us, cpu;
    us.reserve(1 << 20);
    cpu.reserve(1 << 20);
    int call = 0;
    for (auto _ : state) {
        const double c0 = threadCpuUs();
        const auto t0 = std::chrono::steady_clock::now();
        if (++call % every == 0) {
            float acc = 0.0f;
            for (int rep = 0; rep < 6; ++rep)
                for (float& v : work) {
                    v = v * 0.9999f + 0.0001f;
                    acc += std::sqrt(v);
                }
            benchmark::DoNotOptimize(acc);
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = threadCpuUs();
        if (us.size() < us.capacity()) {
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            cpu.push_back(c1 - c0);
        }
    }
    report(state, us, cpu, 1e6 * block / rate);
}
BENCHMARK(BM_FixedWorkControl)
    ->Args({48000, 64})
    ->Iterations(200000)
    ->Unit(benchmark::kMicrosecond);

// Enough callbacks that p99.9 rests on dozens of hop callbacks.
BENCHMARK(BM_CallbackLatency)
    ->Args({44100, 32})
    ->Args({44100, 64})
    ->Args({48000, 32})
    ->Args({48000, 64})
    ->Iterations(200000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
