#include "render/conform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "dsp/vector_math.h"
#include "plugin/plugin_instance.h"
#include "audio_io/track_buffers.h"

namespace loom {

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr uint64_t kHop = 512;
constexpr uint64_t kRing = 4096; // holds one frame plus everything not yet emitted
constexpr uint64_t kRingMask = kRing - 1;

constexpr double kPiD = 3.14159265358979323846;
constexpr double kTwoPiD = 6.28318530717958647692;

// Where the processed samples of one channel go: straight into the output, or through the
// linear resampler that turns the extra stretch into a pitch change. Fed one stretched
// sample at a time, in order; keeps only the last two.
struct Sink {
    float* dst = nullptr;
    uint64_t need = 0;     // samples of the processed signal that the output uses
    uint64_t produced = 0;
    bool resample = false;
    uint64_t stretchedLen = 0; // L_out
    uint64_t divisor = 1;      // D = max(M − 1, 1)
    uint64_t index = 0;        // index of the next stretched sample
    float prev = 0.0f, cur = 0.0f;

    bool done() const { return produced >= need; }

    void push(float v) {
        const uint64_t s = index++;
        if (!resample) {
            if (produced < need) dst[produced++] = v;
            return;
        }
        prev = cur;
        cur = v;
        while (produced < need) {
            const uint64_t k = produced;
            // Exact in double: k·(L_out − 1) stays far below 2^53.
            const double pos = static_cast<double>(k * (stretchedLen - 1)) /
                               static_cast<double>(divisor);
            const uint64_t i = static_cast<uint64_t>(pos);
            const uint64_t i1 = std::min(i + 1, stretchedLen - 1);
            if (i1 > s) break;
            // Outputs leave as soon as their right neighbour arrives, so i is s − 1 or s.
            const float xi = i == s ? cur : prev;
            const float phi = static_cast<float>(pos - static_cast<double>(i));
            dst[produced++] = (1.0f - phi) * xi + phi * cur;
        }
    }
};

struct Plan {
    int32_t shift = 0;       // e, semitones
    float pitch = 1.0f;      // p
    bool vocoder = false;
    uint64_t frames = 0;     // K analysis frames
    uint64_t synthFrames = 0; // G
    uint64_t stretchedLen = 0; // L_out
    uint64_t length = 0;     // m, the processed signal's length
};

// Shared by both channel workers: the caller's stop check, asked under a lock.
struct StopState {
    const StopCheck* check = nullptr;
    std::mutex mutex;
    std::atomic<bool> stopped{false};
    bool poll() {
        if (stopped.load(std::memory_order_relaxed)) return true;
        if (!check || !*check) return false;
        std::lock_guard<std::mutex> lock(mutex);
        if ((*check)()) stopped.store(true, std::memory_order_relaxed);
        return stopped.load(std::memory_order_relaxed);
    }
};

constexpr int kPaddedBins = 1032; // 1025 bins rounded up to whole eight-lane groups

// Phase wrap of the vocoder, fmod(x + π, 2π) lifted by 2π when negative, minus π, written as
// conditional whole turns. For the argument ranges below each step is exact, so this equals
// the fmod form bit for bit (the streaming-versus-reference test checks it on real material);
// surplus steps are no-ops.
inline __m128d wrapPhasePd(__m128d x) {
    const __m128d turn = _mm_set1_pd(kTwoPiD), zero = _mm_setzero_pd();
    __m128d w = _mm_add_pd(x, _mm_set1_pd(kPiD));
    for (int r = 0; r < 2; ++r)
        w = _mm_sub_pd(w, _mm_and_pd(_mm_cmpge_pd(w, turn), turn));
    for (int r = 0; r < 3; ++r)
        w = _mm_add_pd(w, _mm_and_pd(_mm_cmplt_pd(w, zero), turn));
    return _mm_sub_pd(w, _mm_set1_pd(kPiD));
}
inline __m128 wrapPhasePs(__m128 x) {
    const __m128 turn = _mm_set1_ps(kTwoPi), zero = _mm_setzero_ps();
    __m128 w = _mm_add_ps(x, _mm_set1_ps(kPi));
    for (int r = 0; r < 3; ++r)
        w = _mm_sub_ps(w, _mm_and_ps(_mm_cmpge_ps(w, turn), turn));
    for (int r = 0; r < 2; ++r)
        w = _mm_add_ps(w, _mm_and_ps(_mm_cmplt_ps(w, zero), turn));
    return _mm_sub_ps(w, _mm_set1_ps(kPi));
}

// Eight-lane forms for machines with AVX2, chosen at run time: atan2Ps8 and sinCosPs8 come
// from vector_math.h (the same operations per lane as the four-lane forms, so both widths give
// the same bits); the wraps below are the four-lane ones above on wider registers.
#define LOOM_AVX2 __attribute__((target("avx2")))

LOOM_AVX2 inline __m256d wrapPhasePd4(__m256d x) {
    const __m256d turn = _mm256_set1_pd(kTwoPiD), zero = _mm256_setzero_pd();
    __m256d w = _mm256_add_pd(x, _mm256_set1_pd(kPiD));
    for (int r = 0; r < 2; ++r)
        w = _mm256_sub_pd(w, _mm256_and_pd(_mm256_cmp_pd(w, turn, _CMP_GE_OQ), turn));
    for (int r = 0; r < 3; ++r)
        w = _mm256_add_pd(w, _mm256_and_pd(_mm256_cmp_pd(w, zero, _CMP_LT_OQ), turn));
    return _mm256_sub_pd(w, _mm256_set1_pd(kPiD));
}
LOOM_AVX2 inline __m256 wrapPhasePs8(__m256 x) {
    const __m256 turn = _mm256_set1_ps(kTwoPi), zero = _mm256_setzero_ps();
    __m256 w = _mm256_add_ps(x, _mm256_set1_ps(kPi));
    for (int r = 0; r < 3; ++r)
        w = _mm256_sub_ps(w, _mm256_and_ps(_mm256_cmp_ps(w, turn, _CMP_GE_OQ), turn));
    for (int r = 0; r < 2; ++r)
        w = _mm256_add_ps(w, _mm256_and_ps(_mm256_cmp_ps(w, zero, _CMP_LT_OQ), turn));
    return _mm256_sub_ps(w, _mm256_set1_ps(kPi));
}

// Magnitude and phase of bins 0 .. kPaddedBins − 1.
LOOM_AVX2 void analyseBinsAvx2(const float* re, const float* im, float* mag, float* ph) {
    for (int b = 0; b < kPaddedBins; b += 8) {
        const __m256 r = _mm256_loadu_ps(re + b), i = _mm256_loadu_ps(im + b);
        _mm256_storeu_ps(mag + b, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(r, r),
                                                               _mm256_mul_ps(i, i))));
        _mm256_storeu_ps(ph + b, atan2Ps8(i, r));
    }
}
void analyseBinsSse2(const float* re, const float* im, float* mag, float* ph) {
    for (int b = 0; b < kPaddedBins; b += 4) {
        const __m128 r = _mm_loadu_ps(re + b), i = _mm_loadu_ps(im + b);
        _mm_storeu_ps(mag + b, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i))));
        _mm_storeu_ps(ph + b, atan2Ps(i, r));
    }
}

// One synthesis frame's bins: interpolated magnitude, advanced accumulator (when advance),
// and the spectrum into re/im.
struct FrameBins {
    const float* magLo;
    const float* magHi;
    const float* phLo;
    const float* phHi;
    float* acc;
    float* re;
    float* im;
    float f;
    bool advance;
};

LOOM_AVX2 void synthBinsAvx2(const FrameBins& fb) {
    // Expected advance per hop reduced modulo 2π, (b mod 4)·π/2, for bins 8g .. 8g + 7.
    const __m256d omega = _mm256_set_pd(3.0 * kPiD / 2.0, kPiD, kPiD / 2.0, 0.0);
    const __m128 omegaHalf = _mm256_cvtpd_ps(omega);
    const __m256 omegaF = _mm256_insertf128_ps(_mm256_castps128_ps256(omegaHalf), omegaHalf, 1);
    const __m256 wLo = _mm256_set1_ps(1.0f - fb.f), wHi = _mm256_set1_ps(fb.f);
    for (int b = 0; b < kPaddedBins; b += 8) {
        const __m256 mag = _mm256_add_ps(_mm256_mul_ps(wLo, _mm256_loadu_ps(fb.magLo + b)),
                                         _mm256_mul_ps(wHi, _mm256_loadu_ps(fb.magHi + b)));
        __m256 acc = _mm256_loadu_ps(fb.acc + b);
        if (fb.advance) {
            const __m128 hiA = _mm_loadu_ps(fb.phHi + b), loA = _mm_loadu_ps(fb.phLo + b);
            const __m128 hiB = _mm_loadu_ps(fb.phHi + b + 4), loB = _mm_loadu_ps(fb.phLo + b + 4);
            const __m256d dA = _mm256_sub_pd(
                _mm256_sub_pd(_mm256_cvtps_pd(hiA), _mm256_cvtps_pd(loA)), omega);
            const __m256d dB = _mm256_sub_pd(
                _mm256_sub_pd(_mm256_cvtps_pd(hiB), _mm256_cvtps_pd(loB)), omega);
            const __m256 w = _mm256_insertf128_ps(
                _mm256_castps128_ps256(_mm256_cvtpd_ps(wrapPhasePd4(dA))),
                _mm256_cvtpd_ps(wrapPhasePd4(dB)), 1);
            acc = wrapPhasePs8(_mm256_add_ps(acc, _mm256_add_ps(w, omegaF)));
            _mm256_storeu_ps(fb.acc + b, acc);
        }
        __m256 sn, cs;
        sinCosPs8(acc, &sn, &cs);
        _mm256_storeu_ps(fb.re + b, _mm256_mul_ps(mag, cs));
        _mm256_storeu_ps(fb.im + b, _mm256_mul_ps(mag, sn));
    }
}

void synthBinsSse2(const FrameBins& fb) {
    const __m128d omegaA = _mm_set_pd(kPiD / 2.0, 0.0);
    const __m128d omegaB = _mm_set_pd(3.0 * kPiD / 2.0, kPiD);
    const __m128 omegaF = _mm_movelh_ps(_mm_cvtpd_ps(omegaA), _mm_cvtpd_ps(omegaB));
    const __m128 wLo = _mm_set1_ps(1.0f - fb.f), wHi = _mm_set1_ps(fb.f);
    for (int b = 0; b < kPaddedBins; b += 4) {
        const __m128 mag = _mm_add_ps(_mm_mul_ps(wLo, _mm_loadu_ps(fb.magLo + b)),
                                      _mm_mul_ps(wHi, _mm_loadu_ps(fb.magHi + b)));
        __m128 acc = _mm_loadu_ps(fb.acc + b);
        if (fb.advance) {
            const __m128 hi = _mm_loadu_ps(fb.phHi + b), lo = _mm_loadu_ps(fb.phLo + b);
            const __m128d dA = _mm_sub_pd(_mm_sub_pd(_mm_cvtps_pd(hi), _mm_cvtps_pd(lo)), omegaA);
            const __m128d dB = _mm_sub_pd(_mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(hi, hi)),
                                                     _mm_cvtps_pd(_mm_movehl_ps(lo, lo))),
                                          omegaB);
            const __m128 w = _mm_movelh_ps(_mm_cvtpd_ps(wrapPhasePd(dA)),
                                           _mm_cvtpd_ps(wrapPhasePd(dB)));
            acc = wrapPhasePs(_mm_add_ps(acc, _mm_add_ps(w, omegaF)));
            _mm_storeu_ps(fb.acc + b, acc);
        }
        __m128 sn, cs;
        sinCosPs(acc, &sn, &cs);
        _mm_storeu_ps(fb.re + b, _mm_mul_ps(mag, cs));
        _mm_storeu_ps(fb.im + b, _mm_mul_ps(mag, sn));
    }
}

std::atomic<bool> wideLanesAllowed{true};

bool useAvx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available && wideLanesAllowed.load(std::memory_order_relaxed);
}

// One channel through the phase vocoder, streaming: analysis frames are computed when the
// synthesis first reaches them and only the two it interpolates between are kept; the
// overlap-add lives in a ring and each sample leaves as soon as no later frame touches it.
// Same arithmetic, in the same order, as holding every frame and the whole output.
// Per-bin math runs four bins at a time with the lane functions of vector_math.h (SSE2, no
// contraction, so every machine computes the same bits).
class ChannelVocoder {
public:
    ChannelVocoder(const PluginInstance& inst, const float* x, const Plan& plan)
        : inst_(inst), x_(x), plan_(plan) {
        for (int u = 0; u < kFftSize; ++u) hannSq_[u] = inst.hannWindow[u] * inst.hannWindow[u];
    }

    // Returns false when the stop check asked to abandon.
    bool run(Sink& sink, StopState& stop) {
        const uint64_t K = plan_.frames, G = plan_.synthFrames, L = plan_.stretchedLen;
        uint64_t emitted = 0;
        for (uint64_t j = 0; j < G && !sink.done(); ++j) {
            if (stop.poll()) return false;
            synthesizeFrame(j, K, G);
            // Nothing before the next frame's start changes any more.
            const uint64_t finalUpTo = j + 1 < G ? kHop * (j + 1) : L;
            for (; emitted < finalUpTo && !sink.done(); ++emitted) {
                const uint64_t slot = emitted & kRingMask;
                float v = ringOut_[slot];
                const float w = ringSum_[slot];
                if (w > 0.00001f) v /= w;
                // Free the slot for the sample kRing further on.
                ringOut_[slot] = 0.0f;
                ringSum_[slot] = 0.0f;
                sink.push(v);
            }
        }
        return true;
    }

private:
    void analyse(uint64_t k, float* mag, float* ph) {
        const float* src = x_ + kHop * k;
        for (int i = 0; i < kFftSize; ++i) {
            re_[i] = src[i] * inst_.hannWindow[i];
            im_[i] = 0.0f;
        }
        fft2048(inst_, re_, im_, false);
        // Bins past 1024 are padding (values of the upper half); never used.
        if (avx2_)
            analyseBinsAvx2(re_, im_, mag, ph);
        else
            analyseBinsSse2(re_, im_, mag, ph);
    }

    // Makes frames i and i + 1 the cached pair; the synthesis position never moves back.
    void ensureFrames(uint64_t i) {
        if (lo_ == static_cast<int64_t>(i) && hi_ == static_cast<int64_t>(i) + 1) return;
        if (hi_ == static_cast<int64_t>(i)) {
            std::swap(magLo_, magHi_);
            std::swap(phLo_, phHi_);
        } else {
            analyse(i, magLo_, phLo_);
        }
        analyse(i + 1, magHi_, phHi_);
        lo_ = static_cast<int64_t>(i);
        hi_ = static_cast<int64_t>(i) + 1;
    }

    void synthesizeFrame(uint64_t j, uint64_t K, uint64_t G) {
        const float pos = static_cast<float>(K - 2) * static_cast<float>(j) /
                          static_cast<float>(G - 1);
        int64_t iSigned = static_cast<int64_t>(pos);
        iSigned = std::max<int64_t>(0, std::min<int64_t>(iSigned, static_cast<int64_t>(K) - 2));
        const uint64_t i = static_cast<uint64_t>(iSigned);
        const float f = pos - static_cast<float>(i);
        ensureFrames(i);
        if (j == 0) std::copy(phLo_, phLo_ + kPaddedBins, acc_);

        // Deviation from the expected advance, in double: in float, subtracting an advance of
        // up to 1600 rad would leave a random phase walk of ~1e-4 rad per hop in the upper
        // bins (a rising noise skirt around treble partials). The accumulator is kept
        // wrapped: unbounded, a float accumulator loses the phase in high bins. The expected
        // advance b·2π·512/2048 reduced modulo 2π is (b mod 4)·π/2.
        const FrameBins fb{magLo_, magHi_, phLo_, phHi_, acc_, re_, im_, f, j > 0};
        if (avx2_)
            synthBinsAvx2(fb);
        else
            synthBinsSse2(fb);
        // The mirror also overwrites the padding bins 1025..1031.
        for (int b = 1; b < kFftHalf; ++b) {
            re_[kFftSize - b] = re_[b];
            im_[kFftSize - b] = -im_[b];
        }
        im_[0] = 0.0f;
        im_[kFftHalf] = 0.0f;
        fft2048(inst_, re_, im_, true);

        // Frames start on multiples of 512, so a frame is at most two runs of the ring.
        const size_t start = static_cast<size_t>((kHop * j) & kRingMask);
        const size_t first = std::min<size_t>(kFftSize, kRing - start);
        overlapAdd(start, 0, first);
        overlapAdd(0, first, kFftSize);
    }

    // Adds h[u]·y[u] and h[u]² for u in [from, to) into the ring from slot `slot` on.
    void overlapAdd(size_t slot, size_t from, size_t to) {
        float* out = ringOut_ + slot;
        float* sum = ringSum_ + slot;
        const float* h = inst_.hannWindow + from;
        const float* h2 = hannSq_ + from;
        const float* y = re_ + from;
        for (size_t u = 0; u < to - from; ++u) {
            out[u] += h[u] * y[u];
            sum[u] += h2[u];
        }
    }

    const PluginInstance& inst_;
    const float* x_;
    Plan plan_;
    float bins_[5][kPaddedBins] = {};
    float* magLo_ = bins_[0];
    float* phLo_ = bins_[1];
    float* magHi_ = bins_[2];
    float* phHi_ = bins_[3];
    float* acc_ = bins_[4];
    int64_t lo_ = -1, hi_ = -1;
    bool avx2_ = useAvx2();
    float ringOut_[kRing] = {};
    float ringSum_[kRing] = {};
    float hannSq_[kFftSize];
    float re_[kFftSize];
    float im_[kFftSize];
};

// The processed signal of one channel into dst (at most renderLength samples).
bool processChannel(const PluginInstance& inst, const float* x, const Plan& plan, float* dst,
                    uint64_t renderLength, StopState& stop) {
    Sink sink;
    sink.dst = dst;
    sink.need = std::min(plan.length, renderLength);
    if (plan.shift != 0) {
        sink.resample = true;
        sink.stretchedLen = plan.stretchedLen;
        sink.divisor = std::max<uint64_t>(plan.length - 1, 1);
    }
    auto voc = std::make_unique<ChannelVocoder>(inst, x, plan); // ~80 KB: not on the stack
    return voc->run(sink, stop);
}

} // namespace

void conformAllowWideLanes(bool allowed) { wideLanesAllowed.store(allowed); }
bool conformUsesWideLanes() { return useAvx2(); }

float conformTempoFactor(float tempo, float centerBpm) {
    float q = centerBpm / (tempo + 0.000001f);
    // Half or double the centre counts as in tempo already.
    if (q > 1.35f)
        q = q * 0.5f;
    else if (q < 0.7f)
        q = q * 2.0f;
    return std::max(std::min(q, 1.18f), 0.84f);
}

int32_t conformPitchShift(int32_t key, int32_t targetKey, bool allowPitchShift) {
    if (!allowPitchShift) return 0;
    // Fourths, fifths and minor thirds count as compatible; a major third is corrected by one.
    static const int32_t kShift[12] = {0, 1, 2, 0, 1, 0, 2, 0, -1, 0, -2, -1};
    const int32_t d = (((targetKey - key) % 12) + 12) % 12;
    return kShift[d];
}

void conformFitToLength(const float* src, uint64_t m, int32_t sampleRate, float* dst,
                        uint64_t n) {
    if (m == 0 || n == 0) return;
    const uint64_t first = std::min(m, n);
    if (dst != src) std::memmove(dst, src, first * sizeof(float));
    if (m >= n) return; // cut, no fade
    const uint64_t c = sampleRate > 0 ? std::min(m / 8, static_cast<uint64_t>(sampleRate) / 12)
                                      : 0;
    // Each repeat fades in over c samples from the last c samples of the material. Only
    // dst[0, m) is read, so src may be dst.
    for (uint64_t start = m; start < n; start += m) {
        const uint64_t len = std::min(m, n - start);
        const uint64_t fade = std::min(c, len);
        for (uint64_t u = 0; u < fade; ++u) {
            const float tau = static_cast<float>(u) / static_cast<float>(c);
            dst[start + u] = (1.0f - tau) * src[u + m - c] + tau * src[u];
        }
        if (len > fade) std::memmove(dst + start + fade, src + fade, (len - fade) * sizeof(float));
    }
}

bool conformTrack(PluginInstance& inst, const AudioTrack& in, float tempo, int32_t key,
                  float centerBpm, int32_t targetKey, uint64_t renderLength, bool allowPitchShift,
                  AudioTrack& out, const StopCheck& stop) {
    const uint64_t n = std::min(in.left.size(), in.right.size());
    out.sampleRate = in.sampleRate;
    if (n < 2048 || renderLength == 0) {
        out.left.assign(renderLength, 0.0f);
        out.right.assign(renderLength, 0.0f);
        return true;
    }

    const float t = conformTempoFactor(tempo, centerBpm);
    Plan plan;
    plan.shift = conformPitchShift(key, targetKey, allowPitchShift);
    plan.pitch = static_cast<float>(std::pow(2.0, plan.shift / 12.0));
    plan.frames = (n - 2048) / kHop + 1;
    plan.vocoder = !(std::fabs(t - 1.0f) <= 0.02f && plan.shift == 0) && plan.frames >= 2;
    if (!plan.vocoder) {
        // In tempo and key already (or too short to analyse): only looped or cut.
        assignTrackChannel(out.left, renderLength);
        assignTrackChannel(out.right, renderLength);
        conformFitToLength(in.left.data(), n, in.sampleRate, out.left.data(), renderLength);
        conformFitToLength(in.right.data(), n, in.sampleRate, out.right.data(), renderLength);
        return true;
    }

    const float ratio = t / plan.pitch; // R: stretch for the tempo and for the pitch
    plan.synthFrames = plan.frames;
    if (std::fabs(ratio - 1.0f) > 0.01f)
        plan.synthFrames = std::max<uint64_t>(
            2, static_cast<uint64_t>(std::round(static_cast<float>(plan.frames) / ratio)));
    plan.stretchedLen = (plan.synthFrames + 3) * kHop;
    plan.length = plan.stretchedLen;
    if (plan.shift != 0) {
        const double m = std::round(static_cast<double>(plan.stretchedLen) /
                                    static_cast<double>(plan.pitch));
        plan.length = std::max<uint64_t>(1, static_cast<uint64_t>(m));
    }

    StopState stopState;
    stopState.check = &stop;
    // One channel from allocation to fitted output, so that the channels' page faults and
    // loop copies also run side by side.
    auto channelJob = [&](const float* x, std::vector<float>& dst) {
        assignTrackChannel(dst, renderLength);
        if (!processChannel(inst, x, plan, dst.data(), renderLength, stopState)) return false;
        conformFitToLength(dst.data(), plan.length, in.sampleRate, dst.data(), renderLength);
        return true;
    };
    // The channels are independent: the left one runs on a second core when it can.
    bool leftOk = true;
    std::exception_ptr leftError;
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                leftOk = channelJob(in.left.data(), out.left);
            } catch (...) {
                leftError = std::current_exception();
                stopState.stopped.store(true); // let the other channel give up early
            }
        });
    } catch (const std::system_error&) {
        leftOk = channelJob(in.left.data(), out.left);
    }
    bool rightOk = true;
    std::exception_ptr rightError;
    try {
        rightOk = channelJob(in.right.data(), out.right);
    } catch (...) {
        rightError = std::current_exception();
        stopState.stopped.store(true);
    }
    if (worker.joinable()) worker.join();
    if (leftError) std::rethrow_exception(leftError);
    if (rightError) std::rethrow_exception(rightError);
    if (!leftOk || !rightOk) {
        out.left.assign(renderLength, 0.0f);
        out.right.assign(renderLength, 0.0f);
        return false;
    }
    return true;
}

} // namespace loom
