#include "render/conform.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "dsp/cpu_features.h"
#include "dsp/fft.h"
#include "render/conform_bins.h"
#include "dsp/vector_math.h"
#include "plugin/plugin_instance.h"
#include "audio_io/track_buffers.h"
#include "render/parallel.h"

namespace loom {

namespace {

constexpr uint64_t kHop = 512;
constexpr uint64_t kRing = 4096; // holds one frame plus everything not yet emitted
constexpr uint64_t kRingMask = kRing - 1;

// Receives one channel's processed signal in order, a block at a time.
class ProcessedOut {
  public:
    virtual ~ProcessedOut() = default;
    // False abandons the channel (the stream's writer failed).
    virtual bool take(const float* v, size_t n) = 0;
};

// Straight into an array of at least `need` samples.
class ArrayOut final : public ProcessedOut {
  public:
    explicit ArrayOut(float* dst) : dst_(dst) {}
    bool take(const float* v, size_t n) override {
        std::memcpy(dst_ + at_, v, n * sizeof(float));
        at_ += n;
        return true;
    }

  private:
    float* dst_;
    uint64_t at_ = 0;
};

// Where the stretched samples of one channel go: straight on, or through the linear
// resampler that turns the extra stretch into a pitch change. Fed in order, a block at a
// time; keeps only the last stretched sample between blocks.
struct Sink {
    ProcessedOut* out = nullptr;
    uint64_t need = 0; // samples of the processed signal that the output uses
    uint64_t produced = 0;
    bool resample = false;
    bool failed = false;
    // A vector of outputs at a time where the lanes give the same bits (kernels.resample).
    const ConformKernels* lanes = nullptr;
    ResampleStep step{0, 1};
    uint64_t index = 0; // index of the next stretched sample
    static constexpr size_t kStrip = 1024;
    // The last sample of the previous block, then the new ones, then room for the resampler's
    // two sixteen-sample loads past the end (never looked up).
    float strip[kStrip + 1 + 32] = {};
    static constexpr size_t kPending = 1024;
    float pending[kPending];
    size_t pendingCount = 0;

    void setResample(uint64_t stretchedLen, uint64_t divisor, const ConformKernels& kernels) {
        resample = true;
        step = ResampleStep{stretchedLen, divisor};
        lanes = step.lanesExact(need) ? &kernels : nullptr;
    }

    bool done() const { return produced >= need || failed; }

    void push(const float* v, size_t n) {
        if (done()) return;
        if (!resample) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, need - produced));
            produced += k;
            if (!out->take(v, k)) failed = true;
            return;
        }
        while (n > 0 && !done()) {
            const size_t m = std::min(n, kStrip);
            // strip[0] is x[index − 1] (a placeholder before the first sample, never read:
            // every output's i1 is at least 1, or 0 = i when L_out is 1).
            if (index == 0) strip[0] = 0.0f;
            std::memcpy(strip + 1, v, m * sizeof(float));
            const uint64_t first = index == 0 ? 0 : index - 1;
            const float* base = index == 0 ? strip + 1 : strip;
            const uint64_t last = index + m - 1;
            while (produced < need) {
                if (lanes) {
                    const size_t room = static_cast<size_t>(
                        std::min<uint64_t>(kPending - pendingCount, need - produced));
                    const size_t got = lanes->resample(step, produced, room, base, first, last,
                                                       pending + pendingCount);
                    produced += got;
                    pendingCount += got;
                    if (pendingCount == kPending) flush();
                }
                if (produced >= need) break;
                float value;
                if (!step.one(produced, base, first, last, value)) break;
                pending[pendingCount++] = value;
                ++produced;
                if (pendingCount == kPending) flush();
            }
            strip[0] = v[m - 1];
            index += m;
            v += m;
            n -= m;
        }
        if (produced >= need) flush();
    }

    void flush() {
        if (pendingCount > 0 && !failed && !out->take(pending, pendingCount)) failed = true;
        pendingCount = 0;
    }
};

struct Plan {
    int32_t shift = 0;  // e, semitones
    float pitch = 1.0f; // p
    bool vocoder = false;
    uint64_t frames = 0;       // K analysis frames
    uint64_t synthFrames = 0;  // G
    uint64_t stretchedLen = 0; // L_out
    uint64_t length = 0;       // m, the processed signal's length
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

// Four threads pay off only with cores for them: on two, the hand-over costs about a tenth
// more CPU for nothing.
std::atomic<bool> pipelineAnalysis{std::thread::hardware_concurrency() >= 4};

// The vocoder's vector loops at the widest width simdLevel() allows.
const ConformKernels& conformKernels() {
    if (simdAtLeast(SimdLevel::Avx512)) return conformKernelsAvx512();
    if (simdAtLeast(SimdLevel::Avx2)) return conformKernelsAvx2();
    return conformKernelsSse2();
}

// Where a channel's input comes from: a whole array, or a reader filling a sliding window.
struct ChannelInput {
    const float* whole = nullptr;
    bool pipelined = false; // analysis on a thread of its own
    int channel = 0;
    const ConformReader* reader = nullptr;
    uint64_t length = 0;
};

// Analysis frames of one channel: window, transform, magnitude and phase per bin. Input
// from the whole array, or read into a sliding window as the frames move forward.
class FrameAnalyser {
  public:
    FrameAnalyser(const FftTables& tables, const ChannelInput& input)
        : tables_(tables), input_(input) {}

    // The 2048 input samples of analysis frame k; null when the reader failed.
    const float* frameInput(uint64_t k) {
        const uint64_t s = kHop * k;
        if (input_.whole) return input_.whole + s;
        if (s < winStart_ || s + kFftSize > winEnd_) {
            // Keep what is still ahead, then read on as far as the window reaches.
            uint64_t have = s;
            if (s >= winStart_ && s < winEnd_) {
                std::memmove(win_, win_ + (s - winStart_), (winEnd_ - s) * sizeof(float));
                have = winEnd_;
            }
            winStart_ = s;
            winEnd_ = have;
            const uint64_t to = std::min<uint64_t>(input_.length, s + kWindow);
            if (to < s + kFftSize) return nullptr;
            if (!(*input_.reader)(input_.channel, have, win_ + (have - s),
                                  static_cast<size_t>(to - have)))
                return nullptr;
            winEnd_ = to;
        }
        return win_ + (s - winStart_);
    }

    bool analyse(uint64_t k, float* mag, float* ph) {
        const float* src = frameInput(k);
        if (!src) return false;
        // Bins past 1024 are padding (values of the upper half); never used.
        kernels_.window(src, tables_.hann, re_, im_);
        fft2048(tables_, re_, im_, false);
        kernels_.analyseBins(re_, im_, mag, ph);
        return true;
    }

  private:
    static constexpr uint64_t kWindow = 16384; // streamed input held at once

    const FftTables& tables_;
    ChannelInput input_;
    const ConformKernels& kernels_ = conformKernels();
    float re_[kFftSize];
    float im_[kFftSize];
    uint64_t winStart_ = 0, winEnd_ = 0;
    float win_[kWindow];
};

// Analysis frames made ahead on a thread of their own, into a ring the synthesis reads from.
// The frames are the same; only where they are computed changes.
struct AnalysisPipe {
    static constexpr uint64_t kSlots = 32;
    float mag[kSlots][kPaddedBins];
    float ph[kSlots][kPaddedBins];
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t produced = 0;   // frames [0, produced) are ready
    uint64_t floor = 0;      // frames below floor are no longer read: their slots are free
    uint64_t wantFloor = 0;  // the producer sleeps until floor reaches this
    uint64_t wantFrames = 0; // the synthesis sleeps until produced reaches this
    bool producerWaits = false, consumerWaits = false;
    bool quit = false, failed = false;

    // Producer: every frame from 0 to count − 1, unless told to quit.
    void produce(FrameAnalyser& analyser, uint64_t count) {
        for (uint64_t k = 0; k < count; ++k) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (k >= floor + kSlots) {
                    // Full: sleep until half the ring is free, not one slot at a time.
                    wantFloor = k - kSlots / 2;
                    producerWaits = true;
                    cv.wait(lock, [&] { return quit || floor >= wantFloor; });
                    producerWaits = false;
                }
                if (quit) return;
            }
            bool ok = false;
            try {
                ok = analyser.analyse(k, mag[k % kSlots], ph[k % kSlots]);
            } catch (...) {
                ok = false;
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (!ok) {
                failed = true;
                cv.notify_all();
                return;
            }
            produced = k + 1;
            if (consumerWaits && produced >= wantFrames) cv.notify_all();
        }
    }

    // Synthesis: frames i and i + 1 ready (false when the producer failed); frames below i
    // are released.
    bool await(uint64_t i) {
        std::unique_lock<std::mutex> lock(mutex);
        if (i > floor) {
            floor = i;
            if (producerWaits && floor >= wantFloor) cv.notify_all();
        }
        if (produced < i + 2 && !failed) {
            wantFrames = i + 2;
            consumerWaits = true;
            cv.wait(lock, [&] { return failed || produced >= wantFrames; });
            consumerWaits = false;
        }
        return !failed;
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
        cv.notify_all();
    }
};

// One channel through the phase vocoder, streaming: analysis frames are computed when the
// synthesis first reaches them and only the two it interpolates between are kept; the
// overlap-add lives in a ring and each sample leaves as soon as no later frame touches it.
// Same arithmetic, in the same order, as holding every frame and the whole output. The
// window-square sum of a sample depends only on which frames cover it, so it is added up
// when the sample leaves (in frame order, as the frames would have).
class ChannelVocoder {
  public:
    ChannelVocoder(const FftTables& tables, const ChannelInput& input, const Plan& plan,
                   AnalysisPipe* pipe)
        : tables_(tables), analyser_(tables, input), plan_(plan), pipe_(pipe) {
        for (int u = 0; u < kFftSize; ++u) hannSq_[u] = tables.hann[u] * tables.hann[u];
    }

    // Returns false when the stop check asked to abandon or the input or output failed.
    bool run(Sink& sink, StopState& stop) {
        const uint64_t K = plan_.frames, G = plan_.synthFrames;
        uint64_t hopsOut = 0;
        for (uint64_t j = 0; j < G && !sink.done(); ++j) {
            if (stop.poll()) return false;
            if (!synthesizeFrame(j, K, G)) return false;
            // Nothing before the next frame's start changes any more; after the last frame
            // its three later hops are final as well.
            const uint64_t finalHops = j + 1 < G ? j + 1 : G + 3;
            for (; hopsOut < finalHops && !sink.done(); ++hopsOut) emitHop(hopsOut, G, sink);
        }
        sink.flush();
        return !sink.failed;
    }

  private:
    void emitHop(uint64_t q, uint64_t G, Sink& sink) {
        // Frames max(0, q − 3) .. min(G − 1, q) cover hop q; the earliest one's window part
        // lies furthest in.
        const uint64_t j0 = q >= 3 ? q - 3 : 0;
        const uint64_t j1 = std::min(G - 1, q);
        const int terms = static_cast<int>(j1 - j0 + 1);
        const float* first = hannSq_ + kHop * (q - j0);
        float* out = ringOut_ + ((kHop * q) & kRingMask);
        kernels_.normaliseHop(out, first, terms, hop_);
        sink.push(hop_, kHop);
    }

    // Makes frames i and i + 1 the cached pair; the synthesis position never moves back.
    bool ensureFrames(uint64_t i) {
        if (lo_ == static_cast<int64_t>(i) && hi_ == static_cast<int64_t>(i) + 1) return true;
        if (pipe_) {
            if (!pipe_->await(i)) return false;
            magLo_ = pipe_->mag[i % AnalysisPipe::kSlots];
            phLo_ = pipe_->ph[i % AnalysisPipe::kSlots];
            magHi_ = pipe_->mag[(i + 1) % AnalysisPipe::kSlots];
            phHi_ = pipe_->ph[(i + 1) % AnalysisPipe::kSlots];
        } else if (hi_ == static_cast<int64_t>(i)) {
            std::swap(magLo_, magHi_);
            std::swap(phLo_, phHi_);
            if (!analyser_.analyse(i + 1, magHi_, phHi_)) return false;
        } else {
            if (!analyser_.analyse(i, magLo_, phLo_) || !analyser_.analyse(i + 1, magHi_, phHi_))
                return false;
        }
        lo_ = static_cast<int64_t>(i);
        hi_ = static_cast<int64_t>(i) + 1;
        return true;
    }

    bool synthesizeFrame(uint64_t j, uint64_t K, uint64_t G) {
        const float pos =
            static_cast<float>(K - 2) * static_cast<float>(j) / static_cast<float>(G - 1);
        int64_t iSigned = static_cast<int64_t>(pos);
        iSigned = std::max<int64_t>(0, std::min<int64_t>(iSigned, static_cast<int64_t>(K) - 2));
        const uint64_t i = static_cast<uint64_t>(iSigned);
        const float f = pos - static_cast<float>(i);
        if (!ensureFrames(i)) return false;
        if (j == 0) std::copy(phLo_, phLo_ + kPaddedBins, acc_);

        // Deviation from the expected advance, in double: in float, subtracting an advance of
        // up to 1600 rad would leave a random phase walk of ~1e-4 rad per hop in the upper
        // bins (a rising noise skirt around treble partials). The accumulator is kept
        // wrapped: unbounded, a float accumulator loses the phase in high bins. The expected
        // advance b·2π·512/2048 reduced modulo 2π is (b mod 4)·π/2.
        const FrameBins fb{magLo_, magHi_, phLo_, phHi_, acc_, re_, im_, f, j > 0};
        kernels_.synthBins(fb);
        kernels_.mirror(re_, im_);
        im_[0] = 0.0f;
        im_[kFftHalf] = 0.0f;
        fft(true);

        // Frames start on multiples of 512, so a frame is at most two runs of the ring.
        const size_t start = static_cast<size_t>((kHop * j) & kRingMask);
        const size_t first = std::min<size_t>(kFftSize, kRing - start);
        kernels_.overlapAdd(ringOut_ + start, tables_.hann, re_, first);
        kernels_.overlapAdd(ringOut_, tables_.hann + first, re_ + first, kFftSize - first);
        return true;
    }

    void fft(bool inverse) { fft2048(tables_, re_, im_, inverse); }

    const FftTables& tables_;
    FrameAnalyser analyser_;
    Plan plan_;
    AnalysisPipe* pipe_;
    float bins_[5][kPaddedBins] = {};
    float* magLo_ = bins_[0];
    float* phLo_ = bins_[1];
    float* magHi_ = bins_[2];
    float* phHi_ = bins_[3];
    float* acc_ = bins_[4];
    int64_t lo_ = -1, hi_ = -1;
    const ConformKernels& kernels_ = conformKernels();
    float ringOut_[kRing] = {};
    float hannSq_[kFftSize];
    float re_[kFftSize];
    float im_[kFftSize];
    float hop_[kHop];
};

// The processed signal of one channel into out (at most renderLength samples).
bool processChannel(const FftTables& tables, const ChannelInput& input, const Plan& plan,
                    ProcessedOut& out, uint64_t renderLength, StopState& stop) {
    auto sink = std::make_unique<Sink>();
    sink->out = &out;
    sink->need = std::min(plan.length, renderLength);
    if (plan.shift != 0)
        sink->setResample(plan.stretchedLen, std::max<uint64_t>(plan.length - 1, 1),
                          conformKernels());
    if (!input.pipelined) {
        auto voc =
            std::make_unique<ChannelVocoder>(tables, input, plan, nullptr); // not on the stack
        return voc->run(*sink, stop);
    }
    // The analysis runs ahead on a thread of its own (the synthesis waits for it only when it
    // catches up); without a thread, everything runs here.
    auto pipe = std::make_unique<AnalysisPipe>();
    auto analyser = std::make_unique<FrameAnalyser>(tables, input);
    std::thread producer;
    try {
        producer = startWorker([&] { pipe->produce(*analyser, plan.frames); });
    } catch (const std::system_error&) {
        auto voc = std::make_unique<ChannelVocoder>(tables, input, plan, nullptr);
        return voc->run(*sink, stop);
    }
    bool ok = false;
    try {
        auto voc = std::make_unique<ChannelVocoder>(tables, input, plan, pipe.get());
        ok = voc->run(*sink, stop);
    } catch (...) {
        pipe->stop();
        producer.join();
        throw;
    }
    pipe->stop();
    producer.join();
    return ok;
}

} // namespace

void conformPipelineAnalysis(bool pipelined) { pipelineAnalysis.store(pipelined); }
bool conformPipelinesAnalysis() { return pipelineAnalysis.load(); }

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

namespace {
// Sample u of a seam's c-sample crossfade: the tail fading out, the head fading in.
inline float loopSeam(float tail, float head, uint64_t u, uint64_t c) {
    const float tau = static_cast<float>(u) / static_cast<float>(c);
    return (1.0f - tau) * tail + tau * head;
}
} // namespace

uint64_t conformLoopCrossfade(uint64_t m, int32_t sampleRate) {
    return sampleRate > 0 ? std::min(m / 8, static_cast<uint64_t>(sampleRate) / 12) : 0;
}

void conformFitToLength(const float* src, uint64_t m, int32_t sampleRate, float* dst, uint64_t n) {
    if (m == 0 || n == 0) return;
    const uint64_t first = std::min(m, n);
    if (dst != src) std::memmove(dst, src, first * sizeof(float));
    if (m >= n) return; // cut, no fade
    // Copy k of the material starts at k·P, P = m − c, and its first c samples cross-fade
    // with the last c of copy k − 1: the signal stays continuous through every seam. Only
    // dst[0, P) is read after the tail is saved, so src may be dst.
    const uint64_t c = conformLoopCrossfade(m, sampleRate);
    const uint64_t period = m - c;
    std::vector<float> tail(src + period, src + m);
    for (uint64_t start = period; start < n; start += period) {
        const uint64_t fade = std::min(c, n - start);
        for (uint64_t u = 0; u < fade; ++u) dst[start + u] = loopSeam(tail[u], src[u], u, c);
        const uint64_t plainEnd = std::min(start + period, n);
        if (start + fade < plainEnd)
            std::memmove(dst + start + fade, src + fade, (plainEnd - start - fade) * sizeof(float));
    }
}

namespace {

// The plan for n input samples; false when the vocoder is not needed (in tempo and key
// already, or too short to analyse): the track is then only looped or cut.
bool makePlan(uint64_t n, float tempo, int32_t key, float centerBpm, int32_t targetKey,
              bool allowPitchShift, Plan& plan) {
    const float t = conformTempoFactor(tempo, centerBpm);
    plan.shift = conformPitchShift(key, targetKey, allowPitchShift);
    plan.pitch = static_cast<float>(std::pow(2.0, plan.shift / 12.0));
    plan.frames = (n - 2048) / kHop + 1;
    plan.vocoder = !(std::fabs(t - 1.0f) <= 0.02f && plan.shift == 0) && plan.frames >= 2;
    if (!plan.vocoder) return false;

    const float ratio = t / plan.pitch; // R: stretch for the tempo and for the pitch
    plan.synthFrames = plan.frames;
    if (std::fabs(ratio - 1.0f) > 0.01f)
        plan.synthFrames = std::max<uint64_t>(
            2, static_cast<uint64_t>(std::round(static_cast<float>(plan.frames) / ratio)));
    plan.stretchedLen = (plan.synthFrames + 3) * kHop;
    plan.length = plan.stretchedLen;
    if (plan.shift != 0) {
        const double m =
            std::round(static_cast<double>(plan.stretchedLen) / static_cast<double>(plan.pitch));
        plan.length = std::max<uint64_t>(1, static_cast<uint64_t>(m));
    }
    return true;
}

// Runs job(0) (left) on a second core when it can and job(1) (right) here; false when
// either returned false. A channel that fails or throws stops the other early; an exception
// from either is passed on once both have ended.
template <typename Job> bool runBothChannels(StopState& stopState, Job job) {
    bool ok[2] = {true, true};
    auto channel = [&](int ch) {
        try {
            ok[ch] = job(ch);
        } catch (...) {
            stopState.stopped.store(true);
            throw;
        }
        if (!ok[ch]) stopState.stopped.store(true);
    };
    runBoth([&] { channel(1); }, [&] { channel(0); });
    return ok[0] && ok[1];
}

// conformFitToLength on a signal that arrives in order, handing the output on in pieces:
// the first min(P, n − P) samples and the last c are kept for the repeats (P = m − c).
class StreamFit final : public ProcessedOut {
  public:
    StreamFit(uint64_t m, uint64_t n, int32_t sampleRate, int channel, const ConformWriter& write)
        : m_(m), n_(n), channel_(channel), write_(write) {
        if (m_ < n_) {
            c_ = conformLoopCrossfade(m_, sampleRate);
            period_ = m_ - c_;
            head_.resize(static_cast<size_t>(std::min(period_, n_ - period_)));
            tail_.resize(static_cast<size_t>(c_));
        }
    }

    bool take(const float* v, size_t count) override {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(count, std::min(m_, n_) - at_));
        if (k == 0) return true;
        if (m_ >= n_) {
            at_ += k;
            return write_(channel_, v, k);
        }
        size_t i = 0;
        // Before the tail: as it comes; the first samples are also kept for the repeats.
        if (at_ < period_) {
            const size_t plain = static_cast<size_t>(std::min<uint64_t>(k, period_ - at_));
            if (at_ < head_.size())
                std::memcpy(head_.data() + at_, v,
                            std::min<uint64_t>(plain, head_.size() - at_) * sizeof(float));
            if (!write_(channel_, v, plain)) return false;
            at_ += plain;
            i = plain;
        }
        // The tail cross-fades with the next copy's head (as far as the output reaches).
        float block[1024];
        while (i < k) {
            const size_t len = std::min<size_t>(1024, k - i);
            size_t out = 0;
            for (size_t q = 0; q < len; ++q, ++at_) {
                const uint64_t u = at_ - period_;
                tail_[u] = v[i + q];
                if (at_ < n_) block[out++] = loopSeam(v[i + q], head_[u], u, c_);
            }
            if (out > 0 && !write_(channel_, block, out)) return false;
            i += len;
        }
        return true;
    }

    // After all min(m, n) samples have been taken: the looped rest, if any.
    bool finish() {
        if (at_ != std::min(m_, n_)) return false;
        if (m_ >= n_) return true;
        float block[1024];
        // Copy k >= 1 starts at k·P; its first c samples have been written with the tail
        // before it, the rest of it up to the next seam is plain head.
        for (uint64_t start = period_; start < n_; start += period_) {
            if (start > period_) {
                const uint64_t fade = std::min(c_, n_ - start);
                for (uint64_t u = 0; u < fade;) {
                    const size_t k = static_cast<size_t>(std::min<uint64_t>(1024, fade - u));
                    for (size_t q = 0; q < k; ++q, ++u)
                        block[q] = loopSeam(tail_[u], head_[u], u, c_);
                    if (!write_(channel_, block, k)) return false;
                }
            }
            const uint64_t from = start + c_, to = std::min(start + period_, n_);
            if (from < to && !write_(channel_, head_.data() + c_, static_cast<size_t>(to - from)))
                return false;
        }
        return true;
    }

  private:
    uint64_t m_, n_, c_ = 0, period_ = 0;
    uint64_t at_ = 0;
    int channel_;
    const ConformWriter& write_;
    std::vector<float> head_, tail_;
};

} // namespace

uint64_t conformOutputLength(uint64_t n, float tempo, int32_t key, float centerBpm,
                             int32_t targetKey, bool allowPitchShift) {
    if (n < 2048) return 0;
    Plan plan;
    return makePlan(n, tempo, key, centerBpm, targetKey, allowPitchShift, plan) ? plan.length : n;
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
    Plan plan;
    if (!makePlan(n, tempo, key, centerBpm, targetKey, allowPitchShift, plan)) {
        assignTrackChannel(out.left, renderLength);
        assignTrackChannel(out.right, renderLength);
        conformFitToLength(in.left.data(), n, in.sampleRate, out.left.data(), renderLength);
        conformFitToLength(in.right.data(), n, in.sampleRate, out.right.data(), renderLength);
        return true;
    }

    StopState stopState;
    stopState.check = &stop;
    // One channel from allocation to fitted output, so that the channels' page faults and
    // loop copies also run side by side.
    const bool ok = runBothChannels(stopState, [&](int ch) {
        const float* x = ch == 0 ? in.left.data() : in.right.data();
        std::vector<float>& dst = ch == 0 ? out.left : out.right;
        assignTrackChannel(dst, renderLength);
        ChannelInput input;
        input.whole = x;
        input.length = n;
        ArrayOut sink(dst.data());
        if (!processChannel(inst.fft, input, plan, sink, renderLength, stopState)) return false;
        conformFitToLength(dst.data(), plan.length, in.sampleRate, dst.data(), renderLength);
        return true;
    });
    if (!ok) {
        out.left.assign(renderLength, 0.0f);
        out.right.assign(renderLength, 0.0f);
        return false;
    }
    return true;
}

const FftTables& conformStandaloneTables() {
    // The same tables an instance builds for itself.
    struct Owned {
        FftTables tables;
        Owned() { buildFftTables(tables); }
    };
    static const Owned owned;
    return owned.tables;
}

bool conformStream(PluginInstance& inst, uint64_t inputLength, int32_t sampleRate,
                   const ConformReader& read, float tempo, int32_t key, float centerBpm,
                   int32_t targetKey, uint64_t renderLength, bool allowPitchShift,
                   const ConformWriter& write, const StopCheck& stop) {
    return conformStream(inst.fft, inputLength, sampleRate, read, tempo, key, centerBpm, targetKey,
                         renderLength, allowPitchShift, write, stop);
}

bool conformStream(const FftTables& tables, uint64_t inputLength, int32_t sampleRate,
                   const ConformReader& read, float tempo, int32_t key, float centerBpm,
                   int32_t targetKey, uint64_t renderLength, bool allowPitchShift,
                   const ConformWriter& write, const StopCheck& stop) {
    const uint64_t n = inputLength;
    StopState stopState;
    stopState.check = &stop;
    if (n < 2048 || renderLength == 0) {
        return runBothChannels(stopState, [&](int ch) {
            std::vector<float> zeros(static_cast<size_t>(std::min<uint64_t>(renderLength, 4096)));
            for (uint64_t at = 0; at < renderLength;) {
                const size_t k = static_cast<size_t>(std::min<uint64_t>(4096, renderLength - at));
                if (!write(ch, zeros.data(), k)) return false;
                at += k;
            }
            return true;
        });
    }
    Plan plan;
    const bool vocoder = makePlan(n, tempo, key, centerBpm, targetKey, allowPitchShift, plan);
    return runBothChannels(stopState, [&](int ch) {
        if (!vocoder) {
            // Only looped or cut: the input itself is the processed signal.
            StreamFit fit(n, renderLength, sampleRate, ch, write);
            std::vector<float> block(16384);
            const uint64_t used = std::min(n, renderLength);
            for (uint64_t at = 0; at < used;) {
                if (stopState.poll()) return false;
                const size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), used - at));
                if (!read(ch, at, block.data(), k) || !fit.take(block.data(), k)) return false;
                at += k;
            }
            return fit.finish();
        }
        ChannelInput input;
        input.channel = ch;
        input.reader = &read;
        input.length = n;
        input.pipelined = pipelineAnalysis.load(std::memory_order_relaxed);
        StreamFit fit(plan.length, renderLength, sampleRate, ch, write);
        return processChannel(tables, input, plan, fit, renderLength, stopState) && fit.finish();
    });
}

} // namespace loom
