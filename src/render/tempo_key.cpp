/*
 * Finds a track's tempo and its strongest pitch class in one pass over overlapping spectra. Each
 * frame adds its bin magnitudes to a pitch class profile and reduces the rise in band energy since
 * the previous frame to one onset value. The finished onset curve is then multiplied with delayed
 * copies of itself, and the best-scoring delay becomes the tempo.
 */
#include "render/tempo_key.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/fft.h"

namespace loom {

namespace {
constexpr int kBands = 32;
} // namespace

void analyzeTempoAndKey(const FftTables& fft, const AudioTrack& track, float& tempo, int32_t& key) {
    // Set first, so the early returns below still leave both outputs valid.
    tempo = 120.0f;
    key = 9;
    const uint64_t n = std::min(track.left.size(), track.right.size());
    const int32_t s = track.sampleRate;
    if (n < 8192 || s <= 0) return;
    // At most 45 s, a third of the way into the spare length, away from intros.
    const uint64_t len = std::min<uint64_t>(n, 45ull * static_cast<uint64_t>(s));
    // A 120 s track has 75 s to spare, so reading starts 25 s in.
    const uint64_t offset = (n - len) / 3;
    const uint64_t frames = (len - 2048) / 512 + 1;
    // Sixteen frames take 2048 + 15 * 512 = 9728 samples.
    if (frames < 16) return;

    // Per-bin constants: frequency, pitch class (or −1 outside 65..2100 Hz), band and weight.
    int pitchClass[512];
    int band[512];
    float weight[512];
    for (int k = 1; k < 512; ++k) {
        const float fk = static_cast<float>(s) * static_cast<float>(k) / 2048.0f;
        pitchClass[k] = -1;
        if (fk >= 65.0f && fk <= 2100.0f) {
            // 440 Hz gives 69, and 69 % 12 = 9, so A is class 9.
            const int midi = static_cast<int>(std::round(12.0f * std::log2(fk / 440.0f) + 69.0f));
            pitchClass[k] = ((midi % 12) + 12) % 12;
        }
        // Band b starts near bin b * b / 2, so bands widen upwards: bin 128 opens band 16 and bin
        // 511 falls in band 31.
        band[k] = std::min(
            static_cast<int>(std::floor(std::sqrt(static_cast<float>(k) / 512.0f) * 32.0f)),
            kBands - 1);
        weight[k] = fk < 180.0f ? 2.2f : (fk >= 1500.0f && fk <= 4500.0f ? 1.4f : 1.0f);
    }

    std::vector<float> onset(frames, 0.0f);
    float profile[12] = {};
    float prev[kBands] = {};
    float re[kFftSize], im[kFftSize];
    const float* l = track.left.data() + offset;
    const float* r = track.right.data() + offset;
    for (uint64_t f = 0; f < frames; ++f) {
        const uint64_t p = 512 * f;
        for (int i = 0; i < kFftSize; ++i) {
            re[i] = (l[p + i] + r[p + i]) * 0.5f * fft.hann[i];
            im[i] = 0.0f;
        }
        fft2048(fft, re, im, false);
        float bandEnergy[kBands] = {};
        for (int k = 1; k < 512; ++k) {
            const float power = re[k] * re[k] + im[k] * im[k];
            if (pitchClass[k] >= 0) profile[pitchClass[k]] += std::sqrt(power);
            bandEnergy[band[k]] += weight[k] * power;
        }
        float flux = 0.0f;
        for (int b = 0; b < kBands; ++b) {
            // The logarithm keeps loud hits from drowning quieter ones.
            const float v = std::log(1.0f + 100.0f * bandEnergy[b]);
            // Only rises count. Frame 0 has no predecessor, so its onset stays 0.
            if (f > 0) flux += std::max(v - prev[b], 0.0f);
            prev[b] = v;
        }
        onset[f] = flux;
    }

    double sum = 0.0;
    for (float v : onset) sum += v;
    const double mean = sum / static_cast<double>(frames);
    // A steady level of flux would otherwise add to the score of every lag.
    for (float& v : onset) v = static_cast<float>(std::max(static_cast<double>(v) - mean, 0.0));

    const float rate = static_cast<float>(s) * (1.0f / 512.0f);
    const float rate60 = 60.0f * rate;
    // At 44100 Hz rate60 is about 5168, so lags 31 to 69 are tried.
    const int64_t lagMin = std::max<int64_t>(4, static_cast<int64_t>(std::floor(rate60 / 165.0f)));
    const int64_t lagMax = std::min<int64_t>(static_cast<int64_t>(std::ceil(rate60 / 75.0f)),
                                             static_cast<int64_t>(frames / 2));
    const int64_t count = static_cast<int64_t>(frames);
    double bestScore = -1e18;
    int64_t bestLag = lagMin;
    for (int64_t lag = lagMin; lag <= lagMax; ++lag) {
        double ac = 0.0;
        for (int64_t i = 0; i + lag < count; ++i)
            ac += static_cast<double>(onset[i]) * onset[i + lag];
        if (2 * lag < count) {
            // The half-tempo echo supports the lag.
            double echo = 0.0;
            for (int64_t i = 0; i + 2 * lag < count; ++i)
                echo += static_cast<double>(onset[i]) * onset[i + 2 * lag];
            ac += 0.35 * echo;
        }
        const double bpm = 60.0 * static_cast<double>(rate) / static_cast<double>(lag);
        const double octaves = std::log2(bpm / 120.0) / 0.55;
        // The factor is about 0.47 at 75 BPM and 0.71 at 165 BPM.
        const double prior = std::exp(-0.5 * octaves * octaves); // log-normal around 120 BPM
        const double score = prior * ac;
        if (score > bestScore) {
            bestScore = score;
            bestLag = lag;
        }
    }
    // The lag bounds are rounded outwards, so lag 31 at 44100 Hz means 166.7 BPM and is cut to
    // 165.
    tempo = std::max(std::min(rate60 / static_cast<float>(bestLag), 165.0f), 75.0f);

    int best = 0;
    for (int pc = 1; pc < 12; ++pc)
        if (profile[pc] > profile[best]) best = pc;
    key = best;
}

} // namespace loom
