#include "render/downbeat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/biquad.h"
#include "plugin/number_text.h"
#include "plugin/plugin_instance.h"

namespace loom {

namespace {

constexpr uint64_t kFrame = 220; // 5 ms at 44.1 kHz, unrelated to any transform size

// Low-passed mono energy per frame, its positive differences, then the mean removed.
std::vector<float> lowOnsets(const AudioTrack& t, uint64_t frames, const Biquad& design) {
    Biquad bq = design;
    std::vector<float> onset(frames);
    float prevEnergy = 0.0f;
    for (uint64_t f = 0; f < frames; ++f) {
        float energy = 0.0f;
        for (uint64_t i = f * kFrame; i < (f + 1) * kFrame; ++i) {
            const float x = (t.left[i] + t.right[i]) * 0.5f;
            energy += static_cast<float>(std::fabs(biquadProcess(bq, x)));
        }
        onset[f] = std::max(energy - prevEnergy, 0.0f);
        prevEnergy = energy;
    }
    double sum = 0.0;
    for (float v : onset) sum += v;
    const float mean = static_cast<float>(sum / static_cast<double>(frames));
    for (float& v : onset) v -= mean;
    return onset;
}

} // namespace

int64_t lockDownbeatPhase(PluginInstance& inst, const AudioTrack& reference, AudioTrack& moved,
                          float centerBpm) {
    const int32_t rate = reference.sampleRate;
    if (rate <= 0) return 0;
    const uint64_t s = static_cast<uint64_t>(rate);
    const uint64_t refLen = std::min(reference.left.size(), reference.right.size());
    const uint64_t movedLen = std::min(moved.left.size(), moved.right.size());
    const uint64_t span = std::min({refLen, movedLen, 20 * s});
    if (span < 2 * s) return 0;
    const uint64_t frames = span / kFrame;

    Biquad design;
    designLowpass(design, 190.0, static_cast<double>(rate), 0.70710678);
    const std::vector<float> ref = lowOnsets(reference, frames, design);
    const std::vector<float> mov = lowOnsets(moved, frames, design);

    // One beat either way, in frames (100 at 120 BPM and 44.1 kHz).
    const float bpm = std::max(std::min(centerBpm, 195.0f), 65.0f);
    const int64_t beat = std::max<int64_t>(
        4, static_cast<int64_t>(std::floor((60.0f / bpm) * (static_cast<float>(rate) / 220.0f))));
    const int64_t count = static_cast<int64_t>(frames);
    double bestScore = -1e18;
    int64_t bestD = 0;
    for (int64_t d = -beat; d <= beat; ++d) {
        double score = 0.0;
        const int64_t jBegin = std::max<int64_t>(0, d);
        const int64_t jEnd = std::min<int64_t>(count, count + d);
        for (int64_t j = jBegin; j < jEnd; ++j) score += static_cast<double>(mov[j - d]) * ref[j];
        if (score > bestScore) {
            bestScore = score;
            bestD = d;
        }
    }

    const int64_t shift = static_cast<int64_t>(kFrame) * bestD;
    // One or two frames of offset are left alone.
    const int64_t limit = static_cast<int64_t>(std::floor(0.012 * static_cast<double>(rate)));
    if (std::llabs(shift) <= limit) return 0;

    // Sample j takes the value of sample (j - shift) mod n, rotated in place: no second
    // track-sized array (its fresh pages cost more than the move itself).
    const int64_t n = static_cast<int64_t>(movedLen);
    const auto first = static_cast<std::ptrdiff_t>(((n - shift) % n + n) % n);
    for (std::vector<float>* ch : {&moved.left, &moved.right}) {
        ch->resize(static_cast<size_t>(n));
        std::rotate(ch->begin(), ch->begin() + first, ch->end());
    }

    const std::string ms = fixedText(
        static_cast<double>(static_cast<float>(shift * 1000) / static_cast<float>(rate)), 1);
    appendStatus(inst, std::string("[*] \xF0\x9F\x8E\xAF Sub-Millisecond Downbeat Phase Lock: "
                                   "Track 2 aligned by ") +
                           ms + " ms to primary grid.");
    return shift;
}

} // namespace loom
