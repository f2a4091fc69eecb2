#include "render/conditioning.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "render/bands_mastering.h"
#include "render/conform.h"
#include "audio_io/track_buffers.h"

namespace loom {

void stripCenterVocals(bool on, AudioTrack& track) {
    if (!on || track.left.empty() || track.right.empty()) return;
    AudioTrack low, high, midArrays;
    if (track.left.size() == track.right.size()) {
        // The track becomes its own mid band (one track-sized array less); each sample is
        // read before it is written at the same index.
        splitThreeBandsInPlace(track, low, high);
    } else {
        splitThreeBands(track, low, midArrays, high); // a longer channel keeps its tail
    }
    const AudioTrack& mid = midArrays.left.empty() ? track : midArrays;
    const size_t n = low.left.size();
    for (size_t i = 0; i < n; ++i) {
        const float mL = mid.left[i], mR = mid.right[i];
        const float centre = 0.09f * (mL + mR); // 18 % of the mono part
        const float side = 0.625f * (mL - mR);  // half the difference, lifted by 25 %
        track.left[i] = low.left[i] + high.left[i] + centre + side;
        track.right[i] = low.right[i] + high.right[i] + centre - side;
    }
}

uint64_t audibleLength(const float* l, const float* r, uint64_t n, int32_t sampleRate) {
    const uint64_t block = sampleRate >= 100 ? static_cast<uint64_t>(sampleRate) / 100 : 1;
    const uint64_t blocks = n / block;
    if (blocks == 0) return n;
    std::vector<double> power(static_cast<size_t>(blocks));
    for (uint64_t b = 0; b < blocks; ++b) {
        double sum = 0.0;
        for (uint64_t i = b * block; i < (b + 1) * block; ++i) {
            const double m = 0.5 * (static_cast<double>(l[i]) + static_cast<double>(r[i]));
            sum += m * m;
        }
        power[b] = sum / static_cast<double>(block);
    }
    // The loudest 400 ms (40 blocks, or the whole track when it is shorter).
    const uint64_t span = std::min<uint64_t>(40, blocks);
    double run = 0.0, loudest = 0.0;
    for (uint64_t b = 0; b < blocks; ++b) {
        run += power[b];
        if (b >= span) run -= power[b - span];
        if (b + 1 >= span) loudest = std::max(loudest, run / static_cast<double>(span));
    }
    if (!(loudest > 0.0)) return n;
    const double threshold = loudest * 3.1622776601683794e-4; // −35 dB
    uint64_t last = blocks;
    while (last > 0 && !(power[last - 1] > threshold)) --last;
    const uint64_t release = static_cast<uint64_t>(std::max(sampleRate, 0)) / 20;
    const uint64_t end = last * block + release;
    return std::min(n, std::max<uint64_t>(end, 2048));
}

void trimTrailingSilence(AudioTrack& track, int32_t sampleRate) {
    const uint64_t n = std::min(track.left.size(), track.right.size());
    const uint64_t keep = audibleLength(track.left.data(), track.right.data(), n, sampleRate);
    track.left.resize(static_cast<size_t>(keep));
    track.right.resize(static_cast<size_t>(keep));
}

void tameExtremeLevels(AudioTrack& track) {
    constexpr float kLimit = 64.0f;
    float peak = 0.0f;
    uint64_t over = 0, count = 0;
    for (const std::vector<float>* ch : {&track.left, &track.right})
        for (float v : *ch) {
            ++count;
            if (!std::isfinite(v)) continue;
            const float a = std::fabs(v);
            peak = std::max(peak, a);
            if (a > kLimit) ++over;
        }
    if (over == 0) return;
    // A few stray values are garbage, taken as 0 like non-finite ones; a whole track out of
    // range is music in other units, scaled down to a peak of 1.
    const bool stray = over * 1000 <= count;
    const double scale = 1.0 / static_cast<double>(peak);
    for (std::vector<float>* ch : {&track.left, &track.right})
        for (float& v : *ch) {
            if (!std::isfinite(v) || (stray && std::fabs(v) > kLimit))
                v = 0.0f;
            else if (!stray)
                v = static_cast<float>(static_cast<double>(v) * scale);
        }
}

namespace {

// A render is at most 360 s; a speed-up of up to 18 % reads 1.18 times that.
constexpr uint64_t kLongestLoopSeconds = 432;

// Where the render's section lies in a track of n samples: [start, start + len), or (loop)
// the whole track repeated up to len samples.
struct WindowPlan {
    bool loop = false;
    uint64_t start = 0, len = 0;
};

WindowPlan planRenderWindow(int32_t windowSeconds, uint64_t s, const float* l, const float* r,
                            uint64_t n) {
    if (windowSeconds <= 0) {
        const uint64_t look = std::min(3 * s, n);
        const uint64_t preRoll = static_cast<uint64_t>(std::floor(static_cast<float>(s) * 0.15f));
        uint64_t start = 0;
        for (uint64_t j = 0; j < look; ++j) {
            if ((std::fabs(l[j]) + std::fabs(r[j])) * 0.5f > 0.002f) {
                if (j > preRoll) start = j - preRoll;
                break;
            }
        }
        return {false, start, std::min(360 * s, n - start)};
    }

    const uint64_t w = static_cast<uint64_t>(windowSeconds) * s;
    // Shorter than the window: its audible part repeats from the start with a crossfade at
    // each seam, no longer than the render can use.
    if (w >= n) return {true, 0, std::min(w, kLongestLoopSeconds * s)};

    const uint64_t slack = n - w;
    // The first 15 % of the slack (at most 10 s) is never a start: intros are skipped.
    const uint64_t skip =
        std::min(static_cast<uint64_t>(std::floor(0.15 * static_cast<double>(slack))), 10 * s);
    const uint64_t rest = n - skip - w;
    const uint64_t step = std::max<uint64_t>(rest, 1);
    float bestScore = -1.0f;
    uint64_t bestPos = skip;
    for (uint64_t k = 0; k < 18; ++k) {
        const uint64_t pos = skip + k * step / 17;
        double sum = 0.0;
        float peak = 0.0f;
        uint64_t m = 0;
        for (uint64_t i = pos; i < pos + w; i += 16) {
            const float v = (std::fabs(l[i]) + std::fabs(r[i])) * 0.5f;
            sum += static_cast<double>(v) * v;
            peak = std::max(peak, v);
            ++m;
        }
        const float rms =
            std::sqrt(static_cast<float>(sum / static_cast<double>(std::max<uint64_t>(m, 1))));
        const float score = 0.65f * rms + 0.35f * (0.85f * peak);
        if (score > bestScore) {
            bestScore = score;
            bestPos = pos;
        }
    }
    return {false, bestPos, w};
}

void copyWindow(const WindowPlan& plan, const float* l, const float* r, uint64_t n,
                int32_t sampleRate, AudioTrack& out) {
    if (!plan.loop) {
        assignTrackChannel(out.left, l + plan.start, plan.len);
        assignTrackChannel(out.right, r + plan.start, plan.len);
        return;
    }
    const uint64_t m = audibleLength(l, r, n, sampleRate);
    assignTrackChannel(out.left, plan.len);
    assignTrackChannel(out.right, plan.len);
    conformFitToLength(l, m, sampleRate, out.left.data(), plan.len);
    conformFitToLength(r, m, sampleRate, out.right.data(), plan.len);
}

} // namespace

void selectRenderWindow(int32_t windowSeconds, int32_t sampleRate, const AudioTrack& in,
                        AudioTrack& out) {
    const uint64_t n = std::min(in.left.size(), in.right.size());
    if (n == 0 || sampleRate <= 0) return;
    const float* l = in.left.data();
    const float* r = in.right.data();
    const WindowPlan plan =
        planRenderWindow(windowSeconds, static_cast<uint64_t>(sampleRate), l, r, n);
    out.sampleRate = sampleRate;
    copyWindow(plan, l, r, n, sampleRate, out);
}

void selectRenderWindowInPlace(int32_t windowSeconds, int32_t sampleRate, AudioTrack& track) {
    const uint64_t n = std::min(track.left.size(), track.right.size());
    if (n == 0 || sampleRate <= 0) {
        track = AudioTrack();
        return;
    }
    const WindowPlan plan = planRenderWindow(windowSeconds, static_cast<uint64_t>(sampleRate),
                                             track.left.data(), track.right.data(), n);
    // A section of at least half the track moves down within its own memory; a shorter one
    // (or a loop) goes to arrays of its own size, so that the whole track's memory goes.
    if (plan.loop || plan.len < n / 2) {
        AudioTrack out;
        out.sampleRate = sampleRate;
        copyWindow(plan, track.left.data(), track.right.data(), n, sampleRate, out);
        track = std::move(out);
        return;
    }
    for (std::vector<float>* ch : {&track.left, &track.right}) {
        const auto from = ch->begin() + static_cast<std::ptrdiff_t>(plan.start);
        std::copy(from, from + static_cast<std::ptrdiff_t>(plan.len), ch->begin());
        ch->resize(plan.len);
    }
    track.sampleRate = sampleRate;
}

} // namespace loom
