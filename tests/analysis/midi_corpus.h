/*
 * Turns a table row of key, mode, tempo and style into the bytes of a MIDI file. writeSong looks
 * up the style with styleOf, then builds chords, bass, melody and drums bar by bar, with pitches
 * from scaleStep. The parts go into a Song as events at absolute ticks, in whatever order they are
 * produced; smf sorts them and writes the time differences. The random generator feeds the melody
 * alone, so an added, removed or reordered draw changes the melody from there on, while chords,
 * bass and drums stay the same.
 */
#pragma once
// Songs of a known key and tempo, written as Standard MIDI Files (format 0) for a General
// MIDI synthesiser: chords, bass, a melody and drums in one of several styles. Everything
// comes from the song's row and a fixed seed, so the same row gives the same bytes.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace midicorpus {

// Selects the hit pattern in writeSong and also shapes the bass: FourFloor moves it to the
// offbeats, Rock and Metal double it to eighths. None leaves out the drums but keeps the bass.
enum class Drums {
    None,
    Rock,
    FourFloor,
    BoomBap,
    HalfTime,
    Shuffle,
    Waltz,
    OneDrop,
    Metal,
    Bossa
};
enum class Comp { Sustain, Stabs, Offbeat, Arpeggio, Power, Strum };

struct Style {
    const char* name;
    int progMajor[4]; // scale degrees (0 = I) of the four chords, one per bar (or two)
    int progMinor[4];
    // Takes effect when the song is minor and the current chord is degree 4; the seventh elsewhere
    // in the same song stays natural.
    bool raisedFifth;     // minor keys: V (and its leading tone) from the harmonic minor
    bool dominantSeventh; // the chords carry a flat seventh (blues)
    int beatsPerBar;
    int barsPerChord;
    int chordProgram, bassProgram, leadProgram; // General MIDI programs, 0-based
    Comp comp;
    Drums drums;
    bool swing;
    // With 4, each melody note starts on a beat and so is pulled to a chord tone; with 2, the
    // notes between beats keep whatever step the walk reached.
    int leadEvery; // melody note every N sixteenths
};

// Scale degrees: 0 = I ... 6 = VII. One style a row.
// clang-format off
inline const Style kStyles[] = {
    {"pop", {0, 4, 5, 3}, {0, 5, 2, 6}, false, false, 4, 1, 0, 33, 73, Comp::Stabs, Drums::Rock, false, 2},
    {"rock", {0, 3, 4, 3}, {0, 6, 5, 6}, false, false, 4, 1, 29, 34, 30, Comp::Power, Drums::Rock, false, 4},
    {"ballad", {0, 5, 3, 4}, {0, 3, 5, 4}, true, false, 4, 1, 0, 32, 48, Comp::Arpeggio, Drums::None, false, 4},
    {"house", {3, 4, 5, 0}, {0, 3, 5, 6}, false, false, 4, 2, 89, 38, 81, Comp::Offbeat, Drums::FourFloor, false, 2},
    {"hiphop", {0, 3, 0, 4}, {0, 3, 0, 4}, false, false, 4, 1, 4, 38, 11, Comp::Sustain, Drums::BoomBap, false, 4},
    {"blues", {0, 3, 0, 4}, {0, 3, 0, 4}, true, true, 4, 1, 26, 33, 65, Comp::Strum, Drums::Shuffle, true, 4},
    {"waltz", {0, 3, 4, 0}, {0, 3, 4, 0}, true, false, 3, 1, 48, 32, 40, Comp::Stabs, Drums::Waltz, false, 4},
    {"reggae", {0, 3, 0, 4}, {0, 3, 0, 6}, false, false, 4, 1, 16, 33, 56, Comp::Offbeat, Drums::OneDrop, false, 4},
    {"metal", {0, 5, 6, 0}, {0, 5, 6, 0}, true, false, 4, 1, 30, 34, 30, Comp::Power, Drums::Metal, false, 2},
    {"dnb", {0, 5, 3, 4}, {0, 5, 3, 4}, false, false, 4, 2, 50, 38, 80, Comp::Sustain, Drums::HalfTime, false, 2},
    {"bossa", {1, 4, 0, 0}, {1, 4, 0, 0}, true, false, 4, 1, 24, 32, 73, Comp::Strum, Drums::Bossa, false, 2},
    {"chamber", {0, 3, 4, 0}, {0, 3, 4, 0}, true, false, 4, 1, 48, 42, 40, Comp::Arpeggio, Drums::None, false, 4},
    {"country", {0, 3, 4, 0}, {0, 3, 4, 0}, false, false, 4, 1, 25, 32, 22, Comp::Strum, Drums::Rock, false, 2},
};
// clang-format on

// Tempo octaves a listener may tap just as well as the written one.
enum class AlsoMusical { None, Half, Double };

struct SongSpec {
    const char* style;
    // Must be 0 to 11, because songName uses it as an array index without a check.
    int tonic; // pitch class, 0 = C
    bool minor;
    // Must be positive, since the tempo is found by dividing by it, and above about 3.6, or the
    // microseconds per quarter no longer fit the three bytes of the tempo event.
    double bpm;
    AlsoMusical also; // decided from the style before any measurement
    unsigned seed;
};

// 26 songs: every tonic at least twice, both modes, 60 to 180 BPM.
inline const SongSpec kSongs[] = {
    {"pop", 0, false, 118, AlsoMusical::None, 1},
    {"pop", 9, true, 100, AlsoMusical::None, 2},
    {"rock", 4, false, 140, AlsoMusical::None, 3},
    {"rock", 2, true, 160, AlsoMusical::Half, 4},
    {"ballad", 5, false, 60, AlsoMusical::Double, 5},
    {"ballad", 11, true, 66, AlsoMusical::Double, 6},
    {"house", 7, false, 126, AlsoMusical::None, 7},
    {"house", 1, true, 124, AlsoMusical::None, 8},
    {"hiphop", 10, true, 90, AlsoMusical::None, 9},
    {"hiphop", 3, true, 84, AlsoMusical::None, 10},
    {"blues", 7, false, 96, AlsoMusical::None, 11},
    {"blues", 10, false, 72, AlsoMusical::Double, 12},
    {"waltz", 2, false, 150, AlsoMusical::None, 13},
    {"waltz", 6, true, 108, AlsoMusical::None, 14},
    {"reggae", 9, false, 75, AlsoMusical::Double, 15},
    {"reggae", 4, true, 80, AlsoMusical::Double, 16},
    {"metal", 4, true, 180, AlsoMusical::Half, 17},
    {"metal", 11, true, 170, AlsoMusical::Half, 18},
    {"dnb", 5, true, 174, AlsoMusical::Half, 19},
    {"dnb", 8, false, 172, AlsoMusical::Half, 20},
    {"bossa", 0, true, 132, AlsoMusical::Half, 21},
    {"bossa", 3, false, 138, AlsoMusical::Half, 22},
    {"chamber", 7, true, 76, AlsoMusical::None, 23},
    {"chamber", 1, false, 92, AlsoMusical::None, 24},
    {"country", 6, false, 112, AlsoMusical::None, 25},
    {"country", 8, false, 104, AlsoMusical::None, 26},
};

// Compares the text of the names, not the pointers. The reference points into the static table, so
// it stays valid for the whole run.
inline const Style& styleOf(const SongSpec& song) {
    for (const Style& s : kStyles)
        if (std::string(s.name) == song.style) return s;
    // An unknown style name is not an error: it silently becomes the first row, pop.
    return kStyles[0];
}

inline std::string songName(const SongSpec& song) {
    static const char* const names[12] = {"C",  "Db", "D",  "Eb", "E",  "F",
                                          "Gb", "G",  "Ab", "A",  "Bb", "B"};
    // Drops any fraction of the tempo and leaves out the seed, so rows differing just in those
    // share a name. The second row gives "pop-Am-100".
    return std::string(song.style) + "-" + names[song.tonic] + (song.minor ? "m" : "") + "-" +
           std::to_string(int(song.bpm));
}

// ---- the MIDI file ---------------------------------------------------------------------

constexpr int kTicksPerQuarter = 480;

// One complete message without its delta time, which is known only after sorting.
struct Event {
    int64_t tick;
    // Meta events use -2 and program changes -1, so at tick 0 tempo, metre and instruments come
    // before the first notes.
    int order; // note-offs before note-ons at one tick
    std::vector<uint8_t> bytes;
};

class Song {
  public:
    void note(int channel, int64_t tick, int64_t length, int key, int velocity) {
        // Drops the whole note, so a note-on is never stored without its note-off.
        if (key < 0 || key > 127 || length <= 0) return;
        events_.push_back({tick, 1, {uint8_t(0x90 | channel), uint8_t(key), uint8_t(velocity)}});
        // Order 0 matters when a key repeats without a gap: a hi-hat on every sixteenth ends at
        // tick 120 just as the next begins, and the reverse order would cut off the new note.
        events_.push_back({tick + length, 0, {uint8_t(0x80 | channel), uint8_t(key), 0}});
    }
    void program(int channel, int program) {
        events_.push_back({0, -1, {uint8_t(0xC0 | channel), uint8_t(program)}});
    }
    void meta(int64_t tick, uint8_t type, std::vector<uint8_t> data) {
        // The length is written as a single byte, which is a valid variable-length number up to
        // 127 bytes of data.
        std::vector<uint8_t> b = {0xFF, type, uint8_t(data.size())};
        b.insert(b.end(), data.begin(), data.end());
        events_.push_back({tick, -2, b});
    }
    std::vector<uint8_t> smf() const {
        std::vector<Event> ev = events_;
        // A stable sort keeps insertion order for events equal in tick and order, so the output
        // bytes do not depend on how the library's sort treats ties.
        std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
        });
        std::vector<uint8_t> track;
        int64_t last = 0;
        for (const Event& e : ev) {
            // The sort guarantees that this difference is not negative; events at the same tick
            // get a delta of 0.
            vlq(track, uint32_t(e.tick - last));
            last = e.tick;
            track.insert(track.end(), e.bytes.begin(), e.bytes.end());
        }
        // The end-of-track event comes one quarter after the last event.
        vlq(track, kTicksPerQuarter);
        track.insert(track.end(), {0xFF, 0x2F, 0x00});
        std::vector<uint8_t> out = {'M',
                                    'T',
                                    'h',
                                    'd',
                                    0,
                                    0,
                                    0,
                                    6,
                                    0,
                                    0,
                                    0,
                                    1,
                                    uint8_t(kTicksPerQuarter >> 8),
                                    uint8_t(kTicksPerQuarter & 0xFF),
                                    'M',
                                    'T',
                                    'r',
                                    'k'};
        // Counts the track data including the end-of-track event but not the 8-byte chunk header,
        // so it must be taken after the track is finished. MIDI stores it big-endian.
        const uint32_t n = uint32_t(track.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), track.begin(), track.end());
        return out;
    }

  private:
    // Variable-length number: seven bits a byte, high group first, the top bit set on all but the
    // last byte. 480 becomes 0x83 0x60, and 0 still gives one byte. Five bytes are enough for 32
    // bits.
    static void vlq(std::vector<uint8_t>& out, uint32_t v) {
        uint8_t buf[5];
        int n = 0;
        buf[n++] = v & 0x7F;
        while (v >>= 7) buf[n++] = uint8_t(0x80 | (v & 0x7F));
        while (n) out.push_back(buf[--n]);
    }
    std::vector<Event> events_;
};

// Pitch (semitones above the tonic) of scale step `step` (may exceed 7 or be negative).
inline int scaleStep(const SongSpec& song, const Style& style, int step, bool onDominant) {
    static const int major[7] = {0, 2, 4, 5, 7, 9, 11};
    static const int minor[7] = {0, 2, 3, 5, 7, 8, 10};
    // Rounds down, where plain division would round towards zero. Step -1 gives octave -1 and
    // degree 6, in major 11 - 12 = -1 semitone; with octave 0 the degree would be -1, outside the
    // table.
    const int octave = step >= 0 ? step / 7 : -((-step + 6) / 7);
    const int degree = step - 7 * octave;
    int pitch = (song.minor ? minor : major)[degree];
    // Harmonic minor: the leading tone over the dominant chord.
    if (song.minor && style.raisedFifth && onDominant && degree == 6) pitch = 11;
    return pitch + 12 * octave;
}

inline std::vector<uint8_t> writeSong(const SongSpec& song, double seconds = 30.0) {
    const Style& st = styleOf(song);
    std::mt19937 rng(song.seed);
    // Gives 0 to n - 1. The standard fixes the output of mt19937, and a plain remainder keeps it
    // portable; the distributions in <random> may differ between libraries.
    auto rnd = [&](int n) { return int(rng() % uint32_t(n)); };
    Song s;
    // Rounded to the nearest microsecond: 118 BPM gives 508475.
    const uint32_t usPerQuarter = uint32_t(60000000.0 / song.bpm + 0.5);
    s.meta(0, 0x51,
           {uint8_t(usPerQuarter >> 16), uint8_t(usPerQuarter >> 8), uint8_t(usPerQuarter)});
    // The metre's denominator is a power of two, so 2 means quarters; then come 24 MIDI clocks per
    // metronome click and 8 thirty-seconds per quarter.
    s.meta(0, 0x58, {uint8_t(st.beatsPerBar), 2, 24, 8});
    s.program(0, st.chordProgram);
    s.program(1, st.bassProgram);
    s.program(2, st.leadProgram);

    const int64_t beat = kTicksPerQuarter, six = beat / 4;
    const int64_t bar = beat * st.beatsPerBar;
    const int cycle = 4 * st.barsPerChord;
    // Rounds up to whole bars, then to whole passes of the progression. Pop at 118 BPM for 30 s is
    // 59 beats or 14.75 bars, so 15, then 16. The closing chord adds another bar.
    int bars = int(seconds * song.bpm / 60.0 / st.beatsPerBar + 0.999);
    bars = ((bars + cycle - 1) / cycle) * cycle;
    const int root = 48 + song.tonic; // chords around C3..C5
    // Moves tick 240 of a beat to 320 and leaves other positions alone. It works on absolute ticks
    // because every bar starts on a multiple of the beat.
    auto swingAt = [&](int64_t t) {
        // Swung eighths: the second eighth of each beat lands at two thirds of the beat.
        return st.swing && (t % beat) == beat / 2 ? t + beat / 6 : t;
    };
    int melodyStep = 7 + rnd(3);
    for (int b = 0; b < bars; ++b) {
        const int64_t t0 = int64_t(b) * bar;
        // A named pointer, not (c ? x : y)[i / n]: GCC 12 with -fsanitize=integer-divide-by-zero
        // reads element 0 from that form, and the sanitizer build then plays other songs.
        const int* progression = song.minor ? st.progMinor : st.progMajor;
        // With two bars per chord, bars 0 and 1 use the first entry, bars 2 and 3 the second, and
        // bar 8 starts over.
        const int degree = progression[(b / st.barsPerChord) % 4];
        const bool dominant = degree == 4;
        std::vector<int> chord;
        // Stacks thirds in the scale: degree 4 takes steps 4, 6 and 8, in major 7, 11 and 14
        // semitones above the tonic. Step 6 is the one that raisedFifth can sharpen.
        for (int k = 0; k < 3; ++k)
            chord.push_back(root + scaleStep(song, st, degree + 2 * k, dominant));
        // Blues: every chord is a dominant seventh.
        if (st.dominantSeventh) {
            const int r = root + scaleStep(song, st, degree, dominant);
            // Replaces the triad with four notes at fixed intervals, so the third is major even in
            // a minor key.
            chord = {r, r + 4, r + 7, r + 10};
        }
        // Degrees 5 and 6 drop an octave, keeping the bass within 4 semitones below and 7 above
        // its tonic. In C major degree 4 gives 43 and degree 5 gives 33.
        const int bassKey =
            root - 12 + scaleStep(song, st, degree, dominant) % 12 - (degree > 4 ? 12 : 0);

        // Chords.
        switch (st.comp) {
        case Comp::Sustain:
            for (int k : chord) s.note(0, t0, bar - six, k, 70);
            break;
        case Comp::Stabs:
            for (int q = 0; q < st.beatsPerBar; ++q)
                for (int k : chord) s.note(0, t0 + q * beat, beat / 2, k, q == 0 ? 80 : 64);
            break;
        case Comp::Offbeat:
            for (int q = 0; q < st.beatsPerBar; ++q)
                for (int k : chord) s.note(0, t0 + q * beat + beat / 2, beat / 3, k, 72);
            break;
        case Comp::Arpeggio:
            for (int e = 0; e < 2 * st.beatsPerBar; ++e) {
                // Repeats low, middle, top an octave up, middle. Each note lasts two eighths and
                // overlaps the next, but the middle one ends exactly when it is struck again.
                const int k = chord[size_t(e % 4 == 3 ? 1 : e % 4)] + (e % 4 == 2 ? 12 : 0);
                s.note(0, t0 + e * beat / 2, beat, k, e == 0 ? 78 : 62);
            }
            break;
        case Comp::Power:
            for (int e = 0; e < 2 * st.beatsPerBar; ++e) {
                // Root, fifth and octave without a third, so the same shape serves major and
                // minor.
                const int r = chord[0] - 12;
                s.note(0, t0 + e * beat / 2, beat / 2 - 20, r, 90);
                s.note(0, t0 + e * beat / 2, beat / 2 - 20, r + 7, 90);
                s.note(0, t0 + e * beat / 2, beat / 2 - 20, r + 12, 80);
            }
            break;
        case Comp::Strum:
            // Notes enter 12 ticks apart. The fourth note of a blues chord starts at 36 and ends
            // at 476, just before the next strum at 480.
            for (int q = 0; q < st.beatsPerBar; ++q)
                for (size_t k = 0; k < chord.size(); ++k)
                    s.note(0, swingAt(t0 + q * beat) + int64_t(k) * 12, beat - 40, chord[k],
                           q % 2 ? 60 : 76);
            break;
        }

        // Bass: root on the beats, the fifth on the third beat in 4/4.
        for (int q = 0; q < st.beatsPerBar; ++q) {
            int key = bassKey;
            if (st.beatsPerBar == 4 && q == 2) key = bassKey + 7;
            // Plays between the kicks, and uses bassKey rather than key, so this style never goes
            // to the fifth.
            if (st.drums == Drums::FourFloor)
                s.note(1, t0 + q * beat + beat / 2, beat / 2 - 20, bassKey, 96);
            else if (st.drums == Drums::Metal || st.drums == Drums::Rock)
                for (int e = 0; e < 2; ++e)
                    s.note(1, t0 + q * beat + e * beat / 2, beat / 2 - 20, key, 96);
            else
                s.note(1, t0 + q * beat, beat - 40, key, q == 0 ? 100 : 84);
        }

        // Melody: a walk through the scale, landing on chord tones at the strong beats.
        for (int64_t t = 0; t < bar; t += six * st.leadEvery) {
            // A rest uses one draw and skips the step below, so the walk resumes from where it
            // stood.
            if (rnd(5) == 0) continue; // rests
            melodyStep += rnd(5) - 2;
            melodyStep = std::max(4, std::min(15, melodyStep));
            // Distance from the chord root modulo 7 must end at 0, 2 or 4. For degree 5 and step 4
            // it is 6, so the walk falls to step 2. This runs after the clamp, so the melody can
            // go below 4, and the lowered step is kept for the next note.
            if (t % beat == 0) {
                // Nearest chord tone (degree, degree+2, degree+4) at or below the walk.
                while (((melodyStep - degree) % 7 + 7) % 7 % 2 == 1 ||
                       ((melodyStep - degree) % 7 + 7) % 7 == 6)
                    --melodyStep;
            }
            // Passing dominant gives the melody the same raised seventh as the chord beneath it,
            // avoiding a clash of 10 against 11.
            const int key = root + 12 + scaleStep(song, st, melodyStep, dominant);
            s.note(2, swingAt(t0 + t), six * st.leadEvery - 10, key, t % beat == 0 ? 88 : 72);
        }

        // Drums on channel 10, sixteenth grid per bar.
        auto hit = [&](int64_t sixteenth, int key, int vel) {
            // Channels count from 0 here, so 9 is MIDI channel 10, where keys select percussion
            // sounds instead of pitches.
            s.note(9, swingAt(t0 + sixteenth * six), six, key, vel);
        };
        // 16 steps in 4/4 but 12 in the waltz, so a hit at step 12 or later needs a four-beat bar.
        const int steps = 4 * st.beatsPerBar;
        for (int i = 0; i < steps; ++i) {
            const bool quarter = i % 4 == 0, eighth = i % 2 == 0;
            switch (st.drums) {
            case Drums::None:
                break;
            case Drums::Rock:
                if (i == 0 || i == 8 || i == 10) hit(i, 36, 110);
                if (i == 4 || i == 12) hit(i, 38, 105);
                if (eighth) hit(i, 42, quarter ? 80 : 60);
                break;
            case Drums::FourFloor:
                if (quarter) hit(i, 36, 115);
                if (i == 4 || i == 12) hit(i, 39, 95);
                if (i % 4 == 2) hit(i, 46, 75);
                break;
            case Drums::BoomBap:
                if (i == 0 || i == 7 || i == 10) hit(i, 36, 110);
                if (i == 4 || i == 12) hit(i, 38, 110);
                if (eighth) hit(i, 42, 65);
                break;
            case Drums::HalfTime:
                if (i == 0 || i == 10) hit(i, 36, 110);
                if (i == 4 || i == 12) hit(i, 38, 110);
                hit(i, 42, eighth ? 70 : 50);
                break;
            case Drums::Shuffle:
                if (i == 0 || i == 8) hit(i, 36, 105);
                if (i == 4 || i == 12) hit(i, 38, 95);
                if (eighth) hit(i, 51, quarter ? 80 : 60);
                break;
            case Drums::Waltz:
                if (i == 0) hit(i, 36, 110);
                if (i == 4 || i == 8) hit(i, 38, 70);
                if (eighth) hit(i, 42, 55);
                break;
            case Drums::OneDrop:
                // Kick and side stick fall together on the third beat; the first beat has just the
                // hi-hat.
                if (i == 8) {
                    hit(i, 36, 110);
                    hit(i, 37, 100);
                }
                if (eighth) hit(i, 42, quarter ? 70 : 55);
                break;
            case Drums::Metal:
                if (eighth) hit(i, 36, 105);
                if (i == 4 || i == 12) hit(i, 38, 115);
                if (quarter) hit(i, 51, 80);
                break;
            case Drums::Bossa:
                if (i == 0 || i == 6 || i == 8 || i == 14) hit(i, 36, 90);
                if (i == 0 || i == 6 || i == 12 || i == 3 || i == 10) hit(i, 37, 70);
                if (eighth) hit(i, 42, 55);
                break;
            }
        }
    }
    // The song ends as songs do, on the tonic chord over its root.
    const int64_t end = int64_t(bars) * bar;
    // Starts where the loop's last bar ends and holds for one bar. It is a plain triad even in the
    // blues, whose other chords have a seventh.
    for (int step : {0, 2, 4}) s.note(0, end, bar, root + scaleStep(song, st, step, false), 80);
    s.note(1, end, bar, root - 12, 90);
    s.note(2, end, bar, root + 12, 80);
    return s.smf();
}

} // namespace midicorpus
