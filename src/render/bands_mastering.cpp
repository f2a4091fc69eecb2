#include "render/bands_mastering.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio_io/wav_io.h"
#include "dsp/biquad.h"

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

// Two second-order sections in series; the first one's output is rounded to float before
// it enters the second, as the stored bands are floats.
struct Cascade {
    Biquad a, b;
    float run(float x) {
        const float y1 = static_cast<float>(biquadProcess(a, x));
        return static_cast<float>(biquadProcess(b, y1));
    }
};

// Both channels in one loop: four independent filter chains per sample instead of two, so
// their latencies overlap. Each chain sees the same operations in the same order as alone.
void splitStereo(const float* xl, const float* xr, size_t n, const Cascade& lowDesign,
                 const Cascade& highDesign, AudioTrack& low, AudioTrack& mid, AudioTrack& high) {
    float* lowL = low.left.data();
    float* lowR = low.right.data();
    float* highL = high.left.data();
    float* highR = high.right.data();
    Cascade loL = lowDesign, loR = lowDesign, hiL = highDesign, hiR = highDesign;
    for (size_t i = 0; i < n; ++i) {
        lowL[i] = loL.run(xl[i]);
        lowR[i] = loR.run(xr[i]);
        highL[i] = hiL.run(xl[i]);
        highR[i] = hiR.run(xr[i]);
    }
    // Fresh zero states for the backward pass.
    loL = lowDesign;
    loR = lowDesign;
    hiL = highDesign;
    hiR = highDesign;
    for (size_t i = n; i-- > 0;) {
        lowL[i] = loL.run(lowL[i]);
        lowR[i] = loR.run(lowR[i]);
        highL[i] = hiL.run(highL[i]);
        highR[i] = hiR.run(highR[i]);
    }
    float* midL = mid.left.data();
    float* midR = mid.right.data();
    for (size_t i = 0; i < n; ++i) {
        midL[i] = xl[i] - lowL[i] - highL[i];
        midR[i] = xr[i] - lowR[i] - highR[i];
    }
}

} // namespace

void splitThreeBands(const AudioTrack& in, AudioTrack& low, AudioTrack& mid, AudioTrack& high) {
    const size_t n = usableLength(in);
    const double sr = in.sampleRate;
    Cascade lowDesign, highDesign;
    // Each cascade is a fourth-order Butterworth (Q of the two sections 0.541 and 1.307).
    designLowpass(lowDesign.a, 140.0, sr, 0.5411961);
    designLowpass(lowDesign.b, 140.0, sr, 1.30656296);
    designHighpass(highDesign.a, 4200.0, sr, 0.5411961);
    designHighpass(highDesign.b, 4200.0, sr, 1.30656296);

    for (AudioTrack* t : {&low, &mid, &high}) {
        t->sampleRate = in.sampleRate;
        t->left.assign(n, 0.0f);
        t->right.assign(n, 0.0f);
    }
    if (n == 0) return;
    splitStereo(in.left.data(), in.right.data(), n, lowDesign, highDesign, low, mid, high);
}

void applyTrimGain(bool autoRms, AudioTrack& track, float trimDb) {
    const size_t n = usableLength(track);
    if (n == 0) return;
    const float* l = track.left.data();
    const float* r = track.right.data();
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
        const float g = 0.16f / (rms + 1e-6f);
        for (float& v : track.left) v *= g;
        for (float& v : track.right) v *= g;
    }
    const float g = std::pow(10.0f, trimDb / 20.0f);
    for (float& v : track.left) v *= g;
    for (float& v : track.right) v *= g;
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

bool masterAndWrite(AudioTrack& master, const std::string& outputPath, int32_t presetIndex) {
    const size_t n = usableLength(master);
    if (n == 0) return false;
    // A longer channel's tail would otherwise leave unlimited: the master is n samples long.
    master.left.resize(n);
    master.right.resize(n);

    for (std::vector<float>* ch : {&master.left, &master.right}) {
        double sum = 0.0;
        for (float& v : *ch) {
            if (!std::isfinite(v)) v = 0.0f;
            sum += v;
        }
        const float mean = static_cast<float>(sum / static_cast<double>(n));
        for (float& v : *ch) v -= mean;
    }

    const MasteringProfile& prof = masteringProfileFor(presetIndex);
    AudioTrack low, mid, high;
    splitThreeBands(master, low, mid, high);

    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const float cL = prof.midBandGain * mid.left[i] + prof.highBandGain * high.left[i];
        const float cR = prof.highBandGain * high.right[i] + prof.midBandGain * mid.right[i];
        const float m = (cL + cR) * 0.5f;
        const float s = (cL - cR) * 0.5f * prof.sideWidth;
        const float lo = (low.left[i] + low.right[i]) * 0.5f * prof.lowBandGain;
        const float left = s + m + lo;
        const float right = m - s + lo;
        master.left[i] = left;
        master.right[i] = right;
        sum += (static_cast<double>(left) * left + static_cast<double>(right) * right) * 0.5;
    }
    low = AudioTrack();
    mid = AudioTrack();
    high = AudioTrack();

    const float rms = std::sqrt(static_cast<float>(sum / static_cast<double>(n)));
    const float gain = std::min(prof.targetRms / (rms + 1e-9f), 1.85f);
    constexpr float kKnee = 0.78f;
    constexpr float kRange = 0.14000005f; // knee to ceiling
    for (std::vector<float>* ch : {&master.left, &master.right}) {
        for (float& v : *ch) {
            float x = gain * v;
            const float a = std::fabs(x);
            if (a > kKnee) {
                const float sign = x >= 0.0f ? 1.0f : -1.0f;
                x = sign * (kKnee + kRange * std::tanh((a - kKnee) / kRange));
            }
            v = std::clamp(x, -0.92f, 0.92f);
        }
    }

    if (outputPath.empty()) return false;
    return writeWav24(outputPath, master);
}

} // namespace loom
