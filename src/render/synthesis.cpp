#include "render/synthesis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "audio_io/track_buffers.h"
#include "dsp/cpu_features.h"
#include "dsp/fusion_kernel.h"
#include "dsp/vector_math.h"
#include "plugin/plugin_instance.h"
#include "render/parallel.h"
#include "render/synthesis_frame.h"

namespace loom {

namespace {

// ---- per-call constants ------------------------------------------------------------------

// The loudness measure L(g, o) in single precision, its products in this exact order (the
// tests compare bits, and another order rounds differently).
inline float loudness(float g, float o) {
    return std::pow(g, 1.81f) * 81.0f * 0.33333334f * 81.0f * 81.0f * (0.58f * o + 0.75f) *
               (std::pow(g, 2.3f) * 0.11111111f + 1.7311112f) +
           g * g * g / 27.0f * 6561.0f * (0.85f * o + 1.0f);
}

// Value of rank floor(count · 0.985) (at most the last), by selection.
float percentile985(std::vector<float>& values) {
    if (values.empty()) return 0.0f;
    const size_t count = values.size();
    const size_t r = std::min(static_cast<size_t>(static_cast<double>(count) * 0.985), count - 1);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(r), values.end());
    return values[r];
}

// The scalars of frame t: the calm intro's envelope and the two slow modulations.
FrameScalars frameScalars(const Shared& sh, size_t t) {
    float intro = 1.0f, lowGain = 1.0f;
    const int64_t ti = static_cast<int64_t>(t);
    if (sh.calm && sh.frames > 60 && sh.introFrames > 1 && ti < sh.introFrames) {
        const float e = std::clamp(0.5f - 0.5f * std::cos(3.1415927f * static_cast<float>(ti) /
                                                          static_cast<float>(sh.introFrames - 1)),
                                   0.0f, 1.0f);
        intro = 0.72f * e + 0.28f;
        lowGain = 0.85f * e * e + 0.15f;
    }
    FrameScalars fs;
    fs.lowGain = lowGain;
    fs.wY = intro * (1.0f - sh.aPrime);
    fs.env = 0.75f * intro + 0.25f;
    const float tf = static_cast<float>(t);
    fs.mod9 = (std::cos(6.2831855f * tf / 9.0f) + 1.0f) * 0.5f;
    fs.mod18 = (std::cos(6.2831855f * (tf + 9.0f) / 18.0f) + 1.0f) * 0.5f * 0.35f + 1.0f;
    return fs;
}

// Peaks, flux and loudness percentiles over about 48 evenly spaced frames.
void analyse(Shared& sh, const AudioTrack& x, const AudioTrack& y) {
    const PluginInstance& inst = *sh.inst;
    const float* w = inst.fft.hann;
    const size_t D = sh.frames;
    const size_t stride = std::max<size_t>(D / 48, 1);
    float re[kFftSize], im[kFftSize];

    auto spectrumPeak = [&](const float* src) {
        for (int j = 0; j < kFftSize; ++j) {
            re[j] = src[j] * w[j];
            im[j] = 0.0f;
        }
        fft2048(inst.fft, re, im, false);
        float peak = 0.0f;
        for (int k = 0; k < kBins; ++k)
            peak = std::max(peak, std::sqrt(re[k] * re[k] + im[k] * im[k]));
        return peak;
    };
    float peakX = 1e-6f, peakY = 1e-6f;
    for (size_t t = 0; t < D; t += stride) {
        const size_t s = t * kHopSize;
        peakX = std::max(peakX, spectrumPeak(x.left.data() + s));
        peakY = std::max(peakY, spectrumPeak(y.left.data() + s));
        peakX = std::max(peakX, spectrumPeak(x.right.data() + s));
        peakY = std::max(peakY, spectrumPeak(y.right.data() + s));
    }

    // Mono magnitudes of every fourth bin, shared by the flux and loudness passes.
    constexpr int kStep = 4;
    constexpr int kPicked = (kBins + kStep - 1) / kStep; // 257
    std::vector<float> magX, magY;
    auto monoMagnitudes = [&](const AudioTrack& tr, size_t s, std::vector<float>& dstMag) {
        for (int j = 0; j < kFftSize; ++j) {
            re[j] = (tr.left[s + j] + tr.right[s + j]) * 0.5f * w[j];
            im[j] = 0.0f;
        }
        fft2048(inst.fft, re, im, false);
        for (int k = 0; k < kBins; k += kStep)
            dstMag.push_back(std::sqrt(re[k] * re[k] + im[k] * im[k]));
    };
    for (size_t t = 0; t < D; t += stride) {
        monoMagnitudes(x, t * kHopSize, magX);
        monoMagnitudes(y, t * kHopSize, magY);
    }
    const size_t analysed = magX.size() / kPicked;

    std::vector<float> avg(kBins, 0.0f), values;
    values.reserve(magX.size());
    auto geo = [&](size_t f, int i) {
        const float my = magY[f * kPicked + i], mx = magX[f * kPicked + i];
        return std::sqrt(my / peakY * mx / peakX + 1e-8f);
    };
    for (size_t f = 0; f < analysed; ++f)
        for (int i = 0; i < kPicked; ++i) {
            const int k = i * kStep;
            const float g = geo(f, i);
            avg[k] = (avg[k] * 6.0f + g) / 7.0f;
            values.push_back(std::max(g - avg[k], 0.0f));
        }
    const float fluxNorm = std::max(percentile985(values), 1e-6f);

    values.clear(); // avg carries on from the flux pass on purpose
    for (size_t f = 0; f < analysed; ++f)
        for (int i = 0; i < kPicked; ++i) {
            const int k = i * kStep;
            const float g = geo(f, i);
            avg[k] = (avg[k] * 6.0f + g) / 7.0f;
            const float o = std::clamp(std::max(g - avg[k], 0.0f) / fluxNorm, 0.0f, 1.62f);
            values.push_back(loudness(g, o));
        }
    const float loudNorm = std::max(percentile985(values), 1e-6f);

    sh.peakX = peakX;
    sh.peakY = peakY;
    sh.fluxNorm = fluxNorm;
    sh.loudNorm = loudNorm;
    sh.meanPeak = 0.5f * peakY + 0.5f * peakX;
}

bool runFrames(SynthesisFrameFn frame, const Shared& sh, Channel& left, Channel& right,
               const ProgressFn* progress, int threads, size_t first = 0, size_t end = SIZE_MAX) {
    const size_t D = std::min(sh.frames, end);
    const int total = static_cast<int>(std::min<size_t>(D, INT32_MAX));
    auto report = [&](size_t done) {
        return !(progress && *progress) ||
               (*progress)(static_cast<int>(std::min<size_t>(done, INT32_MAX)), total);
    };

    if (threads >= 2 && D > 1) {
        std::atomic<bool> stop{false};
        std::thread worker;
        try {
            worker = startWorker([frame, &sh, &right, &stop, first, D] {
                for (size_t t = first; t < D && !stop.load(std::memory_order_relaxed); ++t)
                    frame(sh, right, t, frameScalars(sh, t));
            });
        } catch (const std::system_error&) {
            return runFrames(frame, sh, left, right, progress, 1, first, end);
        }
        // Stops and joins the worker however this scope is left (a progress report may throw).
        struct JoinOnExit {
            std::thread& worker;
            std::atomic<bool>& stop;
            ~JoinOnExit() {
                if (!worker.joinable()) return;
                stop.store(true, std::memory_order_relaxed);
                worker.join();
            }
        };
        bool completed = true;
        {
            JoinOnExit guard{worker, stop};
            for (size_t t = first; t < D; ++t) {
                frame(sh, left, t, frameScalars(sh, t));
                if (!report(t + 1)) {
                    completed = false;
                    break;
                }
            }
            if (completed) {
                // Let the worker finish its frames: only a stop request may cut it short.
                worker.join();
            }
        }
        return completed;
    }
    for (size_t t = first; t < D; ++t) {
        const FrameScalars fs = frameScalars(sh, t);
        frame(sh, left, t, fs);
        frame(sh, right, t, fs);
        if (!report(t + 1)) return false;
    }
    return true;
}

// The widest form simdLevel() allows. Same bits at every width.
const SynthesisLanes& synthesisLanes() {
    return forSimdLevel(kSynthesisLanes4, kSynthesisLanes8, kSynthesisLanes16);
}

SynthesisFrameFn vectorFrame() { return synthesisLanes().frame; }

// Divides by the window-square sum where it is above 1e-5. Where a single, barely-weighted
// frame covers a sample (the two ends), the squared window is tiny and the untapered
// re-shaped frame would be boosted up to ~300x; the floor of 0.1 leaves the steady state
// (sum 1.5) untouched.
void normaliseByWindowSum(float* left, float* right, const float* windowSum, size_t n) {
    splitInTwo(n, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const float ws = windowSum[i];
            if (ws > 1e-5f) {
                const float d = std::max(ws, 0.1f);
                left[i] /= d;
                right[i] /= d;
            }
        }
    });
}

} // namespace

float fmodExact(float x, float y) {
    const float xs[4] = {x, x, x, x}, ys[4] = {y, y, y, y};
    float r[4];
    kSynthesisLanes4.fmod(xs, ys, r, 4);
    return r[0];
}

void fmodExactArray(const float* x, const float* y, float* out, size_t n) {
    const SynthesisLanes& lanes = synthesisLanes();
    const size_t whole = n / static_cast<size_t>(lanes.lanes) * static_cast<size_t>(lanes.lanes);
    lanes.fmod(x, y, out, whole);
    for (size_t i = whole; i < n; ++i) out[i] = fmodExact(x[i], y[i]);
}

namespace {

// The per-call statistics and constants of a synthesis of x with y (n >= 2048 samples).
void setUpShared(Shared& sh, PluginInstance& inst, NeuralAligner& aligner, const AudioTrack& x,
                 const AudioTrack& y, size_t n, float alpha, bool calmIntro) {
    sh.inst = &inst;
    sh.aligner = &aligner;
    sh.frames = (n - kFftSize) / kHopSize + 1;
    sh.calm = calmIntro;
    sh.aPrime = std::clamp(alpha, 0.1f, 0.9f);
    // Hops in 14 s, at most half the frames.
    sh.introFrames = std::min<int64_t>(
        static_cast<int64_t>(sh.frames / 2),
        static_cast<int64_t>(std::floor(static_cast<double>(x.sampleRate) * 14.0 * 0.001953125)));
    analyse(sh, x, y);

    sh.prof.assign(static_cast<size_t>(kProfileCount) * kPadBins, 0.0f);
    for (int i = 0; i < kProfileCount; ++i)
        std::copy(aligner.profile(i), aligner.profile(i) + kBins,
                  sh.prof.begin() + static_cast<std::ptrdiff_t>(i) * kPadBins);
    sh.cL.assign(kPadBins, 0.0f);
    sh.maskLow.assign(kPadBins, 0.0f);
    sh.maskMid.assign(kPadBins, 0.0f);
    sh.maskIntroBins.assign(kPadBins, 0.0f);
    const float sr = static_cast<float>(x.sampleRate);
    for (int k = 0; k < kBins; ++k) {
        sh.cL[k] =
            1.0f / (1.0f + std::exp(-(sr * 0.5f * static_cast<float>(k) * 0.0009765625f - 150.0f) *
                                    0.03125f));
        sh.maskLow[k] = k < 8 ? 1.0f : 0.0f;
        sh.maskMid[k] = (k >= 9 && k <= 194) ? 1.0f : 0.0f;
        sh.maskIntroBins[k] = k < 10 ? 1.0f : 0.0f;
    }
}

size_t commonLength(const AudioTrack& x, const AudioTrack& y) {
    return std::min(std::min(x.left.size(), x.right.size()),
                    std::min(y.left.size(), y.right.size()));
}

// The whole synthesis on a prepared Shared: every frame, normalised, into output.
bool synthesizeWith(Shared& sh, NeuralAligner& aligner, const AudioTrack& x, const AudioTrack& y,
                    size_t n, AudioTrack& output, const ProgressFn* progress, int threads,
                    SynthesisFrameFn frame) {
    AudioTrack result;
    assignTrack(result, n, x.sampleRate);
    std::vector<float> windowSum;
    assignTrackChannel(windowSum, n);
    Channel left(sh.aPrime), right(sh.aPrime);
    left.srcX = x.left.data();
    left.srcY = y.left.data();
    left.out = result.left.data();
    left.windowSum = windowSum.data();
    left.side = 1.0f;
    right.srcX = x.right.data();
    right.srcY = y.right.data();
    right.out = result.right.data();
    right.side = -1.0f;

    if (!runFrames(frame, sh, left, right, progress, threads)) {
        std::fill(result.left.begin(), result.left.end(), 0.0f);
        std::fill(result.right.begin(), result.right.end(), 0.0f);
        output = std::move(result);
        return false;
    }
    // The last kernel call of the sequential order is the right channel's last frame.
    std::copy(right.hidden, right.hidden + kHidden, aligner.hidden);
    normaliseByWindowSum(result.left.data(), result.right.data(), windowSum.data(), n);
    recycleTrackChannel(windowSum);
    recycleTrack(output); // may be one of the inputs, no longer read
    output = std::move(result);
    return true;
}

} // namespace

bool synthesizeSpectralWith(SynthesisFrameFn frame, PluginInstance& inst, NeuralAligner& aligner,
                            const AudioTrack& x, const AudioTrack& y, float alpha, bool calmIntro,
                            AudioTrack& output, const ProgressFn* progress, int threads) {
    const size_t n = commonLength(x, y);
    if (n < static_cast<size_t>(kFftSize)) {
        // Built aside and moved in, so that output may be one of the inputs.
        AudioTrack result;
        assignTrack(result, n, x.sampleRate);
        output = std::move(result);
        return true;
    }
    Shared sh;
    setUpShared(sh, inst, aligner, x, y, n, alpha, calmIntro);
    return synthesizeWith(sh, aligner, x, y, n, output, progress, threads, frame);
}

bool synthesizeSpectral(PluginInstance& inst, NeuralAligner& aligner, const AudioTrack& x,
                        const AudioTrack& y, float alpha, bool calmIntro, AudioTrack& output,
                        const ProgressFn* progress, int threads) {
    return synthesizeSpectralWith(vectorFrame(), inst, aligner, x, y, alpha, calmIntro, output,
                                  progress, threads);
}

std::vector<std::vector<float>> relayOwnershipCurves(int trackCount, size_t n, int sampleRate) {
    if (trackCount <= 0) return {};
    std::vector<std::vector<float>> curves(static_cast<size_t>(trackCount));
    for (auto& c : curves) assignTrackChannel(c, n);
    // A non-positive rate would give empty segments and never finish.
    const size_t segLen = std::max<int64_t>(static_cast<int64_t>(sampleRate) * 10, 1);
    const int64_t fade = static_cast<int64_t>(std::floor(static_cast<double>(sampleRate) * 1.5));
    for (size_t j = 0; j * segLen < n; ++j) {
        std::vector<float>& c = curves[j % static_cast<size_t>(trackCount)];
        std::fill(c.begin() + static_cast<std::ptrdiff_t>(j * segLen),
                  c.begin() + static_cast<std::ptrdiff_t>(std::min((j + 1) * segLen, n)), 1.0f);
    }
    if (fade > 16 && n > 0) {
        const size_t h = static_cast<size_t>(fade / 2);
        // Centred moving average whose window shrinks at the ends; running sum in double.
        auto smooth = [n, h](const std::vector<float>& in, std::vector<float>& out) {
            double sum = 0.0;
            size_t lo = 0, hi = 0; // the sum covers in[lo, hi)
            for (size_t i = 0; i < n; ++i) {
                const size_t wantLo = i >= h ? i - h : 0;
                const size_t wantHi = std::min(i + h, n - 1) + 1;
                while (hi < wantHi) sum += in[hi++];
                while (lo < wantLo) sum -= in[lo++];
                out[i] = static_cast<float>(sum / static_cast<double>(wantHi - wantLo));
            }
        };
        // Curves first, first + stride, ...: each curve is smoothed on its own, so the curves
        // split between the two cores.
        auto smoothEvery = [&](size_t first, size_t stride) {
            if (first >= curves.size()) return;
            std::vector<float> tmp;
            assignTrackChannel(tmp, n);
            for (size_t k = first; k < curves.size(); k += stride) {
                smooth(curves[k], tmp);
                smooth(tmp, curves[k]);
            }
            recycleTrackChannel(tmp);
        };
        if (curves.size() >= 2 && n >= kParallelMinLength)
            runBoth([&] { smoothEvery(0, 2); }, [&] { smoothEvery(1, 2); });
        else
            smoothEvery(0, 1);
    }
    splitInTwo(n, [&curves](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            float s = 0.0f;
            for (const auto& c : curves) s += c[i];
            const float d = 1e-8f + s;
            for (auto& c : curves) c[i] /= d;
        }
    });
    return curves;
}

namespace {

float relayPulse(size_t i, float srf) {
    return 0.84f +
           0.16280103f * (0.72f + 0.28f *
                                      (std::cos(6.2831855f * (static_cast<float>(i) / srf + 1.0f) /
                                                1.1111112f) +
                                       1.0f) *
                                      0.5f);
}

size_t relayLength(const std::vector<AudioTrack>& tracks) {
    size_t n = tracks.empty() ? 0 : SIZE_MAX;
    for (const AudioTrack& t : tracks) n = std::min({n, t.left.size(), t.right.size()});
    return n;
}

void mixRelay(const std::vector<AudioTrack>& tracks, const std::vector<std::vector<float>>& gains,
              size_t n, AudioTrack& lead, AudioTrack& partner) {
    const size_t K = tracks.size();
    const int sr = K ? tracks[0].sampleRate : 44100;
    // Every sample below is written: arrays that already have the room are reused as they are.
    sizeTrack(lead, n, sr);
    sizeTrack(partner, n, sr); // its rate is never read
    if (K == 0) return;
    const float srf = static_cast<float>(sr);
    splitInTwo(n, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const float pulse = relayPulse(i, srf);
            float pl = 0.0f, pr = 0.0f, ql = 0.0f, qr = 0.0f;
            for (size_t k = 0; k < K; ++k) {
                const float gk = gains[k][i];
                const AudioTrack& own = tracks[k];
                const AudioTrack& next = tracks[(k + 1) % K];
                pl += gk * own.left[i] * pulse;
                pr += gk * own.right[i] * pulse;
                ql += gk * next.left[i];
                qr += gk * next.right[i];
            }
            lead.left[i] = pl;
            lead.right[i] = pr;
            partner.left[i] = ql;
            partner.right[i] = qr;
        }
    });
}

// One switch of the relay: samples [a, b), where no track owns the mix alone, the owner
// before it and the one after, and the later owner's share of the two, per sample.
struct RelaySwitch {
    size_t a = 0, b = 0;
    size_t owners[2] = {0, 0};
    std::vector<float> share;
};

// The switches, taken from the ownership curves so that the curves themselves (a track-sized
// array each) need not outlive the mixes.
std::vector<RelaySwitch> findRelaySwitches(const std::vector<std::vector<float>>& gains, size_t n,
                                           int sampleRate) {
    const size_t K = gains.size();
    std::vector<RelaySwitch> switches;
    if (K < 2) return switches;
    const size_t segLen = static_cast<size_t>(std::max<int64_t>(int64_t(sampleRate) * 10, 1));
    auto inSwitch = [&](size_t i) {
        for (size_t k = 0; k < K; ++k)
            if (gains[k][i] == 1.0f) return false;
        return true;
    };
    for (size_t a = 0; a < n;) {
        if (!inSwitch(a)) {
            ++a;
            continue;
        }
        RelaySwitch sw;
        sw.a = a;
        sw.b = a;
        while (sw.b < n && inSwitch(sw.b)) ++sw.b;
        const size_t j = ((sw.a + sw.b) / 2 + segLen / 2) / segLen; // the segment switched to
        sw.owners[0] = (j + K - 1) % K;
        sw.owners[1] = j % K;
        sw.share.resize(sw.b - sw.a);
        for (size_t i = sw.a; i < sw.b; ++i) {
            const float gp = gains[sw.owners[0]][i], gn = gains[sw.owners[1]][i];
            sw.share[i - sw.a] = gp + gn > 0.0f ? gn / (gp + gn) : 0.5f;
        }
        a = sw.b;
        switches.push_back(std::move(sw));
    }
    return switches;
}

// Around a switch the lead and the partner carry the same songs in similar shares (at its
// middle, with two tracks, the very same mix), and the fusion of a signal with itself drives
// its loudness and lift terms to their limits: a broadband swell, 8 to 12 dB above 5 kHz on
// real songs. There the fused signal is taken from the two pairs the switch joins, each owner
// fused with its own partner as inside its segment, cross-faded by the ownership curves.
// Same statistics as the whole synthesis; each pair's state starts fresh 0.5 s before it is
// needed, and a pair is made only where its share is above 1 % (the other stands in there).
// Returns false when a stop was asked for (progress answers false) before a switch.
bool fuseSwitchesByPair(const Shared& whole, const std::vector<AudioTrack>& tracks,
                        const std::vector<RelaySwitch>& switches, size_t n, AudioTrack& fused,
                        const ProgressFn* progress, int threads, SynthesisFrameFn frame) {
    const size_t K = tracks.size();
    if (K < 2 || n < static_cast<size_t>(kFftSize)) return true;
    // The frames are all done: a switch reports them so, which also asks about a stop.
    const int total = static_cast<int>(std::min<size_t>(whole.frames, INT32_MAX));
    auto carryOn = [&] { return !(progress && *progress) || (*progress)(total, total); };
    const int sr = tracks[0].sampleRate;
    const float srf = static_cast<float>(sr);
    const size_t warm = static_cast<size_t>(std::max(sr, 2)) / 2;
    Shared sh = whole;
    for (const RelaySwitch& sw : switches) {
        if (!carryOn()) return false;
        // Where each pair counts: the earlier owner until its share falls under 1 %, the
        // later one from where its share passes 1 %.
        size_t need[2][2] = {{sw.a, sw.a}, {sw.b, sw.b}};
        for (size_t i = sw.a; i < sw.b; ++i)
            if (sw.share[i - sw.a] < 0.99f) need[0][1] = i + 1;
        for (size_t i = sw.b; i > sw.a; --i)
            if (sw.share[i - 1 - sw.a] > 0.01f) need[1][0] = i - 1;
        AudioTrack pairOut[2];
        size_t base[2] = {0, 0};
        for (int o = 0; o < 2; ++o) {
            const size_t from = need[o][0], to = need[o][1];
            if (from >= to) continue;
            const size_t t0 = from > warm + kFftSize ? (from - warm - kFftSize) / kHopSize : 0;
            const size_t t1 = std::min(sh.frames, (to - 1) / kHopSize + 1);
            if (t1 <= t0) continue;
            const size_t s0 = t0 * kHopSize;
            const size_t len = std::min(n, (t1 - 1) * kHopSize + kFftSize) - s0;
            const AudioTrack& own = tracks[sw.owners[o]];
            const AudioTrack& next = tracks[(sw.owners[o] + 1) % K];
            std::vector<float> xl(len), xr(len), windowSum(len, 0.0f);
            for (size_t i = 0; i < len; ++i) {
                const float pulse = relayPulse(s0 + i, srf);
                xl[i] = own.left[s0 + i] * pulse;
                xr[i] = own.right[s0 + i] * pulse;
            }
            pairOut[o].left.assign(len, 0.0f);
            pairOut[o].right.assign(len, 0.0f);
            Channel left(sh.aPrime), right(sh.aPrime);
            left.srcX = xl.data();
            left.srcY = next.left.data() + s0;
            left.out = pairOut[o].left.data();
            left.windowSum = windowSum.data();
            left.base = s0;
            left.side = 1.0f;
            right.srcX = xr.data();
            right.srcY = next.right.data() + s0;
            right.out = pairOut[o].right.data();
            right.base = s0;
            right.side = -1.0f;
            runFrames(frame, sh, left, right, nullptr, threads, t0, t1);
            normaliseByWindowSum(pairOut[o].left.data(), pairOut[o].right.data(), windowSum.data(),
                                 len);
            base[o] = s0;
        }
        // The whole switch from the pairs: even a small overlap of the two mixes swells. At
        // its edges, where the curves are within a hair of 0 and 1 and the pairs are what the
        // whole synthesis fuses, 50 ms ramps join the two.
        const size_t ramp = std::max<size_t>(static_cast<size_t>(sr) / 20, 1);
        for (size_t i = sw.a; i < sw.b; ++i) {
            const bool have0 = i >= need[0][0] && i < need[0][1];
            const bool have1 = i >= need[1][0] && i < need[1][1];
            if (!have0 && !have1) continue;
            const float share = have0 && have1 ? sw.share[i - sw.a] : (have1 ? 1.0f : 0.0f);
            const float l0 = have0 ? pairOut[0].left[i - base[0]] : 0.0f;
            const float r0 = have0 ? pairOut[0].right[i - base[0]] : 0.0f;
            const float l1 = have1 ? pairOut[1].left[i - base[1]] : 0.0f;
            const float r1 = have1 ? pairOut[1].right[i - base[1]] : 0.0f;
            const size_t edge = std::min(i - sw.a + 1, sw.b - i);
            const float w =
                edge >= ramp ? 1.0f : static_cast<float>(edge) / static_cast<float>(ramp);
            const float pl = (1.0f - share) * l0 + share * l1;
            const float pr = (1.0f - share) * r0 + share * r1;
            fused.left[i] = (1.0f - w) * fused.left[i] + w * pl;
            fused.right[i] = (1.0f - w) * fused.right[i] + w * pr;
        }
    }
    return true;
}

} // namespace

void relayMixes(const std::vector<AudioTrack>& tracks, AudioTrack& lead, AudioTrack& partner) {
    const size_t n = relayLength(tracks);
    const int sr = tracks.empty() ? 44100 : tracks[0].sampleRate;
    auto gains = relayOwnershipCurves(static_cast<int>(tracks.size()), n, sr);
    mixRelay(tracks, gains, n, lead, partner);
    for (auto& c : gains) recycleTrackChannel(c);
}

bool synthesizeRelay(PluginInstance& inst, NeuralAligner& aligner,
                     const std::vector<AudioTrack>& tracks, float alpha, bool calmIntro,
                     AudioTrack& output, const ProgressFn* progress, int threads) {
    if (tracks.size() < 2) return true;
    const size_t n = relayLength(tracks);
    const int sr = tracks[0].sampleRate;
    auto gains = relayOwnershipCurves(static_cast<int>(tracks.size()), n, sr);
    AudioTrack lead, partner;
    mixRelay(tracks, gains, n, lead, partner);
    const std::vector<RelaySwitch> switches = findRelaySwitches(gains, n, sr);
    for (auto& c : gains) recycleTrackChannel(c);

    // The partner's arrays are done with once the synthesis ends: they take the fused
    // result, which is then blended with the lead in place (n samples, zeros when stopped).
    AudioTrack fused = std::move(partner);
    bool completed;
    if (n < static_cast<size_t>(kFftSize)) {
        completed = synthesizeSpectral(inst, aligner, lead, fused, std::max(alpha, 0.62f),
                                       calmIntro, fused, progress, threads);
    } else {
        Shared sh;
        setUpShared(sh, inst, aligner, lead, fused, n, std::max(alpha, 0.62f), calmIntro);
        completed =
            synthesizeWith(sh, aligner, lead, fused, n, fused, progress, threads, vectorFrame());
        if (completed)
            completed = fuseSwitchesByPair(sh, tracks, switches, n, fused, progress, threads,
                                           vectorFrame());
        if (!completed) {
            std::fill(fused.left.begin(), fused.left.end(), 0.0f);
            std::fill(fused.right.begin(), fused.right.end(), 0.0f);
        }
    }
    fused.sampleRate = sr;
    if (completed)
        splitInTwo(n, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                fused.left[i] = 0.52f * fused.left[i] + 0.48f * lead.left[i];
                fused.right[i] = 0.52f * fused.right[i] + 0.48f * lead.right[i];
            }
        });
    recycleTrack(lead);
    output = std::move(fused);
    return completed;
}

} // namespace loom
