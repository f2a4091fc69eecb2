#pragma once
// Test signals and the bit-for-bit comparison shared by tests and benchmarks.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio_io/audio_track.h"

namespace testsupport {

// n samples of uniform noise in [-amplitude, amplitude], the same for the same seed.
inline std::vector<float> noise(size_t n, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// A stereo track of `frames` frames of uniform noise in [-amplitude, amplitude], left and right
// drawn in turn from one generator; the same for the same seed.
inline loom::AudioTrack noiseTrack(size_t frames, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    loom::AudioTrack t;
    t.left.resize(frames);
    t.right.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        t.left[i] = d(rng);
        t.right[i] = d(rng);
    }
    return t;
}

// Equal bit for bit (NaN payloads and the sign of zero included).
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// One moment of a short song-like test signal: a decaying kick on every beat, a three-note
// chord on rootHz, and a hi-hat between the beats made from noiseSample (in -1..1). Enough
// structure for tempo, key and downbeat analysis.
struct SongMoment {
    double kick, pad, hat;
};
inline SongMoment songMoment(double seconds, double bpm, double rootHz, double noiseSample) {
    const double beat = 60.0 / bpm, twoPi = 6.283185307179586;
    const double pb = std::fmod(seconds, beat);
    SongMoment m;
    m.kick = std::sin(twoPi * (50.0 + 80.0 * std::exp(-pb * 30.0)) * pb) * std::exp(-pb * 8.0);
    m.pad =
        0.12 * (std::sin(twoPi * rootHz * seconds) + std::sin(twoPi * rootHz * 1.25992 * seconds) +
                std::sin(twoPi * rootHz * 1.49831 * seconds));
    m.hat = 0.04 * noiseSample * std::exp(-std::fmod(seconds + beat / 2, beat) * 40.0);
    return m;
}

} // namespace testsupport
