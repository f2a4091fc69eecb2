// The offline stages on in-memory tracks, and conformTrack against a frozen copy of its first,
// literal form (whole-track analysis kept in memory, one bin at a time with libm), in one run.
// Report: items/s are samples per channel per second; compare the rows of one run (the
// machines are noisy). The conform rows run both channels; the streaming ones (conformTrack,
// and conformStream with its reader and writer) may use two threads, so read their CPU column
// (the frozen one is single-threaded).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/cpu_features.h"
#include "audio_io/audio_track.h"
#include "plugin/plugin_instance.h"
#include "render/bands_mastering.h"
#include "render/conditioning.h"
#include "render/conform.h"
#include "render/downbeat.h"
#include "render/tempo_key.h"

using namespace loom;

namespace {

constexpr int kRate = 44100;

// One instance, created on first use and kept until the process exits, serves all the benchmarks
// here, so its setup is paid once.
PluginInstance& instance() {
    static PluginInstance* inst = createInstance(nullptr);
    return *inst;
}

// Synthesises a track per length on first request and then reuses it. The reference points into a
// vector that may move its elements when a new length is added, so fetch it at the start of a
// benchmark and don't hold it across a call with another length.
const AudioTrack& material(int seconds) {
    static std::vector<std::pair<int, AudioTrack>> cache;
    for (auto& c : cache)
        if (c.first == seconds) return c.second;
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    AudioTrack t;
    t.sampleRate = kRate;
    const size_t n = size_t(seconds) * kRate;
    for (size_t i = 0; i < n; ++i) {
        const double s = double(i) / kRate;
        // Time since the last beat. A beat every 0.5 s is 120 BPM, the tempo passed to
        // lockDownbeatPhase below; at s = 1.3 this is 0.3.
        const double beat = std::fmod(s, 0.5);
        // Two steady tones and a 55 Hz thump on each beat, which has decayed to about 5 % after
        // 0.1 s. The amplitudes sum to 1.0 at most before the noise.
        const float v =
            float(0.3 * std::sin(2.0 * M_PI * 220.0 * s) + 0.2 * std::sin(2.0 * M_PI * 329.63 * s) +
                  0.5 * std::exp(-beat * 30.0) * std::sin(2.0 * M_PI * 55.0 * beat));
        // Each channel draws its own noise, so left and right are not scaled copies of each other.
        t.left.push_back(v + noise(rng));
        t.right.push_back(0.9f * v + noise(rng));
    }
    cache.emplace_back(seconds, std::move(t));
    return cache.back().second;
}

// Frozen first version of one conformed channel: every frame's magnitude and phase kept, the
// whole stretched signal accumulated, libm for atan2, sin and cos.
std::vector<float> conformChannelFrozen(const PluginInstance& inst, const std::vector<float>& x,
                                        float t, int e, uint64_t N) {
    const float kPi = 3.14159265358979f, kTwoPi = 6.28318530717959f;
    // Brings a phase into -pi to pi. fmod keeps the sign of its argument, hence the correction for
    // negatives. For example, 4.0 becomes -2.283.
    auto wrap = [&](float v) {
        float w = std::fmod(v + kPi, kTwoPi);
        if (w < 0.0f) w += kTwoPi;
        return w - kPi;
    };
    // K counts the whole 2048-sample frames at a hop of 512; 30 s, or 1,323,000 samples, gives
    // 2580. The subtraction is unsigned and the interpolation below reads two frames, so x needs
    // at least 2560 samples.
    const uint64_t n = x.size(), K = (n - 2048) / 512 + 1;
    // p is the pitch ratio and R the stretch that remains once resampling by p has changed the
    // length. For e = -2 and t = 1, p is 0.891 and R is 1.122.
    const float p = float(std::pow(2.0, e / 12.0)), R = t / p;
    uint64_t G = K;
    // A ratio within 1 % of one keeps the frame count. Otherwise 2580 frames at R = 1.18 become
    // 2186. The minimum of 2 keeps G - 1 from being zero as a divisor below.
    if (std::fabs(R - 1.0f) > 0.01f) G = std::max<uint64_t>(2, uint64_t(std::round(float(K) / R)));
    // The last frame starts at (G - 1) * 512 and is four hops long, so it ends exactly here.
    const uint64_t L = (G + 3) * 512;
    std::vector<float> mag(K * 1025), ph(K * 1025);
    float re[2048], im[2048];
    for (uint64_t k = 0; k < K; ++k) {
        for (int i = 0; i < 2048; ++i) {
            re[i] = x[512 * k + i] * inst.fft.hann[i];
            im[i] = 0.0f;
        }
        fft2048(inst.fft, re, im, false);
        for (int b = 0; b < 1025; ++b) {
            mag[k * 1025 + b] = std::sqrt(re[b] * re[b] + im[b] * im[b]);
            ph[k * 1025 + b] = std::atan2(im[b], re[b]);
        }
    }
    // The running phase starts from the first frame's own phases, so output frame 0 needs no
    // advance.
    std::vector<float> acc(ph.begin(), ph.begin() + 1025), out(L, 0.0f), wsum(L, 0.0f);
    for (uint64_t j = 0; j < G; ++j) {
        // Spreads the G output frames over source positions 0 to K - 2. The last lands on K - 2
        // with f = 0, and the clamp on i keeps frame i + 1 inside the arrays.
        const float pos = float(K - 2) * float(j) / float(G - 1);
        const int64_t i = std::max<int64_t>(0, std::min<int64_t>(int64_t(pos), int64_t(K) - 2));
        const float f = pos - float(i);
        for (int b = 0; b < 1025; ++b) {
            const float M = (1.0f - f) * mag[i * 1025 + b] + f * mag[(i + 1) * 1025 + b];
            if (j > 0) {
                // The phase a tone at the centre of bin b gains in one hop, b * pi / 2. Only the
                // deviation from it is wrapped; adding it back gives the full advance, which is
                // accumulated because output frames don't line up with source frames.
                const float omega = float(b * 2.0 * M_PI * 512.0 / 2048.0);
                acc[b] += wrap(ph[(i + 1) * 1025 + b] - ph[i * 1025 + b] - omega) + omega;
            }
            re[b] = M * std::cos(acc[b]);
            im[b] = M * std::sin(acc[b]);
        }
        // Bins 1025 to 2047 are the mirrored conjugates of 1023 to 1, which makes the inverse
        // transform real. Bins 0 and 1024 are their own mirrors, so their imaginary parts must be
        // zero.
        for (int b = 1; b < 1024; ++b) {
            re[2048 - b] = re[b];
            im[2048 - b] = -im[b];
        }
        im[0] = im[1024] = 0.0f;
        fft2048(inst.fft, re, im, true);
        for (int u = 0; u < 2048; ++u) {
            // The window is applied a second time on output, so its square is summed alongside;
            // dividing by that sum restores the level where frames overlap.
            out[512 * j + u] += inst.fft.hann[u] * re[u];
            wsum[512 * j + u] += inst.fft.hann[u] * inst.fft.hann[u];
        }
    }
    // Near the ends the squared window falls towards zero, and those samples are left undivided
    // rather than blown up.
    for (uint64_t u = 0; u < L; ++u)
        if (wsum[u] > 0.00001f) out[u] /= wsum[u];
    std::vector<float> y(N);
    if (e == 0) {
        // Without a pitch change there is nothing to resample. If N exceeds L the output starts
        // again: for the 30 s case L is 1,120,768 and N is 1,121,186, so the last 418 samples
        // repeat the beginning.
        for (uint64_t l = 0; l < N; ++l) y[l] = out[l % L];
        return y;
    }
    // Resampling by p sets the pitch: with p below one, M is greater than L and the signal is read
    // more slowly, hence lower. Samples of y from M up to N stay zero.
    const uint64_t M = std::max<uint64_t>(1, uint64_t(std::round(double(L) / double(p))));
    const uint64_t D = std::max<uint64_t>(M - 1, 1);
    for (uint64_t k = 0; k < std::min(M, N); ++k) {
        // Maps k = 0 to the first sample and k = M - 1 to the last. D is at least 1, so a single
        // output sample doesn't divide by zero.
        const double P = double(k * (L - 1)) / double(D);
        const uint64_t i = uint64_t(P), i1 = std::min(i + 1, L - 1);
        const float phi = float(P - double(i));
        y[k] = (1.0f - phi) * out[i] + phi * out[i1];
    }
    return y;
}

// Args: seconds, semitones (0: +18 % tempo; -2: two semitones down at the same tempo).
void BM_ConformFrozen(benchmark::State& state) {
    const AudioTrack& in = material(int(state.range(0)));
    const int e = int(state.range(1));
    const float t = e == 0 ? 1.18f : 1.0f;
    // A tempo 1.18 times faster shortens 1,323,000 samples to 1,121,186; the pitch-only case keeps
    // the length.
    const uint64_t N = e == 0 ? uint64_t(double(in.left.size()) / 1.18) : in.left.size();
    for (auto _ : state) {
        auto l = conformChannelFrozen(instance(), in.left, t, e, N);
        auto r = conformChannelFrozen(instance(), in.right, t, e, N);
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.left.size()));
}
BENCHMARK(BM_ConformFrozen)
    ->Args({30, 0})
    ->Args({30, -2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The two streaming conform benchmarks' cases: 30 s at 0 and -2 semitones, analysis inline
// and on threads of its own.
void conformCases(benchmark::internal::Benchmark* b) {
    for (int semitones : {0, -2})
        for (int pipelined : {0, 1}) b->Args({30, semitones, pipelined});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Third arg: 1 lets the per-bin math take its widest lanes (eight with AVX2, sixteen with
// AVX-512), 0 keeps four.
void BM_ConformStreaming(benchmark::State& state) {
    const AudioTrack& in = material(int(state.range(0)));
    const int e = int(state.range(1));
    // The cap is shared state, so it is saved here and restored after the loop; otherwise later
    // benchmarks would run with narrow lanes.
    const SimdLevel capBefore = simdCap();
    if (state.range(2) == 0) capSimdLevel(SimdLevel::Sse2);
    const uint64_t N = e == 0 ? uint64_t(double(in.left.size()) / 1.18) : in.left.size();
    for (auto _ : state) {
        AudioTrack out;
        // 100 to 118 BPM is the frozen form's t of 1.18, and key 2 to key 0 at a steady 120 BPM is
        // its two semitones down, so both forms do the same job.
        conformTrack(instance(), in, e == 0 ? 100.0f : 120.0f, e == 0 ? 0 : 2,
                     e == 0 ? 118.0f : 120.0f, 0, N, true, out);
        benchmark::DoNotOptimize(out.left.data());
    }
    capSimdLevel(capBefore);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.left.size()));
}
BENCHMARK(BM_ConformStreaming)->Apply(conformCases);

// conformStream on the same material: reads copied from the track, the output only counted
// (what the tool's stage does without the file system). Args: seconds, semitones, analysis on
// threads of its own (1) or inline (0).
void BM_ConformStream(benchmark::State& state) {
    const AudioTrack& in = material(int(state.range(0)));
    const int e = int(state.range(1));
    // The setting outlives this function, so the previous value is put back after the loop.
    const bool pipelinedBefore = conformPipelinesAnalysis();
    conformPipelineAnalysis(state.range(2) != 0);
    const uint64_t N = e == 0 ? uint64_t(double(in.left.size()) / 1.18) : in.left.size();
    const ConformReader read = [&](int ch, uint64_t from, float* dst, size_t count) {
        std::copy_n((ch == 0 ? in.left : in.right).data() + from, count, dst);
        return true;
    };
    // Atomic because the writer may be called from a thread other than this one. The count runs on
    // across iterations.
    std::atomic<uint64_t> written{0};
    const ConformWriter write = [&](int, const float*, size_t count) {
        written += count;
        return true;
    };
    for (auto _ : state) {
        conformStream(instance(), in.left.size(), kRate, read, e == 0 ? 100.0f : 120.0f,
                      e == 0 ? 0 : 2, e == 0 ? 118.0f : 120.0f, 0, N, true, write);
        benchmark::DoNotOptimize(written.load());
    }
    conformPipelineAnalysis(pipelinedBefore);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.left.size()));
}
BENCHMARK(BM_ConformStream)->Apply(conformCases);

void BM_AnalyzeTempoAndKey(benchmark::State& state) {
    const AudioTrack& in = material(int(state.range(0)));
    for (auto _ : state) {
        // Both results are reset each pass, so every analysis starts from the same values.
        float tempo = 120.0f;
        int32_t key = 9;
        analyzeTempoAndKey(instance().fft, in, tempo, key);
        benchmark::DoNotOptimize(tempo);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.left.size()));
}
BENCHMARK(BM_AnalyzeTempoAndKey)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_SplitThreeBands(benchmark::State& state) {
    const AudioTrack& in = material(int(state.range(0)));
    for (auto _ : state) {
        AudioTrack low, mid, high;
        splitThreeBands(in, low, mid, high);
        benchmark::DoNotOptimize(mid.left.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.left.size()));
}
BENCHMARK(BM_SplitThreeBands)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_MasterInPlace(benchmark::State& state) {
    const AudioTrack& in = material(int(state.range(0)));
    for (auto _ : state) {
        // Mastering changes the track in place, so each pass needs a new copy of the shared
        // material. The copy is inside the timing.
        AudioTrack m = in;
        masterAndWrite(m, "", 0);
        benchmark::DoNotOptimize(m.left.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.left.size()));
}
BENCHMARK(BM_MasterInPlace)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_LockDownbeatPhase(benchmark::State& state) {
    const AudioTrack& ref = material(int(state.range(0)));
    for (auto _ : state) {
        AudioTrack moved = ref;
        // Moves the first 5000 samples, about 113 ms, to the end, which is well under one 0.5 s
        // beat. The shift is redone on a new copy each pass, so an alignment made by one pass
        // can't carry into the next; copy and rotation are timed too.
        std::rotate(moved.left.begin(), moved.left.begin() + 5000, moved.left.end());
        std::rotate(moved.right.begin(), moved.right.begin() + 5000, moved.right.end());
        lockDownbeatPhase(instance(), ref, moved, 120.0f);
        benchmark::DoNotOptimize(moved.left.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ref.left.size()));
}
BENCHMARK(BM_LockDownbeatPhase)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_SelectRenderWindow(benchmark::State& state) {
    const AudioTrack& in = material(int(state.range(0)));
    for (auto _ : state) {
        AudioTrack out;
        selectRenderWindow(20, kRate, in, out);
        benchmark::DoNotOptimize(out.left.data());
    }
    // Items are the samples of the input searched, not of the window returned.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.left.size()));
}
BENCHMARK(BM_SelectRenderWindow)->Arg(60)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
