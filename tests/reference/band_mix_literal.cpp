/*
 * Mixes six band tracks, three from each of two sources, into one stereo track, weighting the
 * sources by job.blend and 1 - job.blend. The gains come first: optional RMS matching changes the
 * by-value copies, then a running mean of A's low band yields a ducking envelope and a reference
 * level. The final loop needs both, and adds raised-cosine fades over the opening when the calm
 * intro is on.
 */
#include "reference/band_mix_literal.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "render/bands_mastering.h"

namespace loomref {

using loom::AudioTrack;
using loom::matchBandRms;
using loom::RenderJob;

AudioTrack literalBandMix(AudioTrack al, AudioTrack am, AudioTrack ah, AudioTrack bl, AudioTrack bm,
                          AudioTrack bh, const RenderJob& job, uint64_t n) {
    if (job.autoRms) {
        matchBandRms(al, bl);
        matchBandRms(am, bm);
        matchBandRms(ah, bh);
    }
    const int sr = job.sampleRate;
    std::vector<float> m(n), env(n);
    for (uint64_t i = 0; i < n; ++i) m[i] = std::fabs((al.left[i] + al.right[i]) * 0.5f);
    // 65 ms in samples, at least one: 44100 Hz gives 2866. While i + 1 is below w the mean divides
    // by the samples seen so far, so the start isn't understated.
    const uint64_t w = std::max<uint64_t>(1, uint64_t(std::floor(sr * 0.065)));
    double sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        sum += m[i];
        if (i >= w) sum -= m[i - w];
        env[i] = float(sum / double(std::min(i + 1, w)));
    }
    std::vector<float> sampled;
    for (uint64_t i = 0; i < n; i += std::max<uint64_t>(n / 8192, 1)) sampled.push_back(env[i]);
    std::sort(sampled.begin(), sampled.end());
    // The 98th percentile, so a few stray peaks don't set the reference: 10000 sampled values give
    // index 9800.
    const size_t k = std::min(size_t(std::floor(sampled.size() * 0.98)), sampled.size() - 1);
    // The floor keeps env / ref finite when A's low band is silent.
    const float ref = std::max(sampled[k], 0.000001f);
    const bool intro = job.calmIntro && n > uint64_t(8 * sr);
    const uint64_t introLen =
        intro ? std::min<uint64_t>(n / 2, uint64_t(std::floor(sr * 15.0))) : 0;
    const uint64_t lowLen = std::min<uint64_t>(introLen, uint64_t(std::floor(sr * 4.5)));
    const float a = job.blend;
    AudioTrack mix;
    mix.left.resize(n);
    mix.right.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        float gBl = 1, gBm = 1, gAl = 1;
        if (i < introLen) {
            const float s =
                float(0.5 - 0.5 * std::cos(M_PI * double(i) /
                                           double(std::max<uint64_t>(introLen - 1, 1))));
            gBl = 0.88f * s * s + 0.12f;
            gBm = 0.72f * s + 0.28f;
        }
        if (i < lowLen)
            gAl = 0.65f * float(0.5 - 0.5 * std::cos(M_PI * double(i) /
                                                     double(std::max<uint64_t>(lowLen - 1, 1)))) +
                  0.35f;
        // Follows the mid gain at reduced depth: 0.568 when gBm starts at 0.28, and 1 once the
        // intro is over.
        const float gBh = 0.6f * gBm + 0.4f;
        const float duck = 1.0f - 0.18f * std::clamp(env[i] / ref, 0.0f, 1.0f);
        mix.left[i] = (1 - a) * bl.left[i] * duck * gBl + a * al.left[i] * gAl +
                      (1 - a) * bm.left[i] * gBm + a * am.left[i] + (1 - a) * bh.left[i] * gBh +
                      a * ah.left[i];
        mix.right[i] = (1 - a) * bl.right[i] * duck * gBl + a * al.right[i] * gAl +
                       (1 - a) * bm.right[i] * gBm + a * am.right[i] + (1 - a) * bh.right[i] * gBh +
                       a * ah.right[i];
    }
    return mix;
}

} // namespace loomref
