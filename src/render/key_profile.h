#pragma once
// The "profile" analysis, an opt-in alternative to analyzeTempoAndKey:
//  - key: a tuning-corrected pitch-class profile of the whole track (spectral peaks, their
//    upper harmonics discounted), correlated with the Krumhansl-Kessler probe-tone profiles
//    of the 12 major and 12 minor keys (Krumhansl & Kessler 1982; Krumhansl 1990);
//  - tempo: an onset-strength curve of the whole track, its autocorrelation summed over the
//    first beat multiples (the pulse strength of each candidate tempo) and weighted by a
//    log-normal tempo prior; the octave is the candidate with the best weighted score.
// Not real-time: allocates, runs on the render thread or the tool's. Keeps no state.
#include <cstdint>
#include <string>

#include "audio_io/audio_track.h"

namespace loom {

struct KeyGuess {
    int32_t tonic = 9; // pitch class of the tonic, 0 = C
    bool minor = true;
    float correlation = 0.0f; // Pearson r with the key's profile, -1..1
};

struct ProfileAnalysis {
    float tempo = 120.0f;     // BPM, 30..300
    KeyGuess key;             // the best key
    KeyGuess second;          // the best key other than `key`
    float confidence = 0.0f;  // 0..1: how far `key` stands above `second`
    float tuningCents = 0.0f; // the track's tuning against A = 440 Hz, -50..50
};

// Fills `out` from the whole track (its two channels averaged). A track too short or too
// quiet to measure keeps the defaults: 120 BPM, A minor, confidence 0.
void analyzeProfile(const AudioTrack& track, ProfileAnalysis& out);

// "A minor", "Db major": flats where a key signature would use them.
std::string keyDisplayName(const KeyGuess& key);

// The pitch class whose major scale holds the key's notes (a minor key's relative major):
// keys a mashup can meet without a shift compare equal.
int32_t scaleRootOf(const KeyGuess& key);

// The tempo octave (x1/2, x1, x2) of each of two songs that leaves the smallest stretch
// between them: returns the two multipliers. Among equal stretches the pair whose mean
// tempo is nearest 120 BPM wins, then the one that leaves Track A as it is.
struct TempoOctaves {
    float factorA = 1.0f;
    float factorB = 1.0f;
};
TempoOctaves chooseTempoOctaves(float tempoA, float tempoB);

// What a render takes from the profile analyses of Tracks A and B: each tempo at its chosen
// octave, the centre between them, and the keys as scale roots (scaleRootOf) for conforming.
struct ProfileLock {
    float tempoA = 120.0f, tempoB = 120.0f;
    int32_t keyA = 0, keyB = 0;
    float centerBpm = 120.0f;
    TempoOctaves octaves;
};
ProfileLock profileLockFor(const ProfileAnalysis& a, const ProfileAnalysis& b);

// A further track's tempo at the octave (x1/2, x1, x2) nearest the centre.
float tempoTowards(float tempo, float centerBpm);

// The render's tempo and key lock line for the profile analysis, keys named with their mode.
std::string profileLockLine(const ProfileAnalysis& a, const ProfileAnalysis& b,
                            const ProfileLock& lock, uint64_t renderLength, int32_t sampleRate);

} // namespace loom
