#include "render/conditioning.h"

#include <algorithm>
#include <cmath>

#include "render/bands_mastering.h"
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

void selectRenderWindow(int32_t windowSeconds, int32_t sampleRate, const AudioTrack& in,
                        AudioTrack& out) {
    const uint64_t n = std::min(in.left.size(), in.right.size());
    if (n == 0 || sampleRate <= 0) return;
    const uint64_t s = static_cast<uint64_t>(sampleRate);
    const float* l = in.left.data();
    const float* r = in.right.data();
    out.sampleRate = sampleRate;

    auto copyFrom = [&](uint64_t start, uint64_t len) {
        assignTrackChannel(out.left, l + start, len);
        assignTrackChannel(out.right, r + start, len);
    };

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
        copyFrom(start, std::min(360 * s, n - start));
        return;
    }

    const uint64_t w = static_cast<uint64_t>(windowSeconds) * s;
    if (w >= n) {
        // Shorter than the window: repeat from the start, no crossfade, last repeat cut.
        assignTrackChannel(out.left, w);
        assignTrackChannel(out.right, w);
        for (uint64_t i = 0; i < w; i += n) {
            const uint64_t len = std::min(n, w - i);
            std::copy(l, l + len, out.left.begin() + static_cast<std::ptrdiff_t>(i));
            std::copy(r, r + len, out.right.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
    }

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
        const float rms = std::sqrt(static_cast<float>(sum / static_cast<double>(std::max<uint64_t>(m, 1))));
        const float score = 0.65f * rms + 0.35f * (0.85f * peak);
        if (score > bestScore) {
            bestScore = score;
            bestPos = pos;
        }
    }
    copyFrom(bestPos, w);
}

} // namespace loom
