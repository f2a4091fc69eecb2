// The offline render against real time, and the render's band mix against its first, literal
// form (whole envelope arrays, a full sort for the reference level) in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_io/audio_decode.h"
#include "audio_io/wav_io.h"
#include "plugin/plugin_instance.h"
#include "render/bands_mastering.h"
#include "render/demo_tracks.h"
#include "render/render_job.h"

#include "reference/band_mix_literal.h"

using namespace loom;

namespace {

constexpr int kRate = 44100;

// A demo song looped to `seconds`.
AudioTrack loopedDemo(int index, double seconds) {
    const AudioTrack song = renderDemoSong(index, kRate);
    AudioTrack t;
    t.sampleRate = kRate;
    const size_t n = static_cast<size_t>(seconds * kRate);
    const size_t m = std::min(song.left.size(), song.right.size());
    t.left.resize(n);
    t.right.resize(n);
    for (size_t i = 0; i < n; ++i) {
        t.left[i] = song.left[i % m];
        t.right[i] = song.right[i % m];
    }
    return t;
}

struct SongFiles {
    std::string dir, a, b;
    explicit SongFiles(double seconds) {
        std::string pattern =
            std::filesystem::temp_directory_path().string() + "/loom_bench_XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        dir = pattern;
        a = dir + "/a.wav";
        b = dir + "/b.wav";
        writeWav24(a, loopedDemo(0, seconds));
        writeWav24(b, loopedDemo(1, seconds));
    }
    ~SongFiles() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Two songs of state.range(0) seconds, plug-in defaults (400 epochs, relay, full song).
void BM_OfflineRender(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    SongFiles files(seconds);
    ::setenv("LOOMSMITH_COMPANION_SCRIPT", "/nonexistent/app.py", 1);
    for (auto _ : state) {
        PluginInstance* inst = createInstance(nullptr);
        inst->trackPathA = files.a;
        inst->trackPathB = files.b;
        inst->trackPathWideA = utf8ToWide(files.a);
        inst->trackPathWideB = utf8ToWide(files.b);
        RenderOptions opt;
        opt.outputPath = files.dir + "/master.wav";
        const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst), opt);
        destroyInstance(inst);
        if (!r.masterWritten) state.SkipWithError("render failed");
    }
    // Seconds of audio rendered per second of wall time.
    state.counters["x_realtime"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OfflineRender)
    ->Arg(30)
    ->Arg(180)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- band mix: frozen literal form vs the render's -------------------------------------------

struct Bands {
    AudioTrack al, am, ah, bl, bm, bh, b, master;
    Bands() : b(loopedDemo(1, 60.0)), master(loopedDemo(0, 60.0)) {
        splitThreeBands(loopedDemo(0, 60.0), al, am, ah);
        splitThreeBands(b, bl, bm, bh);
    }
};
const Bands& bands() {
    static const Bands b;
    return b;
}

void BM_BandMixLiteral(benchmark::State& state) {
    const Bands& b = bands();
    RenderJob job;
    job.sampleRate = kRate;
    const uint64_t n = b.al.left.size();
    for (auto _ : state) {
        state.PauseTiming();
        AudioTrack al = b.al, am = b.am, ah = b.ah, bl = b.bl, bm = b.bm, bh = b.bh;
        state.ResumeTiming();
        AudioTrack mix =
            loomref::literalBandMix(std::move(al), std::move(am), std::move(ah), std::move(bl),
                                    std::move(bm), std::move(bh), job, n);
        benchmark::DoNotOptimize(mix.left.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(n) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BandMixLiteral)->Name("BM_BandMix_literal")->Unit(benchmark::kMillisecond);

// The render's form: the mix folded into the master, B's mid made from B'' on the fly, the
// pair sums and the two halves on two cores (read the wall column against the literal row above,
// which folds nothing into a master).
void BM_BandMixFolded(benchmark::State& state) {
    const Bands& b = bands();
    RenderJob job;
    job.sampleRate = kRate;
    const uint64_t n = b.al.left.size();
    for (auto _ : state) {
        state.PauseTiming();
        AudioTrack master = b.master;
        state.ResumeTiming();
        mixBandsInto(master, 0.76f, 0.24f, b.al, b.am, b.ah, b.b, b.bl, b.bh, job, n);
        benchmark::DoNotOptimize(master.left.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(n) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BandMixFolded)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
