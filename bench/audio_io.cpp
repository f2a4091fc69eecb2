// Reading and writing a 5-minute stereo WAV, against a plain fread/fwrite of the same bytes in
// the same run. The ratios at the end are what matters; the machines are shared and noisy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "audio_io/wav_io.h"

namespace {

// Also passed to readWavFile as its rate argument, so the synthesis and the timed read use the
// same figure.
constexpr int kRate = 44100;
// 44100 * 300 = 13,230,000 frames. At 6 bytes a frame the 24-bit stereo payload is about 79 MB,
// and at 8 bytes the float one is about 106 MB.
constexpr size_t kFrames = size_t(kRate) * 300; // five minutes

// Builds the track and both WAV files once for the whole run. The directory has to exist before
// the paths are formed and written, and the destructor removes it with everything the benchmarks
// put in it.
struct Fixture {
    std::string dir;
    std::string wav24, wavFloat;
    loom::AudioTrack track;
    Fixture() {
        std::string pattern =
            std::filesystem::temp_directory_path().string() + "/loom_bench_XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // pattern holds the real directory name afterwards. Every benchmark depends on this
        // directory, so failure ends the process.
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        track.left.resize(kFrames);
        track.right.resize(kFrames);
        for (size_t i = 0; i < kFrames; ++i) {
            // Time comes from the index, in double, so no rounding error builds up over 13 million
            // samples.
            const double t = double(i) / kRate;
            track.left[i] = float(0.6 * std::sin(2 * M_PI * 220.0 * t));
            track.right[i] = float(0.6 * std::sin(2 * M_PI * 331.0 * t));
        }
        wav24 = dir + "/five_minutes_24.wav";
        wavFloat = dir + "/five_minutes_f32.wav";
        if (!loom::writeWav24(wav24, track) || !loom::writeWavFloat32(wavFloat, track))
            std::abort();
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

// The static is built on the first call and destroyed at normal exit. The benchmarks call this
// before their timed loops, which keeps synthesis and file creation out of the results.
Fixture& fixture() {
    static Fixture f;
    return f;
}

std::vector<char> slurp(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    // The offset at the end of the file gives the size. The vector zero-fills its storage before
    // the read, and that cost is part of the fread baseline.
    std::vector<char> bytes(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
    return bytes;
}

void BM_ReadWav24(benchmark::State& state) {
    auto& fx = fixture();
    for (auto _ : state) {
        // A fresh track each pass puts its allocation inside the timing, as slurp does for the
        // baseline.
        loom::AudioTrack t;
        if (!loom::readWavFile({}, fx.wav24, t, kRate)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(t.left.data());
    }
}

void BM_FreadWav24Bytes(benchmark::State& state) {
    auto& fx = fixture();
    for (auto _ : state) {
        auto bytes = slurp(fx.wav24);
        benchmark::DoNotOptimize(bytes.data());
    }
}

void BM_WriteWav24(benchmark::State& state) {
    auto& fx = fixture();
    const std::string out = fx.dir + "/out24.wav";
    for (auto _ : state)
        if (!loom::writeWav24(out, fx.track)) state.SkipWithError("write failed");
}

void BM_WriteFloat32(benchmark::State& state) {
    auto& fx = fixture();
    const std::string out = fx.dir + "/outf.wav";
    for (auto _ : state)
        if (!loom::writeWavFloat32(out, fx.track)) state.SkipWithError("write failed");
}

void fwriteBench(benchmark::State& state, const std::string& source) {
    auto& fx = fixture();
    // Loaded ahead of the loop, header included, so only open, write and close are timed.
    const std::vector<char> bytes = slurp(source);
    const std::string out = fx.dir + "/plain.bin";
    for (auto _ : state) {
        std::FILE* f = std::fopen(out.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        // fclose flushes what stdio still buffers, so it belongs inside the timed region.
        std::fclose(f);
    }
}
void BM_FwriteWav24Bytes(benchmark::State& state) { fwriteBench(state, fixture().wav24); }
void BM_FwriteFloat32Bytes(benchmark::State& state) { fwriteBench(state, fixture().wavFloat); }

BENCHMARK(BM_ReadWav24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreadWav24Bytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteWav24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwriteWav24Bytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFloat32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwriteFloat32Bytes)->Unit(benchmark::kMillisecond);

// Keeps every run's real time so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> realTime;
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the mean and median rows are left out, and the last plain run of a name
        // overwrites the earlier ones.
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration)
                realTime[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* plain) {
        const auto a = reporter.realTime.find(ours), b = reporter.realTime.find(plain);
        // A filter can leave out either benchmark, and then no ratio is printed. Otherwise 30 ms
        // against 20 ms prints 1.50.
        if (a == reporter.realTime.end() || b == reporter.realTime.end() || b->second <= 0) return;
        std::printf("%-18s / %-22s = %.2f\n", ours, plain, a->second / b->second);
    };
    std::printf("\nratio to plain stdio on the same bytes (5 min stereo, 44100 Hz):\n");
    ratio("BM_ReadWav24", "BM_FreadWav24Bytes");
    ratio("BM_WriteWav24", "BM_FwriteWav24Bytes");
    ratio("BM_WriteFloat32", "BM_FwriteFloat32Bytes");
    benchmark::Shutdown();
    return 0;
}
