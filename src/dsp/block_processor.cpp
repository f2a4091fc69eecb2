#include "dsp/block_processor.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "dsp/biquad_pair.h"
#include "dsp/frame_fusion.h"
#include "plugin/plugin_instance.h"

namespace loom {

namespace {

constexpr float kKnee = 0.78f;
constexpr float kKneeWidth = 0.14000005f;
constexpr float kCeiling = 0.92f;

inline float clipWith(float y, float w) {
    const float a = std::fabs(y);
    if (a > kKnee) {
        const float c = kKnee + kKneeWidth * std::tanh((a - kKnee) / w);
        y = y < 0.0f ? -c : c;
    }
    if (y > kCeiling) return kCeiling;
    if (y < -kCeiling) return -kCeiling;
    return y == y ? y : 0.0f; // a NaN must not reach the host
}

inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

// Values read once per block.
struct BlockValues {
    float gainA, gainB, blend;
    float bass, mid, high, width;
};

BlockValues blockValues(const PluginInstance& inst) {
    BlockValues v;
    v.gainA = std::pow(10.0f, gainDb(inst.params[Track1Gain]) / 20.0f);
    v.gainB = std::pow(10.0f, gainDb(inst.params[Track2Gain]) / 20.0f);
    v.blend = 0.2f + 0.6f * static_cast<float>(inst.params[TrivaneBlend]);
    switch (presetIndexOf(inst.params[MasterCore])) {
    case 2:
        v.bass = 1.08f, v.mid = 1.02f, v.high = 1.05f, v.width = 1.16f;
        break;
    case 8:
        v.bass = 1.07f, v.mid = 1.04f, v.high = 1.08f, v.width = 1.18f;
        break;
    default:
        v.bass = 1.05f, v.mid = 1.03f, v.high = 1.08f, v.width = 1.18f;
        break;
    }
    return v;
}

static_assert(kTimelineCells == kRingSize, "one timeline entry per ring cell");

// A cell as it comes out of the rings, 2048 samples after it went in.
struct DelayedCell {
    int32_t index; // its ring index (the raw input and Track B are still there)
    CellPath path; // the path its sample took going in
    bool covered;  // fused, and its frames have added up (window sum above 1e-5)
    float l, r;    // covered: the fused signal; otherwise Track A as it went in
};

// One sample onto the timeline that every path shares. The cell at ringWritePos takes Track A
// (trimmed), Track B (0 where it did not play) and the sample's path; every 512 cells a frame
// is fused while a fused cell lies among the 2048 it covers (so a phrase's last frames are
// made on time, and none in long stretches without Track B); then the cell written 2048
// samples ago comes out and is cleared. Write and read advance together, so the distance
// stays 2048 and no sample is dropped, repeated or moved when a block changes path.
inline DelayedCell stepTimeline(PluginInstance& inst, float xL, float xR, float bL, float bR,
                                CellPath path) {
    DelayTimeline& t = inst.scratch.timeline;
    const int32_t w = inst.ringWritePos;
    inst.ringInAL[w] = xL;
    inst.ringInAR[w] = xR;
    inst.ringInBL[w] = bL;
    inst.ringInBR[w] = bR;
    t.path[w] = path;
    if (path == CellFused)
        t.sinceFused = 0;
    else if (t.sinceFused < kTimelineCells)
        ++t.sinceFused;
    inst.ringWritePos = (w + 1) & kRingMask;
    if (++inst.hopCounter >= kHopSize) {
        inst.hopCounter = 0;
        if (t.sinceFused < kFrameSize) fuseFrame(inst, inst.ringWritePos);
    }
    const int32_t r = inst.ringReadPos;
    DelayedCell d{r, static_cast<CellPath>(t.path[r]), false, inst.ringInAL[r], inst.ringInAR[r]};
    const float sum = inst.ringWindowSum[r];
    if (d.path == CellFused && sum > 1e-5f) {
        // A fused cell has all its frames by now (steady-state sum 1.5). The floor only guards
        // a cell covered in part, which a plain division would boost up to ~300x.
        const float norm = std::max(sum, 1.0f);
        d.covered = true;
        d.l = inst.ringOutL[r] / norm;
        d.r = inst.ringOutR[r] / norm;
    }
    inst.ringOutL[r] = 0.0f;
    inst.ringOutR[r] = 0.0f;
    inst.ringWindowSum[r] = 0.0f;
    inst.ringReadPos = (r + 1) & kRingMask;
    return d;
}

inline float filtered(Biquad& bq, float x) { return static_cast<float>(biquadProcess(bq, x)); }

// Three-band tone and width stage on a stereo pair.
// The bands of a stereo pair mixed with the tone and width values.
inline void toneMix(const BlockValues& v, float x0, float x1, float low0, float high0, float low1,
                    float high1, float& y0, float& y1) {
    const float bass = (low0 + low1) * 0.5f * v.bass;
    const float l = (x0 - low0 - high0) * v.mid + high0 * v.high;
    const float r = (x1 - low1 - high1) * v.mid + high1 * v.high;
    const float mid = (l + r) * 0.5f;
    const float side = (l - r) * 0.5f * v.width;
    y0 = side + mid + bass;
    y1 = mid - side + bass;
}

inline void toneStage(Biquad* lowpass, Biquad* highpass, const BlockValues& v, float x0, float x1,
                      float& y0, float& y1) {
    const float low0 = filtered(lowpass[0], x0);
    const float high0 = filtered(highpass[0], x0);
    const float low1 = filtered(lowpass[1], x1);
    const float high1 = filtered(highpass[1], x1);
    toneMix(v, x0, x1, low0, high0, low1, high1, y0, y1);
}

// The VST2 tone stage's four filters two by two: a channel's lowpass and highpass share their
// input, so each pair runs as one BiquadPair (same results bit for bit), its state kept in
// registers for a block.
inline __m128 toneFilters(BiquadPair& p, float x) {
    return _mm_cvtpd_ps(p.run(_mm_set1_pd(static_cast<double>(x))));
}

// toneStage with the filters as two pairs.
inline void toneStagePairs(BiquadPair& left, BiquadPair& right, const BlockValues& v, float x0,
                           float x1, float& y0, float& y1) {
    const __m128 f0 = toneFilters(left, x0);
    const __m128 f1 = toneFilters(right, x1);
    toneMix(v, x0, x1, _mm_cvtss_f32(f0), _mm_cvtss_f32(_mm_shuffle_ps(f0, f0, 1)),
            _mm_cvtss_f32(f1), _mm_cvtss_f32(_mm_shuffle_ps(f1, f1, 1)), y0, y1);
}

// Plays the published result over the block's output, with audioMutex held by the caller.
template <typename WriteFrame>
void playResultLocked(PluginInstance& inst, uint64_t frames, WriteFrame write) {
    const uint64_t n = std::min(inst.resultLeft.size(), inst.resultRight.size());
    uint64_t p = inst.resultPlayPos.load();
    for (uint64_t i = 0; i < frames; ++i) {
        if (p >= n) p = 0;
        write(i, inst.resultLeft[p], inst.resultRight[p]);
        ++p;
    }
    inst.resultPlayPos.store(p);
}

// Audition needs a result to play; an empty one falls through to processing.
inline bool auditioning(const PluginInstance& inst) {
    return inst.auditionResult.load() && !inst.resultLeft.empty() && !inst.resultRight.empty();
}

} // namespace

float softClip(float y) { return clipWith(y, kKneeWidth); }
float safeClip(float y) {
    if (!std::isfinite(y)) return 0.0f;
    return clipWith(y, kKneeWidth + 1e-9f);
}

void processVst(PluginInstance& inst, const float* inL, const float* inR, float* outL, float* outR,
                int32_t frames) {
    if (!inL || !inR || !outL || !outR || frames <= 0) return;
    const size_t n = static_cast<size_t>(frames);
    const bool bypass = switchOn(inst.params[Bypass]);
    const BlockValues v = blockValues(inst);
    std::lock_guard<std::mutex> lock(inst.audioMutex);
    // Bypass wins over audition. During audition the input still goes down the timeline (as
    // dry cells, Track B paused), so that when it ends nothing older than 2048 samples plays.
    const bool audition = !bypass && auditioning(inst);
    const size_t nB =
        bypass || audition ? 0 : std::min(inst.trackBLeft.size(), inst.trackBRight.size());
    const float* trackBL = inst.trackBLeft.data();
    const float* trackBR = inst.trackBRight.data();
    DelayTimeline& t = inst.scratch.timeline;
    BiquadPair left(inst.stereoLowpass[0], inst.stereoHighpass[0]);
    BiquadPair right(inst.stereoLowpass[1], inst.stereoHighpass[1]);
    for (size_t i = 0; i < n; ++i) {
        // Read both inputs before writing: in and out may be the same memory.
        const float rawL = inL[i], rawR = inR[i];
        // A NaN from the host would otherwise sit in the rings for 2048 samples and beyond.
        const float xL = finiteOrZero(v.gainA * rawL);
        const float xR = finiteOrZero(v.gainA * rawR);
        float bL = 0.0f, bR = 0.0f;
        CellPath path = bypass ? CellBypassed : CellDry;
        // The quiet-input gate: Track B plays (and moves on) only under a signal.
        if (nB > 0 && std::fabs(xL) + std::fabs(xR) >= 1e-4f) {
            uint64_t p = inst.trackBReadPos;
            if (p >= nB) p = 0;
            bL = finiteOrZero(v.gainB * trackBL[p]);
            bR = finiteOrZero(v.gainB * trackBR[p]);
            inst.trackBReadPos = p + 1;
            path = CellFused;
        }
        t.rawL[inst.ringWritePos] = rawL;
        t.rawR[inst.ringWritePos] = rawR;
        const DelayedCell d = stepTimeline(inst, xL, xR, bL, bR, path);
        // The tone filters run on every path, so that they are current when bypass ends.
        float y0, y1;
        toneStagePairs(left, right, v, d.l, d.r, y0, y1);
        if (d.path == CellBypassed) {
            outL[i] = t.rawL[d.index];
            outR[i] = t.rawR[d.index];
        } else {
            outL[i] = softClip(y0);
            outR[i] = softClip(y1);
        }
    }
    left.storeState(inst.stereoLowpass[0], inst.stereoHighpass[0]);
    right.storeState(inst.stereoLowpass[1], inst.stereoHighpass[1]);
    if (audition)
        playResultLocked(inst, n, [&](uint64_t i, float l, float r) {
            outL[i] = l;
            outR[i] = r;
        });
}

void processFmod(PluginInstance& inst, const float* in, float* out, uint32_t frames, int channels,
                 const float* sidechain, int sidechainChannels) {
    if (!in || !out || frames == 0 || channels < 1) return;
    if (channels != inst.lastChannelCount) {
        // Under the lock, so a reset from the control thread cannot interleave with it.
        std::lock_guard<std::mutex> lock(inst.audioMutex);
        resetRealtimeState(inst);
        inst.lastChannelCount = channels;
    }
    const size_t nch = static_cast<size_t>(channels);
    const size_t total = static_cast<size_t>(frames) * nch;
    if (switchOn(inst.params[Bypass])) {
        if (out != in) std::memmove(out, in, total * sizeof(float));
        return;
    }
    const BlockValues v = blockValues(inst);
    std::lock_guard<std::mutex> lock(inst.audioMutex);
    // As in the VST2 routine, audition keeps the timeline moving with dry cells.
    const bool audition = auditioning(inst);
    const size_t nB = audition ? 0 : std::min(inst.trackBLeft.size(), inst.trackBRight.size());
    const float* trackBL = inst.trackBLeft.data();
    const float* trackBR = inst.trackBRight.data();
    const bool hasSidechain = !audition && sidechain != nullptr && sidechainChannels >= 1;
    const size_t nsc = hasSidechain ? static_cast<size_t>(sidechainChannels) : 0;
    // FMOD is told of no latency: only the fused path plays 2048 samples late; without Track B
    // the output is undelayed and the cells only keep the timeline current for when it comes.
    const bool fused = hasSidechain || nB > 0;
    const float blend = v.blend;
    for (size_t f = 0; f < frames; ++f) {
        const float* x = in + f * nch;
        float* o = out + f * nch;
        const float* sc = hasSidechain ? sidechain + f * nsc : nullptr;
        // Read every input of this frame before writing: in and out may be the same memory.
        float xL = finiteOrZero(v.gainA * x[0]);
        float xR = nch > 1 ? finiteOrZero(v.gainA * x[1]) : xL;
        float bL = 0.0f, bR = 0.0f;
        if (hasSidechain) {
            bL = finiteOrZero(v.gainB * sc[0]);
            bR = nsc > 1 ? finiteOrZero(v.gainB * sc[1]) : bL;
        } else if (nB > 0) {
            uint64_t p = inst.trackBReadPos;
            if (p >= nB) p = 0;
            bL = finiteOrZero(v.gainB * trackBL[p]);
            bR = finiteOrZero(v.gainB * trackBR[p]);
            inst.trackBReadPos = p + 1;
        }
        // The quiet gate: a cell with neither track above 1e-5 is not fused, and comes out dry
        // at its own time.
        const bool open = std::fabs(xL) + std::fabs(xR) + std::fabs(bL) + std::fabs(bR) > 1e-5f;
        const DelayedCell d =
            stepTimeline(inst, xL, xR, bL, bR, fused && open ? CellFused : CellDry);
        if (fused) {
            xL = d.l;
            xR = d.r;
            if (d.path == CellFused && !d.covered) {
                // No frame has reached the cell: the two tracks as they went in, crossfaded.
                xL = (1.0f - blend) * inst.ringInBL[d.index] + blend * xL;
                xR = (1.0f - blend) * inst.ringInBR[d.index] + blend * xR;
            }
        }
        if (nch == 1) {
            const float low = filtered(inst.channelLowpass[0], xL);
            const float high = filtered(inst.channelHighpass[0], xL);
            const float y = low * v.bass + (xL - low - high) * v.mid + high * v.high;
            o[0] = softClip(finiteOrZero(y));
        } else {
            float y0, y1;
            toneStage(inst.channelLowpass, inst.channelHighpass, v, xL, xR, y0, y1);
            o[0] = safeClip(y0);
            o[1] = safeClip(y1);
        }
        // Further channels never pass through the rings. Filters repeat every 16 channels, so
        // channels 0 and 1 must run first to keep the shared filters in order.
        for (size_t c = 2; c < nch; ++c) {
            float xc = v.gainA * x[c];
            if (hasSidechain && c < nsc) xc = v.gainB * sc[c] * (1.0f - blend) + xc * blend;
            xc = finiteOrZero(xc);
            const size_t fi = c % kMaxChannelFilters;
            const float low = filtered(inst.channelLowpass[fi], xc);
            const float high = filtered(inst.channelHighpass[fi], xc);
            float y;
            if (c == 3)
                y = 0.75f * (xc - low - high) + v.bass * low;
            else
                y = v.mid * (xc - low - high) + v.bass * low + v.high * high;
            o[c] = safeClip(y);
        }
    }
    if (audition)
        playResultLocked(inst, frames, [&](uint64_t f, float l, float r) {
            float* o = out + f * nch;
            if (nch == 1) {
                o[0] = 0.5f * (l + r);
                return;
            }
            o[0] = l;
            o[1] = r;
            for (size_t c = 2; c < nch; ++c) o[c] = (c % 2 == 0) ? 0.707f * l : 0.707f * r;
        });
}

} // namespace loom
