#include "neural/training.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "dsp/fusion_kernel.h"
#include "plugin/number_text.h"
#include "plugin/plugin_instance.h"

namespace loom {

namespace {

constexpr int kMaxTrainingFrames = 64;

int64_t steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Frame pairs the kernel is trained on. First and second point into the frame lists; only
// the targets are owned.
struct TrainingSet {
    std::vector<const float*> first, second;
    std::vector<std::vector<float>> target;

    void add(const float* a, const float* b, const std::vector<float>& t) {
        first.push_back(a);
        second.push_back(b);
        target.push_back(t);
    }
    size_t size() const { return first.size(); }
};

} // namespace

TrainingFrames extractTrainingFrames(const FftTables& fft, const AudioTrack& track) {
    TrainingFrames frames;
    const size_t n = std::min(track.left.size(), track.right.size());
    if (n < static_cast<size_t>(kFftSize)) return frames;
    // Long tracks: 64 frames spread over the whole length; short ones: every 512 samples.
    const size_t hop = std::max<size_t>((n - kFftSize) / 64, kHopSize);

    float re[kFftSize], im[kFftSize];
    float peak = 1e-8f;
    for (size_t f = 0; frames.size() < static_cast<size_t>(kMaxTrainingFrames); ++f) {
        const size_t start = f * hop;
        const float* l = track.left.data() + start;
        const float* r = track.right.data() + start;
        for (int k = 0; k < kFftSize; ++k) {
            re[k] = (l[k] + r[k]) * 0.5f * fft.hann[k];
            im[k] = 0.0f;
        }
        fft2048(fft, re, im, false);
        std::vector<float> mag(kBins);
        for (int k = 0; k < kBins; ++k) {
            mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
            peak = std::max(peak, mag[k]);
        }
        frames.push_back(std::move(mag));
        if (kFftSize + (f + 1) * hop > n) break;
    }
    for (auto& frame : frames)
        for (float& v : frame) v /= peak;
    return frames;
}

std::vector<float> idealFusionTarget(const NeuralAligner& aligner, const float* a, const float* b,
                                     int32_t k) {
    const float s = aligner.loudnessShape;
    const float* logRipple = aligner.profile(LogRipple);
    const float* lowRise = aligner.profile(LowRise);
    const float* combCos = aligner.profile(CombCos);

    std::vector<float> G(kBins), F(kBins), target(kBins);
    double sumG = 0.0;
    float fMax = 1e-9f;
    for (int i = 0; i < kBins; ++i) {
        const float g = std::sqrt(a[i] * b[i] + 1e-8f);
        G[i] = g;
        F[i] = std::pow(g, 1.81f) * 81.0f * 0.33333334f * 81.0f * 81.0f *
                   (s + 0.11111111f + std::pow(g, 2.3f) * 0.11111111f) +
               g * g * g / 27.0f * 6561.0f;
        sumG += g;
        fMax = std::max(fMax, F[i]);
    }
    const float mean = static_cast<float>(sumG / 1025.0);
    const float M =
        1.0f + 0.34f * (1.0f + std::cos(6.2831855f * static_cast<float>(k + 9) / 18.0f)) / 2.0f +
        0.28f * mean;
    const float D = s * 162.0f + s + 14.562306f;
    const float fRef = std::max(0.85f * fMax, 1e-9f);

    for (int i = 0; i < kBins; ++i) {
        const float g = G[i];
        const float g2 = g * g;
        const float diff = a[i] - b[i];
        const float t = std::clamp(F[i] / fRef, 0.0f, 1.38f);
        const float u = std::pow(1.0f + 0.45f * g2, -1.66f);
        const float v = std::pow(1.0f + std::fabs(diff) * 0.25f * 1.35f * (1.0f + g2), -1.66f);
        const float core = (1.0f + 0.3f * 0.25f / (diff * diff + 0.25f)) *
                               (0.35f * a[i] + 0.65f * t) * M * 162.0f / D * 0.2f +
                           0.2f * std::max(t * 0.026666665f + g, 0.0f) + 0.6f * t;
        target[i] = v * core * 1.1158855f * (1.0f + g2 * lowRise[i] * 0.28f * u * logRipple[i]) *
                    (1.0f + g2 / (g2 + 0.111111f) * u * 0.22f * combCos[i]);
    }
    return target;
}

std::string trainingEpochLine(int32_t epoch, int32_t epochs, float loss, float elapsedSeconds) {
    return "    -> \xF0\x9F\xA7\xA0 [Epoch " + integerText(epoch, 4) + "/" + integerText(epochs) +
           "] Trivane Loomsmith\xE2\x84\xA2 Neural Loss: " + fixedText(loss, 5) +
           " | QuillonTrivane\xE2\x84\xA2 & TorvikAllmara\xE2\x84\xA2 Convergence (" +
           fixedText(elapsedSeconds, 2) + " s)";
}

std::string trainingCompletionLine(int32_t epochs, float elapsedSeconds, float firstLoss,
                                   float lastLoss) {
    return "[*] \xE2\x9C\x85 " + integerText(epochs) + "-Epoch Deep Neural Training Complete (" +
           fixedText(elapsedSeconds, 2) + " s | Loss: " + fixedText(firstLoss, 4) + " -> " +
           fixedText(lastLoss, 4) + ")!";
}

bool trainAligner(PluginInstance& inst, NeuralAligner& aligner, const AudioTrack& trackA,
                  const AudioTrack& trackB, int32_t epochs, const AudioTrack* trackC,
                  const ProgressFn* progress) {
    // Every render trains from the built-in weights with a zeroed optimiser.
    loadBuiltInWeights(aligner);

    const TrainingFrames fa = extractTrainingFrames(inst.fft, trackA);
    const TrainingFrames fb = extractTrainingFrames(inst.fft, trackB);
    TrainingFrames fc;
    if (trackC && !trackC->left.empty() && !trackC->right.empty())
        fc = extractTrainingFrames(inst.fft, *trackC);
    size_t count = std::min(fa.size(), fb.size());
    if (!fc.empty()) count = std::min(count, fc.size());
    if (count == 0) return true;

    TrainingSet set;
    if (!fc.empty()) {
        std::vector<std::vector<float>> tab(count), tbc(count), tca(count);
        for (size_t k = 0; k < count; ++k) {
            const int32_t pos = static_cast<int32_t>(k);
            tab[k] = idealFusionTarget(aligner, fa[k].data(), fb[k].data(), pos);
            tbc[k] = idealFusionTarget(aligner, fb[k].data(), fc[k].data(), pos);
            tca[k] = idealFusionTarget(aligner, fc[k].data(), fa[k].data(), pos);
        }
        for (size_t k = 0; k < count; ++k) set.add(fa[k].data(), fb[k].data(), tab[k]);
        for (size_t k = 0; k < count; ++k) set.add(fb[k].data(), fc[k].data(), tbc[k]);
        for (size_t k = 0; k < count; ++k) set.add(fc[k].data(), fa[k].data(), tca[k]);
        for (size_t k = 0; k < count; ++k) set.add(fa[k].data(), fa[k].data(), fa[k]);
        for (size_t k = 0; k < count; ++k) set.add(fb[k].data(), fb[k].data(), fb[k]);
        for (size_t k = 0; k < count; ++k) set.add(fc[k].data(), fc[k].data(), fc[k]);
    } else {
        std::vector<std::vector<float>> t(count);
        for (size_t k = 0; k < count; ++k)
            t[k] = idealFusionTarget(aligner, fa[k].data(), fb[k].data(), static_cast<int32_t>(k));
        for (size_t k = 0; k < count; ++k) set.add(fa[k].data(), fb[k].data(), t[k]);
        for (size_t k = 0; k < count; ++k) set.add(fb[k].data(), fa[k].data(), t[k]);
        for (size_t k = 0; k < count; ++k) set.add(fa[k].data(), fa[k].data(), fa[k]);
        for (size_t k = 0; k < count; ++k) set.add(fb[k].data(), fb[k].data(), fb[k]);
    }
    const int64_t N = static_cast<int64_t>(set.size());

    const int64_t startMs = steadyMillis();
    auto elapsed = [startMs] { return static_cast<float>(steadyMillis() - startMs) / 1000.0f; };
    const int32_t logEvery = std::max(1, std::min(epochs / 6, 50));
    float firstLoss = 0.0f, lastLoss = 0.0f;
    const float ef = static_cast<float>(std::max(epochs, 1));
    constexpr float kPi = 3.14159265358979f;

    float out[kBins];
    // The visited sample is (11·(n − 1) + 3) mod N; the counter is kept modulo N so that
    // nine-digit epoch counts cannot overflow it.
    int64_t counter = 0;
    for (int64_t step = 1; step <= epochs; ++step) {
        const int32_t n = static_cast<int32_t>(step);
        const int64_t K = (counter + 3) % N;
        counter = (counter + 11) % N;

        const float p = static_cast<float>(n) / ef;
        const float lr =
            p < 0.3f ? p / 0.3f * 0.002f : (std::cos((p - 0.3f) * kPi / 0.7f) + 1.0f) * 0.001f;

        const float* tgt = set.target[K].data();
        FusionKernel(aligner, set.first[K], set.second[K], tgt, out,
                     static_cast<int32_t>(K % static_cast<int64_t>(count)), 0.22f);

        double sumAbs = 0.0, dot = 0.0, p2 = 1e-8, t2 = 1e-8;
        const float lrReadout = lr * 0.8f;
        const float lrDepth = lr * 0.2f;
        for (int i = 0; i < kBins; ++i) {
            const float pred = out[i];
            const float target = tgt[i];
            const double pd = pred, td = target;
            sumAbs += std::fabs(pd - td);
            dot += pd * td;
            p2 += pd * pd;
            t2 += td * td;

            // Sign of the error only; an exact hit still counts as "too high".
            const float R = (pred - target >= 0.0f ? 1.0f : -1.0f) * 0.00097560976f;
            float& m1 = aligner.gainMoment1[i];
            float& m2 = aligner.gainMoment2[i];
            m1 = R * 0.1f + m1 * 0.9f;
            m2 = R * R * 0.001f + m2 * 0.999f;
            aligner.binGain[i] -= lr * m1 / (std::sqrt(m2) + 1e-6f);
            aligner.binModDepth[i] -= lrDepth * R;

            // Exactly the readout entries that bin i reads.
            const int S = 64 * i / 1025;
            const int lo = std::max(S - 2, 0), hi = std::min(S + 2, kHidden - 1);
            for (int j = lo; j <= hi; ++j) {
                const size_t idx = static_cast<size_t>(i) * kHidden + j;
                const float g = R * aligner.hidden[j];
                float& r1 = aligner.readoutMoment1[idx];
                float& r2 = aligner.readoutMoment2[idx];
                r1 = g * 0.1f + r1 * 0.9f;
                r2 = g * g * 0.001f + r2 * 0.999f;
                aligner.readout[idx] -= lrReadout * r1 / (std::sqrt(r2) + 1e-6f);
            }
        }
        const float loss =
            static_cast<float>((1.0 - dot / (std::sqrt(p2 * t2) + 1e-8)) * 0.35 + sumAbs / 1025.0);

        if (n % logEvery == 0 || n == 1 || n == epochs) {
            if (n == 1) firstLoss = loss;
            if (n == epochs) lastLoss = loss;
            appendStatus(inst, trainingEpochLine(n, epochs, loss, elapsed()));
        }
        if (progress && *progress && !(*progress)(n, epochs)) return false;
    }
    appendStatus(inst, trainingCompletionLine(epochs, elapsed(), firstLoss, lastLoss));
    return true;
}

} // namespace loom
