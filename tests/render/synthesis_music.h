/*
 * Builds a stereo test song sample by sample from formulas of time, so a test needs no audio file.
 * Time is first turned into a position in beats, which gives the chord of the bar and the time
 * since the last beat, eighth and sixteenth. Each instrument is computed from those, and the parts
 * are then summed with different gains on the left and right.
 */
#pragma once
// A short synthetic pop arrangement for synthesis tests and benchmarks: kick, snare, hats,
// bass line, a four-chord pad and an arpeggio, in stereo. Deterministic for a given seed.
#include <cmath>
#include <cstdint>

#include "audio_io/audio_track.h"

namespace loomtest {

// The length is cut down to whole samples. The seed reaches only the noise, so two songs with
// equal tempo and root differ just in their hats and snare.
inline loom::AudioTrack makeSong(double seconds, int rate, double bpm, double rootHz,
                                 uint32_t seed) {
    const size_t n = static_cast<size_t>(seconds * rate);
    loom::AudioTrack t;
    t.sampleRate = rate;
    t.left.assign(n, 0.0f);
    t.right.assign(n, 0.0f);
    uint32_t s = seed * 2654435761u + 1u;
    auto noise = [&s] {
        // The unsigned state wraps modulo 2^32. Its top 24 bits divided by 2^23 give 0 to just
        // under 2, so the result lies in [-1, 1).
        s = s * 1664525u + 1013904223u;
        return static_cast<double>(s >> 8) / 8388608.0 - 1.0;
    };
    const double beat = 60.0 / bpm;
    const double twoPi = 6.283185307179586;
    // I - vi - IV - V, semitone offsets of the triads from the root.
    const int chords[4][3] = {{0, 4, 7}, {9, 12, 16}, {5, 9, 12}, {7, 11, 14}};
    const int arp[8] = {0, 7, 12, 16, 12, 7, 4, 7};
    double prevNoise = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double time = static_cast<double>(i) / rate;
        const double beats = time / beat;
        // At 120 bpm a beat lasts 0.5 s, so 9.25 s is beat 18.5: bar 4, beat 2 of that bar, 0.25 s
        // into the beat, and chord 0 again.
        const int bar = static_cast<int>(beats / 4.0);
        const double inBeat = (beats - std::floor(beats)) * beat;
        const int beatInBar = static_cast<int>(beats) % 4;
        const int* chord = chords[bar % 4];
        const double nz = noise();
        const double hiss = nz - prevNoise; // crude high-pass for the hats
        prevNoise = nz;

        const double kickHz = 50.0 + 70.0 * std::exp(-inBeat / 0.03);
        const double kick = 0.55 * std::sin(twoPi * kickHz * inBeat) * std::exp(-inBeat / 0.12);
        const double snare =
            (beatInBar % 2 == 1)
                ? (0.22 * nz + 0.1 * std::sin(twoPi * 185.0 * inBeat)) * std::exp(-inBeat / 0.07)
                : 0.0;
        const double eighth = std::fmod(beats * 2.0, 1.0) * beat / 2.0;
        const double hat = 0.07 * hiss * std::exp(-eighth / 0.015);

        const double bassHz = rootHz / 2.0 * std::pow(2.0, chord[0] / 12.0);
        double bass = 0.0;
        for (int h = 1; h <= 4; ++h) bass += std::sin(twoPi * bassHz * h * time) / h;
        bass *= 0.12 * (0.6 + 0.4 * std::exp(-inBeat / 0.2));

        double pad = 0.0;
        for (int v = 0; v < 3; ++v) {
            const double hz = rootHz * 2.0 * std::pow(2.0, chord[v] / 12.0);
            for (int h = 1; h <= 3; ++h) pad += std::sin(twoPi * hz * h * time + v) / (h * h);
        }
        pad *= 0.035;

        const double sixteenth = beat / 4.0;
        const int step = static_cast<int>(time / sixteenth);
        const double inStep = time - step * sixteenth;
        const double arpHz = rootHz * 4.0 * std::pow(2.0, (chord[0] + arp[step % 8]) / 12.0);
        const double lead =
            0.06 * (std::sin(twoPi * arpHz * time) + 0.3 * std::sin(twoPi * 2 * arpHz * time)) *
            std::exp(-inStep / 0.09);

        const double l = kick + snare + 0.6 * hat + bass + 0.8 * pad + 1.1 * lead;
        const double r = kick + 0.9 * snare + 1.3 * hat + bass + 1.1 * pad + 0.7 * lead;
        t.left[i] = static_cast<float>(l);
        t.right[i] = static_cast<float>(r);
    }
    return t;
}

} // namespace loomtest
