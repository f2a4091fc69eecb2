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

// One sample through the rings. Returns false when the output cell has no window sum yet, in
// which case the caller's fallback applies and xL/xR are untouched.
inline bool fusedStep(PluginInstance& inst, float& xL, float& xR, float bL, float bR) {
    const int32_t w = inst.ringWritePos;
    inst.ringInAL[w] = xL;
    inst.ringInAR[w] = xR;
    inst.ringInBL[w] = bL;
    inst.ringInBR[w] = bR;
    inst.ringWritePos = (w + 1) & kRingMask;
    if (++inst.hopCounter >= kHopSize) {
        inst.hopCounter = 0;
        fuseFrame(inst, inst.ringWritePos);
    }
    const int32_t r = inst.ringReadPos;
    const float sum = inst.ringWindowSum[r];
    const bool have = sum > 1e-5f;
    if (have) {
        // Where only the first frames of a fresh start cover a cell, the sum is a tiny
        // hann² and dividing by it would boost the un-tapered frame up to ~300× (a burst at
        // full scale). The floor stays below the steady-state 1.5, so the body is unchanged.
        const float norm = std::max(sum, 1.0f);
        xL = inst.ringOutL[r] / norm;
        xR = inst.ringOutR[r] / norm;
    }
    inst.ringOutL[r] = 0.0f;
    inst.ringOutR[r] = 0.0f;
    inst.ringWindowSum[r] = 0.0f;
    inst.ringReadPos = (r + 1) & kRingMask;
    return have;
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

// Plays the published result; returns false (and writes nothing) when it is empty.
template <typename WriteFrame>
bool playResult(PluginInstance& inst, uint64_t frames, WriteFrame write) {
    std::lock_guard<std::mutex> lock(inst.audioMutex);
    const uint64_t n = std::min(inst.resultLeft.size(), inst.resultRight.size());
    if (n == 0) return false;
    uint64_t p = inst.resultPlayPos.load();
    for (uint64_t i = 0; i < frames; ++i) {
        if (p >= n) p = 0;
        write(i, inst.resultLeft[p], inst.resultRight[p]);
        ++p;
    }
    inst.resultPlayPos.store(p);
    return true;
}

} // namespace

float softClip(float y) { return clipWith(y, kKneeWidth); }
float safeClip(float y) {
    if (!std::isfinite(y)) return 0.0f;
    return clipWith(y, kKneeWidth + 1e-9f);
}

void processVst(PluginInstance& inst, const float* inL, const float* inR, float* outL,
                float* outR, int32_t frames) {
    if (!inL || !inR || !outL || !outR || frames <= 0) return;
    const size_t n = static_cast<size_t>(frames);
    if (switchOn(inst.params[Bypass])) {
        if (outL != inL) std::memmove(outL, inL, n * sizeof(float));
        if (outR != inR) std::memmove(outR, inR, n * sizeof(float));
        return;
    }
    if (inst.auditionResult.load()) {
        const bool played = playResult(inst, n, [&](uint64_t i, float l, float r) {
            outL[i] = l;
            outR[i] = r;
        });
        if (played) return;
    }
    const BlockValues v = blockValues(inst);
    std::lock_guard<std::mutex> lock(inst.audioMutex);
    const size_t nB = std::min(inst.trackBLeft.size(), inst.trackBRight.size());
    const float* trackBL = inst.trackBLeft.data();
    const float* trackBR = inst.trackBRight.data();
    BiquadPair left(inst.stereoLowpass[0], inst.stereoHighpass[0]);
    BiquadPair right(inst.stereoLowpass[1], inst.stereoHighpass[1]);
    for (size_t i = 0; i < n; ++i) {
        // A NaN from the host would otherwise sit in the rings for 2048 samples and beyond.
        float xL = finiteOrZero(v.gainA * inL[i]);
        float xR = finiteOrZero(v.gainA * inR[i]);
        if (nB > 0 && std::fabs(xL) + std::fabs(xR) >= 1e-4f) {
            uint64_t p = inst.trackBReadPos;
            if (p >= nB) p = 0;
            const float bL = finiteOrZero(v.gainB * trackBL[p]);
            const float bR = finiteOrZero(v.gainB * trackBR[p]);
            inst.trackBReadPos = p + 1;
            fusedStep(inst, xL, xR, bL, bR); // fallback: xL, xR stay as they are
        }
        float y0, y1;
        toneStagePairs(left, right, v, xL, xR, y0, y1);
        outL[i] = softClip(y0);
        outR[i] = softClip(y1);
    }
    left.storeState(inst.stereoLowpass[0], inst.stereoHighpass[0]);
    right.storeState(inst.stereoLowpass[1], inst.stereoHighpass[1]);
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
    if (inst.auditionResult.load()) {
        const bool played = playResult(inst, frames, [&](uint64_t f, float l, float r) {
            float* o = out + f * nch;
            if (nch == 1) {
                o[0] = 0.5f * (l + r);
                return;
            }
            o[0] = l;
            o[1] = r;
            for (size_t c = 2; c < nch; ++c) o[c] = (c % 2 == 0) ? 0.707f * l : 0.707f * r;
        });
        if (played) return;
    }
    const BlockValues v = blockValues(inst);
    std::lock_guard<std::mutex> lock(inst.audioMutex);
    const size_t nB = std::min(inst.trackBLeft.size(), inst.trackBRight.size());
    const float* trackBL = inst.trackBLeft.data();
    const float* trackBR = inst.trackBRight.data();
    const bool hasSidechain = sidechain != nullptr && sidechainChannels >= 1;
    const size_t nsc = hasSidechain ? static_cast<size_t>(sidechainChannels) : 0;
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
        if (fused && std::fabs(xL) + std::fabs(xR) + std::fabs(bL) + std::fabs(bR) > 1e-5f) {
            if (!fusedStep(inst, xL, xR, bL, bR)) {
                xL = (1.0f - blend) * bL + blend * xL;
                xR = (1.0f - blend) * bR + blend * xR;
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
}

} // namespace loom
