#include "render/bands_mastering.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/cpu_features.h"
#include "audio_io/wav_io.h"
#include "dsp/biquad.h"
#include "render/band_split_lanes.h"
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

// Both channels (x[0] left, x[1] right), each on its own core once the track is long enough
// to be worth a thread.
void splitStereo(const SplitDesign& design, const float* const* x, size_t n, float* const* low,
                 float* const* high, float* const* mid) {
    auto channel = [&](int c) {
        splitBody<Lanes4>(design, x + c, n, low + c, high + c, mid ? mid + c : nullptr);
    };
    if (n >= kParallelMinLength) {
        runBoth([&] { channel(0); }, [&] { channel(1); });
    } else {
        channel(0);
        channel(1);
    }
}

SplitDesign splitDesign(double sr) {
    SplitDesign d;
    // Each cascade is a fourth-order Butterworth (Q of the two sections 0.541 and 1.307).
    designLowpass(d.lowA, 140.0, sr, 0.5411961);
    designLowpass(d.lowB, 140.0, sr, 1.30656296);
    designHighpass(d.highA, 4200.0, sr, 0.5411961);
    designHighpass(d.highB, 4200.0, sr, 1.30656296);
    d.blockCheckExact = d.lowA.a2 != 0 && d.lowB.a2 != 0 && d.highA.a2 != 0 && d.highB.a2 != 0;
    return d;
}

// How a stereo split runs: both channels on the two cores, or both on this one (eight lanes).
using StereoSplit = void (*)(const SplitDesign& design, const float* const* x, size_t n,
                             float* const* low, float* const* high, float* const* mid);

struct Stereo {
    float* ch[2];
    explicit Stereo(AudioTrack& t) : ch{t.left.data(), t.right.data()} {}
};

void threeBandsInPlace(AudioTrack& inToMid, AudioTrack& low, AudioTrack& high, StereoSplit split) {
    const size_t n = usableLength(inToMid);
    inToMid.left.resize(n);
    inToMid.right.resize(n);
    sizeTrack(low, n, inToMid.sampleRate);
    sizeTrack(high, n, inToMid.sampleRate);
    if (n == 0) return;
    // The input becomes the mid band.
    const Stereo io(inToMid);
    split(splitDesign(inToMid.sampleRate), io.ch, n, Stereo(low).ch, Stereo(high).ch, io.ch);
}

void lowAndHigh(const AudioTrack& in, AudioTrack& low, AudioTrack& high, StereoSplit split) {
    const size_t n = usableLength(in);
    sizeTrack(low, n, in.sampleRate);
    sizeTrack(high, n, in.sampleRate);
    if (n == 0) return;
    const float* x[2] = {in.left.data(), in.right.data()};
    split(splitDesign(in.sampleRate), x, n, Stereo(low).ch, Stereo(high).ch, nullptr);
}

} // namespace

void splitThreeBands(const AudioTrack& in, AudioTrack& low, AudioTrack& mid, AudioTrack& high) {
    const size_t n = usableLength(in);
    for (AudioTrack* t : {&low, &mid, &high}) sizeTrack(*t, n, in.sampleRate);
    if (n == 0) return;
    const float* x[2] = {in.left.data(), in.right.data()};
    splitStereo(splitDesign(in.sampleRate), x, n, Stereo(low).ch, Stereo(high).ch, Stereo(mid).ch);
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
    // Each track's two channels on one core, the two tracks side by side.
    runBoth([&] { threeBandsInPlace(aToMid, aLow, aHigh, splitStereoLanes8); },
            [&] { lowAndHigh(b, bLow, bHigh, splitStereoLanes8); });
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
