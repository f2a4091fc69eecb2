/*
 * Synthesises two short stereo songs from oscillators and seeded noise and writes them out as WAV
 * files. Small generators each return a mono buffer for one drum hit, bass note or chord, and
 * Song::add pans and mixes it into the left and right channels at a sample offset. renderDemoSong
 * lays these out bar by bar from a row of kSongs, then scales the finished mix to a fixed peak.
 * Snare and hats draw from one Noise state, so the order in which they are generated is part of
 * the result: moving a call changes the samples.
 */
#include "render/demo_tracks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "audio_io/wav_io.h"

namespace loom {

namespace {

// Each length is a whole number of bars at its tempo, so the music fills the buffer: 24 s of 2 s
// bars is 12 bars, 25 s of 2.5 s bars is 10.
const DemoSongInfo kSongs[kDemoSongCount] = {
    {"demo_song_a.wav", 120.0, 9, true, "A minor", 24.0},
    {"demo_song_b.wav", 96.0, 2, false, "D major", 25.0},
};

constexpr double kTwoPi = 6.283185307179586;

// Small deterministic generator so that the songs never depend on the library's RNG.
struct Noise {
    uint32_t state;
    float next() {
        // Unsigned arithmetic wraps modulo 2^32 by definition, which this generator relies on.
        state = state * 1664525u + 1013904223u;
        // Reading the state as signed and dividing by 2^31 gives noise in -1..1.
        return float(int32_t(state)) * (1.0f / 2147483648.0f);
    }
};

// Equal temperament with note 69 at 440 Hz, so note 57 gives 220 Hz.
double midiToHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

struct Song {
    std::vector<float> left, right;
    int32_t rate;
    // Mixes on top of what is there. A sound running past the end is cut off, and one starting
    // beyond it adds nothing. The bound tests left alone, so right must have the same length.
    void add(size_t at, const std::vector<float>& x, float gain, float pan) {
        // Constant-power pan, pan in -1..1.
        const double angle = (pan + 1.0) * 0.25 * 3.141592653589793;
        // At pan 0 the angle is 45 degrees and both sides get about 0.707 of the gain; at -1 only
        // the left sounds.
        const float gl = gain * float(std::cos(angle)), gr = gain * float(std::sin(angle));
        for (size_t i = 0; i < x.size() && at + i < left.size(); ++i) {
            left[at + i] += gl * x[i];
            right[at + i] += gr * x[i];
        }
    }
};

std::vector<float> kick(int32_t rate) {
    const size_t n = size_t(0.35 * rate);
    std::vector<float> x(n);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double f = 45.0 + 85.0 * std::exp(-t * 30.0); // pitch drop
        // The phase is accumulated because f changes with every sample, falling from 130 Hz
        // towards 45 Hz; sin(2 pi f t) with a moving f would give a different pitch curve.
        phase += kTwoPi * f / rate;
        x[i] = float(std::sin(phase) * std::exp(-t * 9.0));
    }
    return x;
}

std::vector<float> snare(int32_t rate, Noise& rng) {
    const size_t n = size_t(0.22 * rate);
    std::vector<float> x(n);
    float lp = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const float white = rng.next();
        // One-pole low-pass; white - lp below is what it leaves out, the bright part of the noise.
        lp += 0.35f * (white - lp);
        const float body = float(std::sin(kTwoPi * 185.0 * t) * std::exp(-t * 25.0));
        x[i] = (0.7f * (white - lp) + 0.5f * body) * float(std::exp(-t * 16.0));
    }
    return x;
}

std::vector<float> hat(int32_t rate, Noise& rng, double decay) {
    const size_t n = size_t(0.08 * rate);
    std::vector<float> x(n);
    float prev = 0;
    for (size_t i = 0; i < n; ++i) {
        const float white = rng.next();
        const float hp = white - prev; // crude high-pass: a first difference
        prev = white;
        x[i] = 0.5f * hp * float(std::exp(-double(i) / rate * decay));
    }
    return x;
}

// A plucked, low-passed saw for the bass line.
std::vector<float> bassNote(int32_t rate, double hz, double seconds) {
    const size_t n = size_t(seconds * rate);
    std::vector<float> x(n);
    double phase = 0;
    float lp = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        phase += hz / rate;
        // The phase counts cycles and is wrapped to 0..1, so the saw below spans -1..1.
        phase -= std::floor(phase);
        const float saw = float(2.0 * phase - 1.0);
        // A per-sample smoothing coefficient, not a frequency: it falls from 0.12 to 0.02, so the
        // note starts bright and dulls.
        const float cutoff = float(0.02 + 0.10 * std::exp(-t * 12.0));
        lp += cutoff * (saw - lp);
        const double env = std::min(1.0, t * 200.0) * std::exp(-t * 3.0);
        // The attack takes 5 ms and this fade the last 10 ms, so the note starts and ends without
        // a click.
        const double release = std::min(1.0, (seconds - t) * 100.0);
        x[i] = float(lp * env * release);
    }
    return x;
}

// A soft pad chord: a few harmonics per note, slow attack and release, slight detune.
std::vector<float> padChord(int32_t rate, const double* notes, int count, double seconds,
                            double detune) {
    const size_t n = size_t(seconds * rate);
    std::vector<float> x(n, 0.0f);
    for (int v = 0; v < count; ++v) {
        // With three notes the voices are tuned by -detune, 0 and +detune; 0.002 is about 3.5
        // cents.
        const double hz = midiToHz(notes[v]) * (1.0 + detune * (v - 1));
        for (size_t i = 0; i < n; ++i) {
            const double t = double(i) / rate;
            const double s = std::sin(kTwoPi * hz * t) + 0.35 * std::sin(kTwoPi * 2 * hz * t) +
                             0.12 * std::sin(kTwoPi * 3 * hz * t);
            x[i] += float(s / count);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double env = std::min(1.0, t / 0.08) * std::min(1.0, (seconds - t) / 0.15);
        x[i] *= float(std::max(0.0, env));
    }
    return x;
}

} // namespace

const DemoSongInfo& demoSongInfo(int index) {
    // An index outside the table is clamped: -1 gives the first song, 5 the last.
    return kSongs[std::min(std::max(index, 0), kDemoSongCount - 1)];
}

AudioTrack renderDemoSong(int index, int32_t sampleRate) {
    const DemoSongInfo& info = demoSongInfo(index);
    // Rates below 8000 are raised to 8000, and the returned track carries the rate really used.
    const int32_t rate = std::max<int32_t>(sampleRate, 8000);
    Song song{std::vector<float>(size_t(info.seconds * rate), 0.0f),
              std::vector<float>(size_t(info.seconds * rate), 0.0f), rate};
    Noise rng{index == 0 ? 12345u : 67890u};

    const double beat = 60.0 / info.tempoBpm;
    const double bar = 4 * beat;
    // Chord roots in scale degrees (semitones above the key root) and their qualities.
    static const int minorProgression[4][3] = {{0, 3, 7}, {8, 12, 15}, {3, 7, 10}, {10, 14, 17}};
    static const int majorProgression[4][3] = {{0, 4, 7}, {7, 11, 14}, {9, 12, 16}, {5, 9, 12}};
    const auto& progression = info.minor ? minorProgression : majorProgression;
    const double chordBase = 57 + info.keyRoot - (info.keyRoot > 6 ? 12 : 0); // around A3
    const double bassBase = chordBase - 24;

    const std::vector<float> kickSound = kick(rate);
    const std::vector<float> snareSound = snare(rate, rng);
    const int bars = int(info.seconds / bar);
    for (int b = 0; b < bars; ++b) {
        const double barStart = b * bar;
        const int* chord = progression[b % 4];
        // Chords: one pad per bar, the second song a little wider.
        double notes[3];
        for (int v = 0; v < 3; ++v) notes[v] = chordBase + chord[v];
        const std::vector<float> pad = padChord(rate, notes, 3, bar, index == 0 ? 0.002 : 0.004);
        song.add(size_t(barStart * rate), pad, 0.16f, -0.35f);
        song.add(size_t(barStart * rate), pad, 0.16f, 0.35f);
        // Bass: eighth notes on the chord root, an octave jump on the last two.
        for (int e = 0; e < 8; ++e) {
            const double note = bassBase + chord[0] + (e >= 6 ? 12 : 0);
            // Shorter than the eighth-note step, which leaves a gap between notes: 0.2125 s of
            // 0.25 s in the first song.
            const double len = beat * 0.5 * (index == 0 ? 0.85 : 0.6);
            song.add(size_t((barStart + e * beat * 0.5) * rate),
                     bassNote(rate, midiToHz(note), len), 0.45f, 0.0f);
        }
        // Drums: the first song four-on-the-floor, the second a half-time groove.
        for (int q = 0; q < 4; ++q) {
            const double t = barStart + q * beat;
            const bool kickHere = index == 0 ? true : (q == 0 || (q == 2 && b % 2 == 1));
            if (kickHere) song.add(size_t(t * rate), kickSound, 0.75f, 0.0f);
            const bool snareHere = index == 0 ? (q == 1 || q == 3) : (q == 2);
            if (snareHere) song.add(size_t(t * rate), snareSound, 0.45f, 0.1f);
        }
        const int hatsPerBar = index == 0 ? 8 : 16;
        for (int h = 0; h < hatsPerBar; ++h) {
            const double t = barStart + h * bar / hatsPerBar;
            // Made afresh for every hit, so the noise differs each time; off-beat hits decay
            // faster.
            const std::vector<float> hh = hat(rate, rng, h % 2 == 0 ? 60.0 : 110.0);
            song.add(size_t(t * rate), hh, h % 2 == 0 ? 0.22f : 0.14f, index == 0 ? 0.4f : -0.4f);
        }
    }
    // Peak at -2 dBFS.
    float peak = 1e-9f;
    for (size_t i = 0; i < song.left.size(); ++i)
        peak = std::max(peak, std::max(std::fabs(song.left[i]), std::fabs(song.right[i])));
    // One gain for both channels keeps the stereo balance. The tiny starting peak avoids a
    // division by zero on a silent mix.
    const float gain = 0.794f / peak;
    AudioTrack track;
    track.sampleRate = rate;
    track.left = std::move(song.left);
    track.right = std::move(song.right);
    for (float& v : track.left) v *= gain;
    for (float& v : track.right) v *= gain;
    return track;
}

bool writeDemoSongs(const std::string& dir, int32_t sampleRate, std::vector<std::string>& paths,
                    std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories reports no error for a folder that already exists, so ec is tested, not
    // its return value.
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        error = "cannot create the folder '" + dir + "'";
        return false;
    }
    // Cleared only once the folder is usable; if a later write fails, paths keeps the files
    // already written.
    paths.clear();
    for (int i = 0; i < kDemoSongCount; ++i) {
        const std::string path = (std::filesystem::path(dir) / kSongs[i].fileName).string();
        if (!writeWav24(path, renderDemoSong(i, sampleRate))) {
            error = "cannot write '" + path + "'";
            return false;
        }
        paths.push_back(path);
    }
    return true;
}

} // namespace loom
