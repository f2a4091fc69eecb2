#include "render/bands_mastering.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <immintrin.h>
#include <type_traits>
#include <vector>

#include "dsp/cpu_features.h"
#include "audio_io/wav_io.h"
#include "dsp/biquad.h"
#include "dsp/biquad_pair.h"
#include "dsp/vector_math.h"
#include "render/parallel.h"
#include "audio_io/track_buffers.h"

namespace loom {

const MasteringProfile kMasteringProfiles[14] = {
    {1.15f, 1.12f, 1.24f, 1.38f, 0.238f}, // torvik_allmara
    {1.14f, 1.10f, 1.20f, 1.35f, 0.234f}, // quillon_trivane
    {1.18f, 1.06f, 1.16f, 1.36f, 0.236f}, // marethos_kex
    {1.16f, 1.09f, 1.18f, 1.32f, 0.235f}, // drisk_ex
    {1.08f, 1.12f, 1.24f, 1.40f, 0.230f}, // ulvaren
    {1.12f, 1.11f, 1.21f, 1.35f, 0.232f}, // brennholt_x
    {1.13f, 1.09f, 1.19f, 1.34f, 0.233f}, // pryx_tempara
    {1.06f, 1.15f, 1.25f, 1.34f, 0.228f}, // skarnveld_zav
    {1.17f, 1.10f, 1.22f, 1.37f, 0.242f}, // caldrian_580
    {1.10f, 1.08f, 1.18f, 1.35f, 0.228f}, // monolux_proreactive
    {1.10f, 1.08f, 1.18f, 1.35f, 0.228f}, // glintra_reflex
    {1.12f, 1.06f, 1.20f, 1.34f, 0.232f}, // ultra_torvik
    {1.16f, 1.05f, 1.18f, 1.36f, 0.240f}, // torvik_trap
    {1.02f, 1.14f, 1.22f, 1.30f, 0.222f}, // vocal_glintra
};

const MasteringProfile& masteringProfileFor(int32_t presetIndex) {
    if (presetIndex < 0 || presetIndex > 13) return kMasteringProfiles[9];
    return kMasteringProfiles[presetIndex];
}

namespace {

size_t usableLength(const AudioTrack& t) { return std::min(t.left.size(), t.right.size()); }

// Rounds both lanes to float and back, as the stored bands are floats.
inline __m128d roundToFloat(__m128d v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }

inline __m128d loadPair(const float* lo, const float* hi) {
    return _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(lo), _mm_load_ss(hi)));
}
inline void storePair(__m128d v, float* lo, float* hi) {
    const __m128 f = _mm_cvtpd_ps(v);
    _mm_store_ss(lo, f);
    _mm_store_ss(hi, _mm_shuffle_ps(f, f, 1));
}

// A channel's two fourth-order cascades (two biquads in series each) side by side: lane 0 the
// low one, lane 1 the high one.
struct ChannelFilters {
    BiquadPair first, second;
    template <bool Checked> __m128d run(__m128d x) {
        return second.run<Checked>(roundToFloat(first.run<Checked>(x)));
    }
    bool stateFinite() const { return first.stateFinite() && second.stateFinite(); }
    // With a2 != 0 a state that stops being finite never becomes finite again (inf and NaN
    // reach z2 through a2·y, and z1 through z2), so a block whose end state is finite had no
    // reset: it may run without the per-step check and be redone with it otherwise.
    bool blockCheckExact() const {
        const __m128d zero = _mm_setzero_pd();
        return _mm_movemask_pd(
                   _mm_or_pd(_mm_cmpeq_pd(first.a2, zero), _mm_cmpeq_pd(second.a2, zero))) == 0;
    }
};

constexpr size_t kBlock = 256;

// Runs step(k, checked) for k in [0, len), first without the per-step finiteness check; redoes
// the block with it from the saved state when the end state is not finite. step must read
// nothing it wrote.
template <typename Filters, typename Step>
void runBlock(Filters& f, size_t len, bool fast, Step&& step) {
    if (fast) {
        const Filters saved = f;
        for (size_t k = 0; k < len; ++k) step(k, std::false_type());
        if (f.stateFinite()) return;
        f = saved;
    }
    for (size_t k = 0; k < len; ++k) step(k, std::true_type());
}

// One channel: forward into low and high, then backward in place. mid may be null (the
// caller derives it as x − low − high when it needs it) or x itself.
void splitChannel(const float* x, size_t n, const ChannelFilters& design, float* low, float* high,
                  float* mid) {
    const bool fast = design.blockCheckExact();
    ChannelFilters f = design;
    for (size_t start = 0; start < n; start += kBlock) {
        runBlock(f, std::min(kBlock, n - start), fast, [&](size_t k, auto checked) {
            constexpr bool c = decltype(checked)::value;
            const size_t i = start + k;
            storePair(f.run<c>(_mm_set1_pd(static_cast<double>(x[i]))), low + i, high + i);
        });
    }
    // Fresh zero state for the backward pass, which overwrites its input: each block's input
    // is copied first so that a redone block reads it again.
    f = design;
    alignas(16) float in[2][kBlock];
    for (size_t end = n; end > 0;) {
        const size_t len = std::min(kBlock, end);
        const size_t lo = end - len;
        std::copy(low + lo, low + end, in[0]);
        std::copy(high + lo, high + end, in[1]);
        runBlock(f, len, fast, [&](size_t k, auto checked) {
            constexpr bool c = decltype(checked)::value;
            const size_t j = len - 1 - k;
            storePair(f.run<c>(loadPair(in[0] + j, in[1] + j)), low + lo + j, high + lo + j);
        });
        if (mid) {
            for (size_t i = lo; i < end; ++i) mid[i] = x[i] - low[i] - high[i];
        }
        end = lo;
    }
}

// The channels are independent: each on its own core once the track is long enough to be
// worth a thread.
void splitStereo(const float* xl, const float* xr, size_t n, const ChannelFilters& design,
                 float* lowL, float* lowR, float* highL, float* highR, float* midL, float* midR) {
    auto left = [&] { splitChannel(xl, n, design, lowL, highL, midL); };
    auto right = [&] { splitChannel(xr, n, design, lowR, highR, midR); };
    if (n >= kParallelMinLength) {
        runBoth(left, right);
    } else {
        left();
        right();
    }
}

// Both channels of one split on one core: the same cascades four lanes wide (low and high
// of the left channel, then of the right), each lane doing exactly the scalar biquad's
// operations in its order, so the bands are bit for bit those of the two-lane form. A track's
// split then takes one core, and two tracks' splits run side by side.
struct BiquadQuad {
    __m256d b0, b1, b2, a1, a2, z1, z2;

    LOOM_TARGET_AVX2 static __m256d twice(__m128d v) {
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(v), v, 1);
    }
    LOOM_TARGET_AVX2 explicit BiquadQuad(const BiquadPair& p)
        : b0(twice(p.b0)), b1(twice(p.b1)), b2(twice(p.b2)), a1(twice(p.a1)), a2(twice(p.a2)),
          z1(_mm256_setzero_pd()), z2(_mm256_setzero_pd()) {}

    template <bool Checked> LOOM_TARGET_AVX2 __m256d run(__m256d x) {
        const __m256d y = _mm256_add_pd(_mm256_mul_pd(b0, x), z1);
        z1 = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(b1, x), _mm256_mul_pd(a1, y)), z2);
        z2 = _mm256_sub_pd(_mm256_mul_pd(b2, x), _mm256_mul_pd(a2, y));
        if (Checked) {
            const __m256d ok = _mm256_and_pd(finiteMask(z1), finiteMask(z2));
            if (_mm256_movemask_pd(ok) != 15) {
                z1 = _mm256_and_pd(z1, ok);
                z2 = _mm256_and_pd(z2, ok);
            }
        }
        return y;
    }
    LOOM_TARGET_AVX2 bool stateFinite() const {
        return _mm256_movemask_pd(_mm256_and_pd(finiteMask(z1), finiteMask(z2))) == 15;
    }
    LOOM_TARGET_AVX2 static __m256d finiteMask(__m256d v) {
        return _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), v),
                             _mm256_set1_pd(1.7976931348623157e308), _CMP_LE_OQ);
    }
};

struct StereoFilters {
    BiquadQuad first, second;
    LOOM_TARGET_AVX2 explicit StereoFilters(const ChannelFilters& f)
        : first(f.first), second(f.second) {}
    // Lanes in and out: low L, high L, low R, high R.
    template <bool Checked> LOOM_TARGET_AVX2 __m128 run(__m256d x) {
        const __m256d y1 = first.run<Checked>(x);
        return _mm256_cvtpd_ps(second.run<Checked>(_mm256_cvtps_pd(_mm256_cvtpd_ps(y1))));
    }
    LOOM_TARGET_AVX2 bool stateFinite() const {
        return first.stateFinite() && second.stateFinite();
    }
};

// splitChannel for both channels at once on this core.
LOOM_TARGET_AVX2 void splitStereoOneCore(const float* xl, const float* xr, size_t n,
                                         const ChannelFilters& design, float* lowL, float* lowR,
                                         float* highL, float* highR, float* midL, float* midR) {
    const bool fast = design.blockCheckExact();
    alignas(32) float lanes[kBlock][4];
    StereoFilters f(design);
    for (size_t start = 0; start < n; start += kBlock) {
        const size_t len = std::min(kBlock, n - start);
        runBlock(f, len, fast, [&](size_t k, auto checked) LOOM_TARGET_AVX2 {
            constexpr bool c = decltype(checked)::value;
            const double l = xl[start + k], r = xr[start + k];
            _mm_store_ps(lanes[k], f.run<c>(_mm256_set_pd(r, r, l, l)));
        });
        for (size_t k = 0; k < len; ++k) {
            lowL[start + k] = lanes[k][0];
            highL[start + k] = lanes[k][1];
            lowR[start + k] = lanes[k][2];
            highR[start + k] = lanes[k][3];
        }
    }
    // Backward in place from a fresh zero state; each block's input is gathered first, so
    // that a redone block reads it again.
    f = StereoFilters(design);
    for (size_t end = n; end > 0;) {
        const size_t len = std::min(kBlock, end);
        const size_t lo = end - len;
        for (size_t k = 0; k < len; ++k) {
            lanes[k][0] = lowL[lo + k];
            lanes[k][1] = highL[lo + k];
            lanes[k][2] = lowR[lo + k];
            lanes[k][3] = highR[lo + k];
        }
        alignas(32) float out[kBlock][4];
        runBlock(f, len, fast, [&](size_t k, auto checked) LOOM_TARGET_AVX2 {
            constexpr bool c = decltype(checked)::value;
            const size_t j = len - 1 - k;
            _mm_store_ps(out[j], f.run<c>(_mm256_cvtps_pd(_mm_load_ps(lanes[j]))));
        });
        for (size_t k = 0; k < len; ++k) {
            const size_t i = lo + k;
            lowL[i] = out[k][0];
            highL[i] = out[k][1];
            lowR[i] = out[k][2];
            highR[i] = out[k][3];
        }
        if (midL) {
            for (size_t i = lo; i < end; ++i) {
                midL[i] = xl[i] - lowL[i] - highL[i];
                midR[i] = xr[i] - lowR[i] - highR[i];
            }
        }
        end = lo;
    }
}

ChannelFilters splitDesign(double sr) {
    Biquad lowA, lowB, highA, highB;
    // Each cascade is a fourth-order Butterworth (Q of the two sections 0.541 and 1.307).
    designLowpass(lowA, 140.0, sr, 0.5411961);
    designLowpass(lowB, 140.0, sr, 1.30656296);
    designHighpass(highA, 4200.0, sr, 0.5411961);
    designHighpass(highB, 4200.0, sr, 1.30656296);
    return ChannelFilters{BiquadPair(lowA, highA), BiquadPair(lowB, highB)};
}

} // namespace

namespace {

// How a stereo split runs: both channels on the two cores, or both on this one (four lanes).
using StereoSplit = void (*)(const float* xl, const float* xr, size_t n,
                             const ChannelFilters& design, float* lowL, float* lowR, float* highL,
                             float* highR, float* midL, float* midR);

void threeBandsInPlace(AudioTrack& inToMid, AudioTrack& low, AudioTrack& high, StereoSplit split) {
    const size_t n = usableLength(inToMid);
    inToMid.left.resize(n);
    inToMid.right.resize(n);
    sizeTrack(low, n, inToMid.sampleRate);
    sizeTrack(high, n, inToMid.sampleRate);
    if (n == 0) return;
    // mid[i] is written after x[i] was read for the last time, at the same index.
    split(inToMid.left.data(), inToMid.right.data(), n, splitDesign(inToMid.sampleRate),
          low.left.data(), low.right.data(), high.left.data(), high.right.data(),
          inToMid.left.data(), inToMid.right.data());
}

void lowAndHigh(const AudioTrack& in, AudioTrack& low, AudioTrack& high, StereoSplit split) {
    const size_t n = usableLength(in);
    sizeTrack(low, n, in.sampleRate);
    sizeTrack(high, n, in.sampleRate);
    if (n == 0) return;
    split(in.left.data(), in.right.data(), n, splitDesign(in.sampleRate), low.left.data(),
          low.right.data(), high.left.data(), high.right.data(), nullptr, nullptr);
}

} // namespace

void splitThreeBands(const AudioTrack& in, AudioTrack& low, AudioTrack& mid, AudioTrack& high) {
    const size_t n = usableLength(in);
    for (AudioTrack* t : {&low, &mid, &high}) sizeTrack(*t, n, in.sampleRate);
    if (n == 0) return;
    splitStereo(in.left.data(), in.right.data(), n, splitDesign(in.sampleRate), low.left.data(),
                low.right.data(), high.left.data(), high.right.data(), mid.left.data(),
                mid.right.data());
}

void splitLowAndHigh(const AudioTrack& in, AudioTrack& low, AudioTrack& high) {
    lowAndHigh(in, low, high, splitStereo);
}

void splitThreeBandsInPlace(AudioTrack& inToMid, AudioTrack& low, AudioTrack& high) {
    threeBandsInPlace(inToMid, low, high, splitStereo);
}

void splitBandMixInputs(AudioTrack& aToMid, AudioTrack& aLow, AudioTrack& aHigh,
                        const AudioTrack& b, AudioTrack& bLow, AudioTrack& bHigh) {
    if (!simdAtLeast(SimdLevel::Avx2)) {
        threeBandsInPlace(aToMid, aLow, aHigh, splitStereo);
        lowAndHigh(b, bLow, bHigh, splitStereo);
        return;
    }
    runBoth([&] { threeBandsInPlace(aToMid, aLow, aHigh, splitStereoOneCore); },
            [&] { lowAndHigh(b, bLow, bHigh, splitStereoOneCore); });
}

void applyTrimGain(bool autoRms, AudioTrack& track, float trimDb) {
    const size_t n = usableLength(track);
    if (n == 0) return;
    const float* l = track.left.data();
    const float* r = track.right.data();
    float autoGain = 1.0f;
    if (autoRms) {
        const size_t step = std::max<size_t>(n / 8192, 1);
        std::vector<float> sampled;
        sampled.reserve(n / step + 1);
        for (size_t i = 0; i < n; i += step) sampled.push_back(std::fabs((l[i] + r[i]) * 0.5f));
        // Lower quartile by selection: at most ~8193 values, no full sort needed.
        const size_t rank = sampled.size() / 4;
        std::nth_element(sampled.begin(), sampled.begin() + rank, sampled.end());
        const float gate = sampled[rank] + 1e-6f;

        double sum = 0.0;
        uint64_t count = 0;
        for (size_t i = 0; i < n; ++i) {
            const float m = (l[i] + r[i]) * 0.5f;
            if (std::fabs(m) > gate) {
                sum += static_cast<double>(m) * m;
                ++count;
            }
        }
        const float rms =
            count > 0 ? std::sqrt(static_cast<float>(sum / static_cast<double>(count))) : 0.12f;
        // A near-silent track (a noise floor, a bad decode) would be raised by 60 dB or more
        // to the common level: at most 24 dB (RMS taken as no less than 0.01).
        autoGain = 0.16f / std::max(rms + 1e-6f, 0.01f);
    }
    const float g = std::pow(10.0f, trimDb / 20.0f);
    // Both gains in one pass, still two roundings per sample.
    for (std::vector<float>* ch : {&track.left, &track.right}) {
        if (autoRms) {
            for (float& v : *ch) v = (v * autoGain) * g;
        } else {
            for (float& v : *ch) v *= g;
        }
    }
}

void matchBandRms(AudioTrack& bandA, AudioTrack& bandB) {
    const size_t n = std::min(usableLength(bandA), usableLength(bandB));
    if (n == 0) return;
    auto rmsOf = [n](const AudioTrack& t) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double l = t.left[i], r = t.right[i];
            sum += (l * l + r * r) * 0.5;
        }
        return std::sqrt(static_cast<float>(sum / static_cast<double>(n))) + 1e-6f;
    };
    const float rA = rmsOf(bandA);
    const float rB = rmsOf(bandB);
    const float mean = (rA + rB) * 0.5f;
    const float gA = std::clamp(mean / rA, 0.55f, 1.65f);
    const float gB = std::clamp(mean / rB, 0.55f, 1.65f);
    for (size_t i = 0; i < n; ++i) {
        bandA.left[i] *= gA;
        bandA.right[i] *= gA;
        bandB.left[i] *= gB;
        bandB.right[i] *= gB;
    }
}

bool masterAndWrite(AudioTrack& master, const std::string& outputPath, int32_t presetIndex,
                    BandScratch* scratch, const std::function<void(AudioTrack&)>& finish) {
    BandScratch own;
    BandScratch& bands = scratch ? *scratch : own;
    const size_t n = usableLength(master);
    if (n == 0) return false;
    // A longer channel's tail would otherwise leave unlimited: the master is n samples long.
    master.left.resize(n);
    master.right.resize(n);

    // The channels are independent until the mid/side mix: each on its own core.
    auto removeDc = [n](std::vector<float>& ch) {
        double sum = 0.0;
        for (float& v : ch) {
            if (!std::isfinite(v)) v = 0.0f;
            sum += v;
        }
        const float mean = static_cast<float>(sum / static_cast<double>(n));
        for (float& v : ch) v -= mean;
    };
    runBoth([&] { removeDc(master.left); }, [&] { removeDc(master.right); });

    const MasteringProfile& prof = masteringProfileFor(presetIndex);
    // The master becomes its own mid band (one track-sized array less); each master[i] is
    // read before it is written at the same index.
    AudioTrack& low = bands.low;
    AudioTrack& high = bands.high;
    splitThreeBandsInPlace(master, low, high);

    double sum = 0.0;
    float* outL = master.left.data();
    float* outR = master.right.data();
    for (size_t i = 0; i < n; ++i) {
        const float cL = prof.midBandGain * outL[i] + prof.highBandGain * high.left[i];
        const float cR = prof.highBandGain * high.right[i] + prof.midBandGain * outR[i];
        const float m = (cL + cR) * 0.5f;
        const float s = (cL - cR) * 0.5f * prof.sideWidth;
        const float lo = (low.left[i] + low.right[i]) * 0.5f * prof.lowBandGain;
        const float left = s + m + lo;
        const float right = m - s + lo;
        outL[i] = left;
        outR[i] = right;
        sum += (static_cast<double>(left) * left + static_cast<double>(right) * right) * 0.5;
    }
    bands = BandScratch(); // freed before the file is written

    const float rms = std::sqrt(static_cast<float>(sum / static_cast<double>(n)));
    const float gain = std::min(prof.targetRms / (rms + 1e-9f), 1.85f);
    constexpr float kKnee = 0.78f;
    constexpr float kRange = 0.14000005f; // knee to ceiling
    auto limit = [gain](std::vector<float>& ch) {
        for (float& v : ch) {
            float x = gain * v;
            const float a = std::fabs(x);
            if (a > kKnee) {
                const float sign = x >= 0.0f ? 1.0f : -1.0f;
                x = sign * (kKnee + kRange * std::tanh((a - kKnee) / kRange));
            }
            v = std::clamp(x, -0.92f, 0.92f);
        }
    };
    runBoth([&] { limit(master.left); }, [&] { limit(master.right); });
    if (finish) finish(master);

    if (outputPath.empty()) return false;
    return writeWav24(outputPath, master);
}

} // namespace loom
